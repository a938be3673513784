// zstd's declarations come before decompressor/string.h, which renames the
// memory routines in the host build.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "decompressor/unpack.h"

#include "arch/elf64.h"
#include "arch/sizes.h"

#include "decompressor/cpu_features.h"
#include "decompressor/heap.h"
#include "decompressor/string.h"

#ifdef BOOT_HOST
const u8 *compressed_payload;
u32 payload_length_word, unpacked_length_word, kernel_mem_bytes, kernel_reloc_bound, kernel_text_bytes,
    kernel_inittext_offset, kernel_inittext_bytes;
#endif

namespace {

// Header fields may sit at any alignment in the unpacked image.
template <typename T> T read_at(const u8 *p)
{
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void write_at(u8 *p, T v) { __builtin_memcpy(p, &v, sizeof v); }

int fail(unpack_error_fn on_error, const char *message)
{
    on_error(message);
    return -1;
}

// Walks one group of the relocation table downwards from *at to its 0
// entry, leaving *at on that entry. The table lies above every byte of the
// ELF file, so a walk that reaches below table_floor has run off a malformed
// table. With apply false only the bounds are checked, so a bad table leaves
// no field half relocated.
int walk_group(u8 *output, u64 *at, bool wide, u64 delta, bool apply, u64 table_floor,
               unpack_error_fn on_error)
{
    const u64 bound = kernel_reloc_bound;
    for (;;) {
        if (*at < table_floor + 4)
            return fail(on_error, "Relocation table is malformed");
        *at -= 4;
        const u32 entry = read_at<u32>(output + *at);
        if (!entry)
            return 0;
        // The field's offset from output; a field below output wraps to a
        // huge offset and fails the same test.
        const u64 offset = KERNEL_RELOC_BIAS + (u64)(s64)(s32)entry;
        if (offset > bound)
            return fail(on_error, wide ? "64-bit relocation outside of kernel!\n"
                                       : "32-bit relocation outside of kernel!\n");
        if (!apply)
            continue;
        u8 *field = output + offset;
        if (wide)
            write_at<u64>(field, read_at<u64>(field) + delta);
        else
            write_at<u32>(field, read_at<u32>(field) + (u32)delta);
    }
}

// The 32-bit group first (it ends the image), then the 64-bit group below it.
int walk_relocations(u8 *output, u64 delta, bool apply, u64 table_floor, unpack_error_fn on_error)
{
    u64 at = unpacked_length_word;
    if (walk_group(output, &at, false, delta, apply, table_floor, on_error))
        return -1;
    return walk_group(output, &at, true, delta, apply, table_floor, on_error);
}

}  // namespace

// zstd asks once per context; any other processor keeps it on its plain
// code paths.
extern "C" int unpack_cpu_has_bmi2()
{
    constexpr u32 LEAF7_EBX_BMI1 = 1u << 3, LEAF7_EBX_BMI2 = 1u << 8, EXT_ECX_LZCNT = 1u << 5;
    u32 max_leaf = 0, max_ext = 0, ebx = 0, ecx = 0;
    cpuid_query(0, 0, &max_leaf, nullptr, nullptr, nullptr);
    cpuid_query(0x80000000, 0, &max_ext, nullptr, nullptr, nullptr);
    // The same bounds as cpu_features_probe: beyond them the answer is junk.
    if (max_leaf < 7 || max_leaf > 0xffff || max_ext < 0x80000001 || max_ext > 0x8000ffff)
        return 0;
    cpuid_query(7, 0, nullptr, &ebx, nullptr, nullptr);
    cpuid_query(0x80000001, 0, nullptr, nullptr, &ecx, nullptr);
    const u32 both = LEAF7_EBX_BMI1 | LEAF7_EBX_BMI2;
    return (ebx & both) == both && (ecx & EXT_ECX_LZCNT);
}

u64 decompress_needed_bytes()
{
    u64 needed = unpacked_length_word > kernel_mem_bytes ? unpacked_length_word : kernel_mem_bytes;
    return align_up(needed, PAGE_SIZE_2M);
}

int report_zstd_error(size_t zstd_result, unpack_error_fn on_error)
{
    const char *message;
    switch (ZSTD_getErrorCode(zstd_result)) {
    case ZSTD_error_prefix_unknown:
        message = "Input is not in the ZSTD format (wrong magic bytes)";
        break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
        message = "ZSTD-compressed data is corrupt";
        break;
    case ZSTD_error_memory_allocation:
        message = "ZSTD decompressor ran out of memory";
        break;
    default:
        message = "ZSTD-compressed data is probably corrupt";
        break;
    }
    return fail(on_error, message);
}

long unpack_kernel_image(u8 *output, u64 virt_addr, unpack_error_fn on_error)
{
    if (!heap_start) {
        heap_start = stub_heap;
        heap_end = heap_start + STUB_HEAP_BYTES;
    }
    const u64 image_bytes = unpacked_length_word;

    const size_t ctx_bytes = ZSTD_estimateDCtxSize();
    void *ctx = heap_alloc((int)ctx_bytes);
    if (!ctx)
        return fail(on_error, "Out of memory while allocating zstd_dctx");
    ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(ctx, ctx_bytes);
    if (!dctx) {
        heap_release(ctx);
        return fail(on_error, "Out of memory while allocating zstd_dctx");
    }
    const size_t frame_bytes = ZSTD_findFrameCompressedSize(compressed_payload, payload_length_word);
    if (ZSTD_isError(frame_bytes)) {
        heap_release(ctx);
        return report_zstd_error(frame_bytes, on_error);
    }
    const size_t got = ZSTD_decompressDCtx(dctx, output, image_bytes, compressed_payload, frame_bytes);
    heap_release(ctx);
    if (ZSTD_isError(got))
        return report_zstd_error(got, on_error);
    // A frame shorter than the length word would leave the relocation table
    // to be read from stale memory.
    if (got != image_bytes)
        return fail(on_error, "ZSTD-compressed data is corrupt");

    // The segment moves overwrite the output's start: keep the header.
    elf64::Ehdr ehdr;
    if (image_bytes < sizeof ehdr)
        return fail(on_error, "Kernel is not a valid ELF file");
    memcpy(&ehdr, output, sizeof ehdr);
    if (mem_compare(ehdr.e_ident, elf64::MAG, sizeof elf64::MAG))
        return fail(on_error, "Kernel is not a valid ELF file");
    const u64 entry = ehdr.e_entry;
    const u64 phoff = ehdr.e_phoff;
    const u16 phnum = ehdr.e_phnum;
    const u32 phdrs_bytes = (u32)phnum * sizeof(elf64::Phdr);
    if (phoff > image_bytes || phdrs_bytes > image_bytes - phoff)
        return fail(on_error, "Kernel is not a valid ELF file");

    u8 *phdrs = (u8 *)heap_alloc((int)phdrs_bytes);
    if (!phdrs)
        return fail(on_error, "Failed to allocate space for phdrs");
    memcpy(phdrs, output + phoff, phdrs_bytes);

    // The kernel's area holds the unpacked image first, the placed segments
    // after; the callers reserve the larger of the two.
    const u64 area_bytes = image_bytes > kernel_mem_bytes ? image_bytes : kernel_mem_bytes;
    u64 table_floor = phoff + phdrs_bytes;
    for (u32 i = 0; i < phnum; i++) {
        elf64::Phdr ph;
        memcpy(&ph, phdrs + i * sizeof ph, sizeof ph);
        if (ph.p_type != elf64::PT_LOAD)
            continue;
        const u64 offset = ph.p_offset;
        const u64 paddr = ph.p_paddr;
        const u64 filesz = ph.p_filesz;
        const u64 align = ph.p_align;
        if (align % PAGE_SIZE_2M) {
            heap_release(phdrs);
            return fail(on_error, "Alignment of LOAD segment isn't multiple of 2MB");
        }
        const u64 dest = paddr - KERNEL_LINK_BASE;
        if (offset > image_bytes || filesz > image_bytes - offset || paddr < KERNEL_LINK_BASE ||
            dest > area_bytes || filesz > area_bytes - dest) {
            heap_release(phdrs);
            return fail(on_error, "LOAD segment lies outside the kernel's memory");
        }
        mem_move(output + dest, output + offset, filesz);
        if (offset + filesz > table_floor)
            table_floor = offset + filesz;
    }
    heap_release(phdrs);

    const long entry_offset = (long)(entry - KERNEL_LINK_BASE);
    const u64 delta = virt_addr - KERNEL_LINK_BASE;
    if (!delta)
        return entry_offset;
    if (walk_relocations(output, delta, false, table_floor, on_error) ||
        walk_relocations(output, delta, true, table_floor, on_error))
        return -1;
    return entry_offset;
}

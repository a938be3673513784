// Unpacks a kernel-sized payload twice per round: through
// unpack_kernel_image as compiled for the image (freestanding, no SSE, no
// BMI2; linked here from the image's own objects), and through Debian's
// libzstd with the same segment moves and relocations done by plain host
// code. Prints both times and their ratio (image / reference).
#include <elf.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arch/types.h"

#include BENCH_PAYLOAD_HEADER

// From the image's objects (decompressor/unpack.h; the bench does not
// include it, since its host form would declare a different payload).
long unpack_kernel_image(u8 *output, u64 virt_addr, void (*on_error)(const char *));
extern "C" const u8 compressed_payload[];

// What the image's memcpy calls when it warns.
void console_warn(const char *msg) { std::fprintf(stderr, "console_warn: %s\n", msg); }

namespace {

constexpr u64 LINK_BASE = 0x1000000;
constexpr u64 VIRT = 0x5000000;  // any 2 MiB step other than 16 MiB: relocation runs

void on_error(const char *msg)
{
    std::fprintf(stderr, "bench_unpack: unpack_kernel_image failed: %s\n", msg);
    std::exit(1);
}

template <typename T> T rd(const u8 *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The reference: libzstd's one-shot decompression, then the same moves and
// relocations.
long reference_unpack(ZSTD_DCtx *dctx, u8 *out)
{
    const size_t n = ZSTD_decompressDCtx(dctx, out, PAYLOAD_UNPACKED_LENGTH_WORD, compressed_payload,
                                         PAYLOAD_PAYLOAD_LENGTH_WORD - 4);
    if (ZSTD_isError(n) || n != PAYLOAD_UNPACKED_LENGTH_WORD) {
        std::fprintf(stderr, "bench_unpack: libzstd failed: %s\n", ZSTD_getErrorName(n));
        std::exit(1);
    }
    const auto eh = rd<Elf64_Ehdr>(out);
    std::vector<Elf64_Phdr> ph(eh.e_phnum);
    std::memcpy(ph.data(), out + eh.e_phoff, sizeof(Elf64_Phdr) * eh.e_phnum);
    for (const Elf64_Phdr &p : ph)
        if (p.p_type == PT_LOAD)
            std::memmove(out + p.p_paddr - LINK_BASE, out + p.p_offset, p.p_filesz);
    const u64 delta = VIRT - LINK_BASE;
    const u8 *at = out + PAYLOAD_UNPACKED_LENGTH_WORD;
    for (int wide = 0; wide < 2; wide++) {
        for (u32 e; (e = rd<u32>(at -= 4)) != 0;) {
            u8 *f = out + (u64)(0x7f000000 + (s64)(s32)e);
            if (wide) {
                const u64 v = rd<u64>(f) + delta;
                std::memcpy(f, &v, 8);
            } else {
                const u32 v = rd<u32>(f) + (u32)delta;
                std::memcpy(f, &v, 4);
            }
        }
    }
    return (long)(eh.e_entry - LINK_BASE);
}

double seconds(auto f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const size_t area = std::max<size_t>(PAYLOAD_UNPACKED_LENGTH_WORD, PAYLOAD_KERNEL_MEM_BYTES);
    std::vector<u8> image_out(area), ref_out(area);
    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    double best_image = 1e9, best_ref = 1e9;
    long image_entry = 0, ref_entry = 0;
    for (int r = 0; r < rounds; r++) {
        best_image = std::min(best_image, seconds([&] {
            image_entry = unpack_kernel_image(image_out.data(), VIRT, on_error);
        }));
        best_ref = std::min(best_ref, seconds([&] { ref_entry = reference_unpack(dctx, ref_out.data()); }));
    }
    ZSTD_freeDCtx(dctx);
    // Both must have built the same kernel.
    if (image_entry != ref_entry || std::memcmp(image_out.data(), ref_out.data(), area) != 0) {
        std::fprintf(stderr, "bench_unpack: the two unpackers disagree\n");
        return 1;
    }
    std::printf("payload: %u bytes compressed, %u unpacked, %u + %u relocations\n",
                (unsigned)PAYLOAD_PAYLOAD_LENGTH_WORD, (unsigned)PAYLOAD_UNPACKED_LENGTH_WORD,
                (unsigned)PAYLOAD_RELOC64_COUNT, (unsigned)PAYLOAD_RELOC32_COUNT);
    std::printf("image unpack_kernel_image (no SSE, no BMI2): %.1f ms (%.0f MB/s)\n", best_image * 1e3,
                PAYLOAD_UNPACKED_LENGTH_WORD / best_image / 1e6);
    std::printf("reference libzstd %s + same moves:        %.1f ms (%.0f MB/s)\n", ZSTD_versionString(),
                best_ref * 1e3, PAYLOAD_UNPACKED_LENGTH_WORD / best_ref / 1e6);
    std::printf("ratio image/reference: %.2f (goal: at most 1.30)\n", best_image / best_ref);
    return 0;
}

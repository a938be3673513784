// Kernel unpacking and the stub heap: real payloads from the payload
// builder (the sample kernel), small hand-made payloads for the failure
// paths, and the in-place layout of the image.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "decompressor/heap.h"
#include "decompressor/unpack.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/file_bytes.h"
#include "tests/fakes/phys_mem.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include SAMPLE_PAYLOAD_HEADER

// The hash routine inside the zstd library, declared here because raw_frame has to compute a
// content checksum that the decoder accepts. It needs C linkage to match the library's symbol.
extern "C" unsigned long long ZSTD_XXH64(const void *input, size_t length, unsigned long long seed);

namespace {

using bytes = std::vector<u8>;

// Copying through memcpy allows any alignment, which matters because table words and headers can
// sit at odd offsets. The caller must make sure that sizeof(T) bytes are there.
template <typename T> T get(const u8 *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Writing past the end grows the buffer first and fills any gap with zeros; append relies on this
// by writing at the current size.
template <typename T> void put(bytes &b, size_t at, T v)
{
    if (b.size() < at + sizeof v)
        b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
}
template <typename T> void append(bytes &b, T v) { put(b, b.size(), v); }

// The error callback receives nothing but the message, so the messages have to be collected in a
// global, which the fixture clears before each test.
std::vector<std::string> g_messages;
void record_error(const char *message) { g_messages.push_back(message); }

// A zstd frame of raw blocks with a content checksum and no content size,
// as the builder's frames are laid out; raw blocks are also the worst case
// for decompressing in place (input consumed as fast as output grows).
bytes raw_frame(const bytes &content)
{
    // The magic number 0xfd2fb528 in little-endian order, then a descriptor with only the checksum
    // flag set, then the window byte. The first block header therefore starts at offset 6, which
    // the failure table relies on.
    bytes f = {0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x88};
    size_t at = 0;
    // The loop body runs at least once, so empty content still gets the one last block, of size 0,
    // that a frame needs.
    do {
        // 128 KiB is the largest block zstd allows.
        const size_t n = std::min<size_t>(content.size() - at, 128 * 1024);
        const u32 last = at + n == content.size();
        // Bit 0 marks the last block, bits 1-2 hold the type (0 is raw) and the size starts at bit
        // 3. A full last block gives 131072 * 8 + 1 = 0x100001, stored low byte first as 01 00 10.
        const u32 header = last | (0u << 1) | (u32)(n << 3);
        f.push_back(header & 0xff);
        f.push_back((header >> 8) & 0xff);
        f.push_back((header >> 16) & 0xff);
        f.insert(f.end(), content.begin() + at, content.begin() + at + n);
        at += n;
    } while (at < content.size());
    // The format stores only the low 32 bits of the 64-bit hash, taken with seed 0.
    append<u32>(f, (u32)ZSTD_XXH64(content.data(), content.size(), 0));
    return f;
}

// The unpacked length follows the frame as four little-endian bytes, which places the frame's
// checksum at size - 8 to size - 5 of the whole payload.
bytes with_trailer(bytes frame, u32 unpacked)
{
    append<u32>(frame, unpacked);
    return frame;
}

// The defaults describe a loadable segment (type 1) aligned to 2 MiB, so a test spells out only
// what it wants to be different.
struct segment {
    u32 type = 1;
    u64 offset, paddr, align = 0x200000;
    bytes data;
};

// An ELF64 header and program headers (the C library's records, not the
// unpacker's), then each segment's bytes at its file offset.
bytes make_elf(const std::vector<segment> &segs, u64 entry, u16 phnum_override = 0)
{
    // The program headers directly follow the ELF header, 64 + 56 * n bytes in all. A segment's
    // file offset must lie beyond that, or its data would overwrite the headers.
    bytes b(sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) * segs.size(), 0);
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_X86_64;
    eh.e_entry = entry;
    eh.e_phoff = sizeof(Elf64_Ehdr);
    eh.e_phentsize = sizeof(Elf64_Phdr);
    // The override lets a header claim more program headers than segs supplies; the caller then
    // has to provide the bytes for them.
    eh.e_phnum = phnum_override ? phnum_override : (u16)segs.size();
    put<Elf64_Ehdr>(b, 0, eh);
    for (size_t i = 0; i < segs.size(); i++) {
        Elf64_Phdr ph{};
        ph.p_type = segs[i].type;
        ph.p_offset = segs[i].offset;
        // The usual x86-64 kernel mapping: physical 0x1000000 becomes virtual 0xffffffff81000000.
        ph.p_vaddr = segs[i].paddr + 0xffffffff80000000;
        ph.p_paddr = segs[i].paddr;
        // File size and memory size are equal, so these images have no zero-filled tail in any
        // segment.
        ph.p_filesz = ph.p_memsz = segs[i].data.size();
        ph.p_align = segs[i].align;
        put<Elf64_Phdr>(b, sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) * i, ph);
    }
    for (const segment &s : segs) {
        if (b.size() < s.offset + s.data.size())
            b.resize(s.offset + s.data.size());
        std::copy(s.data.begin(), s.data.end(), b.begin() + s.offset);
    }
    return b;
}

// Fields given as offsets from the kernel's start.
void append_relocs(bytes &image, const std::vector<u64> &r64, const std::vector<u64> &r32)
{
    // Each group has its zero word in front of its entries, and the 32-bit group comes last. For
    // r64 {0x10} and r32 {0x20} the words are 0, 0x81000010, 0, 0x81000020: only the low half of
    // each address is kept, since the upper half is all ones.
    append<u32>(image, 0);
    for (u64 o : r64)
        append<u32>(image, (u32)(KERNEL_VIRT_LINK_BASE + o));
    append<u32>(image, 0);
    for (u64 o : r32)
        append<u32>(image, (u32)(KERNEL_VIRT_LINK_BASE + o));
}

class Unpack : public ::testing::Test {
protected:
    bytes payload;  // keeps compressed_payload alive

    void SetUp() override
    {
        // The unpacker and the heap keep their state in globals, so each test has to start from no
        // messages, no heap window and no live blocks.
        g_messages.clear();
        heap_start = heap_end = heap_cursor = nullptr;
        heap_live_count = 0;
    }

    void install(bytes p, u32 unpacked, u32 mem_bytes, u32 bound)
    {
        // The vector is stored before its address is taken, so compressed_payload points into the
        // fixture's own copy. Resizing payload afterwards would leave that pointer stale.
        payload = std::move(p);
        compressed_payload = payload.data();
        payload_length_word = (u32)payload.size();
        unpacked_length_word = unpacked;
        kernel_mem_bytes = mem_bytes;
        kernel_reloc_bound = bound;
    }

    // A hand-made image compressed into raw blocks.
    void install_image(const bytes &image, u32 mem_bytes, u32 bound)
    {
        // The length goes in twice, once as the payload's trailer and once as the length word;
        // tests that need the two to disagree call install directly.
        install(with_trailer(raw_frame(image), (u32)image.size()), (u32)image.size(), mem_bytes, bound);
    }
};

// ---------------------------------------------------------------------------
// The sample kernel, built by the payload builder, checked against its own
// ELF file by a reader of the test's own.

struct elf_view {
    // The whole file stays in memory because symbol, moving_fields and expected_image go back to
    // its bytes after the constructor has indexed it.
    bytes file;
    struct section {
        u32 type;
        u64 flags, addr, offset, size;
        u32 link, info;
    };
    std::vector<section> sections;
    struct load {
        u64 offset, paddr, filesz;
    };
    std::vector<load> loads;
    u64 entry = 0;

    explicit elf_view(bytes f) : file(std::move(f))
    {
        // The data has to come from the member, as the parameter has already been moved from.
        const u8 *d = file.data();
        const auto eh = get<Elf64_Ehdr>(d);
        entry = eh.e_entry;
        for (u16 i = 0; i < eh.e_phnum; i++) {
            const auto ph = get<Elf64_Phdr>(d + eh.e_phoff + sizeof(Elf64_Phdr) * i);
            if (ph.p_type == PT_LOAD)
                loads.push_back({ph.p_offset, ph.p_paddr, ph.p_filesz});
        }
        // Every section is kept, in file order, because link and info fields are indexes into this
        // list.
        for (u16 i = 0; i < eh.e_shnum; i++) {
            const auto sh = get<Elf64_Shdr>(d + eh.e_shoff + sizeof(Elf64_Shdr) * i);
            sections.push_back(
                {sh.sh_type, sh.sh_flags, sh.sh_addr, sh.sh_offset, sh.sh_size, sh.sh_link, sh.sh_info});
        }
    }

    // The value of the first defined symbol called name (0 when none).
    u64 symbol(const std::string &name) const
    {
        for (const section &s : sections) {
            if (s.type != SHT_SYMTAB)
                continue;
            // A symbol table's link field names the section that holds its strings.
            const section &names = sections[s.link];
            for (u64 i = 0; i < s.size / 24; i++) {
                const auto sym = get<Elf64_Sym>(file.data() + s.offset + sizeof(Elf64_Sym) * i);
                const char *n = (const char *)file.data() + names.offset + sym.st_name;
                // Undefined entries carry the name but no address, so they are passed over. A
                // result of 0 means not found, which the callers check for.
                if (sym.st_shndx != SHN_UNDEF && name == n)
                    return sym.st_value;
            }
        }
        return 0;
    }

    // Fields whose value is an address in the kernel: absolute 64-bit and
    // 32-bit relocations against symbols that are not constants. Keyed by
    // link-time virtual address, valued by width.
    std::map<u64, int> moving_fields() const
    {
        std::map<u64, int> out;
        for (const section &s : sections) {
            // The info field names the section a relocation table applies to. Tables for sections
            // that are not loaded, such as debug data, are skipped because those bytes never reach
            // memory.
            if (s.type != SHT_RELA || !(sections[s.info].flags & SHF_ALLOC))
                continue;
            const section &symtab = sections[s.link];
            for (u64 r = 0; r < s.size / sizeof(Elf64_Rela); r++) {
                const auto rel = get<Elf64_Rela>(file.data() + s.offset + sizeof(Elf64_Rela) * r);
                const u32 type = ELF64_R_TYPE(rel.r_info), sym = ELF64_R_SYM(rel.r_info);
                // Other types get width 0 and are left out; a PC-relative field, for instance,
                // keeps its value when the whole kernel moves together.
                const int width = type == R_X86_64_64                             ? 8
                                  : (type == R_X86_64_32 || type == R_X86_64_32S) ? 4
                                                                                  : 0;
                const auto target = get<Elf64_Sym>(file.data() + symtab.offset + sizeof(Elf64_Sym) * sym);
                // Symbol 0 stands for no symbol, and an absolute symbol is a constant, so neither
                // kind of field may change with the load address.
                if (width && sym && target.st_shndx != SHN_ABS)
                    out[rel.r_offset] = width;
            }
        }
        return out;
    }

    // The placed kernel as it must look: every LOAD segment's file bytes at
    // its place, with each moving field adjusted by delta.
    bytes expected_image(u64 span, u64 delta) const
    {
        // The span must reach the end of the last loaded segment, since each segment is copied in
        // without a bounds check.
        bytes img(span, 0);
        for (const load &l : loads)
            std::copy_n(file.begin() + l.offset, l.filesz, img.begin() + (l.paddr - KERNEL_LINK_BASE));
        // The fields are adjusted only after all segments are in place, because each one is read
        // back from the copied image. A 32-bit field wraps within its four bytes.
        for (auto [vaddr, width] : moving_fields()) {
            const u64 at = vaddr - KERNEL_VIRT_LINK_BASE;
            if (width == 8)
                put<u64>(img, at, get<u64>(img.data() + at) + delta);
            else
                put<u32>(img, at, get<u32>(img.data() + at) + (u32)delta);
        }
        return img;
    }
};

class SampleKernel : public Unpack {
protected:
    static elf_view &elf()
    {
        // The file is read and parsed once, on first use, and then shared by all the tests built
        // on this class.
        static elf_view e(file_bytes(SAMPLE_KERNEL_ELF));
        return e;
    }
    u64 loads_end() const
    {
        // Measured from the kernel's start and using file sizes, so zero-filled memory after the
        // last file byte does not count.
        u64 end = 0;
        for (auto &l : elf().loads)
            end = std::max(end, l.paddr - KERNEL_LINK_BASE + l.filesz);
        return end;
    }
    void install_sample()
    {
        install(file_bytes(SAMPLE_PAYLOAD_DIR "/payload.bin"), PAYLOAD_UNPACKED_LENGTH_WORD,
                PAYLOAD_KERNEL_MEM_BYTES, PAYLOAD_KERNEL_RELOC_BOUND);
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_EQ(payload.size(), PAYLOAD_PAYLOAD_LENGTH_WORD);
    }
    static u64 area() { return std::max<u64>(PAYLOAD_UNPACKED_LENGTH_WORD, PAYLOAD_KERNEL_MEM_BYTES); }

    // Only the segments' file bytes are defined: the rest of the area keeps
    // whatever the unpacked image left there.
    void expect_placed(const u8 *output, u64 virt)
    {
        // The expected shift is the distance from the link address: virtual 0x1200000 gives
        // 0x200000.
        const bytes want = elf().expected_image(loads_end(), virt - KERNEL_LINK_BASE);
        // Differences are counted and reported once, with the first offset, because one wrong
        // shift could otherwise print a failure for thousands of bytes.
        size_t mismatches = 0, first = 0;
        for (auto &l : elf().loads)
            for (size_t i = l.paddr - KERNEL_LINK_BASE; i < l.paddr - KERNEL_LINK_BASE + l.filesz; i++)
                if (output[i] != want[i] && !mismatches++)
                    first = i;
        EXPECT_EQ(mismatches, 0u) << "first at offset 0x" << std::hex << first;
    }
};

TEST_F(SampleKernel, BuilderOutputMatchesTheElfFile)
{
    install_sample();
    // The payload's trailer and frame as the format says.
    EXPECT_EQ(get<u32>(payload.data()), 0xfd2fb528u);
    EXPECT_EQ(payload[4], 0x04);
    EXPECT_EQ(get<u32>(payload.data() + payload.size() - 4), PAYLOAD_UNPACKED_LENGTH_WORD);
    // The unpacked image is the ELF file, then the relocation table, which
    // lists exactly the moving fields, 64-bit group first.
    const bytes unpacked = file_bytes(SAMPLE_PAYLOAD_DIR "/unpacked.bin");
    const bytes &file = elf().file;
    ASSERT_GT(unpacked.size(), file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), unpacked.begin()));
    std::map<u64, int> listed;
    size_t at = file.size();
    // The table starts with the 64-bit group's zero word right after the last byte of the ELF
    // file.
    EXPECT_EQ(get<u32>(unpacked.data() + at), 0u);
    int width = 8;
    // The walk starts in the 64-bit group, and the next zero word switches the width to 4. Another
    // zero after that would mean a third group, which the format does not have.
    for (at += 4; at < unpacked.size(); at += 4) {
        const u32 e = get<u32>(unpacked.data() + at);
        if (!e) {
            EXPECT_EQ(width, 8) << "a third group";
            width = 4;
            continue;
        }
        // The table keeps only the low half of an address, so the upper half is put back to make
        // the keys comparable with those of moving_fields.
        listed[0xffffffff00000000ull | e] = width;
    }
    EXPECT_EQ(listed, elf().moving_fields());
    size_t n32 = 0;
    for (auto &f : listed)
        n32 += f.second == 4;
    // Both groups must have entries; otherwise the comparison above could pass without testing one
    // of the two widths.
    EXPECT_GT(n32, 0u);
    EXPECT_GT(listed.size(), n32);
    EXPECT_EQ(PAYLOAD_KERNEL_ENTRY_OFFSET, elf().entry - KERNEL_LINK_BASE);
    EXPECT_EQ(PAYLOAD_UNPACKED_LENGTH_WORD, unpacked.size());
}

// The layout constants, from the kernel's own layout symbols.
TEST_F(SampleKernel, BuildConstantsFollowTheLayoutSymbols)
{
    const u64 text = elf().symbol("_text");
    ASSERT_EQ(text, KERNEL_VIRT_LINK_BASE);
    // Gives a symbol's distance from the kernel's start, and reports a missing symbol by name
    // instead of letting its 0 turn into a huge offset.
    const auto offset = [&](const char *name) {
        const u64 v = elf().symbol(name);
        EXPECT_NE(v, 0u) << name;
        return v - text;
    };
    EXPECT_EQ(PAYLOAD_KERNEL_MEM_BYTES, offset("_end"));
    EXPECT_EQ(PAYLOAD_KERNEL_RELOC_BOUND, offset("__bss_start"));
    // Main code in whole 2 MiB pages, start-up code in whole 4 KiB pages.
    EXPECT_EQ(PAYLOAD_KERNEL_TEXT_BYTES % 0x200000, 0u);
    // Together with the whole-page check, the two bounds allow exactly one value, the end of the
    // code rounded up: an offset of 0x1234567 must give 0x1400000.
    EXPECT_GE(PAYLOAD_KERNEL_TEXT_BYTES, offset("_etext"));
    EXPECT_LT(PAYLOAD_KERNEL_TEXT_BYTES - offset("_etext"), 0x200000u);
    EXPECT_EQ(PAYLOAD_KERNEL_INITTEXT_OFFSET % 0x1000, 0u);
    EXPECT_EQ((PAYLOAD_KERNEL_INITTEXT_OFFSET + PAYLOAD_KERNEL_INITTEXT_BYTES) % 0x1000, 0u);
    // The start is rounded down and the end is rounded up, each by less than one 4 KiB page, so
    // the range covers all start-up code with no spare page.
    EXPECT_LE(PAYLOAD_KERNEL_INITTEXT_OFFSET, offset("_sinittext"));
    EXPECT_LT(offset("_sinittext") - PAYLOAD_KERNEL_INITTEXT_OFFSET, 0x1000u);
    EXPECT_GE(PAYLOAD_KERNEL_INITTEXT_OFFSET + PAYLOAD_KERNEL_INITTEXT_BYTES, offset("_einittext"));
    EXPECT_LT(PAYLOAD_KERNEL_INITTEXT_OFFSET + PAYLOAD_KERNEL_INITTEXT_BYTES - offset("_einittext"), 0x1000u);
}

TEST_F(SampleKernel, UnpacksAtSixteenMiBWithoutRelocating)
{
    install_sample();
    phys_mem_reset();
    u8 *output = phys_at<u8>(KERNEL_LINK_BASE);
    // Success returns the entry point's offset from the kernel's start, not an address. With the
    // virtual address equal to the link address, every field must keep its value.
    EXPECT_EQ(unpack_kernel_image(output, KERNEL_LINK_BASE, record_error),
              (long)(elf().entry - KERNEL_LINK_BASE));
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(heap_live_count, 0);
    // The fixture left the heap pointers null, so it is the unpacker that must have set up the
    // window over the stub heap.
    EXPECT_EQ(heap_start, stub_heap);
    EXPECT_EQ(heap_end, stub_heap + STUB_HEAP_BYTES);
    expect_placed(output, KERNEL_LINK_BASE);
}

// The parameter pairs a physical address, where the output is written, with the virtual address
// that the fields are adjusted for.
class SampleKernelAt : public SampleKernel, public ::testing::WithParamInterface<std::pair<u64, u64>> {};

TEST_P(SampleKernelAt, RelocatesEveryFieldTheElfFileNames)
{
    const auto [phys, virt] = GetParam();
    install_sample();
    phys_mem_reset();
    u8 *output = phys_at<u8>(phys);
    EXPECT_EQ(unpack_kernel_image(output, virt, record_error), (long)(elf().entry - KERNEL_LINK_BASE));
    // The streamed part is evaluated only when the check fails, and then there is at least one
    // message to index.
    EXPECT_TRUE(g_messages.empty()) << g_messages[0];
    EXPECT_EQ(heap_live_count, 0);
    expect_placed(output, virt);
}

// The shifts run from 0x200000 up to 0x3d000000. The last pair has the link address as its virtual
// address, so its shift is 0 although the output lies elsewhere in physical memory.
INSTANTIATE_TEST_SUITE_P(Offsets, SampleKernelAt,
                         ::testing::Values(std::pair<u64, u64>{0x1000000, 0x1200000},  // one 2 MiB step
                                           std::pair<u64, u64>{0x1000000, 0x20000000},
                                           std::pair<u64, u64>{0x3000000, 0x3e000000},  // near the 1 GiB top
                                           std::pair<u64, u64>{0x10000000, 0x1000000}
                                           // moved physically only
                                           ));

// The image's own layout: the output below the payload's copy in the init
// area, with only the margin the init-size rule guarantees between the end of
// the unpacked image and the end of the payload.
TEST_F(SampleKernel, DecompressesInPlaceAtTheMinimumMargin)
{
    install_sample();
    const bytes reference = payload;
    phys_mem_reset();
    const u64 out = 0x4000000, n = PAYLOAD_UNPACKED_LENGTH_WORD;
    // The gap after the unpacked image is n / 256 + 128 KiB; for an image of 16 MiB that is
    // 0x10000 + 0x20000 = 0x30000 bytes. The payload is placed to end exactly there, so its front
    // lies inside the area being written.
    const u64 payload_end = out + n + n / 256 + 0x20000;
    u8 *copy = phys_at<u8>(payload_end - reference.size());
    std::copy(reference.begin(), reference.end(), copy);
    // This has to follow install_sample, which points compressed_payload at the fixture's own
    // buffer, where input and output would not overlap.
    compressed_payload = copy;
    EXPECT_EQ(unpack_kernel_image(phys_at<u8>(out), 0x5000000, record_error),
              (long)(elf().entry - KERNEL_LINK_BASE));
    EXPECT_TRUE(g_messages.empty()) << g_messages[0];
    expect_placed(phys_at<u8>(out), 0x5000000);
}

TEST_F(Unpack, IncompressibleImageDecompressesInPlaceAtTheMinimumMargin)
{
    // Raw blocks: the reads run only a few bytes per block ahead of the
    // writes, the hardest case for the margin.
    bytes code(3 * 0x200000 + 12345);
    u64 x = 0x9e3779b97f4a7c15;
    for (auto &b : code)
        b = (u8)((x = x * 6364136223846793005ull + 1442695040888963407ull) >> 56);
    // The first 3 MiB of the generated bytes form the segment, at file offset 2 MiB, so placing it
    // means moving it down over its own image.
    bytes image = make_elf({{.offset = 0x200000,
                             .paddr = KERNEL_LINK_BASE,
                             .data = bytes(code.begin(), code.begin() + 0x300000)}},
                           KERNEL_LINK_BASE + 0x10);
    image.insert(image.end(), code.begin() + 0x300000, code.end());  // more file bytes
    append_relocs(image, {0x1000}, {0x2000});
    const bytes frame = with_trailer(raw_frame(image), (u32)image.size());
    // Here n is 8400969, which takes 65 raw blocks. Their 3-byte headers add 195 bytes, well
    // within the n / 256 part of the margin.
    const u64 n = image.size(), out = 0x2000000, end = out + n + n / 256 + 0x20000;
    phys_mem_reset();
    std::copy(frame.begin(), frame.end(), phys_at<u8>(end - frame.size()));
    // install sets the lengths but also aims compressed_payload at the private copy, so the next
    // line must come after it to select the one in fake memory.
    install(frame, (u32)n, 0x400000, 0x300000);
    compressed_payload = phys_at<u8>(end - frame.size());
    EXPECT_EQ(unpack_kernel_image(phys_at<u8>(out), KERNEL_LINK_BASE, record_error), 0x10);
    EXPECT_TRUE(g_messages.empty()) << g_messages[0];
    // The table's two fields keep their bytes because the virtual address is the link address, so
    // the plain code is the right thing to compare with.
    EXPECT_TRUE(std::equal(code.begin(), code.begin() + 0x300000, phys_at<u8>(out)));
}

// ---------------------------------------------------------------------------
// Failures: the message, -1, and the heap as it was.

// A valid little kernel: one LOAD segment of 64 KiB at 16 MiB.
bytes small_kernel_code()
{
    bytes code(0x10000);
    for (size_t i = 0; i < code.size(); i++)
        code[i] = (u8)(i * 7 + 3);
    return code;
}
// The highest offset at which a 64-bit field still ends inside the 64 KiB of code: 0xfff8 + 8 =
// 0x10000.
constexpr u32 SMALL_BOUND = 0x10000 - 8;
constexpr u32 SMALL_MEM = 0x20000;

// The code sits at file offset 0x1000 but belongs at the start of the output, so a wrong or
// missing move shows. The entry point is 0x40 past the start.
bytes small_kernel(const std::vector<u64> &r64, const std::vector<u64> &r32, u64 align = 0x200000)
{
    bytes image =
        make_elf({{.offset = 0x1000, .paddr = KERNEL_LINK_BASE, .align = align, .data = small_kernel_code()}},
                 KERNEL_LINK_BASE + 0x40);
    append_relocs(image, r64, r32);
    return image;
}

struct failure_case {
    const char *name;
    std::function<void(Unpack &, bytes &payload, u32 &unpacked)> make;  // edits a valid payload
    // The relocation cases need an address other than 0x1000000, because at the link address the
    // table is not read and no such error can occur.
    u64 virt;
    const char *message;
};

// googletest uses this to print the case by its name; without it, the parameter would appear as
// raw bytes.
void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class UnpackFailure : public Unpack, public ::testing::WithParamInterface<failure_case> {
public:
    using Unpack::install;
};

TEST_P(UnpackFailure, ReportsThroughTheCallbackAndRestoresTheHeap)
{
    const failure_case &c = GetParam();
    bytes image = small_kernel({0x100}, {0x200});
    bytes p = with_trailer(raw_frame(image), (u32)image.size());
    u32 unpacked = (u32)image.size();
    // The edit comes before install, which copies the payload and takes its size, so changes made
    // to p afterwards would have no effect.
    c.make(*this, p, unpacked);
    install(p, unpacked, SMALL_MEM, SMALL_BOUND);
    // One block live from an earlier user of the heap.
    heap_start = stub_heap;
    // The window is set by hand because the earlier block has to exist before the unpacker runs.
    // The final count of 1 shows that the unpacker released its own blocks and left this one
    // counted.
    heap_end = stub_heap + STUB_HEAP_BYTES;
    void *earlier = heap_alloc(16);
    ASSERT_NE(earlier, nullptr);
    // 256 KiB is room enough for the largest image in the table, the one with 4000 program headers
    // at 224088 bytes.
    bytes out(SMALL_MEM + 0x20000, 0xaa);
    EXPECT_EQ(unpack_kernel_image(out.data(), c.virt, record_error), -1);
    // Exactly one message: a failure must not be reported a second time on the way out.
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], c.message);
    EXPECT_EQ(heap_live_count, 1);
}

// Cases that damage the kernel image rebuild the frame around it. Its checksum and lengths are
// then right, so decompression succeeds and the error comes from the later step under test.
void rebuild(bytes &p, u32 &unpacked, const bytes &image)
{
    p = with_trailer(raw_frame(image), (u32)image.size());
    unpacked = (u32)image.size();
}

// The cases follow the unpacking from frame to ELF header, segments and relocations. Size - 6
// falls inside the frame's checksum, which sits just before the 4-byte trailer, and offset 6 is
// the low byte of the first block header.
INSTANTIATE_TEST_SUITE_P(Table, UnpackFailure,
                         ::testing::Values(
                             failure_case{"NotZstd", [](Unpack &, bytes &p, u32 &) { p[0] = 'X'; }, 0x1000000,
                                          "Input is not in the ZSTD format (wrong magic bytes)"},
                             failure_case{"ChecksumWrong",
                                          [](Unpack &, bytes &p, u32 &) { p[p.size() - 6] ^= 1; }, 0x1000000,
                                          "ZSTD-compressed data is corrupt"},
                             failure_case{
                                 "ContentCorrupt",
                                 [](Unpack &, bytes &p, u32 &) { p[6] = 0x07; },  // reserved block type
                                 0x1000000, "ZSTD-compressed data is corrupt"},
                             failure_case{"OutputTooSmall", [](Unpack &, bytes &, u32 &n) { n -= 1; },
                                          0x1000000, "ZSTD-compressed data is corrupt"},
                             failure_case{"ContentShorterThanLengthWord",
                                          [](Unpack &, bytes &, u32 &n) { n += 4; }, 0x1000000,
                                          "ZSTD-compressed data is corrupt"},
                             failure_case{"UnsupportedFrameParameter",
                                          [](Unpack &, bytes &p, u32 &) { p[4] |= 0x08; }, 0x1000000,
                                          "ZSTD-compressed data is probably corrupt"},
                             failure_case{"NotElf",
                                          [](Unpack &, bytes &p, u32 &n) {
                                              bytes image = small_kernel({}, {});
                                              // Changes the 'E' of the ELF magic, leaving the rest
                                              // of the image valid.
                                              image[1] = 'X';
                                              rebuild(p, n, image);
                                          },
                                          0x1000000, "Kernel is not a valid ELF file"},
                             failure_case{"ProgramHeadersDoNotFitTheHeap",
                                          [](Unpack &, bytes &p, u32 &n) {
                                              // 4000 headers (224000 bytes) of type 0.
                                              bytes image = make_elf({}, KERNEL_LINK_BASE, 4000);
                                              // The claimed headers really are present in the
                                              // image, so the only thing that can fail is the heap
                                              // request for a copy of them.
                                              image.resize(64 + 56 * 4000 + 16, 0);
                                              append_relocs(image, {}, {});
                                              rebuild(p, n, image);
                                          },
                                          0x1000000, "Failed to allocate space for phdrs"},
                             failure_case{"MisalignedLoadSegment",
                                          [](Unpack &, bytes &p, u32 &n) {
                                              rebuild(p, n, small_kernel({}, {}, 0x1000));
                                          },
                                          0x1000000, "Alignment of LOAD segment isn't multiple of 2MB"},
                             failure_case{"LoadSegmentBeyondTheArea",
                                          [](Unpack &, bytes &p, u32 &n) {
                                              // The segment keeps the valid 2 MiB alignment but
                                              // starts 2 MiB into a kernel area of only 128 KiB,
                                              // so it fails on its place alone.
                                              bytes image = make_elf({{.offset = 0x1000,
                                                                       .paddr = KERNEL_LINK_BASE + 0x200000,
                                                                       .data = small_kernel_code()}},
                                                                     KERNEL_LINK_BASE);
                                              append_relocs(image, {}, {});
                                              rebuild(p, n, image);
                                          },
                                          0x1000000, "LOAD segment lies outside the kernel's memory"},
                             failure_case{"Relocation32BeyondTheBound",
                                          [](Unpack &, bytes &p, u32 &n) {
                                              // The offset is 0xfff9, one past the bound. The
                                              // other entries are valid, so the message must name
                                              // the width of the bad one.
                                              rebuild(p, n, small_kernel({0x10}, {0x20, SMALL_BOUND + 1}));
                                          },
                                          0x1200000, "32-bit relocation outside of kernel!\n"},
                             failure_case{"Relocation64BeyondTheBound",
                                          [](Unpack &, bytes &p, u32 &n) {
                                              rebuild(p, n, small_kernel({0x10, SMALL_BOUND + 1}, {0x20}));
                                          },
                                          0x1200000, "64-bit relocation outside of kernel!\n"},
                             failure_case{"RelocationBelowTheOutput",
                                          [](Unpack &, bytes &p, u32 &n) {
                                              bytes image = small_kernel({}, {});
                                              image.resize(image.size() - 8);  // drop both terminators...
                                              append<u32>(image, 0);
                                              // The low half of the link address is 0x81000000,
                                              // and subtracting 0x10000 gives this entry.
                                              append<u32>(image, 0x80ff0000);  // ...field at output - 64 KiB
                                              rebuild(p, n, image);
                                          },
                                          0x1200000, "32-bit relocation outside of kernel!\n"},
                             failure_case{"RelocationTableWithoutTerminators",
                                          [](Unpack &, bytes &p, u32 &n) {
                                              // Every word from the segment data up is a valid entry.
                                              bytes image = make_elf({{.offset = 0x1000,
                                                                       .paddr = KERNEL_LINK_BASE,
                                                                       .data = bytes(0x1000, 0)}},
                                                                     KERNEL_LINK_BASE);
                                              for (int i = 0; i < 64; i++)
                                                  append<u32>(image, (u32)(KERNEL_VIRT_LINK_BASE + 0x100));
                                              rebuild(p, n, image);
                                          },
                                          0x1200000, "Relocation table is malformed"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Unpack, NoContextMemory)
{
    bytes image = small_kernel({}, {});
    install_image(image, SMALL_MEM, SMALL_BOUND);
    // A heap too small for the context: reported, nothing left live, and a
    // refused heap empties again with the next release of the last block.
    heap_start = stub_heap;
    // The unpacker must keep a window that is already set, so these 4 KiB are all it gets.
    heap_end = stub_heap + 0x1000;
    bytes out(SMALL_MEM, 0);
    EXPECT_EQ(unpack_kernel_image(out.data(), KERNEL_LINK_BASE, record_error), -1);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "Out of memory while allocating zstd_dctx");
    EXPECT_EQ(heap_live_count, 0);
}

// A length word of 0 is a capacity of 0, not the rest of the address space:
// nothing is written.
TEST_F(Unpack, LengthWordZeroWritesNothing)
{
    bytes image = small_kernel({}, {});
    // Both the trailer and the length word say 0, so the two agree and only the handling of an
    // empty capacity is tested.
    install(with_trailer(raw_frame(image), 0), 0, SMALL_MEM, SMALL_BOUND);
    bytes out(image.size() + 0x1000, 0xaa);
    EXPECT_EQ(unpack_kernel_image(out.data(), KERNEL_LINK_BASE, record_error), -1);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "ZSTD-compressed data is corrupt");
    // The buffer is larger than the whole image, so even a write at the far end of the unpacked
    // data would change the count.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xaa), (long)out.size());
    EXPECT_EQ(heap_live_count, 0);
}

TEST_F(Unpack, RelocationBoundsCheckFailsBeforeAnyFieldMoves)
{
    // Valid entries of both widths accompany the bad one. Had one been applied before the check,
    // adding 0x200000 to its field would break the comparison below.
    install_image(small_kernel({0x10, 0x18}, {0x20, SMALL_BOUND + 1}), SMALL_MEM, SMALL_BOUND);
    bytes out(SMALL_MEM, 0);
    EXPECT_EQ(unpack_kernel_image(out.data(), 0x1200000, record_error), -1);
    const bytes code = small_kernel_code();
    // The segment is placed; no field is half relocated.
    EXPECT_TRUE(std::equal(code.begin(), code.end(), out.begin()));
}

// Fields at the output's first byte and at the bound itself are applied;
// one byte beyond the bound is refused (the failure table above).
TEST_F(Unpack, FieldsAtTheOutputAndAtTheBoundAreApplied)
{
    const u64 delta = 0x1234000;
    // The fields meet without overlapping: bytes 0-7 and 8-11 at the start, 0xfff4-0xfff7 and
    // 0xfff8-0xffff at the end. A write of the wrong width would spoil its neighbour's expected
    // value.
    install_image(small_kernel({0, SMALL_BOUND}, {0x8, SMALL_BOUND - 4}), SMALL_MEM, SMALL_BOUND);
    bytes out(SMALL_MEM, 0);
    EXPECT_EQ(unpack_kernel_image(out.data(), KERNEL_LINK_BASE + delta, record_error), 0x40);
    EXPECT_TRUE(g_messages.empty());
    const bytes code = small_kernel_code();
    EXPECT_EQ(get<u64>(out.data()), get<u64>(code.data()) + delta);
    EXPECT_EQ(get<u64>(out.data() + SMALL_BOUND), get<u64>(code.data() + SMALL_BOUND) + delta);
    EXPECT_EQ(get<u32>(out.data() + 8), get<u32>(code.data() + 8) + (u32)delta);
    EXPECT_EQ(get<u32>(out.data() + SMALL_BOUND - 4), get<u32>(code.data() + SMALL_BOUND - 4) + (u32)delta);
    EXPECT_EQ(get<u32>(out.data() + 0x10), get<u32>(code.data() + 0x10));  // untouched
}

TEST_F(Unpack, ThirtyTwoBitFieldsWrapAndSixtyFourBitFieldsTakeTheWholeDelta)
{
    bytes code = small_kernel_code();
    // Moving by -0x20 gives 0xffffffd0. Moving by +0x20 passes 2^32 and gives 0x10, with the carry
    // dropped.
    put<u32>(code, 0x100, 0xfffffff0u);
    put<u32>(code, 0x104, 0x11111111u);  // the neighbour must not see a carry
    put<u64>(code, 0x200, 0x10);
    bytes image = make_elf({{.offset = 0x1000, .paddr = KERNEL_LINK_BASE, .data = code}}, KERNEL_LINK_BASE);
    append_relocs(image, {0x200}, {0x100});
    install_image(image, SMALL_MEM, SMALL_BOUND);
    bytes out(SMALL_MEM, 0);
    // A virtual offset below 16 MiB: the delta is negative, all 64 bits set.
    EXPECT_EQ(unpack_kernel_image(out.data(), KERNEL_LINK_BASE - 0x20, record_error), 0);
    EXPECT_EQ(get<u32>(out.data() + 0x100), 0xffffffd0u);
    // The 64-bit field holds 0x10, and 0x10 - 0x20 borrows through all eight bytes; a shift cut to
    // 32 bits would leave the upper half wrong.
    EXPECT_EQ(get<u64>(out.data() + 0x200), 0xfffffffffffffff0ull);
    // Each call unpacks the payload afresh over the same output, so the field becomes 0x10 + 0x20
    // = 0x30 and does not build on the first result. The return value 0 is a valid entry offset;
    // failure is -1.
    EXPECT_EQ(unpack_kernel_image(out.data(), KERNEL_LINK_BASE + 0x20, record_error), 0);
    EXPECT_EQ(get<u32>(out.data() + 0x100), 0x10u);
    EXPECT_EQ(get<u32>(out.data() + 0x104), 0x11111111u);
    EXPECT_EQ(get<u64>(out.data() + 0x200), 0x30u);
}

TEST_F(Unpack, AtSixteenMiBNoRelocationEntryIsRead)
{
    bytes image = small_kernel({}, {});
    // Removes the two zero words that form an empty table.
    image.resize(image.size() - 8);
    append<u32>(image, 0xdeadbeef);  // garbage where the table should be
    install_image(image, SMALL_MEM, SMALL_BOUND);
    bytes out(SMALL_MEM, 0);
    EXPECT_EQ(unpack_kernel_image(out.data(), KERNEL_LINK_BASE, record_error), 0x40);
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(Unpack, SkipsSegmentsOtherThanLoadWhateverTheirAlignment)
{
    // The first segment would fail the alignment check if it were looked at. If it were copied,
    // its 0xee bytes would land at offset 0x5000, inside the code that is compared at the end.
    bytes image = make_elf({{.type = 4,
                             .offset = 0x1000,
                             .paddr = KERNEL_LINK_BASE + 0x5000,
                             .align = 3,
                             .data = bytes(16, 0xee)},
                            {.offset = 0x2000, .paddr = KERNEL_LINK_BASE, .data = small_kernel_code()}},
                           KERNEL_LINK_BASE + 4);
    append_relocs(image, {}, {});
    install_image(image, SMALL_MEM, SMALL_BOUND);
    bytes out(SMALL_MEM, 0);
    EXPECT_EQ(unpack_kernel_image(out.data(), KERNEL_LINK_BASE, record_error), 4);
    EXPECT_TRUE(g_messages.empty());
    const bytes code = small_kernel_code();
    EXPECT_TRUE(std::equal(code.begin(), code.end(), out.begin()));
}

TEST(ReportZstdError, MapsEachCodeToItsMessage)
{
    // zstd returns an error as the negated code in a size_t, so code 10 arrives as 2^64 - 10; the
    // cast in the loop builds that form.
    const std::pair<int, const char *> table[] = {
        {10, "Input is not in the ZSTD format (wrong magic bytes)"},
        {20, "ZSTD-compressed data is corrupt"},
        {22, "ZSTD-compressed data is corrupt"},
        {70, "ZSTD-compressed data is corrupt"},
        {64, "ZSTD decompressor ran out of memory"},
        {14, "ZSTD-compressed data is probably corrupt"},
        {1, "ZSTD-compressed data is probably corrupt"},
    };
    for (auto [code, message] : table) {
        g_messages.clear();
        EXPECT_EQ(report_zstd_error((size_t)-code, record_error), -1);
        ASSERT_EQ(g_messages.size(), 1u);
        EXPECT_EQ(g_messages[0], message) << "code " << code;
    }
}

// ---------------------------------------------------------------------------
// zstd's BMI2 code paths: chosen by the processor probe, and decoding the
// same bytes as the plain ones.

constexpr u32 LEAF7_BMI1 = 1u << 3, LEAF7_BMI2 = 1u << 8, EXT_LZCNT = 1u << 5;

// Each set holds EAX, EBX, ECX and EDX in that order. Leaves 0 and 0x80000000 report the highest
// leaf of their range, and the feature bits sit in leaf 7 EBX and leaf 0x80000001 ECX. The reset
// comes first so that it cannot undo the values set here.
void fake_processor(u32 max_leaf, u32 leaf7_ebx, u32 max_ext, u32 ext_ecx)
{
    fake_cpu_reset();
    g_fake_cpu.set_cpuid(0, {max_leaf, 0, 0, 0});
    g_fake_cpu.set_cpuid(7, 0, {0, leaf7_ebx, 0, 0});
    g_fake_cpu.set_cpuid(0x80000000, {max_ext, 0, 0, 0});
    g_fake_cpu.set_cpuid(0x80000001, {0, 0, ext_ecx, 0});
}

TEST(ZstdCodePaths, TheProbeWantsBmi1Bmi2AndLzcnt)
{
    // Each refusing row but the last spoils one condition of the first. A highest leaf can be too
    // large as well as too small: 0x80000008 is accepted, but 0x80000000 and 0x80010000 are not.
    const u32 all7 = LEAF7_BMI1 | LEAF7_BMI2;
    const struct {
        u32 max_leaf, leaf7_ebx, max_ext, ext_ecx;
        int want;
    } table[] = {
        {7, all7, 0x80000001, EXT_LZCNT, 1},
        {0xd, ~0u, 0x80000008, ~0u, 1},
        {6, all7, 0x80000001, EXT_LZCNT, 0},  // no leaf 7: its answer is not BMI
        {7, all7, 0x80000000, EXT_LZCNT, 0},  // no extended leaf 1
        {7, all7, 0x80010000, EXT_LZCNT, 0},  // junk where the extended range would be
        {0x10000, all7, 0x80000001, EXT_LZCNT, 0},
        {7, LEAF7_BMI2, 0x80000001, EXT_LZCNT, 0},
        {7, LEAF7_BMI1, 0x80000001, EXT_LZCNT, 0},
        {7, all7, 0x80000001, 0, 0},  // LZCNT would run as BSR
        {0, 0, 0, 0, 0},
    };
    for (const auto &c : table) {
        fake_processor(c.max_leaf, c.leaf7_ebx, c.max_ext, c.ext_ecx);
        EXPECT_EQ(unpack_cpu_has_bmi2(), c.want)
            << std::hex << c.max_leaf << " " << c.leaf7_ebx << " " << c.max_ext << " " << c.ext_ecx;
    }
    fake_cpu_reset();
}

// A frame with Huffman-coded literals and FSE-coded sequences (the zstd
// command compressed a build product, ZSTD_TEST_FRAME), decoded through a
// static context the way unpack_kernel_image makes one, once per path.
TEST(ZstdCodePaths, BothPathsDecodeTheSameBytes)
{
    // The fake only steers the choice of path; the chosen instructions run on the real processor,
    // so it must support all three extensions.
    if (!__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("bmi2") || !__builtin_cpu_supports("lzcnt"))
        GTEST_SKIP() << "this processor cannot run the BMI2 paths";
    const bytes frame = file_bytes(ZSTD_TEST_FRAME), want = file_bytes(ZSTD_TEST_CONTENT);
    ASSERT_GT(want.size(), 100000u);
    for (int bmi2 : {0, 1}) {
        // The fake has to be in place before the context is created, and each pass makes a new
        // context so that no choice carries over from the pass before.
        fake_processor(7, bmi2 ? LEAF7_BMI1 | LEAF7_BMI2 : 0, 0x80000001, EXT_LZCNT);
        // 64-bit elements give the 8-byte alignment that zstd requires of a static context, and
        // the extra element covers the remainder lost in the division.
        std::vector<u64> ctx_area(ZSTD_estimateDCtxSize() / 8 + 1);
        ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(ctx_area.data(), ctx_area.size() * 8);
        ASSERT_NE(dctx, nullptr);
        // The 64 spare bytes let a decoder that produces too much succeed and then fail the
        // comparison, which checks the length as well after the resize to n.
        bytes got(want.size() + 64);
        const size_t n = ZSTD_decompressDCtx(dctx, got.data(), got.size(), frame.data(), frame.size());
        ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n) << " bmi2 " << bmi2;
        got.resize(n);
        EXPECT_TRUE(got == want) << "bmi2 " << bmi2;
    }
    fake_cpu_reset();
}

// ---------------------------------------------------------------------------
// The stub heap.

class Heap : public ::testing::Test {
protected:
    // The area must be aligned itself, or the heap would round up its first block and the checks
    // against area would not hold.
    alignas(8) u8 area[256];
    void SetUp() override
    {
        heap_start = area;
        heap_end = area + sizeof area;
        // A null cursor marks a heap not yet used, so the first allocation begins at heap_start.
        heap_cursor = nullptr;
        heap_live_count = 0;
    }
};

TEST_F(Heap, BlocksAreEightByteAlignedAndCounted)
{
    // After 3 bytes the cursor rounds up to offset 8. The empty block takes no room there, so the
    // next block gets the same address, yet both are counted.
    u8 *a = (u8 *)heap_alloc(3);
    u8 *b = (u8 *)heap_alloc(0);
    u8 *c = (u8 *)heap_alloc(8);
    EXPECT_EQ(a, area);
    EXPECT_EQ(b, area + 8);  // size 0: the aligned cursor, counted
    EXPECT_EQ(c, area + 8);
    EXPECT_EQ(heap_live_count, 3);
    // A negative size is refused without touching the count.
    EXPECT_EQ(heap_alloc(-1), nullptr);
    EXPECT_EQ(heap_live_count, 3);
}

// In the 256-byte area, 128 + 128 ends exactly at heap_end, which is already too far, while a
// single block of 255 fits. A refusal still moves the cursor, so smaller requests fail as well
// until the last live block is released.
TEST_F(Heap, ABlockEndingAtTheEndIsRefusedAndTheRefusalSticksUntilEmpty)
{
    void *a = heap_alloc(128);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(heap_alloc(128), nullptr);  // would end exactly at heap_end
    EXPECT_EQ(heap_alloc(1), nullptr);    // the cursor stayed beyond
    EXPECT_EQ(heap_live_count, 1);
    heap_release(a);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_alloc(255), area);  // emptied: from the start again
}

TEST_F(Heap, ReleasingTheLastBlockEmptiesTheHeap)
{
    void *a = heap_alloc(16);
    void *b = heap_alloc(16);
    heap_release(b);
    // Blocks a and b take bytes 0-31, and releasing b leaves the cursor at 32, so the next block
    // starts there.
    EXPECT_EQ(heap_alloc(8), (u8 *)b + 16);  // blocks are not freed one by one
    // Two blocks are live, a and the unnamed one. Releasing a twice brings the count to 0, since a
    // release only counts and does not check which block it was given.
    heap_release(a);
    heap_release(a);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_alloc(8), area);
}

TEST_F(Heap, AReleaseWithNothingLiveCannotEmptyTheHeapUnderALiveBlock)
{
    // The count must stay at 0 here. If it fell to -1, the two allocations would raise it to 1,
    // releasing b would make it 0, and the emptied heap would hand out a's memory again.
    heap_release(nullptr);
    EXPECT_EQ(heap_live_count, 0);
    u8 *a = (u8 *)heap_alloc(16);
    u8 *b = (u8 *)heap_alloc(16);
    heap_release(b);
    EXPECT_NE(heap_alloc(16), a);  // a is still live
}

TEST_F(Heap, EndZeroMeansUnbounded)
{
    heap_end = nullptr;
    // With no end set, nothing stops the heap from running past its memory, so the array has to
    // hold both requests: 0x30000 + 0x8000 = 0x38000 of its 0x40000 bytes.
    static u8 big[0x40000];
    heap_start = big;
    EXPECT_EQ(heap_alloc(0x30000), big);
    EXPECT_NE(heap_alloc(0x8000), nullptr);
}

}  // namespace

// The image tool against the images the build made from two different
// payloads: every relation holds on both, each broken relation is caught,
// and the build reproduces the file from its parts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/boot_format.h"
#include "tools/image/image_layout.h"

namespace {

struct built_image {
    const char *image, *pm_elf;
};

// Two payloads of different lengths, so that no size of one build can pass
// for the other's: the sample kernel's, and bytes that are not a zstd frame.
const built_image IMAGES[] = {{BOOTIMAGE_SAMPLE, BOOTIMAGE_SAMPLE ".pm.elf"},
                              {BOOTIMAGE_OTHER, BOOTIMAGE_OTHER ".pm.elf"}};

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

uint32_t rd32(const std::vector<uint8_t> &d, size_t o)
{
    uint32_t v;
    std::memcpy(&v, d.data() + o, 4);
    return v;
}

void wr32(std::vector<uint8_t> &d, size_t o, uint32_t v) { std::memcpy(d.data() + o, &v, 4); }

#define HDR(field) (BOOT_HEADER_OFFSET + offsetof(boot_header, field))

struct loaded {
    std::vector<uint8_t> image;
    elf_file pm;
};

loaded load(const built_image &b)
{
    loaded l;
    l.image = read_file(b.image);
    std::string err;
    EXPECT_TRUE(l.pm.load(b.pm_elf, &err)) << err;
    return l;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &e : v)
        s += e + "\n";
    return s;
}

// The header promises the UEFI entries that exist: the 64-bit handover, not
// the 32-bit one (mixed mode is not built), at the offset that names them.
TEST(ImageToolTest, HandoverPromiseMatchesTheEntries)
{
    loaded l = load(IMAGES[0]);
    uint16_t emf;
    std::memcpy(&emf, l.image.data() + HDR(ext_mode_flags), 2);
    EXPECT_TRUE(emf & EMF_HANDOVER64);
    EXPECT_TRUE(emf & EMF_HANDOVER32);
    uint32_t ofs = rd32(l.image, HDR(handover_entry_ofs));
    uint32_t rm = 512 * (l.image[HDR(setup_sector_count)] + 1u);
    EXPECT_EQ(rm + ofs, l.pm.symbol("handover_entry_32").value_or(0));
    EXPECT_EQ(rm + ofs + 0x200, l.pm.symbol("handover_entry_64").value_or(0));
    EXPECT_EQ(rd32(l.image, 0x68), l.pm.symbol("pe_image_entry").value_or(0));
    EXPECT_EQ(rd32(l.image, 0x4004), l.pm.symbol("pe_image_entry_32").value_or(0));
}

TEST(ImageToolTest, EveryRelationHoldsOnImagesFromTwoPayloads)
{
    loaded a = load(IMAGES[0]), b = load(IMAGES[1]);
    ASSERT_FALSE(a.image.empty());
    ASSERT_FALSE(b.image.empty());
    EXPECT_NE(rd32(a.image, HDR(payload_bytes)), rd32(b.image, HDR(payload_bytes)));
    for (loaded *l : {&a, &b}) {
        EXPECT_EQ(joined(image_verify(l->image, &l->pm)), "");
        EXPECT_EQ(joined(image_verify(l->image, nullptr)), "");
    }
}

TEST(ImageToolTest, BuildReproducesTheImageFromItsParts)
{
    for (const built_image &b : IMAGES) {
        loaded l = load(b);
        elf_file rm;
        std::string err;
        ASSERT_TRUE(rm.load(REALMODE_ELF, &err)) << err;
        std::string banner((const char *)l.image.data() + 0x4500);
        std::vector<uint8_t> out;
        std::vector<std::string> errors;
        ASSERT_TRUE(image_build(rm, l.pm, banner, &out, &errors)) << joined(errors);
        EXPECT_EQ(out, l.image);
        // A banner that is not the one the protected-mode part carries.
        errors.clear();
        EXPECT_FALSE(image_build(rm, l.pm, banner + "x", &out, &errors));
    }
}

struct mutation {
    const char *what;
    void (*apply)(std::vector<uint8_t> &img);
};

const mutation MUTATIONS[] = {
    {"init_bytes", [](auto &d) { wr32(d, HDR(init_bytes), rd32(d, HDR(init_bytes)) - 0x1000); }},
    {"image_paras", [](auto &d) { wr32(d, HDR(image_paras), rd32(d, HDR(image_paras)) + 1); }},
    {"setup_sector_count", [](auto &d) { d[HDR(setup_sector_count)]++; }},
    {"payload_bytes", [](auto &d) { wr32(d, HDR(payload_bytes), rd32(d, HDR(payload_bytes)) - 4); }},
    {"payload_start", [](auto &d) { wr32(d, HDR(payload_start), rd32(d, HDR(payload_start)) + 4); }},
    {"image_info_ofs", [](auto &d) { wr32(d, HDR(image_info_ofs), rd32(d, HDR(image_info_ofs)) + 16); }},
    {"32-bit handover not promised", [](auto &d) { d[HDR(ext_mode_flags)] &= (uint8_t)~EMF_HANDOVER32; }},
    {"64-bit handover not promised", [](auto &d) { d[HDR(ext_mode_flags)] &= (uint8_t)~EMF_HANDOVER64; }},
    {"handover_entry_ofs off its entry",
     [](auto &d) { wr32(d, HDR(handover_entry_ofs), rd32(d, HDR(handover_entry_ofs)) + 0x10); }},
    {"handover_entry_ofs missing", [](auto &d) { wr32(d, HDR(handover_entry_ofs), 0); }},
    {"SizeOfImage short of the uninitialised data", [](auto &d) { wr32(d, 0x90, rd32(d, 0x90) - 0x1000); }},
    {".data VirtualSize short of the uninitialised data",
     [](auto &d) { wr32(d, 0xf8 + 3 * 40 + 8, rd32(d, 0xf8 + 3 * 40 + 8) - 0x1000); }},
    {"run-time flag set in the file", [](auto &d) { d[HDR(ext_mode_flags)] |= EMF_MEM_ENCRYPT; }},
    {"boot signature", [](auto &d) { d[HDR(boot_sig)] = 0; }},
    {"jump target", [](auto &d) { d[HDR(jump_insn) + 1]++; }},
    {"protocol version", [](auto &d) { d[HDR(protocol_version)]--; }},
    {"sentinel fill", [](auto &d) { d[BOOT_INFO_SENTINEL_OFFSET] = 0; }},
    {"SizeOfImage", [](auto &d) { wr32(d, 0x90, rd32(d, 0x90) + 0x1000); }},
    {"SizeOfCode", [](auto &d) { wr32(d, 0x5c, rd32(d, 0x5c) + 0x1000); }},
    {"AddressOfEntryPoint", [](auto &d) { wr32(d, 0x68, 0x100); }},
    {".data SizeOfRawData",
     [](auto &d) { wr32(d, 0xf8 + 3 * 40 + 16, rd32(d, 0xf8 + 3 * 40 + 16) + 0x200); }},
    {".text Characteristics", [](auto &d) { wr32(d, 0xf8 + 2 * 40 + 36, 0xe0000020); }},
    {"a data directory", [](auto &d) { wr32(d, 0xc8 + 5 * 8, 0x5000); }},
    {"compat_entry_addr", [](auto &d) { wr32(d, 0x4004, 0x10); }},
    {"end of the .compat list", [](auto &d) { d[0x4008] = 1; }},
    {"banner", [](auto &d) { d[0x4500] = 0x01; }},
    {"setup signature", [](auto &d) { d[0x4678] ^= 1; }},
    {"payload trailer",
     [](auto &d) {
         size_t end = rd32(d, 0x1f1 + offsetof(boot_header, payload_start)) + 512 * (d[0x1f1] + 1u) +
                      rd32(d, 0x1f1 + offsetof(boot_header, payload_bytes));
         wr32(d, end - 4, rd32(d, end - 4) + 1);
     }},
};

TEST(ImageToolTest, EachBrokenRelationIsCaught)
{
    loaded l = load(IMAGES[0]);
    for (const mutation &m : MUTATIONS) {
        std::vector<uint8_t> img = l.image;
        m.apply(img);
        EXPECT_FALSE(image_verify(img, &l.pm).empty()) << m.what;
    }
    // A file cut short of its last sector.
    std::vector<uint8_t> cut(l.image.begin(), l.image.end() - 512);
    EXPECT_FALSE(image_verify(cut, &l.pm).empty());
}

TEST(ImageToolTest, LinkChecksRefuseRunTimeRelocationsAndUndefinedSymbols)
{
    loaded l = load(IMAGES[0]);
    elf_file relocs = l.pm;
    relocs.sections.push_back({".rela.dyn", elf64::SHT_RELA, elf64::SHF_ALLOC, 0x5000, 0, 24});
    EXPECT_NE(joined(image_verify(l.image, &relocs)).find("dynamic relocations"), std::string::npos);
    elf_file got = l.pm;
    got.sections.push_back({".got", elf64::SHT_PROGBITS, elf64::SHF_ALLOC, 0x5000, 0, 8});
    EXPECT_NE(joined(image_verify(l.image, &got)).find(".got"), std::string::npos);
    elf_file undef = l.pm;
    undef.undefined.push_back("missing_routine");
    EXPECT_NE(joined(image_verify(l.image, &undef)).find("missing_routine"), std::string::npos);
}

TEST(ImageToolTest, InitBytesRule)
{
    // Memory size plus the extraction offset, rounded to a page.
    EXPECT_EQ(init_bytes_rule(0xb44000, 0x32efc04, 0xa9f388, 0x2a30000, 0x25b9000), 0x33e8000u);
    // A kernel memory larger than that sum: the area covers it.
    EXPECT_EQ(init_bytes_rule(0x70000, 0x100000, 0x20000, 0x4000001, 0x1000), 0x4001000u);
    // Segment contents that would reach into the running copy: they end
    // below it instead.
    EXPECT_EQ(init_bytes_rule(0x70000, 0x100000, 0x20000, 0x2f00001, 0x2f00001), 0x2f01000u + 0x70000u);
    // A payload larger than the unpacked image needs no extraction margin.
    EXPECT_EQ(init_bytes_rule(0x70000, 0x1000, 0x100000, 0, 0), 0x70000u);
}

}  // namespace

/*
 * Holds the boot structures to their documented layout and checks the helpers that work on them.
 * One table pairs documented offsets and widths with what the compiler gives, and a separate test
 * compares record sizes. The sanitising tests fill a block with non-zero noise, build the expected
 * bytes from their own copy of the keep list and compare the whole block; the sentinel byte
 * decides whether it is touched. The last tests split 64-bit values over two 32-bit fields and
 * join them again.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <vector>

#include "image/boot_format.h"

namespace {

// One row of the layout table. Literals from the format stand beside values computed from the
// struct, so editing a struct cannot move both.
struct field_at {
    const char *name;
    size_t offset, width;  // as the format documents them
    size_t got_offset, got_width;
};

// sizeof does not evaluate its operand, so the null pointer is not dereferenced. The stringised
// name, such as boot_info_block.rsdp_phys, identifies the row in a failure message.
#define F(type, field, off, width)                                                                           \
    {                                                                                                        \
#type "." #field, off, width, offsetof(type, field), sizeof(((type *)nullptr)->field)                \
    }
// boot_header fields as image offsets.
#define H(field, off, width)                                                                                 \
    {                                                                                                        \
        "boot_header." #field, off, width, BOOT_HEADER_OFFSET + offsetof(boot_header, field),                \
            sizeof(((boot_header *)nullptr)->field)                                                          \
    }

// Only fields listed here are checked, so a new field needs a row. H rows use image offsets:
// image_info_ofs at 0x268 is 0x268 - 0x1f1 = 0x77 within boot_header, and its four bytes end the
// 123-byte header. The two rows written out in full are trailing arrays that start where their
// records end, at 16 and 48; their width is 0 on both sides, so only the offset is tested.
const field_at fields[] = {
    F(boot_info_block, display_info, 0x000, 64),
    F(boot_info_block, opaque_040, 0x040, 20),
    F(boot_info_block, opaque_058, 0x058, 8),
    F(boot_info_block, bios_e980_result, 0x060, 16),
    F(boot_info_block, rsdp_phys, 0x070, 8),
    F(boot_info_block, opaque_080, 0x080, 16),
    F(boot_info_block, opaque_090, 0x090, 16),
    F(boot_info_block, opaque_0a0, 0x0a0, 16),
    F(boot_info_block, opaque_0b0, 0x0b0, 16),
    F(boot_info_block, initrd_addr_high, 0x0c0, 4),
    F(boot_info_block, initrd_size_high, 0x0c4, 4),
    F(boot_info_block, cmdline_addr_high, 0x0c8, 4),
    F(boot_info_block, cc_blob_phys, 0x13c, 4),
    F(boot_info_block, display_edid, 0x140, 128),
    F(boot_info_block, efi_handoff_info, 0x1c0, 32),
    F(boot_info_block, high_mem_kib, 0x1e0, 4),
    F(boot_info_block, head_scratch, 0x1e4, 4),
    F(boot_info_block, mem_range_count, 0x1e8, 1),
    F(boot_info_block, disk_info_count, 0x1e9, 1),
    F(boot_info_block, mbr_sig_count, 0x1ea, 1),
    F(boot_info_block, kbd_shift_flags, 0x1eb, 1),
    F(boot_info_block, secure_boot_mode, 0x1ec, 1),
    F(boot_info_block, loader_sentinel, 0x1ef, 1),
    F(boot_info_block, boot_header, 0x1f1, 123),
    F(boot_info_block, mbr_signatures, 0x290, 64),
    F(boot_info_block, mem_ranges, 0x2d0, 2560),
    F(boot_info_block, disk_info, 0xd00, 492),

    F(display_info, cursor_col, 0x00, 1),
    F(display_info, cursor_row, 0x01, 1),
    F(display_info, legacy_ext_mem_kib, 0x02, 2),
    F(display_info, text_page, 0x04, 2),
    F(display_info, text_mode, 0x06, 1),
    F(display_info, text_cols, 0x07, 1),
    F(display_info, display_flags, 0x08, 1),
    F(display_info, ega_info_bx, 0x0a, 2),
    F(display_info, text_lines, 0x0e, 1),
    F(display_info, display_kind, 0x0f, 1),
    F(display_info, char_height, 0x10, 2),
    F(display_info, fb_width, 0x12, 2),
    F(display_info, fb_height, 0x14, 2),
    F(display_info, fb_depth, 0x16, 2),
    F(display_info, fb_base_low, 0x18, 4),
    F(display_info, fb_size, 0x1c, 4),
    F(display_info, fb_line_bytes, 0x24, 2),
    F(display_info, red_bits, 0x26, 1),
    F(display_info, red_shift, 0x27, 1),
    F(display_info, green_bits, 0x28, 1),
    F(display_info, green_shift, 0x29, 1),
    F(display_info, blue_bits, 0x2a, 1),
    F(display_info, blue_shift, 0x2b, 1),
    F(display_info, pad_bits, 0x2c, 1),
    F(display_info, pad_shift, 0x2d, 1),
    F(display_info, vbe_pm_seg, 0x2e, 2),
    F(display_info, vbe_pm_off, 0x30, 2),
    F(display_info, fb_pages, 0x32, 2),
    F(display_info, vbe_mode_attrs, 0x34, 2),
    F(display_info, fb_caps, 0x36, 4),
    F(display_info, fb_base_high, 0x3a, 4),

    F(mem_range, range_start, 0, 8),
    F(mem_range, range_length, 8, 8),
    F(mem_range, range_kind, 16, 4),

    F(disk_info_record, drive_number, 0, 1),
    F(disk_info_record, edd_version, 1, 1),
    F(disk_info_record, edd_support, 2, 2),
    F(disk_info_record, legacy_max_cyl, 4, 2),
    F(disk_info_record, legacy_max_head, 6, 1),
    F(disk_info_record, legacy_sectors, 7, 1),
    F(disk_info_record, drive_params, 8, 74),

    F(bios_e980_regs, e980_eax, 0x0, 4),
    F(bios_e980_regs, e980_ebx, 0x4, 4),
    F(bios_e980_regs, e980_ecx, 0x8, 4),
    F(bios_e980_regs, e980_edx, 0xc, 4),

    F(efi_handoff_info, loader_tag, 0x00, 4),
    F(efi_handoff_info, systab_low, 0x04, 4),
    F(efi_handoff_info, mmap_desc_size, 0x08, 4),
    F(efi_handoff_info, mmap_desc_version, 0x0c, 4),
    F(efi_handoff_info, mmap_addr_low, 0x10, 4),
    F(efi_handoff_info, mmap_bytes, 0x14, 4),
    F(efi_handoff_info, systab_high, 0x18, 4),
    F(efi_handoff_info, mmap_addr_high, 0x1c, 4),

    F(setup_data_node, next_node, 0, 8),
    F(setup_data_node, node_type, 8, 4),
    F(setup_data_node, body_len, 12, 4),
    {"setup_data_node.body", 16, 0, offsetof(setup_data_node, body), 0},
    F(pci_rom_body, vendor_id, 0, 2),
    F(pci_rom_body, device_id, 2, 2),
    F(pci_rom_body, rom_size, 8, 8),
    F(pci_rom_body, pci_segment, 16, 8),
    F(pci_rom_body, pci_bus, 24, 8),
    F(pci_rom_body, pci_device, 32, 8),
    F(pci_rom_body, pci_function, 40, 8),
    {"pci_rom_body.rom_image", 48, 0, offsetof(pci_rom_body, rom_image), 0},
    F(efi_setup_body, config_tables_addr, 16, 8),
    F(cc_blob_node_body, cc_blob_addr32, 0, 4),
    F(indirect_ref, target_type, 0, 4),
    F(indirect_ref, spare, 4, 4),
    F(indirect_ref, target_len, 8, 8),
    F(indirect_ref, target_addr, 16, 8),

    H(setup_sector_count, 0x1f1, 1),
    H(root_readonly, 0x1f2, 2),
    H(image_paras, 0x1f4, 4),
    H(obsolete_1f8, 0x1f8, 2),
    H(video_mode_req, 0x1fa, 2),
    H(root_device_code, 0x1fc, 2),
    H(boot_sig, 0x1fe, 2),
    H(jump_insn, 0x200, 2),
    H(header_magic, 0x202, 4),
    H(protocol_version, 0x206, 2),
    H(realmode_hook, 0x208, 4),
    H(legacy_load_seg, 0x20c, 2),
    H(version_str_ofs, 0x20e, 2),
    H(loader_id, 0x210, 1),
    H(load_mode_flags, 0x211, 1),
    H(setup_move_bytes, 0x212, 2),
    H(pm_entry_addr, 0x214, 4),
    H(initrd_addr, 0x218, 4),
    H(initrd_size, 0x21c, 4),
    H(legacy_bootsect_ptr, 0x220, 4),
    H(setup_heap_end, 0x224, 2),
    H(loader_ver_ext, 0x226, 1),
    H(loader_id_ext, 0x227, 1),
    H(cmdline_addr, 0x228, 4),
    H(initrd_addr_limit, 0x22c, 4),
    H(image_align, 0x230, 4),
    H(relocatable, 0x234, 1),
    H(min_align_log2, 0x235, 1),
    H(ext_mode_flags, 0x236, 2),
    H(cmdline_max, 0x238, 4),
    H(platform_kind, 0x23c, 4),
    H(platform_data, 0x240, 8),
    H(payload_start, 0x248, 4),
    H(payload_bytes, 0x24c, 4),
    H(node_list_head, 0x250, 8),
    H(preferred_load_addr, 0x258, 8),
    H(init_bytes, 0x260, 4),
    H(handover_entry_ofs, 0x264, 4),
    H(image_info_ofs, 0x268, 4),

    F(compat_entry, compat_kind, 0, 1),
    F(compat_entry, compat_len, 1, 1),
    F(compat_entry, compat_machine, 2, 2),
    F(compat_entry, compat_entry_addr, 4, 4),
    F(image_info_record, info_magic, 0, 4),
    F(image_info_record, fixed_size, 4, 4),
    F(image_info_record, total_size, 8, 4),
    F(image_info_record, max_node_type, 12, 4),
};
#undef F
#undef H

TEST(BootFormat, EveryFieldSitsWhereTheFormatPutsIt)
{
    for (const field_at &f : fields) {
        EXPECT_EQ(f.got_offset, f.offset) << f.name;
        EXPECT_EQ(f.got_width, f.width) << f.name;
    }
}

TEST(BootFormat, RecordSizes)
{
    // The field table cannot see padding after a record's last field. mem_range ends at 16 + 4 =
    // 20, but natural alignment of an 8-byte member would round it up to 24 and shift the later
    // entries of the map. The sizes also fit the arrays: 2560 / 20 = 128 ranges and 492 / 82 = 6
    // disk records.
    EXPECT_EQ(sizeof(boot_info_block), 4096u);
    EXPECT_EQ(sizeof(display_info), 64u);
    EXPECT_EQ(sizeof(mem_range), 20u);
    EXPECT_EQ(sizeof(disk_info_record), 82u);
    EXPECT_EQ(sizeof(efi_handoff_info), 32u);
    EXPECT_EQ(sizeof(bios_e980_regs), 16u);
    EXPECT_EQ(sizeof(boot_header), 123u);
    EXPECT_EQ(sizeof(setup_data_node), 16u);
    EXPECT_EQ(sizeof(pci_rom_body), 48u);
    EXPECT_EQ(sizeof(indirect_ref), 24u);
    EXPECT_EQ(sizeof(compat_entry), 8u);
    EXPECT_EQ(sizeof(image_info_record), 16u);
    // Fields of the block are unaligned in places; the header copy starts at
    // an odd offset.
    EXPECT_EQ(alignof(boot_info_block), 1u);
}

// ---------------------------------------------------------------------------
// Sanitising

struct keep {
    // Bytes from offset up to, but not including, offset + length: {0x2d0, 0xa00} covers 0x2d0 to
    // 0xccf.
    u32 offset, length;
};
// The kept ranges in the order the format lists them.
const keep documented_keep[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10},  {0x080, 0x10},  {0x090, 0x10}, {0x0a0, 0x10},
    {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x04}, {0x1e4, 0x04},  {0x1e8, 0x01},  {0x1e9, 0x01}, {0x1ea, 0x01},
    {0x290, 0x40}, {0x1ec, 0x01}, {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04},
};

TEST(BootInfoSanitise, KeepTableIsTheDocumentedOne)
{
    // ASSERT, because the loop runs to the length of documented_keep and would read past a shorter
    // boot_info_keep_ranges. Entries are compared by position, so a reordered table fails even if
    // it keeps the same bytes.
    ASSERT_EQ(std::size(documented_keep), (size_t)BOOT_INFO_KEEP_RANGE_COUNT);
    for (size_t i = 0; i < std::size(documented_keep); i++) {
        EXPECT_EQ(boot_info_keep_ranges[i].offset, documented_keep[i].offset) << "entry " << i + 1;
        EXPECT_EQ(boot_info_keep_ranges[i].length, documented_keep[i].length) << "entry " << i + 1;
    }
}

std::vector<u8> noise(unsigned seed)
{
    // A fixed seed gives the same bytes on each run, so a failing offset can be reproduced.
    std::mt19937 rng(seed);
    std::vector<u8> b(BOOT_INFO_SIZE);
    for (u8 &x : b)
        x = (u8)(rng() | 1);  // no zero byte, so a zeroed byte always shows
    return b;
}

TEST(BootInfoSanitise, UnclearedBlockKeepsOnlyTheKeptRanges)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        std::vector<u8> raw = noise(seed);
        // 0xff marks the block as uncleared. The sentinel at 0x1ef lies between the kept byte at
        // 0x1ec and the range from 0x1f1, so it is zeroed too.
        raw[BOOT_INFO_SENTINEL_OFFSET] = 0xff;
        // Starts as zeros and takes only the kept ranges from the noise. It is built from
        // documented_keep, not from the table under test.
        std::vector<u8> want(BOOT_INFO_SIZE, 0);
        for (const keep &k : documented_keep)
            std::copy(raw.begin() + k.offset, raw.begin() + k.offset + k.length, want.begin() + k.offset);

        boot_info_block bi;
        std::copy(raw.begin(), raw.end(), (u8 *)&bi);
        boot_info_sanitise(&bi);
        const u8 *got = (const u8 *)&bi;
        // Covers the gaps as well as the kept ranges, so a range one byte too long or too short is
        // caught. ASSERT stops at the first wrong byte.
        for (size_t i = 0; i < BOOT_INFO_SIZE; i++)
            ASSERT_EQ(got[i], want[i]) << "offset 0x" << std::hex << i;

        // These fields fall in the gaps: rsdp_phys at 0x070 lies between the ranges ending at
        // 0x06f and starting at 0x080, the high halves at 0x0c0 to 0x0cb between 0x0bf and 0x13c.
        EXPECT_EQ(bi.rsdp_phys, 0u);
        EXPECT_EQ(bi.initrd_addr_high, 0u);
        EXPECT_EQ(bi.initrd_size_high, 0u);
        EXPECT_EQ(bi.cmdline_addr_high, 0u);
        EXPECT_EQ(bi.kbd_shift_flags, 0u);
        EXPECT_EQ(bi.loader_sentinel, 0u);
        // At image offset 0x228, inside the kept 0x1f1 to 0x26b. The low half of the address
        // therefore survives while its high half is cleared.
        EXPECT_EQ(bi.boot_header.cmdline_addr, ((const boot_header *)&raw[0x1f1])->cmdline_addr);

        // The sentinel is gone, so a second pass changes nothing.
        boot_info_block again = bi;
        boot_info_sanitise(&again);
        EXPECT_EQ(std::vector<u8>((u8 *)&again, (u8 *)&again + BOOT_INFO_SIZE), want);
    }
}

TEST(BootInfoSanitise, ClearedSentinelLeavesTheBlockUntouched)
{
    std::vector<u8> raw = noise(7);
    // With no other zero byte in the block, clearing anything would show in the comparison with
    // raw.
    raw[BOOT_INFO_SENTINEL_OFFSET] = 0;
    boot_info_block bi;
    std::copy(raw.begin(), raw.end(), (u8 *)&bi);
    boot_info_sanitise(&bi);
    EXPECT_EQ(std::vector<u8>((u8 *)&bi, (u8 *)&bi + BOOT_INFO_SIZE), raw);
}

TEST(BootInfo, SplitAddressesCombineBothHalves)
{
    // Value-initialised, so a high half not yet set reads as 0 and the first result is the low
    // half alone.
    boot_info_block bi{};
    // Bit 31 is set on purpose to the test's benefit: a getter that widened the low half as a
    // signed number would fill the upper half with ones.
    bi.boot_header.cmdline_addr = 0x89abcdef;
    EXPECT_EQ(boot_info_cmdline_addr(&bi), 0x89abcdefu);
    bi.cmdline_addr_high = 0x12;
    EXPECT_EQ(boot_info_cmdline_addr(&bi), 0x1289abcdefull);
    bi.boot_header.initrd_addr = 0x1000;
    bi.initrd_addr_high = 1;
    bi.boot_header.initrd_size = 0x80000000;
    bi.initrd_size_high = 2;
    EXPECT_EQ(boot_info_initrd_addr(&bi), 0x100001000ull);
    // 2 << 32 | 0x80000000.
    EXPECT_EQ(boot_info_initrd_size(&bi), 0x280000000ull);
    bi.efi_handoff_info.systab_low = 0xfeed0000;
    bi.efi_handoff_info.systab_high = 3;
    EXPECT_EQ(boot_info_efi_systab(&bi.efi_handoff_info), 0x3feed0000ull);
}

// Each setter fills the low half in the historic field and the high half in
// its own, and the getter reads back what was set.
TEST(BootInfo, SplitAddressSettersFillBothHalves)
{
    const u64 v = 0x0123456789abcdefull;
    boot_info_block bi{};
    boot_info_set_cmdline_addr(&bi, v);
    // The low halves all differ (v + 1 ends in 0x89abcdf0), so a setter that wrote into another's
    // field would spoil a value read back below. The additions do not carry, so each high half
    // stays 0x01234567.
    boot_info_set_initrd_addr(&bi, v + 1);
    boot_info_set_initrd_size(&bi, v + 2);
    boot_info_set_fb_base(&bi.display_info, v + 3);
    boot_info_set_efi_systab(&bi.efi_handoff_info, v + 4);
    boot_info_set_efi_mmap_addr(&bi.efi_handoff_info, v + 5);
    // Raw halves are checked besides the round trip, because a setter and getter that both swapped
    // the halves would still agree with each other.
    EXPECT_EQ(bi.boot_header.cmdline_addr, 0x89abcdefu);
    EXPECT_EQ(bi.cmdline_addr_high, 0x01234567u);
    EXPECT_EQ(bi.boot_header.initrd_addr, 0x89abcdf0u);
    EXPECT_EQ(bi.initrd_addr_high, 0x01234567u);
    EXPECT_EQ(bi.display_info.fb_base_low, 0x89abcdf2u);
    EXPECT_EQ(bi.efi_handoff_info.mmap_addr_high, 0x01234567u);
    // Read only after all six setters have run, so a value overwritten by a later one is noticed.
    EXPECT_EQ(boot_info_cmdline_addr(&bi), v);
    EXPECT_EQ(boot_info_initrd_addr(&bi), v + 1);
    EXPECT_EQ(boot_info_initrd_size(&bi), v + 2);
    EXPECT_EQ(boot_info_fb_base(&bi.display_info), v + 3);
    EXPECT_EQ(boot_info_efi_systab(&bi.efi_handoff_info), v + 4);
    EXPECT_EQ(boot_info_efi_mmap_addr(&bi.efi_handoff_info), v + 5);
}

}  // namespace

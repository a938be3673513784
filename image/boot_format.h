// The boot formats: the boot information block with the records inside it,
// the node chain hanging off it, the boot protocol header (the image holds it
// at 0x1f1 and every block carries a copy at the same offset) and the small
// records a loader finds in the image. All little-endian and packed; every
// offset is pinned below so that a layout slip fails the build of both worlds.
#pragma once

#include "arch/types.h"

// ---------------------------------------------------------------------------
// Sizes and fixed places

inline constexpr u32 BOOT_INFO_SIZE = 4096;
// At 20 bytes a row the table fills 2560 bytes, from block offset 0x2d0 up to 0xcd0. Raising the
// limit would move every later member and fail the asserts below.
inline constexpr u32 BOOT_INFO_MEM_RANGES_MAX = 128;
// Six records of 82 bytes take 492 bytes and end at block offset 0xeec.
inline constexpr u32 BOOT_INFO_DISK_INFO_MAX = 6;
inline constexpr u32 BOOT_INFO_MBR_SIGS_MAX = 16;
// One EDID base block is 128 bytes; extension blocks have no room here.
inline constexpr u32 BOOT_INFO_EDID_BYTES = 128;
// The setup program prefills the EDID area with this byte before asking VBE.
inline constexpr u8 BOOT_INFO_EDID_FILL = 0x13;
inline constexpr u32 BOOT_HEADER_OFFSET = 0x1f1;
// The last header byte is at 0x1f1 + 123 - 1 = 0x26b, so the block continues at 0x26c.
inline constexpr u32 BOOT_HEADER_SIZE = 123;
// Byte 0x1ef of the image's first sector (inside its 0xff fill) lands in
// loader_sentinel when a loader copies that sector into an uncleared block.
inline constexpr u32 BOOT_INFO_SENTINEL_OFFSET = 0x1ef;

// ---------------------------------------------------------------------------
// display_info (block offset 0)

inline constexpr u8 DISPLAY_VGA_TEXT = 0x01;
inline constexpr u8 DISPLAY_VESA_LFB = 0x23;
inline constexpr u8 DISPLAY_EFI_FB = 0x70;
inline constexpr u8 DISPLAY_FLAG_CURSOR_HIDDEN = 0x01;
inline constexpr u8 DISPLAY_TEXT_MODE_MONO = 7;
// fb_caps, UEFI road only: bit 0 is always set, bit 1 says fb_base_high counts.
inline constexpr u32 FB_CAPS_NO_QUIRKS = 0x01;
inline constexpr u32 FB_CAPS_BASE_ABOVE_4G = 0x02;

// Text-mode and framebuffer details share this one record, and display_kind tells a reader which
// of them apply. The members marked unused hold the later ones at their fixed offsets, so they
// cannot be dropped.
struct display_info {
    u8 cursor_col;
    u8 cursor_row;
    u16 legacy_ext_mem_kib;
    u16 text_page;
    u8 text_mode;
    u8 text_cols;
    u8 display_flags;
    u8 unused_09;
    u16 ega_info_bx;
    u16 unused_0c;
    u8 text_lines;
    u8 display_kind;
    u16 char_height;
    u16 fb_width;
    u16 fb_height;
    u16 fb_depth;
    // Only the low 32 bits of the framebuffer address. boot_info_fb_base joins them with
    // fb_base_high and does not consult fb_caps, so fb_base_high has to be zero for a framebuffer
    // below 4 GiB.
    u32 fb_base_low;
    u32 fb_size;
    u8 unused_20[4];
    u16 fb_line_bytes;
    // Each colour channel is a width and the position of its lowest bit: red_bits 8 with red_shift
    // 16 puts red in bits 16-23 of a pixel.
    u8 red_bits;
    u8 red_shift;
    u8 green_bits;
    u8 green_shift;
    u8 blue_bits;
    u8 blue_shift;
    u8 pad_bits;
    u8 pad_shift;
    u16 vbe_pm_seg;
    u16 vbe_pm_off;
    u16 fb_pages;
    u16 vbe_mode_attrs;
    u32 fb_caps;
    u32 fb_base_high;
    // Fills bytes 0x3e and 0x3f so that the record is exactly 64 bytes and the block's next member
    // starts at 0x40.
    u8 unused_3e[2];
} __attribute__((packed));

// ---------------------------------------------------------------------------
// Memory map rows

inline constexpr u32 RANGE_USABLE = 1;
// These kinds use the numbering of the firmware's own memory map, so a row can be stored without
// translating its kind.
inline constexpr u32 RANGE_RESERVED = 2;
inline constexpr u32 RANGE_ACPI_RECLAIM = 3;
inline constexpr u32 RANGE_ACPI_NVS = 4;
inline constexpr u32 RANGE_UNUSABLE = 5;
inline constexpr u32 RANGE_PERSISTENT = 7;
// Lies far away from the small firmware numbers, so it cannot be confused with one of them.
inline constexpr u32 RANGE_SOFT_RESERVED = 0xefffffff;

// Packing matters here: with natural alignment the u64 members would round the row up to 24 bytes
// and break the table's 20-byte stride. Odd-numbered rows therefore start off an 8-byte boundary
// (row 1 is at 0x2e4), so access the members through the struct and not through plain u64
// pointers.
struct mem_range {
    u64 range_start;
    u64 range_length;
    u32 range_kind;
} __attribute__((packed));

// ---------------------------------------------------------------------------
// BIOS disk records

inline constexpr u32 DISK_INFO_PARAMS_BYTES = 74;
// The sector size word in those parameters.
inline constexpr u32 DISK_PARAMS_SECTOR_BYTES_OFFSET = 0x18;
// The size word that INT 13h AH=48h expects at the start of its buffer.
inline constexpr u16 DISK_INFO_PARAMS_SIZE_WORD = 0x4a;
// Drive numbers of the hard disks whose MBR signatures the block records.
inline constexpr u8 DISK_FIRST_HARD_DRIVE = 0x80;
// Little-endian, so the sector holds byte 0x55 at 0x1fe and 0xaa at 0x1ff, the last two bytes of a
// 512-byte sector.
inline constexpr u16 DISK_MBR_BOOT_SIG = 0xaa55;
inline constexpr u32 DISK_MBR_SIG_OFFSET = 0x1b8;
inline constexpr u32 DISK_MBR_BOOT_SIG_OFFSET = 0x1fe;

struct disk_info_record {
    u8 drive_number;
    u8 edd_version;
    u16 edd_support;
    u16 legacy_max_cyl;
    u8 legacy_max_head;
    u8 legacy_sectors;
    // The raw INT 13h AH=48h buffer, kept in the BIOS layout. Offsets into it count from its own
    // start: the sector size word at 0x18 is at byte 0x20 of the whole record.
    u8 drive_params[DISK_INFO_PARAMS_BYTES];
} __attribute__((packed));

// ---------------------------------------------------------------------------
// Firmware hand-off (block offset 0x1c0)

// loader_tag values; anything else means no UEFI firmware. Compared as
// exactly four bytes, never as strings.
inline constexpr char EFI_LOADER_TAG_64[5] = "EL64";
inline constexpr char EFI_LOADER_TAG_32[5] = "EL32";
// One less than the size of the constants above, which include a terminating NUL. loader_tag has
// no room for one, so string functions would read on into systab_low.
inline constexpr u32 EFI_LOADER_TAG_BYTES = 4;

// The memory map is described by address, total bytes and descriptor size. Step through it by
// mmap_desc_size, not by the size of a known structure, because UEFI lets firmware use longer
// descriptors: 4800 bytes with a 48-byte step are 100 entries. The 64-bit addresses are split,
// with their high halves at the end of the record.
struct efi_handoff_info {
    char loader_tag[EFI_LOADER_TAG_BYTES];
    u32 systab_low;
    u32 mmap_desc_size;
    u32 mmap_desc_version;
    u32 mmap_addr_low;
    u32 mmap_bytes;
    u32 systab_high;
    u32 mmap_addr_high;
} __attribute__((packed));

// ---------------------------------------------------------------------------
// BIOS INT 15h AX=E980h result (block offset 0x60)

// EDX that the setup program passes with AX=E980h ("GSIC").
inline constexpr u32 BIOS_E980_SIGNATURE = 0x47534943;

struct bios_e980_regs {
    u32 e980_eax;
    u32 e980_ebx;
    u32 e980_ecx;
    u32 e980_edx;
} __attribute__((packed));

// ---------------------------------------------------------------------------
// The boot protocol header (image and block offsets 0x1f1-0x26b)

// load_mode_flags
inline constexpr u8 LMF_HIGH_LOAD = 0x01;
inline constexpr u8 LMF_RANDOMISED = 0x02;
// Tells the setup program that setup_heap_end holds a usable value; without this bit that field
// does not count.
inline constexpr u8 LMF_HEAP_OK = 0x80;

// ext_mode_flags
inline constexpr u16 EMF_ENTRY64 = 0x0001;
inline constexpr u16 EMF_ABOVE_4G = 0x0002;
// The two handover bits are separate because an image may offer either entry, both or none. They
// say which uses of handover_entry_ofs are valid.
inline constexpr u16 EMF_HANDOVER32 = 0x0004;
inline constexpr u16 EMF_HANDOVER64 = 0x0008;
inline constexpr u16 EMF_EFI_KEXEC = 0x0010;
inline constexpr u16 EMF_LA57 = 0x0020;
inline constexpr u16 EMF_LA57_ON = 0x0040;
inline constexpr u16 EMF_MEM_ENCRYPT = 0x0080;

// video_mode_req; any other value is a mode id
inline constexpr u16 VIDEO_MODE_NORMAL = 0xffff;
// The special requests sit at the top of the u16 range, so they have to be tested before the value
// is taken as a mode id.
inline constexpr u16 VIDEO_MODE_EXTENDED = 0xfffe;
inline constexpr u16 VIDEO_MODE_ASK = 0xfffd;

inline constexpr u16 HEADER_BOOT_SIG = 0xaa55;
// "HdrS" read as a little-endian u32.
inline constexpr u32 HEADER_MAGIC = 0x53726448;
// The same four bytes as HEADER_MAGIC, whose low byte 0x48 is 'H'. The two must change together,
// and the fifth byte here is only the NUL, which header_magic does not store.
inline constexpr char HEADER_MAGIC_TEXT[5] = "HdrS";
// The major version is in the high byte and the minor in the low byte, so 0x020f is 2.15 and
// versions compare correctly as plain integers.
inline constexpr u16 HEADER_PROTOCOL_VERSION = 0x020f;
// loader_id the UEFI stub writes on its PE entries.
inline constexpr u8 HEADER_LOADER_ID_EFI_STUB = 0x21;
inline constexpr u32 HEADER_PLATFORM_PC = 0;
// The 64-bit entry and the 64-bit handover entry lie this far past their
// 32-bit counterparts.
inline constexpr u32 HEADER_ENTRY64_DELTA = 0x200;

// The header starts at an odd offset, so members that are aligned in the image are misaligned
// relative to the struct: image_paras is at struct offset 3 but image offset 0x1f4. Packing keeps
// the compiler from padding after the first byte.
struct boot_header {
    // Counts 512-byte sectors after the boot sector, so the protected-mode part begins at (count +
    // 1) * 512; a count of 27 gives 14336. By the boot protocol 0 stands for 4.
    u8 setup_sector_count;
    u16 root_readonly;
    // In units of 16 bytes: 0x1000 means 64 KiB.
    u32 image_paras;
    u16 obsolete_1f8;
    u16 video_mode_req;
    u16 root_device_code;
    u16 boot_sig;
    // A two-byte short jump over the rest of the header. Its displacement counts from 0x202, so
    // reaching the header's end at 0x26c takes 0x6a. A longer header needs a larger displacement.
    u8 jump_insn[2];
    char header_magic[4];
    u16 protocol_version;
    u32 realmode_hook;
    u16 legacy_load_seg;
    u16 version_str_ofs;
    u8 loader_id;
    u8 load_mode_flags;
    u16 setup_move_bytes;
    u32 pm_entry_addr;
    // Low halves only. The high halves are outside the header, in initrd_addr_high and
    // initrd_size_high of the block, so code holding just a boot_header cannot form the full
    // values.
    u32 initrd_addr;
    u32 initrd_size;
    u32 legacy_bootsect_ptr;
    u16 setup_heap_end;
    u8 loader_ver_ext;
    u8 loader_id_ext;
    u32 cmdline_addr;
    // The highest address the initrd may occupy, inclusive: with 0x7fffffff, an initrd of 1 MiB
    // can start no higher than 0x7ff00000.
    u32 initrd_addr_limit;
    u32 image_align;
    u8 relocatable;
    // An exponent, unlike image_align, which is in bytes: 21 means 2 MiB.
    u8 min_align_log2;
    u16 ext_mode_flags;
    // Does not count the terminating zero, so a buffer needs one byte more.
    u32 cmdline_max;
    u32 platform_kind;
    u64 platform_data;
    u32 payload_start;
    u32 payload_bytes;
    // Physical address of the first setup_data_node; 0 means an empty chain. It is a full 64 bits,
    // so it has no high half elsewhere.
    u64 node_list_head;
    u64 preferred_load_addr;
    u32 init_bytes;
    // The 32-bit handover entry. The 64-bit one is HEADER_ENTRY64_DELTA further on and has no
    // field of its own.
    u32 handover_entry_ofs;
    u32 image_info_ofs;
} __attribute__((packed));

// ---------------------------------------------------------------------------
// Records a loader finds in the image itself

// The first record of the .compat section; a kind byte of 0 ends the list.
inline constexpr u8 COMPAT_KIND_ENTRY = 1;
inline constexpr u8 COMPAT_KIND_END = 0;
inline constexpr u16 COMPAT_MACHINE_I386 = 0x014c;

// A reader moves to the next record by compat_len, 8 for this layout, and must test compat_kind
// first because the ending record need be no more than its kind byte.
struct compat_entry {
    u8 compat_kind;
    u8 compat_len;
    u16 compat_machine;
    u32 compat_entry_addr;
} __attribute__((packed));

// Compared as four bytes; info_magic has no terminator.
inline constexpr char IMAGE_INFO_MAGIC[5] = "TToP";

struct image_info_record {
    char info_magic[4];
    u32 fixed_size;
    u32 total_size;
    u32 max_node_type;
} __attribute__((packed));

// ---------------------------------------------------------------------------
// The node chain (starts at boot_header.node_list_head)

inline constexpr u32 NODE_MEM_RANGES_EXT = 1;
// The numbers have gaps, and NODE_TYPE_MAX is above the highest one named here, so a walker has to
// pass over types it does not know by following next_node.
inline constexpr u32 NODE_PCI_ROM = 3;
inline constexpr u32 NODE_EFI_SETUP = 4;
inline constexpr u32 NODE_APPLE_PROPS = 5;
inline constexpr u32 NODE_CC_BLOB = 7;
inline constexpr u32 NODE_INDIRECT = 0x80000000;
// Highest plain type the kernel proper accepts, and that type with the
// indirect flag, as published in image_info_record.
inline constexpr u32 NODE_TYPE_MAX = 10;
// Works out to 0x8000000a.
inline constexpr u32 NODE_MAX_ACCEPTED = NODE_INDIRECT | NODE_TYPE_MAX;

// next_node is a physical address, with 0 ending the chain. body_len leaves out this header, so a
// node occupies 16 + body_len bytes. Nodes need not be adjacent, so the next one is found by
// next_node and never by adding the length.
struct setup_data_node {
    u64 next_node;
    u32 node_type;
    u32 body_len;
    u8 body[];
} __attribute__((packed));

inline constexpr u32 SETUP_DATA_NODE_HEADER_BYTES = 16;

// Body of NODE_PCI_ROM; body_len = rom_size + 48.
struct pci_rom_body {
    u16 vendor_id;
    u16 device_id;
    u32 pad;
    // Has to agree with body_len: a 65536-byte ROM gives body_len 65584, and 65600 bytes for the
    // whole node with its header.
    u64 rom_size;
    u64 pci_segment;
    u64 pci_bus;
    u64 pci_device;
    u64 pci_function;
    u8 rom_image[];
} __attribute__((packed));

inline constexpr u32 PCI_ROM_BODY_HEADER_BYTES = 48;

// Body of NODE_EFI_SETUP: only the configuration-table address is read.
struct efi_setup_body {
    u8 opaque_00[16];
    u64 config_tables_addr;
} __attribute__((packed));

// Body of NODE_CC_BLOB.
struct cc_blob_node_body {
    // Only 32 bits wide, so the blob must lie below 4 GiB, as with cc_blob_phys in the block.
    u32 cc_blob_addr32;
} __attribute__((packed));

// Body of NODE_INDIRECT: the data lives at [target_addr, target_addr +
// target_len). A target_type of NODE_INDIRECT itself names no target.
struct indirect_ref {
    // Carries the target's type together with the indirect flag, so memory ranges are 0x80000001.
    // That is why NODE_MAX_ACCEPTED includes the flag.
    u32 target_type;
    u32 spare;
    // The length of the target, not of this node: body_len of the node still describes only this
    // 24-byte body.
    u64 target_len;
    u64 target_addr;
} __attribute__((packed));

// ---------------------------------------------------------------------------
// secure_boot_mode

inline constexpr u8 SECURE_BOOT_UNSET = 0;
// Differs from SECURE_BOOT_UNSET, which is what a cleared block reads when nobody has filled in
// the mode.
inline constexpr u8 SECURE_BOOT_UNKNOWN = 1;
inline constexpr u8 SECURE_BOOT_DISABLED = 2;
inline constexpr u8 SECURE_BOOT_ENABLED = 3;

// ---------------------------------------------------------------------------
// The boot information block

struct boot_info_block {
    // The struct keyword is needed because the member has the same name as its type and would
    // otherwise change what the name means inside this class. efi_handoff_info and boot_header
    // below follow the same rule.
    struct display_info display_info;
    u8 opaque_040[20];
    u8 unused_054[4];
    u8 opaque_058[8];
    bios_e980_regs bios_e980_result;
    u64 rsdp_phys;
    u8 unused_078[8];
    u8 opaque_080[16];
    u8 opaque_090[16];
    u8 opaque_0a0[16];
    u8 opaque_0b0[16];
    // These three extend header fields, yet they lie outside the header. A loader that knows only
    // the 32-bit fields must leave them zero, or the joined addresses and size come out wrong.
    u32 initrd_addr_high;
    u32 initrd_size_high;
    u32 cmdline_addr_high;
    u8 unused_0cc[112];
    u32 cc_blob_phys;
    u8 display_edid[BOOT_INFO_EDID_BYTES];
    struct efi_handoff_info efi_handoff_info;
    // Wide enough for sizes that legacy_ext_mem_kib cannot express, since its 16 bits stop at
    // 65535 KiB.
    u32 high_mem_kib;
    u32 head_scratch;
    // A u8 can say 255, but mem_ranges has 128 rows; a reader that trusted 255 would run past the
    // end of the block. The two counts that follow are limited in the same way, to 6 and 16.
    // Further memory ranges go into a NODE_MEM_RANGES_EXT node.
    u8 mem_range_count;
    u8 disk_info_count;
    u8 mbr_sig_count;
    u8 kbd_shift_flags;
    u8 secure_boot_mode;
    u8 unused_1ed[2];
    // Zero in a block that was cleared first. A nonzero value, such as 0xff from the image's fill,
    // shows that the members outside the header may hold image bytes instead of loader data.
    u8 loader_sentinel;
    u8 unused_1f0;
    struct boot_header boot_header;
    u8 unused_26c[36];
    u32 mbr_signatures[BOOT_INFO_MBR_SIGS_MAX];
    mem_range mem_ranges[BOOT_INFO_MEM_RANGES_MAX];
    u8 unused_cd0[48];
    disk_info_record disk_info[BOOT_INFO_DISK_INFO_MAX];
    // Pads the block to a full 4096 bytes: 0xeec + 276 = 0x1000.
    u8 unused_eec[276];
} __attribute__((packed));

// ---------------------------------------------------------------------------
// The layout, pinned

#define BOOT_FORMAT_AT(type, field, off)                                                                     \
    static_assert(__builtin_offsetof(type, field) == (off), #type "." #field)

BOOT_FORMAT_AT(display_info, cursor_col, 0x00);
BOOT_FORMAT_AT(display_info, cursor_row, 0x01);
BOOT_FORMAT_AT(display_info, legacy_ext_mem_kib, 0x02);
BOOT_FORMAT_AT(display_info, text_page, 0x04);
BOOT_FORMAT_AT(display_info, text_mode, 0x06);
BOOT_FORMAT_AT(display_info, text_cols, 0x07);
BOOT_FORMAT_AT(display_info, display_flags, 0x08);
BOOT_FORMAT_AT(display_info, ega_info_bx, 0x0a);
BOOT_FORMAT_AT(display_info, text_lines, 0x0e);
BOOT_FORMAT_AT(display_info, display_kind, 0x0f);
BOOT_FORMAT_AT(display_info, char_height, 0x10);
BOOT_FORMAT_AT(display_info, fb_width, 0x12);
BOOT_FORMAT_AT(display_info, fb_height, 0x14);
BOOT_FORMAT_AT(display_info, fb_depth, 0x16);
BOOT_FORMAT_AT(display_info, fb_base_low, 0x18);
BOOT_FORMAT_AT(display_info, fb_size, 0x1c);
BOOT_FORMAT_AT(display_info, fb_line_bytes, 0x24);
BOOT_FORMAT_AT(display_info, red_bits, 0x26);
BOOT_FORMAT_AT(display_info, red_shift, 0x27);
BOOT_FORMAT_AT(display_info, green_bits, 0x28);
BOOT_FORMAT_AT(display_info, green_shift, 0x29);
BOOT_FORMAT_AT(display_info, blue_bits, 0x2a);
BOOT_FORMAT_AT(display_info, blue_shift, 0x2b);
BOOT_FORMAT_AT(display_info, pad_bits, 0x2c);
BOOT_FORMAT_AT(display_info, pad_shift, 0x2d);
BOOT_FORMAT_AT(display_info, vbe_pm_seg, 0x2e);
BOOT_FORMAT_AT(display_info, vbe_pm_off, 0x30);
BOOT_FORMAT_AT(display_info, fb_pages, 0x32);
BOOT_FORMAT_AT(display_info, vbe_mode_attrs, 0x34);
BOOT_FORMAT_AT(display_info, fb_caps, 0x36);
BOOT_FORMAT_AT(display_info, fb_base_high, 0x3a);
// The unused members have no offset check of their own in this record. A wrong size in one shows
// up at the next pinned member, and for the trailing one only in this size check.
static_assert(sizeof(display_info) == 64);

BOOT_FORMAT_AT(mem_range, range_start, 0);
BOOT_FORMAT_AT(mem_range, range_length, 8);
BOOT_FORMAT_AT(mem_range, range_kind, 16);
static_assert(sizeof(mem_range) == 20);

BOOT_FORMAT_AT(disk_info_record, drive_number, 0);
BOOT_FORMAT_AT(disk_info_record, edd_version, 1);
BOOT_FORMAT_AT(disk_info_record, edd_support, 2);
BOOT_FORMAT_AT(disk_info_record, legacy_max_cyl, 4);
BOOT_FORMAT_AT(disk_info_record, legacy_max_head, 6);
BOOT_FORMAT_AT(disk_info_record, legacy_sectors, 7);
BOOT_FORMAT_AT(disk_info_record, drive_params, 8);
static_assert(sizeof(disk_info_record) == 82);

BOOT_FORMAT_AT(efi_handoff_info, loader_tag, 0x00);
BOOT_FORMAT_AT(efi_handoff_info, systab_low, 0x04);
BOOT_FORMAT_AT(efi_handoff_info, mmap_desc_size, 0x08);
BOOT_FORMAT_AT(efi_handoff_info, mmap_desc_version, 0x0c);
BOOT_FORMAT_AT(efi_handoff_info, mmap_addr_low, 0x10);
BOOT_FORMAT_AT(efi_handoff_info, mmap_bytes, 0x14);
BOOT_FORMAT_AT(efi_handoff_info, systab_high, 0x18);
BOOT_FORMAT_AT(efi_handoff_info, mmap_addr_high, 0x1c);
static_assert(sizeof(efi_handoff_info) == 32);

BOOT_FORMAT_AT(bios_e980_regs, e980_eax, 0x0);
BOOT_FORMAT_AT(bios_e980_regs, e980_ebx, 0x4);
BOOT_FORMAT_AT(bios_e980_regs, e980_ecx, 0x8);
BOOT_FORMAT_AT(bios_e980_regs, e980_edx, 0xc);
static_assert(sizeof(bios_e980_regs) == 16);

// boot_header offsets as image (and block) offsets.
#define BOOT_HEADER_AT(field, off)                                                                           \
    static_assert(BOOT_HEADER_OFFSET + __builtin_offsetof(boot_header, field) == (off), "boot_"              \
                                                                                        "header." #field)
// The macro adds 0x1f1 to the struct offset, so the numbers below can be compared directly with
// image offsets.
BOOT_HEADER_AT(setup_sector_count, 0x1f1);
BOOT_HEADER_AT(root_readonly, 0x1f2);
BOOT_HEADER_AT(image_paras, 0x1f4);
BOOT_HEADER_AT(obsolete_1f8, 0x1f8);
BOOT_HEADER_AT(video_mode_req, 0x1fa);
BOOT_HEADER_AT(root_device_code, 0x1fc);
BOOT_HEADER_AT(boot_sig, 0x1fe);
BOOT_HEADER_AT(jump_insn, 0x200);
BOOT_HEADER_AT(header_magic, 0x202);
BOOT_HEADER_AT(protocol_version, 0x206);
BOOT_HEADER_AT(realmode_hook, 0x208);
BOOT_HEADER_AT(legacy_load_seg, 0x20c);
BOOT_HEADER_AT(version_str_ofs, 0x20e);
BOOT_HEADER_AT(loader_id, 0x210);
BOOT_HEADER_AT(load_mode_flags, 0x211);
BOOT_HEADER_AT(setup_move_bytes, 0x212);
BOOT_HEADER_AT(pm_entry_addr, 0x214);
BOOT_HEADER_AT(initrd_addr, 0x218);
BOOT_HEADER_AT(initrd_size, 0x21c);
BOOT_HEADER_AT(legacy_bootsect_ptr, 0x220);
BOOT_HEADER_AT(setup_heap_end, 0x224);
BOOT_HEADER_AT(loader_ver_ext, 0x226);
BOOT_HEADER_AT(loader_id_ext, 0x227);
BOOT_HEADER_AT(cmdline_addr, 0x228);
BOOT_HEADER_AT(initrd_addr_limit, 0x22c);
BOOT_HEADER_AT(image_align, 0x230);
BOOT_HEADER_AT(relocatable, 0x234);
BOOT_HEADER_AT(min_align_log2, 0x235);
BOOT_HEADER_AT(ext_mode_flags, 0x236);
BOOT_HEADER_AT(cmdline_max, 0x238);
BOOT_HEADER_AT(platform_kind, 0x23c);
BOOT_HEADER_AT(platform_data, 0x240);
BOOT_HEADER_AT(payload_start, 0x248);
BOOT_HEADER_AT(payload_bytes, 0x24c);
BOOT_HEADER_AT(node_list_head, 0x250);
BOOT_HEADER_AT(preferred_load_addr, 0x258);
BOOT_HEADER_AT(init_bytes, 0x260);
BOOT_HEADER_AT(handover_entry_ofs, 0x264);
BOOT_HEADER_AT(image_info_ofs, 0x268);
#undef BOOT_HEADER_AT
// The offset checks cannot see bytes added after image_info_ofs; this one does, since 0x268 + 4 -
// 0x1f1 = 123.
static_assert(sizeof(boot_header) == BOOT_HEADER_SIZE);

BOOT_FORMAT_AT(compat_entry, compat_kind, 0);
BOOT_FORMAT_AT(compat_entry, compat_len, 1);
BOOT_FORMAT_AT(compat_entry, compat_machine, 2);
BOOT_FORMAT_AT(compat_entry, compat_entry_addr, 4);
static_assert(sizeof(compat_entry) == 8);

BOOT_FORMAT_AT(image_info_record, info_magic, 0);
BOOT_FORMAT_AT(image_info_record, fixed_size, 4);
BOOT_FORMAT_AT(image_info_record, total_size, 8);
BOOT_FORMAT_AT(image_info_record, max_node_type, 12);
static_assert(sizeof(image_info_record) == 16);

BOOT_FORMAT_AT(setup_data_node, next_node, 0);
BOOT_FORMAT_AT(setup_data_node, node_type, 8);
BOOT_FORMAT_AT(setup_data_node, body_len, 12);
BOOT_FORMAT_AT(setup_data_node, body, 16);
// The flexible body adds nothing to sizeof, so the size equals the header constant and also the
// body's offset.
static_assert(sizeof(setup_data_node) == SETUP_DATA_NODE_HEADER_BYTES);

BOOT_FORMAT_AT(pci_rom_body, vendor_id, 0);
BOOT_FORMAT_AT(pci_rom_body, device_id, 2);
BOOT_FORMAT_AT(pci_rom_body, pad, 4);
BOOT_FORMAT_AT(pci_rom_body, rom_size, 8);
BOOT_FORMAT_AT(pci_rom_body, pci_segment, 16);
BOOT_FORMAT_AT(pci_rom_body, pci_bus, 24);
BOOT_FORMAT_AT(pci_rom_body, pci_device, 32);
BOOT_FORMAT_AT(pci_rom_body, pci_function, 40);
BOOT_FORMAT_AT(pci_rom_body, rom_image, 48);
static_assert(sizeof(pci_rom_body) == PCI_ROM_BODY_HEADER_BYTES);

BOOT_FORMAT_AT(efi_setup_body, config_tables_addr, 16);
static_assert(sizeof(efi_setup_body) == 24);
BOOT_FORMAT_AT(cc_blob_node_body, cc_blob_addr32, 0);
static_assert(sizeof(cc_blob_node_body) == 4);

BOOT_FORMAT_AT(indirect_ref, target_type, 0);
BOOT_FORMAT_AT(indirect_ref, spare, 4);
BOOT_FORMAT_AT(indirect_ref, target_len, 8);
BOOT_FORMAT_AT(indirect_ref, target_addr, 16);
static_assert(sizeof(indirect_ref) == 24);

BOOT_FORMAT_AT(boot_info_block, display_info, 0x000);
BOOT_FORMAT_AT(boot_info_block, opaque_040, 0x040);
BOOT_FORMAT_AT(boot_info_block, unused_054, 0x054);
BOOT_FORMAT_AT(boot_info_block, opaque_058, 0x058);
BOOT_FORMAT_AT(boot_info_block, bios_e980_result, 0x060);
BOOT_FORMAT_AT(boot_info_block, rsdp_phys, 0x070);
BOOT_FORMAT_AT(boot_info_block, unused_078, 0x078);
BOOT_FORMAT_AT(boot_info_block, opaque_080, 0x080);
BOOT_FORMAT_AT(boot_info_block, opaque_090, 0x090);
BOOT_FORMAT_AT(boot_info_block, opaque_0a0, 0x0a0);
BOOT_FORMAT_AT(boot_info_block, opaque_0b0, 0x0b0);
BOOT_FORMAT_AT(boot_info_block, initrd_addr_high, 0x0c0);
BOOT_FORMAT_AT(boot_info_block, initrd_size_high, 0x0c4);
BOOT_FORMAT_AT(boot_info_block, cmdline_addr_high, 0x0c8);
BOOT_FORMAT_AT(boot_info_block, unused_0cc, 0x0cc);
BOOT_FORMAT_AT(boot_info_block, cc_blob_phys, 0x13c);
BOOT_FORMAT_AT(boot_info_block, display_edid, 0x140);
BOOT_FORMAT_AT(boot_info_block, efi_handoff_info, 0x1c0);
BOOT_FORMAT_AT(boot_info_block, high_mem_kib, 0x1e0);
BOOT_FORMAT_AT(boot_info_block, head_scratch, 0x1e4);
BOOT_FORMAT_AT(boot_info_block, mem_range_count, 0x1e8);
BOOT_FORMAT_AT(boot_info_block, disk_info_count, 0x1e9);
BOOT_FORMAT_AT(boot_info_block, mbr_sig_count, 0x1ea);
BOOT_FORMAT_AT(boot_info_block, kbd_shift_flags, 0x1eb);
BOOT_FORMAT_AT(boot_info_block, secure_boot_mode, 0x1ec);
BOOT_FORMAT_AT(boot_info_block, unused_1ed, 0x1ed);
// Uses the image's constant on purpose: the sentinel works only while this member and the byte in
// the first sector share one offset.
BOOT_FORMAT_AT(boot_info_block, loader_sentinel, BOOT_INFO_SENTINEL_OFFSET);
BOOT_FORMAT_AT(boot_info_block, unused_1f0, 0x1f0);
BOOT_FORMAT_AT(boot_info_block, boot_header, BOOT_HEADER_OFFSET);
BOOT_FORMAT_AT(boot_info_block, unused_26c, 0x26c);
BOOT_FORMAT_AT(boot_info_block, mbr_signatures, 0x290);
BOOT_FORMAT_AT(boot_info_block, mem_ranges, 0x2d0);
BOOT_FORMAT_AT(boot_info_block, unused_cd0, 0xcd0);
BOOT_FORMAT_AT(boot_info_block, disk_info, 0xd00);
BOOT_FORMAT_AT(boot_info_block, unused_eec, 0xeec);
static_assert(sizeof(boot_info_block) == BOOT_INFO_SIZE);

#undef BOOT_FORMAT_AT

// ---------------------------------------------------------------------------
// Split addresses: readers combine low | high << 32; writers set both halves.

static inline u64 boot_info_cmdline_addr(const boot_info_block *bp)
{
    // The high half is widened before the shift, because shifting a u32 by 32 is undefined. Low
    // 0x10000000 with high 1 gives 0x110000000.
    return (u64)bp->boot_header.cmdline_addr | (u64)bp->cmdline_addr_high << 32;
}

static inline void boot_info_set_cmdline_addr(boot_info_block *bp, u64 addr)
{
    bp->boot_header.cmdline_addr = (u32)addr;
    bp->cmdline_addr_high = (u32)(addr >> 32);
}

static inline u64 boot_info_initrd_addr(const boot_info_block *bp)
{
    // The low half comes from the header copy inside the block and the high half from the block
    // itself, so the function needs the whole block.
    return (u64)bp->boot_header.initrd_addr | (u64)bp->initrd_addr_high << 32;
}

static inline void boot_info_set_initrd_addr(boot_info_block *bp, u64 addr)
{
    bp->boot_header.initrd_addr = (u32)addr;
    bp->initrd_addr_high = (u32)(addr >> 32);
}

static inline u64 boot_info_initrd_size(const boot_info_block *bp)
{
    // Both halves zero give 0, an initrd of no length. Nothing here checks that address plus size
    // stays in range.
    return (u64)bp->boot_header.initrd_size | (u64)bp->initrd_size_high << 32;
}

static inline void boot_info_set_initrd_size(boot_info_block *bp, u64 size)
{
    bp->boot_header.initrd_size = (u32)size;
    bp->initrd_size_high = (u32)(size >> 32);
}

static inline u64 boot_info_fb_base(const display_info *di)
{
    // Takes just the display record, so it also works on a copy held outside the block.
    return (u64)di->fb_base_low | (u64)di->fb_base_high << 32;
}

static inline void boot_info_set_fb_base(display_info *di, u64 base)
{
    di->fb_base_low = (u32)base;
    di->fb_base_high = (u32)(base >> 32);
}

static inline u64 boot_info_efi_systab(const efi_handoff_info *ei)
{
    return (u64)ei->systab_low | (u64)ei->systab_high << 32;
}

static inline void boot_info_set_efi_systab(efi_handoff_info *ei, u64 addr)
{
    ei->systab_low = (u32)addr;
    ei->systab_high = (u32)(addr >> 32);
}

static inline u64 boot_info_efi_mmap_addr(const efi_handoff_info *ei)
{
    return (u64)ei->mmap_addr_low | (u64)ei->mmap_addr_high << 32;
}

static inline void boot_info_set_efi_mmap_addr(efi_handoff_info *ei, u64 addr)
{
    ei->mmap_addr_low = (u32)addr;
    ei->mmap_addr_high = (u32)(addr >> 32);
}

// boot_info_ptr, boot_info_keep_ranges and boot_info_sanitise.
#include "image/boot_info.h"

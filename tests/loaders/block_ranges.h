// The bytes of a boot_info_block that survive sanitising, as the block's
// format defines them: the test loader fills every other byte with junk for
// its "uncleared" option, and the sample kernel checks that the same bytes
// reach it as zeros. Kept apart from the image's own table on purpose: the
// tests hold the image to the format, not to itself.
#pragma once

struct block_range {
    unsigned offset, length;
};

inline constexpr block_range BLOCK_KEPT_RANGES[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10},  {0x080, 0x10},  {0x090, 0x10}, {0x0a0, 0x10},
    {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x04}, {0x1e4, 0x04},  {0x1e8, 0x01},  {0x1e9, 0x01}, {0x1ea, 0x01},
    {0x290, 0x40}, {0x1ec, 0x01}, {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04},
};

// Bytes outside the kept ranges that a loader or the decompressor may still
// fill legitimately: rsdp_phys (the decompressor stores the RSDP there), the
// high halves of the initrd and command-line addresses, and what the BIOS
// road's setup program records besides the kept fields (the EDID block and
// the keyboard flags).
inline constexpr block_range BLOCK_WRITABLE_UNKEPT[] = {
    {0x070, 0x08}, {0x0c0, 0x0c}, {0x140, 0x80}, {0x1eb, 0x01}};

static inline bool block_byte_kept(unsigned off)
{
    for (const block_range &r : BLOCK_KEPT_RANGES)
        if (off >= r.offset && off < r.offset + r.length)
            return true;
    return false;
}

static inline bool block_byte_writable_unkept(unsigned off)
{
    for (const block_range &r : BLOCK_WRITABLE_UNKEPT)
        if (off >= r.offset && off < r.offset + r.length)
            return true;
    return false;
}

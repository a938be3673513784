/*
 * Prints the contents of the boot information block as key=value report lines, without judging
 * them. report_block_facts uses the block's physical address directly as a pointer, so that memory
 * must be mapped one to one. Composite values are built in stack buffers, where each formatting
 * call returns the place the next piece goes. Row and disk counts come from the block itself, so
 * both loops stop at the array sizes.
 */
#include "sample_kernel/block_facts.h"

#include "image/boot_format.h"
#include "sample_kernel/report.h"

uint32_t fnv1a32(const uint8_t *p, uint64_t n)
{
    uint32_t h = 0x811c9dc5u;
    // The xor comes before the multiply, as FNV-1a requires, and the product wraps modulo 2^32.
    // With n zero the starting value is returned.
    for (uint64_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x01000193u;
    return h;
}

// prefix followed by a decimal index, as a report key.
static void key_index(char *buf, const char *prefix, unsigned i)
{
    while (*prefix)
        *buf++ = *prefix++;
    report_format_number(buf, i, 10);
}

static char *hex_into(char *out, uint64_t v)
{
    *out++ = '0';
    *out++ = 'x';
    return report_format_number(out, v, 16);
}

// The colour fields as bits@shift for red, green, blue and padding.
static void report_colour(const display_info &d)
{
    const uint8_t fields[8] = {d.red_bits,  d.red_shift,  d.green_bits, d.green_shift,
                               d.blue_bits, d.blue_shift, d.pad_bits,   d.pad_shift};
    // Eight numbers of up to three digits, four '@', three ',' and the terminator need at most 32
    // bytes. A common 32-bit layout prints as 8@16,8@8,8@0,8@24.
    char value[40], *o = value;
    for (int i = 0; i < 8; i += 2) {
        if (i)
            *o++ = ',';
        o = report_format_number(o, fields[i], 10);
        *o++ = '@';
        o = report_format_number(o, fields[i + 1], 10);
    }
    *o = 0;
    report_text("fb_colour", value);
}

void report_block_facts(uint64_t block_phys)
{
    const boot_info_block *bp = (const boot_info_block *)block_phys;
    const boot_header &h = bp->boot_header;

    unsigned rows = bp->mem_range_count;
    if (rows > BOOT_INFO_MEM_RANGES_MAX)
        rows = BOOT_INFO_MEM_RANGES_MAX;
    for (unsigned i = 0; i < rows; i++) {
        char key[16], value[64];
        key_index(key, "memmap", i);
        const mem_range &r = bp->mem_ranges[i];
        char *o = hex_into(value, r.range_start);
        *o++ = ',';
        o = hex_into(o, r.range_length);
        *o++ = ',';
        o = hex_into(o, r.range_kind);
        *o = 0;
        report_text(key, value);
    }
    report_decimal("high_mem_kib", bp->high_mem_kib);
    report_decimal("ext_mem_kib", bp->display_info.legacy_ext_mem_kib);

    uint64_t initrd = boot_info_initrd_addr(bp), initrd_size = boot_info_initrd_size(bp);
    report_hex("initrd_addr", initrd);
    report_hex("initrd_size", initrd_size);
    // Only an initrd that ends at or below 4 GiB is read, the reach of the identity map; otherwise
    // the report has no initrd_fnv line.
    if (initrd && initrd_size && initrd + initrd_size <= (1ull << 32))
        report_hex("initrd_fnv", fnv1a32((const uint8_t *)initrd, initrd_size));

    report_hex("kbd_flags", bp->kbd_shift_flags);
    report_decimal("disks", bp->disk_info_count);
    for (unsigned i = 0; i < bp->disk_info_count && i < BOOT_INFO_DISK_INFO_MAX; i++) {
        char key[16];
        key_index(key, "disk", i);
        report_hex(key, bp->disk_info[i].drive_number);
    }
    report_decimal("mbr_sigs", bp->mbr_sig_count);
    report_hex("mbr_sig0", bp->mbr_signatures[0]);

    const display_info &d = bp->display_info;
    report_hex("video_mode_req", h.video_mode_req);
    report_hex("display_kind", d.display_kind);
    report_hex("text_mode", d.text_mode);
    report_decimal("text_cols", d.text_cols);
    report_decimal("text_lines", d.text_lines);
    report_decimal("fb_width", d.fb_width);
    report_decimal("fb_height", d.fb_height);
    report_decimal("fb_depth", d.fb_depth);
    report_hex("fb_base", boot_info_fb_base(&d));
    report_decimal("fb_line_bytes", d.fb_line_bytes);
    report_colour(d);
    // The first eight bytes are read as one little-endian number, so the standard EDID header 00
    // ff ff ff ff ff ff 00 gives 0xffffffffffff00.
    report_hex("edid_head", *(const uint64_t *)bp->display_edid);
    report_hex("loader_id", h.loader_id);
}

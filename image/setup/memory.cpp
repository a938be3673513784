// Memory map, keyboard and E980h records from the BIOS, and the end of the
// program's own memory.
#include "arch/realmode.h"
#include "image/setup/setup.h"

#ifndef BOOT_HOST
extern "C" char __setup_mem_end[];
u32 setup_mem_end() { return (u32)__setup_mem_end; }
#endif

static constexpr u32 SMAP = 0x534d4150;

static mem_range e820_row;

static void e820_collect()
{
    bios_reg_block in, out;
    bios_regs_init(&in);
    in.eax = 0xe820;
    in.ecx = sizeof e820_row;
    in.edx = SMAP;
    in.edi = rm_ds_off(&e820_row);
    in.ebx = 0;
    u32 count = 0;
    do {
        bios_call(0x15, &in, &out);
        in.ebx = out.ebx;
        if (out.eflags & FLAG_CF)
            break;
        if (out.eax != SMAP) {
            count = 0;
            break;
        }
        setup_block.mem_ranges[count++] = e820_row;
    } while (in.ebx != 0 && count < BOOT_INFO_MEM_RANGES_MAX);
    setup_block.mem_range_count = (u8)count;
}

static void e801_collect()
{
    bios_reg_block r;
    bios_regs_init(&r);
    r.ax = 0xe801;
    bios_call(0x15, &r, &r);
    if (r.eflags & FLAG_CF)
        return;
    if (r.cx || r.dx) {
        r.ax = r.cx;
        r.bx = r.dx;
    }
    if (r.ax > 0x3c00)
        return;
    setup_block.high_mem_kib = r.ax == 0x3c00 ? ((u32)r.bx << 6) + 0x3c00 : r.ax;
}

static void legacy_88_collect()
{
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x88;
    bios_call(0x15, &r, &r);
    // A BIOS without the service returns with the carry set and AX
    // undefined: that is no extended memory, not AX KiB of it.
    setup_block.display_info.legacy_ext_mem_kib = (r.eflags & FLAG_CF) ? 0 : r.ax;
}

void memory_map_collect()
{
    e820_collect();
    e801_collect();
    legacy_88_collect();
}

// The least output address of the 32-bit entry: the kernel's link base.
static constexpr u64 OUTPUT_MIN = 0x1000000;

u32 kernel_area_shortfall(u64 *start, u64 *end)
{
    const boot_header &h = setup_block.boot_header;
    // image_align is a power of two: no 64-bit division in 16-bit code.
    u64 mask = h.image_align ? (u64)h.image_align - 1 : 0;
    u64 out = ((u64)h.pm_entry_addr + mask) & ~mask;
    if (out < OUTPUT_MIN)
        out = OUTPUT_MIN;
    *start = out;
    *end = out + h.init_bytes;
    // Without an E820 map nothing is known about the range: go on.
    if (setup_block.mem_range_count == 0)
        return 0;
    // Usable rows may come split and in any order: follow them from the
    // start for as long as one goes on where the last ended.
    u64 pos = out;
    bool moved = true;
    while (pos < *end && moved) {
        moved = false;
        for (u32 i = 0; i < setup_block.mem_range_count; i++) {
            const mem_range &r = setup_block.mem_ranges[i];
            if (r.range_kind == RANGE_USABLE && r.range_start <= pos &&
                pos < r.range_start + r.range_length) {
                pos = r.range_start + r.range_length;
                moved = true;
            }
        }
    }
    return pos >= *end ? 0 : (u32)((*end - pos + 1023) >> 10);
}

void keyboard_collect()
{
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x02;
    bios_call(0x16, &r, &r);
    setup_block.kbd_shift_flags = r.al;
    bios_regs_init(&r);
    r.ax = 0x0305;
    r.bx = 0;
    bios_call(0x16, &r, nullptr);
}

void e980_collect()
{
    bios_reg_block r;
    bios_regs_init(&r);
    r.ax = 0xe980;
    r.edx = BIOS_E980_SIGNATURE;
    bios_call(0x15, &r, &r);
    // Only a BIOS that answers the query has something to record.
    if (r.eflags & FLAG_CF)
        return;
    setup_block.bios_e980_result.e980_eax = r.eax;
    setup_block.bios_e980_result.e980_ebx = r.ebx;
    setup_block.bios_e980_result.e980_ecx = r.ecx;
    setup_block.bios_e980_result.e980_edx = r.edx;
}

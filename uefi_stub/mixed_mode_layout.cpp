// The model of the mixed-mode switch's table arithmetic (mixed_mode.S).
#include "uefi_stub/mixed_mode_layout.h"

#include "arch/sizes.h"

#include "decompressor/string.h"

mixed_gdt_plan mixed_gdt_layout(u16 firmware_limit, u32 esp)
{
    // A partial last descriptor is dropped; so is what would not leave room
    // for the appended one under the 16-bit limit.
    u32 n = ((u32)firmware_limit + 1) & ~7u;
    if (n > MIXED_GDT_MAX_COPY)
        n = MIXED_GDT_MAX_COPY;
    mixed_gdt_plan p;
    p.copy_bytes = n;
    p.new_limit = (u16)(n + 7);
    p.code64_sel = (u16)n;
    p.table = (esp - n) & ~15u;
    p.record = p.table - 8;
    return p;
}

static void put16(u8 *p, u16 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}

static void put32(u8 *p, u32 v)
{
    put16(p, (u16)v);
    put16(p + 2, (u16)(v >> 16));
}

void mixed_gdt_build(const u8 *fw, const mixed_gdt_plan &plan, u8 *out, u8 *record_out)
{
    mem_move(out, fw, plan.copy_bytes);
    put32(out + plan.copy_bytes, MIXED_CODE64_DESC_LO);
    put32(out + plan.copy_bytes + 4, MIXED_CODE64_DESC_HI);
    put16(record_out, plan.new_limit);
    put32(record_out + 2, plan.table);
    put16(record_out + 6, plan.code64_sel);
}

void mixed_identity_fill(u64 *tables, u32 base)
{
    mem_fill(tables, 0, MIXED_PT_PAGES * PAGE_SIZE_4K);
    for (u64 i = 0; i < 4 * 512; i++)
        tables[i] = (i << 21) | MIXED_PDE_FLAGS;
    u64 *pdpt = tables + MIXED_PT_PDPT / 8;
    for (u32 d = 0; d < 4; d++)
        pdpt[d] = (u64)(base + d * PAGE_SIZE_4K) | MIXED_TABLE_FLAGS;
    tables[MIXED_PT_TOP / 8] = (u64)(base + MIXED_PT_PDPT) | MIXED_TABLE_FLAGS;
}

// TDX port hypercalls and memory acceptance on TDX and SEV-SNP.
#include "decompressor/confidential/tdx.h"

#include "arch/sizes.h"
#include "arch/x86.h"
#include "decompressor/confidential/sev.h"
#include "decompressor/console.h"
#include "decompressor/cpu_features.h"
#include "decompressor/format.h"
#include "decompressor/string.h"
#include "image/boot_format.h"

// Routes port access in a TDX guest through hypercalls, and accepts memory before it is used, on
// TDX or SEV-SNP. The port functions build a register block that tdx_port_call sends through
// tdx_vmcall. For memory, accept_bitmap_table_locate checks the firmware's table and records its
// address; until then accept_range returns without doing anything. accept_range looks for runs of
// set bits, passes each run to accept_memory_dispatch and clears the bits afterwards. The
// dispatcher picks the platform and ends the boot if acceptance fails.
u64 accept_bitmap_table_pointer;
accept_platform_state accept_platform;

bool tdx_guest_detected()
{
    u32 eax, sig[3];
    // The signature is spread over EBX, EDX and ECX in that order, so the last two results are
    // stored crosswise to make it readable as 12 bytes.
    cpuid_query(TDX_CPUID_LEAF, 0, &eax, &sig[0], &sig[2], &sig[1]);
    return mem_compare(sig, "IntelTDX    ", 12) == 0;
}

void tdx_detect_hook_ports()
{
    if (!tdx_guest_detected())
        return;
    port_io_hooks.in_byte = tdx_port_read8;
    port_io_hooks.out_byte = tdx_port_write8;
    port_io_hooks.out_word = tdx_port_write16;
}

// Discards the output registers, and neither this nor tdx_module_call_ret passes r12 to r15. Calls
// that need those go through tdx_module_call_all_regs.
u64 tdx_module_call(u64 leaf, tdcall_args *a)
{
    tdcall_regs r = {leaf, a->rcx, a->rdx, a->r8, a->r9, a->r10, a->r11, 0, 0, 0, 0, 0, 0, 0};
    return arch_tdcall(&r);
}

u64 tdx_module_call_ret(u64 leaf, tdcall_args *a)
{
    tdcall_regs r = {leaf, a->rcx, a->rdx, a->r8, a->r9, a->r10, a->r11, 0, 0, 0, 0, 0, 0, 0};
    u64 status = arch_tdcall(&r);
    a->rcx = r.rcx;
    a->rdx = r.rdx;
    a->r8 = r.r8;
    a->r9 = r.r9;
    a->r10 = r.r10;
    a->r11 = r.r11;
    return status;
}

// The failure path's port hooks: reads give 0xff, writes are dropped.
static u8 port_read_silent(u16) { return 0xff; }
static void port_write8_silent(u8, u16) {}
static void port_write16_silent(u16, u16) {}

void tdx_vmcall_fatal()
{
    // The report's console output would go through these very hypercalls,
    // fail again and report again without end; the text screen still shows
    // it.
    port_io_hooks.in_byte = port_read_silent;
    port_io_hooks.out_byte = port_write8_silent;
    port_io_hooks.out_word = port_write16_silent;
    fatal_error("TDVMCALL failed. TDX module bug?");
}

// Two results are kept apart: a non-zero status from the TDX module is fatal here, while the
// hypervisor's own status in r10 goes back to the caller.
u64 tdx_vmcall(tdcall_args *a)
{
    a->rcx = TDX_VMCALL_EXPOSED;
    if (tdx_module_call_all_regs(TDG_VP_VMCALL, a) != 0)
        tdx_vmcall_fatal();
    return a->r10;
}

static u64 tdx_port_call(u16 port, u64 size, u64 write, u64 value, u64 *result)
{
    // Zeroing the block also leaves r10 at 0, which selects the standard hypercalls numbered in
    // r11.
    tdcall_args a = {};
    a.r11 = TDX_VMCALL_IO;
    a.r12 = size;
    a.r13 = write;
    a.r14 = port;
    a.r15 = value;
    u64 status = tdx_vmcall(&a);
    *result = a.r11;
    return status;
}

u8 tdx_port_read8(u16 port)
{
    u64 value;
    // A refused read looks like a port with no device behind it.
    if (tdx_port_call(port, 1, 0, 0, &value) != 0)
        return 0xff;
    return (u8)value;
}

void tdx_port_write8(u8 value, u16 port)
{
    u64 ignored;
    tdx_port_call(port, 1, 1, value, &ignored);
}

void tdx_port_write16(u16 value, u16 port)
{
    u64 ignored;
    tdx_port_call(port, 2, 1, value, &ignored);
}

static bool tdx_accept_one(u64 address, u64 level)
{
    tdcall_args a = {};
    // The level sits in the low bits that a page-aligned address leaves clear: 0 for 4 KiB, 1 for
    // 2 MiB, 2 for 1 GiB. A 2 MiB page at 0x200000 is passed as 0x200001.
    a.rcx = address | level;
    return tdx_module_call(TDG_MEM_PAGE_ACCEPT, &a) == 0;
}

// Takes the largest page that alignment and remaining length allow, and tries smaller ones when
// the module refuses it. From 0x1ff000 to 0x400000 it accepts one 4 KiB page, then tries 2 MiB at
// 0x200000. A tail shorter than 4 KiB gives false, with the pages before it already accepted.
bool tdx_accept_range(u64 start, u64 end)
{
    while (start < end) {
        u64 remaining = end - start;
        if (is_aligned(start, PAGE_SIZE_1G) && remaining >= PAGE_SIZE_1G) {
            if (tdx_accept_one(start, 2))
                start += PAGE_SIZE_1G;
            else if (tdx_accept_one(start, 1))
                start += PAGE_SIZE_2M;
            else if (tdx_accept_one(start, 0))
                start += PAGE_SIZE_4K;
            else
                return false;
        } else if (is_aligned(start, PAGE_SIZE_2M) && remaining >= PAGE_SIZE_2M) {
            if (tdx_accept_one(start, 1))
                start += PAGE_SIZE_2M;
            else if (tdx_accept_one(start, 0))
                start += PAGE_SIZE_4K;
            else
                return false;
        } else if (is_aligned(start, PAGE_SIZE_4K) && remaining >= PAGE_SIZE_4K) {
            if (!tdx_accept_one(start, 0))
                return false;
            start += PAGE_SIZE_4K;
        } else {
            return false;
        }
    }
    return true;
}

void accept_memory_dispatch(u64 start, u64 end)
{
    // The TDX answer is kept, so CPUID is asked only on the first call.
    if (!accept_platform.platform_known) {
        accept_platform.is_tdx = tdx_guest_detected();
        accept_platform.platform_known = 1;
    }
    if (accept_platform.is_tdx) {
        if (!tdx_accept_range(start, end))
            fatal_with_format("TDX: Failed to accept memory\n");
        return;
    }
    if (snp_guest_detect_cached()) {
        snp_accept_range(start, end);
        return;
    }
    fatal_error("Cannot accept memory: unknown platform\n");
}

bool accept_bitmap_table_locate()
{
    boot_info_block *bp = boot_info_ptr;
    if (bootinfo_efi_kind(bp) == EFI_KIND_NONE)
        return false;
    u64 array;
    u32 count;
    if (bootinfo_efi_config_tables(bp, &array, &count) != 0) {
        console_warn("EFI config table not found.");
        return false;
    }
    u64 table = bootinfo_efi_find_table(bp, array, count, ACCEPT_BITMAP_TABLE_GUID);
    if (table == 0)
        return false;
    const accept_bitmap_table *t = (const accept_bitmap_table *)arch_phys_ptr(table);
    if (t->table_version != ACCEPT_BITMAP_TABLE_VERSION)
        fatal_error("Unknown version of unaccepted memory table\n");
    // Units are accepted whole and in pages; a size of 0 would also divide
    // by zero below.
    if (t->unit_bytes == 0 || !is_aligned(t->unit_bytes, PAGE_SIZE_4K))
        fatal_error("Unaccepted memory table with a unit size that is not a multiple of 4 KiB\n");
    // The unit computations of accept_range must not wrap.
    u64 span, top;
    // One bitmap byte covers eight units: with 2 MiB units that is 16 MiB.
    if (__builtin_mul_overflow(t->bitmap_bytes, 8 * (u64)t->unit_bytes, &span) ||
        __builtin_add_overflow(t->first_unit_addr, span, &top))
        fatal_error("Unaccepted memory table whose bitmap spans more than 64-bit addresses\n");
    // Recorded only after all the checks, because accept_range divides by the unit size without
    // testing it.
    accept_bitmap_table_pointer = table;
    return true;
}

void accept_range(u64 start, u64 size)
{
    u64 end = start + size;
    for (;;) {
        if (accept_bitmap_table_pointer == 0)
            return;
        accept_bitmap_table *t = (accept_bitmap_table *)arch_phys_ptr(accept_bitmap_table_pointer);
        u64 unit = t->unit_bytes, base = t->first_unit_addr;
        // Keeps the subtraction for span from wrapping when the range lies wholly below the
        // table's first unit.
        if (end < base)
            return;
        u64 from = start > base ? start : base;
        u64 first = (from - base) / unit;
        u64 span = end - base;
        if (span > t->bitmap_bytes * 8 * unit)
            span = t->bitmap_bytes * 8 * unit;
        // Rounded up, while first is rounded down, so partly covered units count. With base 0 and
        // 2 MiB units, 0x300000 to 0x500000 gives first 1 and limit 3: units 1 and 2 are accepted
        // whole, 0x200000 to 0x600000.
        u64 limit = (span + unit - 1) / unit;
        u64 i = next_set_bit(t->unaccepted_bits, limit, first);
        if (i >= limit)
            return;
        u64 j = next_clear_bit(t->unaccepted_bits, limit, i + 1);
        accept_memory_dispatch(base + i * unit, base + j * unit);
        // Cleared only after the dispatcher has returned, which it does only on success, so a
        // clear bit never stands for memory still waiting.
        bitmap_clear_range(t->unaccepted_bits, (u32)i, (u32)(j - i));
        // Unit j is clear or past the limit, so the search goes on behind it.
        start = base + (j + 1) * unit;
        if (start >= end)
            return;
    }
}

void bitmap_clear_range(u64 *bitmap, u32 start, u32 count)
{
    u32 end = start + count;
    while (start < end) {
        u32 bit = start % 64;
        u32 n = end - start < 64 - bit ? end - start : 64 - bit;
        // A full word needs its own case, since shifting by 64 is undefined. Clearing 10 bits from
        // bit 60 takes 4 bits of the first word, then 6 of the next.
        u64 mask = (n == 64 ? ~0ull : ((1ull << n) - 1)) << bit;
        bitmap[start / 64] &= ~mask;
        start += n;
    }
}

// With invert all ones, clear bits appear as set ones, so one search serves both directions. Bits
// below from are masked off in the first word. The result is size when nothing is found, also when
// the last word has a match only beyond size.
static u64 next_bit(const u64 *bitmap, u64 size, u64 from, u64 invert)
{
    if (from >= size)
        return size;
    u64 w = from / 64;
    u64 word = (bitmap[w] ^ invert) & (~0ull << (from % 64));
    while (word == 0) {
        w++;
        if (w * 64 >= size)
            return size;
        word = bitmap[w] ^ invert;
    }
    u64 i = w * 64 + (u64)__builtin_ctzll(word);
    return i < size ? i : size;
}

u64 next_set_bit(const u64 *bitmap, u64 size, u64 from) { return next_bit(bitmap, size, from, 0); }

u64 next_clear_bit(const u64 *bitmap, u64 size, u64 from) { return next_bit(bitmap, size, from, ~0ull); }

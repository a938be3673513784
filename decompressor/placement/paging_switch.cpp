// The paging-depth switch of the 64-bit entry.
#include "decompressor/placement/paging_switch.h"

#include "arch/sizes.h"
#include "arch/x86.h"
#include "decompressor/cmdline.h"
#include "decompressor/confidential/sev.h"
#include "decompressor/cpu_features.h"
#include "decompressor/placement/ident_map.h"
#include "decompressor/string.h"
#include "image/boot_format.h"
#include "image/boot_info.h"

// Initialised data even where the start value is 0: the 64-bit entry sets
// them before the image copies itself.
__attribute__((section(".data"))) u32 paging_level5 = 0;
// These start values describe 4-level paging. paging_mode_switch changes paging_level5, the shift
// and the entry count together, and they must stay consistent.
__attribute__((section(".data"))) u32 top_level_shift = 39;
__attribute__((section(".data"))) u32 pml4_entries = 1;
// Covers bits 0 to 51, including the low flag bits, so users also align the result down to a page.
__attribute__((section(".data"))) u64 pte_phys_mask = (1ull << 52) - 1;

u64 trampoline_address;
alignas(4096) u8 trampoline_save_area[TRAMPOLINE_AREA_BYTES];

static u8 *low(u64 phys)
{
    u8 *p = (u8 *)arch_phys_ptr(phys);
    // A constant address near 0 is a real place here, not a null pointer.
    asm("" : "+r"(p));
    return p;
}

// Byte reads: the BIOS data area words are not aligned.
static u16 low_u16(u64 phys) { return (u16)(*low(phys) | *low(phys + 1) << 8); }

bool paging_want_level5()
{
    if (cmdline_has_flag("no5lvl") > 0)
        return false;
    return cpu_la57_capable();
}

u64 trampoline_area_bound(const boot_info_block *bp)
{
    const char *tag = bp->efi_handoff_info.loader_tag;
    if (!str_compare_n(tag, EFI_LOADER_TAG_32, EFI_LOADER_TAG_BYTES) ||
        !str_compare_n(tag, EFI_LOADER_TAG_64, EFI_LOADER_TAG_BYTES))
        return TRAMPOLINE_BOUND_MAX;
    // 639 KiB gives 0x9fc00, which is above the maximum and becomes 0x9f000. An EBDA segment of
    // 0x9d80 then lowers the bound to 0x9d800, rounded down to 0x9d000. Implausible values in
    // either word are ignored.
    u64 bound = (u64)low_u16(BDA_BASE_MEM_KIB) * 1024;
    if (bound < TRAMPOLINE_BOUND_MIN || bound > TRAMPOLINE_BOUND_MAX)
        bound = TRAMPOLINE_BOUND_MAX;
    u64 ebda = (u64)low_u16(BDA_EBDA_SEGMENT) << 4;
    if (ebda > TRAMPOLINE_BOUND_MIN && ebda < bound)
        bound = ebda;
    return align_down(bound, PAGE_SIZE_4K);
}

u64 trampoline_area_place(const boot_info_block *bp, u64 bound)
{
    // The block has room for 128 rows; a larger count is not believed.
    int count = bp->mem_range_count;
    if (count > (int)BOOT_INFO_MEM_RANGES_MAX)
        count = BOOT_INFO_MEM_RANGES_MAX;
    // Goes from the last row to the first and takes the top of the first usable row that has room.
    // For usable memory from 0 to 0x9fc00 and a bound of 0x9d000 the area starts at 0x9b000.
    for (int i = count - 1; i >= 0; i--) {
        const mem_range &r = bp->mem_ranges[i];
        if (r.range_kind != RANGE_USABLE || r.range_start >= bound)
            continue;
        u64 end = r.range_start + r.range_length;
        if (end < r.range_start)
            end = ~0ull;
        u64 top = align_down(end < bound ? end : bound, PAGE_SIZE_4K);
        // The first test keeps the subtraction in the second from wrapping.
        if (top < TRAMPOLINE_AREA_BYTES || top - TRAMPOLINE_AREA_BYTES < r.range_start)
            continue;
        return top - TRAMPOLINE_AREA_BYTES;
    }
    // No row fits, so the area goes directly below the bound.
    return bound - TRAMPOLINE_AREA_BYTES;
}

void trampoline_area_prepare(u64 t)
{
    // The old contents must be saved before the clearing below destroys them.
    memcpy(trampoline_save_area, low(t), TRAMPOLINE_AREA_BYTES);
    mem_fill(low(t), 0, TRAMPOLINE_AREA_BYTES);
    u8 *code = low(t + TRAMPOLINE_CODE_OFFSET);
    memcpy(code, paging_level_trampoline, PAGING_TRAMPOLINE_BYTES);
    // The copied code contains one address relative to its own start. For t = 0x9b000, 0x9c000 is
    // added to it.
    u16 fix;
    memcpy(&fix, paging_level_trampoline + PAGING_TRAMPOLINE_FIXUP_WORD, sizeof fix);
    u32 word;
    memcpy(&word, code + fix, sizeof word);
    word += (u32)(t + TRAMPOLINE_CODE_OFFSET);
    memcpy(code + fix, &word, sizeof word);
}

void trampoline_top_build(u64 t, bool to_level5)
{
    u64 *page = (u64 *)low(t);
    u64 top = align_down(arch_read_cr3() & pte_phys_mask & ~encryption_mask, PAGE_SIZE_4K);
    // The current 4-level top becomes entry 0 of the new top, so the lower tables are reused as
    // they are. The other entries are zero only because trampoline_area_prepare cleared the page,
    // so it must run first.
    if (to_level5) {
        page[0] = top | LEVEL5_TOP_ENTRY_FLAGS;
        return;
    }
    // The entry may carry the encryption bit like CR3: it is no address bit.
    u64 e0 = *(const u64 *)low(top);
    // Going down a level, the table behind entry 0 becomes the top, which keeps the lowest 256 TiB
    // mapped as before.
    memcpy(page, low(align_down(e0 & pte_phys_mask & ~encryption_mask, PAGE_SIZE_4K)), PAGE_SIZE_4K);
}

void trampoline_area_restore(u64 t) { memcpy(low(t), trampoline_save_area, TRAMPOLINE_AREA_BYTES); }

void paging_mode_switch(boot_info_block *bp, u64 *spare_top_page)
{
    if (bp->loader_sentinel)
        boot_info_sanitise(bp);
    boot_info_ptr = bp;

    bool level5 = paging_want_level5();
    if (level5) {
        paging_level5 = 1;
        top_level_shift = 48;
        pml4_entries = 512;
    }
    // The geometry is already recorded at this point, so it is right even when no switch is
    // needed; CR3 and spare_top_page are then left alone.
    if (!!(arch_read_cr4() & CR4_LA57) == level5)
        return;

    u64 t = trampoline_area_place(bp, trampoline_area_bound(bp));
    trampoline_address = t;
    trampoline_area_prepare(t);
    trampoline_top_build(t, level5);
    arch_call_paging_trampoline(t + TRAMPOLINE_CODE_OFFSET, t);
    // CR3 still points into the work area after the trampoline. The top table must be copied out
    // and CR3 moved to the copy before the restore overwrites that page.
    memcpy(spare_top_page, low(t), PAGE_SIZE_4K);
    arch_write_cr3((u64)(uintptr_t)spare_top_page);
    trampoline_area_restore(t);
}

// The decompressor's identity page tables (virtual = physical), built in
// 2 MiB leaves from a fixed pool of pages inside the image, and the changes
// of single 4 KiB pages that an SEV-ES guest needs for its shared page.
#pragma once

// Pages of the page-table area (shared with pgtable_area.S).
#define PGT_AREA_PAGE_COUNT 32

#ifndef __ASSEMBLER__

#include "arch/sizes.h"
#include "arch/types.h"

struct boot_info_block;

// Entry bits.
inline constexpr u64 PTE_PRESENT = 0x1;
inline constexpr u64 PTE_WRITABLE = 0x2;
inline constexpr u64 PTE_USER = 0x4;
inline constexpr u64 PTE_ACCESSED = 0x20;
inline constexpr u64 PTE_DIRTY = 0x40;
inline constexpr u64 PTE_LARGE = 0x80;
inline constexpr u64 PTE_GLOBAL = 0x100;
// Ignored by the processor in the two upper levels; set in every upper
// entry this code creates.
inline constexpr u64 PTE_UPPER_MARK = 1ull << 58;
// Table entries, 2 MiB leaves, 4 KiB entries made by a split (each with the
// encryption bit added).
inline constexpr u64 PTE_TABLE_FLAGS = PTE_PRESENT | PTE_WRITABLE | PTE_ACCESSED | PTE_DIRTY;
inline constexpr u64 PTE_LEAF2M_FLAGS = PTE_TABLE_FLAGS | PTE_LARGE | PTE_GLOBAL;
inline constexpr u64 PTE_LEAF4K_FLAGS = PTE_LEAF2M_FLAGS & ~PTE_LARGE;
// A page-directory entry with any of these is left alone by the mapper.
inline constexpr u64 PTE_PD_KEEP_BITS = PTE_PRESENT | PTE_LARGE | PTE_GLOBAL;

inline constexpr int PT_ENTRIES = 512;

// The page-table area: 32 pages, the first 6 holding the 32-bit head's
// early tables, then the spare top page of the paging-mode switch.
inline constexpr u64 PGT_AREA_PAGES = PGT_AREA_PAGE_COUNT;
inline constexpr u64 PGT_AREA_BYTES = PGT_AREA_PAGES * PAGE_SIZE_4K;
inline constexpr u64 PGT_EARLY_PAGES = 6;

// Bytes of the blocks identity_maps_init maps besides the image.
inline constexpr u64 IDENT_BOOT_INFO_BYTES = 4096;
inline constexpr u64 IDENT_CMDLINE_BYTES = 2048;

inline constexpr int IDENT_ENOMEM = -12;
// page_flags_update on an address whose upper tables are missing (this
// code only ever changes pages that a read has just mapped).
inline constexpr int IDENT_EFAULT = -14;

extern "C" {
// Laid out by pgtable_area.S in its own uninitialised section, which the
// relocated head neither copies nor clears.
extern u8 pgtable_area[PGT_AREA_BYTES];
extern u8 spare_top_page[PAGE_SIZE_4K];
// Run-time start of the protected-mode part (the image's linker script).
extern u8 _head[];
}

struct ident_map_config {
    void *(*alloc_pgt_page)(void *context);
    void (*free_pgt_page)(void *page, void *context);
    void *context;
    u64 page_flag;  // leaf-entry flags
    u64 offset;     // subtracted from the address to form an entry
    u8 direct_gbpages;
    u64 kernpg_flag;  // table-entry flags
};

// A bump allocator over the page-table area.
struct pgt_pool {
    u64 base;
    u64 size;
    u64 used;
};

// The configuration, the pool and the top table the decompressor maps with.
extern ident_map_config ident_map_settings;
extern pgt_pool ident_pgt_pool;
// Physical address of the top table of the decompressor's identity map.
extern u64 ident_top_table;

void identity_maps_init(boot_info_block *bp);

int kernel_ident_mapping_init(ident_map_config *m, u64 *top, u64 pstart, u64 pend);
int map_pml4_range(ident_map_config *m, u64 *table, u64 addr, u64 end);
int map_pdpt_range(ident_map_config *m, u64 *table, u64 addr, u64 end);
void map_pd_range(ident_map_config *m, u64 *table, u64 addr, u64 end);

void *pool_page_take(pgt_pool *p);

// Maps [start, end), widened to 2 MiB, into ident_top_table; fatal on failure.
void identity_map_range(u64 start, u64 end);
// As identity_map_range into the tables under top.
void identity_map_range_into(u64 top, u64 start, u64 end);

int page_flags_update(u64 address, u64 set, u64 clear);
int page_mark_decrypted(u64 address);
int page_mark_encrypted(u64 address);
int page_mark_not_present(u64 address);

#endif

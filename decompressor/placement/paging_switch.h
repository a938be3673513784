// The paging-depth switch of the 64-bit entry: 5-level paging when the
// processor has it and "no5lvl" is absent, else 4-level, reached through a
// few instructions copied below 1 MiB that turn paging off and on again.
//
// What paging_mode_switch touches, all through the loader's page tables
// (no page-fault handler exists yet, so each must be identity-mapped by the
// loader, and the work area also executable):
// - the boot_info_block (4 KiB, read; rewritten when its sentinel is set);
// - the command line, read for "no5lvl" (up to the lookup window of
//   decompressor/cmdline.h from its address);
// - its own image: code, initialised data and trampoline_save_area;
// and only when the depth has to change:
// - the BIOS data area words at physical 0x40e (EBDA segment) and 0x413
//   (base memory in KiB), read unless the block is tagged by UEFI;
// - the 8 KiB work area [t, t + 8 KiB), t chosen below 0x9f000 (below the
//   EBDA and the reported base memory): written, its second page executed,
//   its first page loaded into CR3, then restored byte for byte;
// - the current top table, and for a switch to 4-level the table its entry 0
//   names (read);
// - the spare top page handed in (written, then loaded into CR3).
// The stack and the code that calls the switch must be mapped identically
// in the old and the new tables, which holds for an identity map of the
// image.
#pragma once

#include "image/head_defs.h"

// Layout of paging_level_trampoline, shared with its assembly.
#define PAGING_TRAMPOLINE_BYTES 0xa0
// Code offset of the u16 that names the one word to relocate.
#define PAGING_TRAMPOLINE_FIXUP_WORD 0x66
// Selectors of the descriptor table in force: the head's.
#define PAGING_TRAMPOLINE_CS32 HEAD_CS32
#define PAGING_TRAMPOLINE_CS64 HEAD_CS64

#ifndef __ASSEMBLER__

#include "arch/types.h"

struct boot_info_block;

inline constexpr u64 TRAMPOLINE_AREA_BYTES = 0x2000;
// The copy of the code lies in the second page of the work area.
inline constexpr u64 TRAMPOLINE_CODE_OFFSET = 0x1000;
// Low-memory bounds of the work area.
inline constexpr u64 TRAMPOLINE_BOUND_MAX = 0x9f000;
inline constexpr u64 TRAMPOLINE_BOUND_MIN = 0x20000;
inline constexpr u64 BDA_EBDA_SEGMENT = 0x40e;
inline constexpr u64 BDA_BASE_MEM_KIB = 0x413;
// Entry 0 of a new fifth-level top: present, writable, user, accessed, dirty.
inline constexpr u64 LEVEL5_TOP_ENTRY_FLAGS = 0x67;

// Paging geometry (initialised data: set before the image copies itself).
extern u32 paging_level5;
extern u32 top_level_shift;
extern u32 pml4_entries;
extern u64 pte_phys_mask;

extern u64 trampoline_address;
extern u8 trampoline_save_area[TRAMPOLINE_AREA_BYTES];

// The mode-switch code: 64-bit entry taking the new CR3 in rdi (below
// 4 GiB), 32-bit middle, one far-jump offset to relocate by the copy's
// address (its code offset is the u16 at PAGING_TRAMPOLINE_FIXUP_WORD).
extern "C" const u8 paging_level_trampoline[PAGING_TRAMPOLINE_BYTES];

// Sanitises and records bp, sets the geometry and switches the depth when
// it differs from what is wanted; CR3 then points at spare_top_page.
void paging_mode_switch(boot_info_block *bp, u64 *spare_top_page);

// The steps of the switch, each on its own.
// True when 5-level paging is wanted (CPU support, no "no5lvl").
bool paging_want_level5();
// Upper bound of the work area.
u64 trampoline_area_bound(const boot_info_block *bp);
// Start of the work area below bound, from the memory map.
u64 trampoline_area_place(const boot_info_block *bp, u64 bound);
// Saves [t, t + 8 KiB), clears it and puts the relocated code at t + 4 KiB.
void trampoline_area_prepare(u64 t);
// Fills the page at t with the top table for the other depth.
void trampoline_top_build(u64 t, bool to_level5);
// Gives [t, t + 8 KiB) its old contents back.
void trampoline_area_restore(u64 t);

#endif

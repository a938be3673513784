// Page attributes and the paging depth: making ranges executable through the
// memory attribute protocol or the DXE services, and the switch between
// 4- and 5-level paging through a low copy of paging_level_trampoline.
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"

inline constexpr u64 TRAMPOLINE_ALLOC_BYTES = 0x2000;
inline constexpr u64 TRAMPOLINE_GDT_LIMIT = 0x17;

// null, flat 32-bit code (0x08), 64-bit code (0x10).
extern const u64 trampoline_gdt[3];

// Makes [start, start + size), widened to whole pages, executable.
efi_status make_range_executable(u64 start, u64 size);

// Reads the attributes of the allocation and protects its code part
// read-only and its data part non-executable (no caller in the stub).
void protect_image_regions(u64 base, u32 alloc_size, u64 code_size);

// Prepares the trampoline (trampoline_page, stub_state.h) when a depth
// change may be needed; success also when nothing was set up.
efi_status efi_setup_5level_paging();

// Switches to the wanted depth when it differs from the current one and the
// trampoline exists. Interrupts stay off from here on.
void switch_paging_levels();

// The wanted and the current depth, as the switch decides them.
bool paging_switch_needed(bool want_level5, bool level5_now, u64 trampoline);

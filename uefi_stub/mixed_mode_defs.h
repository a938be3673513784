// Numbers of the switch from 32-bit UEFI firmware into long mode, shared by
// the assembly (mixed_mode.S) and its host-testable model (mixed_mode_layout).
#pragma once

// The descriptor appended to the copy of the firmware's GDT: base 0, limit
// 0xfffff in 4 KiB units, present, ring 0, execute/read, 64-bit.
#define MIXED_CODE64_DESC_LO 0x0000ffff
#define MIXED_CODE64_DESC_HI 0x00af9b00

// The most of the firmware's table that is copied: with the appended
// descriptor the copy must still fit the 16-bit limit (8192 descriptors).
#define MIXED_GDT_MAX_COPY 0xfff0

// mixed_mode_page_tables: four page directories, the pointer table, the top
// table, each one 4 KiB page, mapping [0, 4 GiB) in 2 MiB pages.
#define MIXED_PT_PAGES 6
#define MIXED_PT_PDPT (4 * 4096)
#define MIXED_PT_TOP (5 * 4096)
#define MIXED_PDE_FLAGS 0x83  /* present, writable, 2 MiB page */
#define MIXED_TABLE_FLAGS 0x3 /* present, writable */

#define MIXED_EFI_UNSUPPORTED_32 0x80000003

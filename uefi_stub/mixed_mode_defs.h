// Numbers of the switch from 32-bit UEFI firmware into long mode
// (mixed_mode.S).
#pragma once

#include "image/identity_4g.h"

// The descriptor appended to the copy of the firmware's GDT: base 0, limit
// 0xfffff in 4 KiB units, present, ring 0, execute/read, 64-bit.
#define MIXED_CODE64_DESC_LO 0x0000ffff
#define MIXED_CODE64_DESC_HI 0x00af9b00

// The most of the firmware's table that is copied: with the appended
// descriptor the copy must still fit the 16-bit limit (8192 descriptors).
#define MIXED_GDT_MAX_COPY 0xfff0

// mixed_mode_page_tables, the identity map of the first 4 GiB
// (image/identity_4g.h): four page directories, the pointer table, the top
// table.
#define MIXED_PT_PAGES IDENTITY_4G_PAGES
#define MIXED_PT_PD 0
#define MIXED_PT_PDPT (4 * 4096)
#define MIXED_PT_TOP (5 * 4096)
#define MIXED_PDE_FLAGS 0x83  /* present, writable, 2 MiB page */
#define MIXED_TABLE_FLAGS 0x3 /* present, writable */

#define MIXED_EFI_UNSUPPORTED_32 0x80000003

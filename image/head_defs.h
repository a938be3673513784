/*
 * Numbers of the head's assembly (head_32.S, head_64.S).
 */
#pragma once

/* Selectors of head_gdt. */
#define HEAD_CS32 0x08
#define HEAD_CS64 0x10
#define HEAD_DS 0x18
#define HEAD_TSS 0x20

/* The 32-bit entry's identity map of the first 4 GiB (image/identity_4g.h)
   at the start of the copy's page-table pool: the top table, the pointer
   table, then the four page directories. */
#define HEAD_PT_TOP 0
#define HEAD_PT_PDPT 0x1000
#define HEAD_PT_PD 0x2000
#define HEAD_PDE_FLAGS 0x183 /* present, writable, 2 MiB page, global */
#define HEAD_TABLE_FLAGS 0x7 /* present, writable, user */

/*
 * The identity map of the first 4 GiB that 32-bit code builds before it
 * enables long mode: the 32-bit entry of the head (head_32.S) and the
 * mixed-mode switch of the UEFI stub (uefi_stub/mixed_mode.S). For assembly
 * only.
 */
#pragma once

/* Six 4 KiB pages: the top table, the pointer table, four page directories
   of 2 MiB pages. */
#define IDENTITY_4G_PAGES 6

#ifdef __ASSEMBLER__

/* IDENTITY_4G_ENTRIES count, step[, high]: count entries from edi on, the
   first eax, each next one step further (high as for IDENTITY_MAP_4G). */
.macro	IDENTITY_4G_ENTRIES count:req, step:req, high
	movl	$\count, %ecx
.Lidentity_4g_entry\@:
	movl	%eax, 0(%edi)
	.ifnb	\high
	movl	\high, 4(%edi)
	.endif
	addl	$\step, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	.Lidentity_4g_entry\@
	.endm

/*
 * IDENTITY_MAP_4G base, top, pdpt, pd, table_flags, pde_flags[, high]
 *
 * Clears the IDENTITY_4G_PAGES pages at base (a register, 4 KiB aligned) and
 * fills them: the top table at base + top points at the pointer table at
 * base + pdpt, whose first four entries point at the page directories from
 * base + pd on, which map [0, 4 GiB) one-to-one. Table entries carry
 * table_flags, the 2 MiB entries pde_flags; high, a register, is written as
 * the upper half of every entry (an encryption bit), else the upper halves
 * stay 0. Clobbers eax, ecx and edi; the direction flag must be clear.
 */
.macro	IDENTITY_MAP_4G base:req, top:req, pdpt:req, pd:req, table_flags:req, pde_flags:req, high
	movl	\base, %edi
	xorl	%eax, %eax
	movl	$(IDENTITY_4G_PAGES * 4096 / 4), %ecx
	rep	stosl

	leal	(\pdpt + \table_flags)(\base), %eax
	movl	%eax, \top(\base)
	.ifnb	\high
	movl	\high, (\top + 4)(\base)
	.endif

	leal	(\pd + \table_flags)(\base), %eax
	leal	\pdpt(\base), %edi
	IDENTITY_4G_ENTRIES 4, 0x1000, \high

	leal	\pd(\base), %edi
	movl	$\pde_flags, %eax
	IDENTITY_4G_ENTRIES (4 * 512), 0x200000, \high
	.endm

#endif

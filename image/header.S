/*
 * Linked at address 0, so a symbol's address is its image offset.
 *
 * The first 0x26c bytes of the image: the MZ stub header and the PE/COFF
 * headers that make the file a UEFI application, the 0xff fill, and the boot
 * protocol header with the boot signature and the 16-bit entry jump.
 *
 * Fields that depend on the rest of the image (sizes, entry points, the
 * payload's place, init_bytes) are left 0 here: the image tool derives and
 * patches them, and its --verify checks every one. realmode.ld pins every
 * offset of this file with ASSERTs.
 */
#include "image/boot_offsets.h"
	.section ".header", "a"
	.code16

	.globl	image_start
image_start:
	/* DOS header: only the magic, the kind magic and the PE header offset. */
	.word	0x5a4d
	.org	0x38
	.long	0x818223cd
	.org	0x3c
	.long	pe_header - image_start

	.org	0x40
	.globl	pe_header
pe_header:
	.ascii	"PE\0\0"
	/* COFF header */
	.word	0x8664			/* x86-64 */
	.word	4			/* sections */
	.long	0			/* time stamp */
	.long	0			/* symbol table */
	.long	1			/* symbols */
	.word	section_table - pe_optional
	.word	0x0206			/* executable, no line numbers, no debug */

	.globl	pe_optional
pe_optional:
	.word	0x020b			/* PE32+ */
	.byte	2, 20			/* linker version 2.20 */
	.long	0			/* SizeOfCode (tool) */
	.long	0			/* SizeOfInitializedData (tool) */
	.long	0			/* SizeOfUninitializedData */
	.long	0			/* AddressOfEntryPoint (tool) */
	.long	0x5000			/* BaseOfCode */
	.quad	0			/* ImageBase */
	.long	0x1000			/* SectionAlignment */
	.long	0x200			/* FileAlignment */
	.word	0, 0			/* operating-system version */
	.word	3, 0			/* image version */
	.word	0, 0			/* subsystem version */
	.long	0			/* Win32VersionValue */
	.long	0			/* SizeOfImage (tool) */
	.long	0x1000			/* SizeOfHeaders */
	.long	0			/* CheckSum */
	.word	10			/* EFI application */
	.word	0x0100			/* NX compatible */
	.quad	0, 0, 0, 0		/* stack and heap reserve and commit */
	.long	0			/* LoaderFlags */
	.long	6			/* NumberOfRvaAndSizes */
	/* export, import, resource, exception, certificate, base relocation:
	   the image imports nothing and needs no relocation. */
	.quad	0, 0, 0, 0, 0, 0

	.globl	section_table
section_table:
	/* name, VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData,
	   relocations, line numbers, their counts, characteristics. The tool
	   fills the sizes and places from the layout. */
	.ascii	".setup\0\0"
	.long	0, 0, 0, 0, 0, 0
	.word	0, 0
	.long	0x42000040		/* initialised data, discardable, read */
	.ascii	".compat\0"
	.long	0, 0, 0, 0, 0, 0
	.word	0, 0
	.long	0x42000040
	.ascii	".text\0\0\0"
	.long	0, 0, 0, 0, 0, 0
	.word	0, 0
	.long	0x60000020		/* code, execute, read */
	.ascii	".data\0\0\0"
	.long	0, 0, 0, 0, 0, 0
	.word	0, 0
	.long	0xc0000040		/* initialised data, read, write */
	.globl	section_table_end
section_table_end:

	/* 0xff up to the boot header: byte 0x1ef of this fill is what lands in
	   a block's loader_sentinel when a loader copies the sector uncleared. */
	.fill	BF_BOOT_HEADER_OFFSET - (. - image_start), 1, 0xff

	.globl	boot_header_image
boot_header_image:
	.byte	0			/* setup_sector_count (tool) */
	.word	1			/* root_readonly */
	.long	0			/* image_paras (tool) */
	.word	0			/* obsolete_1f8 */
	.word	0xffff			/* video_mode_req: normal */
	.word	0			/* root_device_code */
	.word	0xaa55			/* boot_sig */
	/* 0x200: the 16-bit entry, a short jump to setup_entry at 0x26c (the
	   jump's target is checked by realmode.ld). */
	.globl	jump_insn
jump_insn:
	.byte	0xeb, setup_jump_disp
	.ascii	"HdrS"
	.word	0x020f			/* protocol_version */
	.long	0			/* realmode_hook */
	.word	0x1000			/* legacy_load_seg */
	.word	release_banner - 0x200	/* version_str_ofs */
	.byte	0			/* loader_id */
	.byte	0x01			/* load_mode_flags: LMF_HIGH_LOAD */
	.word	0x8000			/* setup_move_bytes */
	.long	0x100000		/* pm_entry_addr */
	.long	0			/* initrd_addr */
	.long	0			/* initrd_size */
	.long	0			/* legacy_bootsect_ptr */
	.word	setup_heap_end_offset	/* setup_heap_end */
	.byte	0			/* loader_ver_ext */
	.byte	0			/* loader_id_ext */
	.long	0			/* cmdline_addr */
	.long	0x7fffffff		/* initrd_addr_limit */
	.long	0x200000		/* image_align */
	.byte	1			/* relocatable */
	.byte	21			/* min_align_log2 */
	.word	0			/* ext_mode_flags (tool) */
	.long	0x7ff			/* cmdline_max */
	.long	0			/* platform_kind: PC */
	.quad	0			/* platform_data */
	.long	0			/* payload_start (tool) */
	.long	0			/* payload_bytes (tool) */
	.quad	0			/* node_list_head */
	.quad	0x1000000		/* preferred_load_addr */
	.long	0			/* init_bytes (tool) */
	.long	0			/* handover_entry_ofs (tool) */
	.long	0			/* image_info_ofs (tool) */
	.globl	boot_header_image_end
boot_header_image_end:
	.if	boot_header_image_end - boot_header_image != BF_BOOT_HEADER_SIZE
	.error	"the boot header here and the boot_header record differ in size"
	.endif

/* The .compat record list: one IA32 entry record, then the end byte. The
   entry address is an image offset the tool fills in. */
	.section ".compat", "a"
	.globl	compat_record
compat_record:
	.byte	1			/* compat_kind */
	.byte	8			/* compat_len */
	.word	0x014c			/* i386 */
	.long	0			/* compat_entry_addr (tool) */
	.byte	0			/* end of the list */

/* The release banner: the tool writes the build's text into this slot. */
	.section ".banner", "a"
	.globl	release_banner
release_banner:
	.fill	81, 1, 0
	.globl	release_banner_end
release_banner_end:

	.section .note.GNU-stack, "", @progbits

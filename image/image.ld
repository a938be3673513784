/*
 * The protected-mode part of the image, linked at its image offset 0x5000
 * (an address here is an image offset; the code is position-independent and
 * runs wherever it is put). In memory order: the 32-bit entry, the 64-bit
 * entry at +0x200, the compressed payload, the rest of the head and the
 * 64-bit code, read-only data, initialised data (the end of the file), then
 * memory only: uninitialised data beginning with the boot stack, the
 * page-table pool and the spare top page.
 *
 * The head copies [_head, _copy_end) and zeroes [_bss, _ebss); the pool and
 * the spare page are neither copied nor zeroed.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(protected_mode_entry)

BOOT_STACK_BYTES = 0x4000;

SECTIONS
{
	. = 0x5000;
	_head = .;
	.head.entry : {
		KEEP(*(.head.text.entry32))
		. = 0x200;
		KEEP(*(.head.text.entry64))
	}
	.payload : { KEEP(*(.payload .payload.*)) }
	_payload_end = .;

	.text : {
		*(.head.text)
		*(.text .text.*)
	}
	.plt : { *(.plt) *(.plt.got) *(.iplt) }
	.rodata : ALIGN(64) {
		*(.rodata .rodata.*)
	}
	/* Should stay empty: the image has no tables of pointers, no GOT
	   entries and no dynamic relocations; the image tool checks them. */
	.data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
	.got : { *(.got) *(.igot) }
	.got.plt : { *(.got.plt) *(.igot.plt) }
	.rela.dyn : { *(.rela.*) }

	. = ALIGN(0x1000);
	_data = .;
	.data : {
		*(.data .data.*)
		/* The file's last word: the 32-bit entry's check that the loader
		   brought the whole file. */
		KEEP(*(.image_end_mark))
	}
	_edata = .;
	. = ALIGN(0x1000);
	_copy_end = .;

	.bss (NOLOAD) : {
		_bss = .;
		boot_stack = .;
		. += BOOT_STACK_BYTES;
		boot_stack_top = .;
		*(EXCLUDE_FILE(*pgtable_area.S.o) .bss EXCLUDE_FILE(*pgtable_area.S.o) .bss.* COMMON)
		*(.dynbss)
		. = ALIGN(0x1000);
		_ebss = .;
	}
	/* The page-table pool and then the spare top page, the last page of
	   the image's memory. */
	.pgtable (NOLOAD) : ALIGN(0x1000) {
		*(.pgtable .pgtable.* .bss.pgtable*)
		*pgtable_area.S.o(.bss .bss.*)
	}
	. = ALIGN(0x1000);
	_end = .;

	/DISCARD/ : {
		*(.eh_frame*) *(.note*) *(.comment) *(.interp) *(.gnu.version*)
		/* The link is position-independent only so that it refuses
		   absolute references; nothing reads a dynamic section. */
		*(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.sframe)
	}
}

ASSERT(long_mode_entry == _head + 0x200, "the 64-bit entry must lie 0x200 after the 32-bit one")
ASSERT(protected_mode_entry == _head, "the 32-bit entry must start the protected-mode part")
ASSERT(protected_mode_entry_end <= long_mode_entry, "the 32-bit entry overruns the 64-bit entry")
ASSERT(image_end_mark + 4 == _edata, "the end mark must be the file's last word")
ASSERT(_data % 0x1000 == 0, "initialised data must start on a page")
ASSERT(boot_stack == _copy_end, "the boot stack must start the uninitialised data")
ASSERT(pgtable_area >= _ebss, "the page-table pool must lie above the zeroed data")
ASSERT(spare_top_page + 0x1000 == _end, "the spare top page must be the image's last page")

/*
 * The real-mode part of the image: the header sector, the setup program
 * (entered at 0x26c through the jump at 0x200), the .compat record at
 * 0x4000, the release banner at 0x4500 and the setup signature at 0x4678,
 * padded to the real-mode size. Linked at 0: an address is an image offset
 * and an offset in the setup segment.
 *
 * The setup program's entry must be the first thing of its code: put
 * setup_entry in the input section ".setup_entry". Its initialised data
 * ends with the signature word setup_sig in ".setup_sig".
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

REALMODE_SIZE = 0x5000;
/* Stack and heap of the setup program lie above its zero-initialised data,
   inside its 64 KiB segment. */
SETUP_STACK_BYTES = 0x400;

SECTIONS
{
	. = 0;
	.header : { KEEP(*(.header)) }

	.setup_text 0x26c : {
		KEEP(*(.setup_entry))
		*(.text .text.*)
		*(EXCLUDE_FILE(*header.S.o) .rodata EXCLUDE_FILE(*header.S.o) .rodata.[!s]*)
		*(.rodata.setup_entry)
	}
	setup_code_end = .;

	/* The .compat record, then the setup program's string literals (the
	   section holds data of the setup program up to the banner). */
	.compat 0x4000 : {
		KEEP(*(.compat))
		*(.rodata.str*)
	}
	compat_end = .;
	.banner 0x4500 : { KEEP(*(.banner)) }

	.setup_data ALIGN(4) : { *(.data .data.*) }
	setup_data_end = .;

	.setup_sig 0x4678 : { KEEP(*(.setup_sig)) }
	setup_sig_end = .;

	.pad : {
		. = REALMODE_SIZE - setup_sig_end - 1;
		BYTE(0)
	}
	realmode_end = .;

	/* Zero-initialised data: cleared by setup_entry from the end of the
	   signature to the heap start, so it may begin anywhere after it. */
	.setup_bss REALMODE_SIZE (NOLOAD) : { *(.bss .bss.* COMMON) }
	/* The short jump at 0x200 into setup_entry. */
	setup_jump_disp = setup_entry - 0x202;
	/* The end of the setup program's memory: its heap starts here. */
	__setup_mem_end = ALIGN(., 0x200);
	/* The header's setup_heap_end: the heap end's offset minus 0x200. */
	setup_heap_end_offset = __setup_mem_end + 0x200;

	/* What the linker would make for position-independent code or
	   relocations to process at run time: the setup program has none. */
	.got : { *(.got) *(.got.plt) *(.igot.plt) }
	.plt : { *(.plt) *(.iplt) }
	.rel.dyn : { *(.rel.*) }

	/DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) *(.debug*) *(.sframe) }
}
ASSERT(SIZEOF(.got) == 0 && SIZEOF(.plt) == 0 && SIZEOF(.rel.dyn) == 0,
       "the real-mode part must need no GOT, PLT or run-time relocation")

ASSERT(pe_header == 0x40, "PE header must start at 0x40")
ASSERT(pe_optional == 0x58, "PE optional header must start at 0x58")
ASSERT(section_table == 0xf8, "section table must start at 0xf8")
ASSERT(section_table_end == 0x198, "section table must end at 0x198")
ASSERT(boot_header_image == 0x1f1, "boot_header must start at 0x1f1")
ASSERT(jump_insn == 0x200, "the 16-bit entry jump must be at 0x200")
ASSERT(boot_header_image_end == 0x26c, "boot_header must end at 0x26c")
ASSERT(setup_entry == 0x26c, "setup_entry must be at 0x26c")
ASSERT(setup_code_end <= 0x4000, "setup code and read-only data overrun .compat at 0x4000")
ASSERT(compat_record == 0x4000, ".compat record must be at 0x4000")
ASSERT(compat_end <= 0x4500, "setup data in .compat overruns the banner at 0x4500")
ASSERT(release_banner == 0x4500, "release banner must be at 0x4500")
ASSERT(setup_data_end <= 0x4678, "setup data overruns the signature at 0x4678")
ASSERT(setup_sig == 0x4678, "setup signature must be at 0x4678")
ASSERT(realmode_end == REALMODE_SIZE, "real-mode part must end at its size")
ASSERT(REALMODE_SIZE % 512 == 0, "real-mode part must be whole sectors")
ASSERT(setup_heap_end_offset + 0x200 + SETUP_STACK_BYTES <= 0x10000, "setup heap and stack exceed the segment")

/* The test loader: a multiboot(1) program at 8 MiB, clear of the places the
   tests load the image at (1 MiB, 16 MiB, 0x1100000) and of the head's init
   area above them. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)
SECTIONS
{
	. = 0x800000;
	.text : { KEEP(*(.multiboot)) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.* COMMON) }
	/DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) }
}

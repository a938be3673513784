/* The lan test kernel: one image at 1 MiB, identity-mapped; the boot code
   first so the multiboot header lies in the file's first 8 KiB. The link is
   64-bit; the build converts the result to ELF32 for QEMU's multiboot
   loader. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(boot_start)
SECTIONS
{
	. = 0x100000;
	.text : {
		KEEP(*(.multiboot))
		*(.boot.text)
		*(.text .text.*)
	}
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.bss : {
		__bss_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(4096);
		__kernel_end = .;
	}
	/DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) }
}

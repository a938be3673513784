/* The setup program linked alone into one segment, as the image lays it
   out: code from 0x26c, data, the signature last, then zeroed data. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(setup_entry)
SECTIONS
{
    . = 0x26c;
    .text : { *(.setup_entry) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.setup_sig) }
    .bss : { *(.bss .bss.* COMMON) }
    . = ALIGN(16);
    __setup_mem_end = .;
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
    ASSERT(__setup_mem_end <= 0x8000, "setup program too large for its segment")
    ASSERT(setup_entry == 0x26c, "setup_entry must follow the header")
}

/* The sample kernel proper, linked the way the payload builder expects a
 * kernel: virtual 0xffffffff81000000 = physical 16 MiB, 2 MiB-aligned LOAD
 * segments, the entry point given as a physical address, and the layout
 * symbols _text, _etext, _sinittext, _einittext, __bss_start, _end. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_MAP = 0xffffffff80000000;
ENTRY(phys_startup_64)

PHDRS {
    text PT_LOAD FLAGS(5);
    rodata PT_LOAD FLAGS(4);
    data PT_LOAD FLAGS(6);
    init PT_LOAD FLAGS(7);
}

SECTIONS {
    . = 0xffffffff81000000;
    .text : AT(ADDR(.text) - KERNEL_MAP) {
        _text = .;
        *(.head.text)
        *(.text .text.*)
        _etext = .;
    } :text

    . = ALIGN(0x200000);
    .rodata : AT(ADDR(.rodata) - KERNEL_MAP) {
        *(.rodata .rodata.*)
    } :rodata

    . = ALIGN(0x200000);
    /* Holes in memory that the file does not repeat, for the layout
     * variants (--defsym): the segments after one move up, the text down. */
    . += DEFINED(sample_data_gap) ? sample_data_gap : 0;
    .data : AT(ADDR(.data) - KERNEL_MAP) {
        *(.data .data.*)
    } :data

    . = ALIGN(0x200000);
    . += DEFINED(sample_init_gap) ? sample_init_gap : 0;
    .init.text : AT(ADDR(.init.text) - KERNEL_MAP) {
        _sinittext = .;
        *(.init.text)
        _einittext = .;
    } :init
    .init.data : AT(ADDR(.init.data) - KERNEL_MAP) {
        *(.init.data)
    } :init

    .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_MAP) {
        . = ALIGN(0x1000);
        __bss_start = .;
        *(.bss.page_aligned)
        *(.bss .bss.* COMMON)
        . = ALIGN(0x1000);
        _end = .;
    } :init

    /DISCARD/ : { *(.eh_frame) *(.note.gnu.property) *(.comment) }
}

/* Constants (absolute symbols: the relocation lists leave them alone). */
phys_startup_64 = startup_64 - KERNEL_MAP;
kernel_link_text = ABSOLUTE(_text);
kernel_image_bytes = ABSOLUTE(_end - _text);
kernel_bss_offset = ABSOLUTE(__bss_start - _text);
kernel_text_offset_end = ABSOLUTE(_etext - _text);
kernel_inittext_offset_start = ABSOLUTE(_sinittext - _text);
kernel_inittext_offset_end = ABSOLUTE(_einittext - _text);
/* Link-time values of the relocated test fields, as their unrelocated twins. */
link_value_text = ABSOLUTE(_text);
link_value_etext = ABSOLUTE(_etext);
link_value_rodata = ABSOLUTE(sample_rodata_target);
link_value_data = ABSOLUTE(sample_data_target);
link_value_inittext = ABSOLUTE(_sinittext);
link_value_bss = ABSOLUTE(__bss_start);
link_value_end = ABSOLUTE(_end);

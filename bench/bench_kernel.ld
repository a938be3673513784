/* The benchmark's kernel proper: laid out like the sample kernel. */
OUTPUT_FORMAT("elf64-x86-64")
KERNEL_MAP = 0xffffffff80000000;
ENTRY(phys_startup_64)
PHDRS { text PT_LOAD FLAGS(5); rodata PT_LOAD FLAGS(4); data PT_LOAD FLAGS(6); init PT_LOAD FLAGS(7); }
SECTIONS {
    . = 0xffffffff81000000;
    .text : AT(ADDR(.text) - KERNEL_MAP) { _text = .; *(.head.text) *(.text) _etext = .; } :text
    . = ALIGN(0x200000);
    .rodata : AT(ADDR(.rodata) - KERNEL_MAP) { *(.rodata) } :rodata
    . = ALIGN(0x200000);
    .data : AT(ADDR(.data) - KERNEL_MAP) { *(.data) } :data
    . = ALIGN(0x200000);
    .init.text : AT(ADDR(.init.text) - KERNEL_MAP) { _sinittext = .; *(.init.text) _einittext = .; } :init
    .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_MAP) { . = ALIGN(0x1000); __bss_start = .; *(.bss) . = ALIGN(0x1000); _end = .; } :init
    /DISCARD/ : { *(.note.gnu.property) *(.comment) }
}
phys_startup_64 = startup_64 - KERNEL_MAP;

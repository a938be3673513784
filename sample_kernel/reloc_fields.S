/* Fields the relocation lists must adjust, each followed by its unrelocated
 * twin (the same link-time value through an absolute symbol, which the
 * lists leave alone). They sit in three LOAD segments. The kernel checks
 * that every pair differs by one and the same delta. */

    .macro PAIR64 target, twin
    .quad \target
    .quad \twin
    .endm
    /* 32-bit fields as the kernel code model makes them: sign-extended. */
    .macro PAIR32 target, twin
    .reloc ., R_X86_64_32S, \target
    .long 0
    .reloc ., R_X86_64_32S, \twin
    .long 0
    .endm

    .macro GROUP name, section, flags
    .section \section, "\flags"
    .balign 8
    .globl \name\()_pairs64, \name\()_pairs64_end, \name\()_pairs32, \name\()_pairs32_end
\name\()_pairs64:
    PAIR64 _text, link_value_text
    PAIR64 sample_rodata_target, link_value_rodata
    PAIR64 sample_data_target, link_value_data
    PAIR64 _sinittext, link_value_inittext
    PAIR64 _end, link_value_end
\name\()_pairs64_end:
\name\()_pairs32:
    PAIR32 _text, link_value_text
    PAIR32 _etext, link_value_etext
    PAIR32 sample_data_target, link_value_data
    PAIR32 __bss_start, link_value_bss
\name\()_pairs32_end:
    .endm

    GROUP rodata, .rodata, a
    GROUP data, .data, aw
    GROUP init, .init.data, aw

    .section .rodata, "a"
    .globl sample_rodata_target
sample_rodata_target: .quad 0x0123456789abcdef
    .section .data, "aw"
    .globl sample_data_target
sample_data_target: .quad 0xfedcba9876543210

    .section .note.GNU-stack, "", @progbits

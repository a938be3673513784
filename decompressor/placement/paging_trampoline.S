// paging_level_trampoline: copied to the second page of a work area below
// 1 MiB and called there with the new CR3 in rdi. It leaves 64-bit mode for
// 32-bit protected mode, turns paging off, loads CR3, flips CR4.LA57, turns
// paging on again and far-jumps back into 64-bit mode. Position-independent
// except the far jump's offset, whose place the u16 after the code names.
#include "decompressor/placement/paging_switch.h"

    .section .rodata.paging_trampoline, "a"
    .balign 16
    .globl paging_level_trampoline
    .type paging_level_trampoline, @object
paging_level_trampoline:
    .code64
    pushq   %r15
    pushq   %r14
    pushq   %r13
    pushq   %r12
    pushq   %rbp
    pushq   %rbx
    // 32-bit mode keeps only the low half of rsp.
    movq    %rsp, %rbx
    shrq    $32, %rbx
    pushq   $PAGING_TRAMPOLINE_CS32
    leaq    .Lcode32(%rip), %rax
    pushq   %rax
    lretq

.Lexit64:
    shlq    $32, %rbx
    orq     %rbx, %rsp
    popq    %rbx
    popq    %rbp
    popq    %r12
    popq    %r13
    popq    %r14
    popq    %r15
    ret

    .code32
.Lcode32:
    movl    %cr0, %eax
    btrl    $31, %eax
    movl    %eax, %cr0
    movl    %edi, %cr3
    movl    $0xc0000080, %ecx
    rdmsr
    btsl    $8, %eax
    jc      1f
    wrmsr
1:  movl    %cr4, %eax
    btcl    $12, %eax
    movl    %eax, %cr4
    movl    %cr0, %eax
    btsl    $31, %eax
    movl    %eax, %cr0
    // ljmp $CS64, $exit: the offset becomes absolute by adding the copy's
    // address.
    .byte   0xea
.Lfixup:
    .long   .Lexit64 - paging_level_trampoline
    .word   PAGING_TRAMPOLINE_CS64
    // Where every user reads it; the assembler refuses code that runs past.
    .org    paging_level_trampoline + PAGING_TRAMPOLINE_FIXUP_WORD
    .word   .Lfixup - paging_level_trampoline
    .code64
    .skip   PAGING_TRAMPOLINE_BYTES - (. - paging_level_trampoline), 0
    .size   paging_level_trampoline, . - paging_level_trampoline

    .section .note.GNU-stack, "", @progbits

/*
 * Builds an exception frame on the stack, loads the general registers from the caller's array and
 * jumps to the stub under test. The stub's IRETQ lands on label 1, where the registers are stored
 * and the caller's stack and callee-saved registers are put back. The three .bss slots hold what
 * must outlive the register load, so only one call can be in progress at a time.
 */
#include "tests/fakes/stub_entry.h"

// The arrays are indexed in 8-byte steps, so rsi at offset 32 is element 4. With at_cpuid the
// frame points at label 4, whose CPUID is two bytes long: the handler has to add 2 to the saved
// rip to resume at label 1.
asm(R"(
    .text
    .globl enter_through_stub
    .type enter_through_stub, @function
enter_through_stub:
    pushq   %rbx
    pushq   %rbp
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    movq    %rdi, stub_target(%rip)
    movq    %rcx, stub_out(%rip)
    movq    %rsp, stub_saved_rsp(%rip)
    andq    $-16, %rsp
    movq    %rsp, %rax
    movl    %ss, %ecx
    pushq   %rcx
    pushq   %rax
    pushfq
    movl    %cs, %ecx
    pushq   %rcx
    leaq    1f(%rip), %rcx
    testb   %r8b, %r8b
    jz      3f
    leaq    4f(%rip), %rcx
3:  pushq   %rcx
    cmpq    $-1, %rsi
    je      2f
    pushq   %rsi
2:  movq    %rdx, %rax
    movq    8(%rax), %rbx
    movq    16(%rax), %rcx
    movq    24(%rax), %rdx
    movq    32(%rax), %rsi
    movq    40(%rax), %rdi
    movq    48(%rax), %rbp
    movq    56(%rax), %r8
    movq    64(%rax), %r9
    movq    72(%rax), %r10
    movq    80(%rax), %r11
    movq    88(%rax), %r12
    movq    96(%rax), %r13
    movq    104(%rax), %r14
    movq    112(%rax), %r15
    movq    0(%rax), %rax
    jmpq    *stub_target(%rip)
4:  cpuid
1:  pushq   %rax
    movq    stub_out(%rip), %rax
    movq    %rbx, 8(%rax)
    movq    %rcx, 16(%rax)
    movq    %rdx, 24(%rax)
    movq    %rsi, 32(%rax)
    movq    %rdi, 40(%rax)
    movq    %rbp, 48(%rax)
    movq    %r8, 56(%rax)
    movq    %r9, 64(%rax)
    movq    %r10, 72(%rax)
    movq    %r11, 80(%rax)
    movq    %r12, 88(%rax)
    movq    %r13, 96(%rax)
    movq    %r14, 104(%rax)
    movq    %r15, 112(%rax)
    popq    %rcx
    movq    %rcx, 0(%rax)
    movq    %rsp, 120(%rax)
    movq    stub_saved_rsp(%rip), %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbp
    popq    %rbx
    ret
    .size enter_through_stub, . - enter_through_stub
    .bss
    .balign 8
stub_target: .quad 0
stub_out: .quad 0
stub_saved_rsp: .quad 0
    .text
)");

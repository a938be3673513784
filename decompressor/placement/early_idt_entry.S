// Exception entry code of the early interrupt table. Each routine saves the
// general registers below the processor's frame (r15 lowest, giving
// saved_regs), calls its handler (record, error code) on the interrupted
// stack, and resumes with whatever the handler left in the record.

    .text

.macro EXCEPTION_ENTRY name, handler, push_error
    .globl \name
    .type \name, @function
\name:
    .if \push_error
    pushq   $0
    .endif
    pushq   %rdi
    pushq   %rsi
    pushq   %rdx
    pushq   %rcx
    pushq   %rax
    pushq   %r8
    pushq   %r9
    pushq   %r10
    pushq   %r11
    pushq   %rbx
    pushq   %rbp
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    movq    %rsp, %rdi
    movq    15*8(%rsp), %rsi
    // The frame leaves rsp 8 off the alignment a call expects; rbx is
    // preserved by the handler and its saved value is popped below.
    movq    %rsp, %rbx
    andq    $-16, %rsp
    call    \handler
    movq    %rbx, %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbp
    popq    %rbx
    popq    %r11
    popq    %r10
    popq    %r9
    popq    %r8
    popq    %rax
    popq    %rcx
    popq    %rdx
    popq    %rsi
    popq    %rdi
    addq    $8, %rsp
    iretq
    .size \name, . - \name
.endm

    EXCEPTION_ENTRY page_fault_entry_stub, page_fault_handler, 0
    EXCEPTION_ENTRY nmi_entry_stub, nmi_count_handler, 1
    EXCEPTION_ENTRY vc_entry_stub_msr, vc_handler_msr_protocol, 0
    EXCEPTION_ENTRY vc_entry_stub_ghcb, vc_boot_handler, 0

    .section .note.GNU-stack, "", @progbits

// TDCALL with every argument register loaded from and stored back into a
// tdcall_args block (rcx, rdx, r8-r15, rbx, rdi, rsi at 8-byte steps).
//
// u64 tdx_module_call_all_regs(u64 leaf, tdcall_args *a): rdi = leaf,
// rsi = a; returns the TDCALL status in rax.
//
// The host build has no TDX module: there the instruction becomes a call
// into the platform seam's fake, with the same registers in and out.

#define ARGS_RCX    0
#define ARGS_RDX    8
#define ARGS_R8     16
#define ARGS_R9     24
#define ARGS_R10    32
#define ARGS_R11    40
#define ARGS_R12    48
#define ARGS_R13    56
#define ARGS_R14    64
#define ARGS_R15    72
#define ARGS_RBX    80
#define ARGS_RDI    88
#define ARGS_RSI    96

#ifdef BOOT_HOST
#define TDCALL call tdcall_host
#else
#define TDCALL .byte 0x66, 0x0f, 0x01, 0xcc
#endif

    .text
    .globl  tdx_module_call_all_regs
    .type   tdx_module_call_all_regs, @function
tdx_module_call_all_regs:
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    // The block, for the stores after the call: every register is taken.
    pushq   %rsi
    movq    %rdi, %rax
    movq    ARGS_RCX(%rsi), %rcx
    movq    ARGS_RDX(%rsi), %rdx
    movq    ARGS_R8(%rsi), %r8
    movq    ARGS_R9(%rsi), %r9
    movq    ARGS_R10(%rsi), %r10
    movq    ARGS_R11(%rsi), %r11
    movq    ARGS_R12(%rsi), %r12
    movq    ARGS_R13(%rsi), %r13
    movq    ARGS_R14(%rsi), %r14
    movq    ARGS_R15(%rsi), %r15
    movq    ARGS_RBX(%rsi), %rbx
    movq    ARGS_RDI(%rsi), %rdi
    movq    ARGS_RSI(%rsi), %rsi
    TDCALL
    pushq   %rax
    movq    8(%rsp), %rax
    movq    %rcx, ARGS_RCX(%rax)
    movq    %rdx, ARGS_RDX(%rax)
    movq    %r8, ARGS_R8(%rax)
    movq    %r9, ARGS_R9(%rax)
    movq    %r10, ARGS_R10(%rax)
    movq    %r11, ARGS_R11(%rax)
    movq    %r12, ARGS_R12(%rax)
    movq    %r13, ARGS_R13(%rax)
    movq    %r14, ARGS_R14(%rax)
    movq    %r15, ARGS_R15(%rax)
    movq    %rbx, ARGS_RBX(%rax)
    movq    %rdi, ARGS_RDI(%rax)
    movq    %rsi, ARGS_RSI(%rax)
    popq    %rax
    addq    $8, %rsp
    // What the hypervisor chose must not stay live in registers the caller
    // does not expect to hold anything.
    xorl    %ecx, %ecx
    xorl    %edx, %edx
    xorl    %r8d, %r8d
    xorl    %r9d, %r9d
    xorl    %r10d, %r10d
    xorl    %r11d, %r11d
    xorl    %edi, %edi
    xorl    %esi, %esi
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    ret
    .size   tdx_module_call_all_regs, . - tdx_module_call_all_regs

#ifdef BOOT_HOST
// The fake's TDCALL: all fourteen registers into a tdcall_regs record (in
// its order), arch_tdcall(record), and all fourteen back from it.
#define TDCALL_REGS rax, rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi
    .type   tdcall_host, @function
tdcall_host:
    pushq   %rbp
    movq    %rsp, %rbp
    subq    $112, %rsp
    andq    $-16, %rsp
    .set    at, 0
    .irp    reg, TDCALL_REGS
    movq    %\reg, at(%rsp)
    .set    at, at + 8
    .endr
    movq    %rsp, %rdi
    call    arch_tdcall@PLT
    .set    at, 0
    .irp    reg, TDCALL_REGS
    movq    at(%rsp), %\reg
    .set    at, at + 8
    .endr
    movq    %rbp, %rsp
    popq    %rbp
    ret
    .size   tdcall_host, . - tdcall_host
#endif

    .section .note.GNU-stack, "", @progbits

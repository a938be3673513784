/* The lan test kernel's entry: a multiboot(1) program QEMU starts in 32-bit
   protected mode. It identity-maps the first 4 GiB with 2 MiB pages, enters
   long mode and calls kernel_main(magic, info) on its own stack. Also here:
   the interrupt entry stubs and the code-patching entry points that modules
   built with the host's conventions call. */
	.section ".multiboot", "a"
	.balign	4
	.long	0x1badb002		/* magic */
	.long	0x00000003		/* page-aligned modules, memory information */
	.long	-(0x1badb002 + 0x00000003)

	.section ".boot.text", "ax"
	.code32
	.globl	boot_start
boot_start:
	cli
	cld
	movl	$boot_stack_top, %esp
	movl	%eax, %edi		/* multiboot magic, kept for kernel_main */
	movl	%ebx, %esi		/* multiboot information */

	/* PML4[0] -> PDPT; PDPT[0..3] -> four directories of 2 MiB leaves. */
	movl	$boot_pdpt, %eax
	orl	$0x3, %eax
	movl	%eax, boot_pml4
	xorl	%ecx, %ecx
1:	movl	%ecx, %eax
	shll	$12, %eax
	addl	$boot_pd, %eax
	orl	$0x3, %eax
	movl	%eax, boot_pdpt(,%ecx,8)
	incl	%ecx
	cmpl	$4, %ecx
	jne	1b
	xorl	%ecx, %ecx
2:	movl	%ecx, %eax
	shll	$21, %eax
	orl	$0x83, %eax		/* present, writable, 2 MiB */
	movl	%eax, boot_pd(,%ecx,8)
	movl	%ecx, %eax
	shrl	$11, %eax		/* high half of the physical address */
	movl	%eax, boot_pd+4(,%ecx,8)
	incl	%ecx
	cmpl	$2048, %ecx
	jne	2b

	movl	$boot_pml4, %eax
	movl	%eax, %cr3
	movl	%cr4, %eax
	orl	$0x20, %eax		/* PAE */
	movl	%eax, %cr4
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$0x100, %eax		/* long mode enable */
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax	/* paging, protection */
	movl	%eax, %cr0
	lgdt	boot_gdt_desc
	ljmp	$0x08, $3f

	.code64
3:	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%edi, %edi
	movl	%esi, %esi
	movq	$boot_stack_top, %rsp
	xorl	%ebp, %ebp
	call	kernel_main
4:	cli
	hlt
	jmp	4b

/* The second processor's way in, copied to AP_TRAMPOLINE (below 1 MiB,
   page-aligned, named by the start-up IPI): real mode, then flat 32-bit
   mode, then long mode on the boot page tables, then ap_entry64. */
	.set	AP_TRAMPOLINE, 0x70000
	.code16
	.globl	ap_trampoline, ap_trampoline_end
ap_trampoline:
	cli
	cld
	movw	%cs, %ax
	movw	%ax, %ds
	lgdtl	(ap_gdt_desc - ap_trampoline)
	movl	%cr0, %eax
	orl	$1, %eax
	movl	%eax, %cr0
	ljmpl	$0x18, $(AP_TRAMPOLINE + ap_32 - ap_trampoline)
	.code32
ap_32:
	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%cr4, %eax
	orl	$0x20, %eax		/* PAE */
	movl	%eax, %cr4
	movl	$boot_pml4, %eax
	movl	%eax, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$0x100, %eax		/* long mode enable */
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax
	movl	%eax, %cr0
	ljmp	$0x08, $ap_entry64
	.balign	8
ap_gdt_desc:
	.word	boot_gdt_end - boot_gdt - 1
	.long	boot_gdt
ap_trampoline_end:
	.code64

/* Interrupt entries: vectors 0-63 push their number (and a zero error code
   where the processor pushes none) and share one frame builder. */
	.text
	.macro	vector n
	.balign	16
	.if (\n == 8) || (\n >= 10 && \n <= 14) || (\n == 17)
	pushq	$\n
	.else
	pushq	$0
	pushq	$\n
	.endif
	jmp	interrupt_common
	.endm

	.globl	interrupt_vectors
	.balign	16
interrupt_vectors:
	.altmacro
	.set	i, 0
	.rept	64
	vector	%i
	.set	i, i + 1
	.endr

interrupt_common:
	pushq	%rax
	pushq	%rcx
	pushq	%rdx
	pushq	%rbx
	pushq	%rbp
	pushq	%rsi
	pushq	%rdi
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi
	movq	%rsp, %rbx
	andq	$-16, %rsp
	cld
	call	interrupt_dispatch
	movq	%rbx, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rdi
	popq	%rsi
	popq	%rbp
	popq	%rbx
	popq	%rdx
	popq	%rcx
	popq	%rax
	addq	$16, %rsp
	iretq

	.code64
ap_entry64:
	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	movq	ap_stack_top(%rip), %rsp
	xorl	%ebp, %ebp
	call	ap_main
5:	cli
	hlt
	jmp	5b

/* The host's code-patching entry points: the tracing hook and the thunks
   keep every register. */
	.globl	__fentry__
__fentry__:
	ret
	.globl	__x86_return_thunk
__x86_return_thunk:
	ret
	int3
	.irp	reg, rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15
	.globl	__x86_indirect_thunk_\reg
__x86_indirect_thunk_\reg:
	jmp	*%\reg
	int3
	.endr

	.data
	.balign	8
boot_gdt:
	.quad	0
	.quad	0x00af9a000000ffff	/* 0x08 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x10 data */
	.quad	0x00cf9a000000ffff	/* 0x18 32-bit code, for the second processor */
boot_gdt_end:
boot_gdt_desc:
	.word	boot_gdt_end - boot_gdt - 1
	.quad	boot_gdt
	.globl	ap_stack_top
ap_stack_top:	.quad	0

	.bss
	.balign	4096
boot_pml4:	.skip	4096
boot_pdpt:	.skip	4096
boot_pd:	.skip	4 * 4096
	.balign	16
	.skip	65536
	.globl	boot_stack_top
boot_stack_top:
	.section .note.GNU-stack, "", @progbits

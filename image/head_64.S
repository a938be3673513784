/*
 * The 64-bit entry, 0x200 bytes after the 32-bit one, entered by the 32-bit
 * entry or by a 64-bit loader with rsi = boot_info_block and an identity map
 * of the image, the block and [output, output + init_bytes). It chooses the
 * output address, runs the steps that must happen before the image moves,
 * copies the image to the top of the init area and continues there.
 *
 * Registers kept across the calls (callee-saved in the C convention):
 * rbp = run-time start, rbx = output, r12 = copy base, r15 = block.
 */
#include "image/boot_offsets.h"
#include "image/head_defs.h"

	.code64

	.section ".head.text.entry64", "ax"
	.globl	long_mode_entry
	.type	long_mode_entry, @function
long_mode_entry:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	leaq	_head(%rip), %rbp
	movq	%rsi, %r15
	/* output = start rounded up to image_align, at least 16 MiB */
	movl	BLOCK_IMAGE_ALIGN(%rsi), %eax
	decq	%rax
	leaq	(%rbp, %rax), %rbx
	notq	%rax
	andq	%rax, %rbx
	movl	$0x1000000, %eax
	cmpq	%rax, %rbx
	cmovbq	%rax, %rbx
	/* copy base = output + (init_bytes - memory size), the difference
	   formed in 32 bits */
	movl	BLOCK_INIT_BYTES(%rsi), %eax
	leaq	_end(%rip), %rcx
	subq	%rbp, %rcx
	subl	%ecx, %eax
	leaq	(%rbx, %rax), %r12

	/* The copy's boot stack lies above the copied part. */
	leaq	boot_stack_top(%rip), %rsp
	subq	%rbp, %rsp
	addq	%r12, %rsp

	/* The 64-bit table pointer holds the table's distance from itself. */
	leaq	head_gdt_ptr64(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$HEAD_CS64
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq
1:
	call	head_idt_setup_startup
	call	head_catch_early_faults

	movq	%r15, %rdi
	call	head_sev_detect_and_prepare

	movq	%cr4, %rax
	andl	$0x1060, %eax		/* keep PAE, MCE, LA57 */
	movq	%rax, %cr4

	movq	%r15, %rdi
	leaq	spare_top_page(%rip), %rsi
	subq	%rbp, %rsi
	addq	%r12, %rsi
	call	head_paging_mode_switch

	pushq	$0
	popfq

	/* Top-down copy: the destination lies above the source and may
	   overlap it. */
	leaq	_copy_end(%rip), %rcx
	subq	%rbp, %rcx
	leaq	-8(%rbp, %rcx), %rsi
	leaq	-8(%r12, %rcx), %rdi
	shrq	$3, %rcx
	std
	rep	movsq
	cld

	/* The copy's table pointer already holds the old absolute address. */
	leaq	head_gdt_ptr64(%rip), %rax
	subq	%rbp, %rax
	addq	%r12, %rax
	leaq	(head_gdt - head_gdt_ptr64)(%rax), %rcx
	movq	%rcx, 2(%rax)
	lgdt	(%rax)

	leaq	relocated_continuation(%rip), %rax
	subq	%rbp, %rax
	addq	%r12, %rax
	jmp	*%rax
	.size	long_mode_entry, . - long_mode_entry

/*
 * The rest of the head, after the payload.
 */
	.section ".head.text", "ax"
	.globl	relocated_continuation
	.type	relocated_continuation, @function
relocated_continuation:
	/* The zeroed data holds the stack we run on, with nothing live. */
	leaq	_bss(%rip), %rdi
	leaq	_ebss(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep	stosq

	call	head_idt_setup_relocated
	movq	%r15, %rdi
	call	head_identity_maps_init
	movq	%r15, %rdi
	movq	%rbx, %rsi
	call	decompressor_main

	movq	%r15, %rsi
	jmp	*%rax
	.size	relocated_continuation, . - relocated_continuation

/*
 * Entry code of the page-fault gate that head_catch_early_faults installs
 * before relocation: no return, the report halts.
 */
	.globl	head_early_fault
	.type	head_early_fault, @function
head_early_fault:
	movq	%cr2, %rdi
	movq	0(%rsp), %rsi		/* error code */
	movq	8(%rsp), %rdx		/* faulting ip */
	andq	$~15, %rsp
	call	head_early_fault_report
	jmp	head_halt
	.size	head_early_fault, . - head_early_fault

	.data
	.balign	16
	/* {u16 limit, u64 base}: base = distance to head_gdt until the
	   64-bit entry makes it absolute. */
head_gdt_ptr64:
	.word	head_gdt_end - head_gdt - 1
	.quad	head_gdt - head_gdt_ptr64
	.balign	16
	.globl	head_gdt
head_gdt:
	/* null descriptor; its first 6 bytes are the 32-bit table pointer */
	.word	head_gdt_end - head_gdt - 1
	.long	0
	.word	0
	/* .org places each descriptor at its selector (and fails when an
	   earlier one runs past it). */
	.org	head_gdt + HEAD_CS32
	.quad	0x00cf9a000000ffff	/* 32-bit code */
	.org	head_gdt + HEAD_CS64
	.quad	0x00af9a000000ffff	/* 64-bit code */
	.org	head_gdt + HEAD_DS
	.quad	0x00cf92000000ffff	/* data */
	.org	head_gdt + HEAD_TSS
	.quad	0x0080890000000000	/* task state, 16 bytes */
	.quad	0
head_gdt_end:

	.section .note.GNU-stack, "", @progbits

/* Multiboot header, the loader's stack, and the two ways into the image. */
	.section ".multiboot", "a"
	.balign	4
	.long	0x1badb002		/* magic */
	.long	0x00000003		/* page-aligned modules, memory map */
	.long	-(0x1badb002 + 0x00000003)

	.text
	.code32
	.globl	loader_start
loader_start:
	cli
	cld
	movl	$loader_stack_top, %esp
	pushl	%ebx			/* multiboot information */
	pushl	%eax			/* magic */
	call	loader_main
1:	hlt
	jmp	1b

/* enter_entry32(entry, block): flat 32-bit protected mode, paging off. */
	.globl	enter_entry32
enter_entry32:
	movl	4(%esp), %eax
	movl	8(%esp), %esi
	lgdt	loader_gdt_desc
	ljmp	$0x18, $1f
1:	movl	$0x10, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %ss
	movl	%ecx, %fs
	movl	%ecx, %gs
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	jmp	*%eax

/* enter_entry32_paging(entry, block, pae_top): the same with the loader's
   PAE paging on. */
	.globl	enter_entry32_paging
enter_entry32_paging:
	movl	12(%esp), %edx
	movl	%cr4, %ecx
	orl	$0x20, %ecx		/* PAE */
	movl	%ecx, %cr4
	movl	%edx, %cr3
	movl	%cr0, %ecx
	orl	$0x80000001, %ecx
	movl	%ecx, %cr0
	jmp	enter_entry32

/* enter_entry64(top, la57): long mode on the loader's tables, then jump to
   enter64_target (below 4 GiB) with rsi = enter64_block. */
	.globl	enter_entry64
enter_entry64:
	movl	4(%esp), %edx
	movl	8(%esp), %ebx
	lgdt	loader_gdt_desc
	movl	$0x20, %eax		/* PAE */
	testl	%ebx, %ebx
	jz	1f
	orl	$0x1000, %eax		/* LA57, only while paging is off */
1:	movl	%eax, %cr4
	movl	%edx, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$0x100, %eax		/* long mode enable */
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax
	movl	enter64_block, %esi
	movl	enter64_target, %edi
	movl	%eax, %cr0
	ljmp	$0x08, $2f
	.code64
	/* 32-bit moves clear the upper halves, which the mode switch leaves
	   undefined. */
2:	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%esi, %esi
	movl	%edi, %eax
	jmp	*%rax
	.code32

	.data
	.balign	8
loader_gdt:
	.quad	0
	.quad	0x00af9a000000ffff	/* 0x08 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x10 data */
	.quad	0x00cf9a000000ffff	/* 0x18 32-bit code */
loader_gdt_end:
loader_gdt_desc:
	.word	loader_gdt_end - loader_gdt - 1
	.long	loader_gdt
	.globl	enter64_target, enter64_block
	.balign	8
enter64_target:	.quad	0
enter64_block:	.long	0

	.bss
	.balign	16
	.skip	16384
loader_stack_top:
	.section .note.GNU-stack, "", @progbits

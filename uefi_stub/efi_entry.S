/*
 * The UEFI entries. The PE entry (64-bit firmware, Microsoft x64 convention)
 * and the 64-bit handover entry (System V convention) run the stub; the IA32
 * entry named by .compat and the body of the 32-bit handover entry, which
 * switch from 32-bit firmware into long mode, are in mixed_mode.S.
 */
	.section ".text.efi_entry", "ax"
	.code64

	/* pe_image_entry(handle, system table): rcx, rdx. */
	.globl	pe_image_entry
	.type	pe_image_entry, @function
pe_image_entry:
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	xorl	%edx, %edx
	/* The stub never returns here; it wants the System V stack alignment. */
	andq	$-16, %rsp
	call	efi_stub_entry
1:	hlt
	jmp	1b
	.size	pe_image_entry, . - pe_image_entry

	/* handover_entry_ofs names this entry; the 64-bit one lies 0x200 on. */
	.balign	16
	.code32
	.globl	handover_entry_32
	.type	handover_entry_32, @function
handover_entry_32:
	jmp	handover_entry_32_body
	.size	handover_entry_32, . - handover_entry_32
	.code64

	.org	handover_entry_32 + 0x200, 0xcc
	/* handover_entry_64(handle, system table, block): rdi, rsi, rdx. */
	.globl	handover_entry_64
	.type	handover_entry_64, @function
handover_entry_64:
	jmp	handover_entry_64_body
	.size	handover_entry_64, . - handover_entry_64

	/* Nobody cleared the uninitialised data for us: clear what the
	   relocated head clears, [_bss, _ebss), keeping the three arguments. */
handover_entry_64_body:
	cld
	movq	%rdi, %r8
	leaq	_bss(%rip), %rdi
	leaq	_ebss(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
	movq	%r8, %rdi
	andq	$-16, %rsp
	call	efi_stub_entry
1:	hlt
	jmp	1b

	/* stub_enter_kernel(entry, block): rsi already holds the block. */
	.globl	stub_enter_kernel
	.type	stub_enter_kernel, @function
stub_enter_kernel:
	jmp	*%rdi
	.size	stub_enter_kernel, . - stub_enter_kernel

	.section .note.GNU-stack, "", @progbits

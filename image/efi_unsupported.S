/*
 * The PE entries until the image carries its UEFI stub: both tell the
 * firmware EFI_UNSUPPORTED. The PE entry runs in 64-bit mode (ms_abi), the
 * IA32 entry named by .compat in 32-bit mode.
 */
	.section ".text", "ax"
	.code64
	.globl	efi_pe_entry
	.type	efi_pe_entry, @function
efi_pe_entry:
	movabsq	$0x8000000000000003, %rax
	ret
	.size	efi_pe_entry, . - efi_pe_entry

	.code32
	.globl	efi32_pe_entry
	.type	efi32_pe_entry, @function
efi32_pe_entry:
	movl	$0x80000003, %eax
	ret
	.size	efi32_pe_entry, . - efi32_pe_entry
	.code64

	.section .note.GNU-stack, "", @progbits

/*
 * 32-bit UEFI firmware on a 64-bit processor: the two 32-bit entries, the
 * switch from the firmware's flat protected mode into long mode, and the
 * thunk that drops back to 32-bit protected mode, paging off, for each
 * firmware call.
 *
 * The stub keeps running on the firmware's stack, on a copy of the firmware's
 * descriptor table with one 64-bit code descriptor appended (every firmware
 * selector stays valid, so the firmware's data segments serve 64-bit code as
 * they are) and on its own identity map of the first 4 GiB. 32-bit firmware
 * loaded the image and runs its stack below 4 GiB, so 32-bit and 64-bit code
 * see the same addresses.
 *
 * 32-bit code cannot address relative to the instruction pointer: each
 * routine finds its run-time address with call/pop and reaches the rest of
 * the image by link-time distance.
 */
#include "image/identity_4g.h"
#include "uefi_stub/mixed_mode_defs.h"

#define MSR_EFER	0xc0000080

	.section ".text.mixed_mode", "ax"
	.code32

	/* pe_image_entry_32(handle, system table), cdecl: the IA32 entry that
	   the .compat record names. */
	.globl	pe_image_entry_32
	.type	pe_image_entry_32, @function
pe_image_entry_32:
	pushl	%ebx
	call	long_mode_missing
	testl	%eax, %eax
	jnz	refuse_32
	/* Drop the saved register and the return address: the stack now
	   points at the handle and the system table. */
	addl	$8, %esp
	xorl	%esi, %esi
	jmp	enter_long_mode_from_32
	.size	pe_image_entry_32, . - pe_image_entry_32

refuse_32:
	popl	%ebx
	movl	$MIXED_EFI_UNSUPPORTED_32, %eax
	ret

	/* The body of handover_entry_32(handle, system table, block), cdecl;
	   the entry itself sits 0x200 before the 64-bit handover entry. */
	.globl	handover_entry_32_body
	.type	handover_entry_32_body, @function
handover_entry_32_body:
	pushl	%ebx
	call	long_mode_missing
	testl	%eax, %eax
	jnz	refuse_32
	popl	%ebx
	/* Nobody cleared the uninitialised data: clear [_bss, _ebss) as the
	   relocated head does. */
	cld
	call	1f
1:	popl	%edx
	leal	(_bss - 1b)(%edx), %edi
	leal	(_ebss - 1b)(%edx), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep	stosl
	movl	12(%esp), %esi
	addl	$4, %esp
	jmp	enter_long_mode_from_32
	.size	handover_entry_32_body, . - handover_entry_32_body

	/* eax = 0 when the processor offers long mode. Clobbers ebx, ecx, edx. */
long_mode_missing:
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	1f
	movl	$0x80000001, %eax
	cpuid
	xorl	%eax, %eax
	btl	$29, %edx
	jc	2f
1:	movl	$1, %eax
2:	ret

	/*
	 * enter_long_mode_from_32: esp at the entry's arguments (handle, system
	 * table), esi = the block or 0. Ends in efi_stub_entry(handle, system
	 * table, block) in 64-bit mode; never returns.
	 */
	.globl	enter_long_mode_from_32
	.type	enter_long_mode_from_32, @function
enter_long_mode_from_32:
	cld
	movl	%esp, %ebx
	call	1f
1:	popl	%ebp
	subl	$(1b - enter_long_mode_from_32), %ebp
	pushl	%esi

	/* n = the firmware table's whole descriptors, leaving room for one
	   more under the 16-bit limit. */
	subl	$8, %esp
	sgdt	(%esp)
	movl	0(%esp), %eax
	movl	%eax, (firmware_gdt_desc - enter_long_mode_from_32)(%ebp)
	movzwl	4(%esp), %eax
	movw	%ax, (firmware_gdt_desc + 4 - enter_long_mode_from_32)(%ebp)
	movzwl	0(%esp), %ecx
	incl	%ecx
	andl	$~7, %ecx
	cmpl	$MIXED_GDT_MAX_COPY, %ecx
	jbe	2f
	movl	$MIXED_GDT_MAX_COPY, %ecx
2:	movl	2(%esp), %esi

	/* The copy's home below, 16-byte aligned, and under it the record
	   {u16 limit, u32 base, u16 n}: LGDT reads its first six bytes, and
	   its last six later serve as the far pointer {offset, selector n}. */
	movl	%esp, %edi
	subl	%ecx, %edi
	andl	$~15, %edi
	leal	-8(%edi), %esp
	leal	7(%ecx), %eax
	movw	%ax, 0(%esp)
	movl	%edi, 2(%esp)
	movw	%cx, 6(%esp)
	movl	%ecx, %edx
	rep	movsb
	movl	$MIXED_CODE64_DESC_LO, 0(%edi)
	movl	$MIXED_CODE64_DESC_HI, 4(%edi)
	lgdt	(%esp)
	movl	0(%esp), %eax
	movl	%eax, (mixed_mode_gdt_desc - enter_long_mode_from_32)(%ebp)
	movzwl	4(%esp), %eax
	movw	%ax, (mixed_mode_gdt_desc + 4 - enter_long_mode_from_32)(%ebp)

	movb	$0, (firmware_is_64bit - enter_long_mode_from_32)(%ebp)
	leal	(firmware_call_pointer - enter_long_mode_from_32)(%ebp), %eax
	addl	%eax, 0(%eax)
	movw	%cs, 4(%eax)

	/* Paging off (the code runs identity-mapped), then the stub's own
	   identity map of the first 4 GiB. */
	cli
	movl	%cr0, %eax
	btrl	$31, %eax
	movl	%eax, %cr0
	leal	(mixed_mode_page_tables - enter_long_mode_from_32)(%ebp), %edx
	IDENTITY_MAP_4G %edx, MIXED_PT_TOP, MIXED_PT_PDPT, MIXED_PT_PD, MIXED_TABLE_FLAGS, MIXED_PDE_FLAGS
	leal	MIXED_PT_TOP(%edx), %eax
	movl	%eax, %cr3

	call	enable_long_mode

	/* Compatibility mode on the stub's tables: far-jump to 64-bit code
	   through the record, selector n. */
	leal	(mixed_mode_entry_64 - enter_long_mode_from_32)(%ebp), %eax
	movl	%eax, 2(%esp)
	movl	0(%ebx), %edi
	movl	4(%ebx), %esi
	movl	-4(%ebx), %edx
	ljmp	*2(%esp)
	.size	enter_long_mode_from_32, . - enter_long_mode_from_32

	/* enable_long_mode: PAE, EFER.LME, interrupts off, paging on. From
	   32-bit protected mode with CR3 at the stub's tables, the processor
	   continues in compatibility mode. Clobbers eax, ecx, edx. */
	.globl	enable_long_mode
	.type	enable_long_mode, @function
enable_long_mode:
	movl	%cr4, %eax
	orl	$0x20, %eax
	movl	%eax, %cr4
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$8, %eax
	wrmsr
	cli
	movl	%cr0, %eax
	btsl	$31, %eax
	movl	%eax, %cr0
	ret
	.size	enable_long_mode, . - enable_long_mode

	/*
	 * firmware_call_32: compatibility mode, reached only by the far call of
	 * call_32bit_firmware: eax = the function, esi, edx, ecx, ebx, edi =
	 * arguments 1 to 5, ebp = the caller's frame with arguments 6 to 8 at
	 * 16, 24 and 32.
	 */
	.globl	firmware_call_32
	.type	firmware_call_32, @function
firmware_call_32:
	pushl	32(%ebp)
	pushl	24(%ebp)
	pushl	16(%ebp)
	pushl	%edi
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%esi
	movl	%eax, %ebx
	call	1f
1:	popl	%esi
	subl	$(1b - firmware_call_32), %esi

	/* Out of long mode: paging off first, then EFER.LME. */
	movl	%cr0, %eax
	btrl	$31, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	btrl	$8, %eax
	wrmsr
	/* The firmware runs on its own descriptor table; ours, with the
	   64-bit selector, comes back before the return. ebx, esi and ebp
	   survive the cdecl call. */
	lgdt	(firmware_gdt_desc - firmware_call_32)(%esi)
	movl	(firmware_return_landing - firmware_call_32)(%esi), %ecx
	testl	%ecx, %ecx
	jnz	2f
	call	*%ebx
	lgdt	(mixed_mode_gdt_desc - firmware_call_32)(%esi)
	movl	%eax, %ebx
	call	enable_long_mode
	movl	%ebx, %eax
	addl	$32, %esp
	lret
	/* The stub's last call, Exit: a loader that called the entry directly
	   (not through StartImage) gets its image unloaded and Exit returns.
	   It returns to the halt loop outside the image, not into freed
	   memory. */
2:	pushl	%ecx
	jmp	*%ebx
	.size	firmware_call_32, . - firmware_call_32

	.code64
	/* Both 32-bit entries arrive here in 64-bit mode: the upper halves of
	   the registers are not defined after the switch, so the arguments and
	   the stack pointer are zero-extended before the stub runs. */
	.globl	mixed_mode_entry_64
	.type	mixed_mode_entry_64, @function
mixed_mode_entry_64:
	movl	%edi, %edi
	movl	%esi, %esi
	movl	%edx, %edx
	movl	%esp, %esp
	andq	$-16, %rsp
	call	efi_stub_entry
1:	hlt
	jmp	1b
	.size	mixed_mode_entry_64, . - mixed_mode_entry_64

	/*
	 * call_32bit_firmware(function, a1 ... a8) -> u32 status. System V:
	 * edi, esi, edx, ecx, r8d, r9d, then a6 to a8 on the stack. The 32-bit
	 * side reaches a6 to a8 through the low half of the frame pointer; the
	 * stack lies below 4 GiB (the firmware's). Every callee-saved register
	 * is restored from memory: their upper halves do not survive the round
	 * trip through compatibility mode.
	 */
	.globl	call_32bit_firmware
	.type	call_32bit_firmware, @function
call_32bit_firmware:
	pushq	%rbp
	movq	%rsp, %rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movl	%edi, %eax
	movl	%r8d, %ebx
	movl	%r9d, %edi
	lcall	*firmware_call_pointer(%rip)
	movl	%ebp, %ebp
	leaq	-40(%rbp), %rsp
	movl	%eax, %eax
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size	call_32bit_firmware, . - call_32bit_firmware

	.section ".data.mixed_mode", "aw"
	/* {u32 offset, u16 selector}: the offset is stored as the distance
	   from here to firmware_call_32; enter_long_mode_from_32 adds this
	   pointer's run-time address and the firmware's code selector. */
	.balign	8
	.globl	firmware_call_pointer
firmware_call_pointer:
	.long	firmware_call_32 - firmware_call_pointer
	.word	0
	/* Where the next firmware call returns to instead of the thunk, 0 for
	   the thunk (mixed_mode_prepare_exit). */
	.balign	4
	.globl	firmware_return_landing
firmware_return_landing:
	.long	0
	/* The two descriptor-table registers, {u16 limit, u32 base}. */
	.balign	8
firmware_gdt_desc:
	.word	0
	.long	0
	.balign	8
mixed_mode_gdt_desc:
	.word	0
	.long	0

	.section ".bss.mixed_mode", "aw", @nobits
	.balign	4096
	.globl	mixed_mode_page_tables
mixed_mode_page_tables:
	.skip	MIXED_PT_PAGES * 4096

	.section .note.GNU-stack, "", @progbits

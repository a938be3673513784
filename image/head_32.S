/*
 * The 32-bit entry at the start of the protected-mode part, entered by the
 * setup program or a 32-bit loader in flat protected mode (paging off, or on
 * with an identity map) and esi = boot_info_block. It takes the processor to
 * 64-bit mode on the head's own descriptor table and a one-to-one map of the
 * first 4 GiB, built in the page-table pool of the copy that the 64-bit entry
 * will make, and continues at the 64-bit entry 0x200 bytes further on.
 *
 * 32-bit code cannot address relative to the instruction pointer: each
 * routine finds its own run-time address with call/pop and reaches the rest
 * of the image by link-time distance from a label of its own section.
 */
#include "image/boot_offsets.h"

/* The last word of the image file (the linker script puts it at the end of
   the initialised data): present only when the whole file was loaded. */
	.set	IMAGE_END_MARK, 0x444e4549	/* "IEND" */
	.section ".image_end_mark", "aw"
	.balign	4
	.globl	image_end_mark
image_end_mark:
	.long	IMAGE_END_MARK

	.code32

	.section ".head.text.entry32", "ax"
	.globl	protected_mode_entry
	.type	protected_mode_entry, @function
protected_mode_entry:
	cld
	cli
	/* A loader may leave its own paging on (32-bit UEFI firmware's own
	   loader does). Loading our page tables under it would reset the
	   machine; the entry runs identity-mapped, so paging goes off first. */
	movl	%cr0, %eax
	btrl	$31, %eax
	movl	%eax, %cr0
	/* The one call below leaves its return address in the block's
	   head_scratch word; its pop gives the run-time start. */
	leal	(BLOCK_HEAD_SCRATCH + 4)(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - protected_mode_entry), %ebp

	/* A loader that stopped short of the file's end leaves the rest of the
	   head missing, its descriptor table included: the file's last word
	   tells, before anything beyond this code is used. */
	cmpl	$IMAGE_END_MARK, (image_end_mark - protected_mode_entry)(%ebp)
	jne	incomplete_image

	/* Entry 0 of head_gdt doubles as the 32-bit table pointer. */
	leal	(head_gdt - protected_mode_entry)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	/* The boot stack where the loader put the image, not in the copy. */
	leal	(boot_stack_top - protected_mode_entry)(%ebp), %esp
	pushl	$0x08
	leal	(2f - protected_mode_entry)(%ebp), %eax
	pushl	%eax
	lret
2:
	call	idt_setup_32
	call	long_mode_cpu_check
	testl	%eax, %eax
	jnz	head_halt

	/* output = start rounded up to image_align, at least 16 MiB */
	movl	BLOCK_IMAGE_ALIGN(%esi), %eax
	decl	%eax
	leal	(%ebp, %eax), %ebx
	notl	%eax
	andl	%eax, %ebx
	cmpl	$0x1000000, %ebx
	jae	3f
	movl	$0x1000000, %ebx
3:	/* copy base = output + init_bytes - memory size, formed in 32 bits */
	movl	BLOCK_INIT_BYTES(%esi), %edx
	subl	$(_end - protected_mode_entry), %edx
	addl	%ebx, %edx

	movl	%cr4, %eax
	orl	$0x20, %eax		/* PAE */
	movl	%eax, %cr4

	/* The encryption bit, if any, in the upper half of every entry. */
	pushl	%edx
	call	sev_cbit_position
	popl	%edx
	xorl	%ecx, %ecx
	testl	%eax, %eax
	jz	4f
	movl	%eax, %ecx
	subl	$32, %ecx
	movl	$1, %eax
	shll	%cl, %eax
	movl	%eax, %ecx
	movl	$1, (sev_status_word - protected_mode_entry)(%ebp)
4:	movl	%ecx, %ebx		/* ebx = upper-half bits */

	/* Six pages at the start of the copy's page-table pool: the top
	   table, one third-level table and four page directories. */
	leal	(pgtable_area - protected_mode_entry)(%edx), %edi
	movl	%edi, %edx
	xorl	%eax, %eax
	movl	$(6 * 4096 / 4), %ecx
	rep	stosl

	leal	0x1007(%edx), %eax
	movl	%eax, 0(%edx)
	movl	%ebx, 4(%edx)

	leal	0x2007(%edx), %eax
	leal	0x1000(%edx), %edi
	movl	$4, %ecx
5:	movl	%eax, 0(%edi)
	movl	%ebx, 4(%edi)
	addl	$0x1000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	5b

	leal	0x2000(%edx), %edi
	movl	$0x183, %eax		/* 2 MiB, present, writable, global */
	movl	$2048, %ecx
6:	movl	%eax, 0(%edi)
	movl	%ebx, 4(%edi)
	addl	$0x200000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	6b

	movl	%edx, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	btsl	$8, %eax		/* long mode enable */
	wrmsr

	xorl	%eax, %eax
	lldt	%ax
	movl	$0x20, %eax
	ltr	%ax

	call	cbit_integrity_check_32

	pushl	$0x10
	leal	BF_HEADER_ENTRY64_DELTA(%ebp), %eax
	pushl	%eax
	movl	$0x80050033, %eax	/* PE MP ET NE WP AM PG */
	movl	%eax, %cr0
	lret
	.size	protected_mode_entry, . - protected_mode_entry

/* The incomplete image's report, in the only part of the head known to be
   there: on the serial port (as the firmware left it) and the text screen,
   then HLT for ever. */
incomplete_image:
	leal	(incomplete_image_text - protected_mode_entry)(%ebp), %esi
	movl	$0xb8000, %edi
1:	movb	(%esi), %cl
	testb	%cl, %cl
	jz	3f
	movw	$0x3fd, %dx		/* line status: wait for the transmitter */
2:	inb	%dx, %al
	testb	$0x20, %al
	jz	2b
	movw	$0x3f8, %dx
	movb	%cl, %al
	outb	%al, %dx
	cmpb	$0x20, %cl
	jb	4f
	movb	%cl, (%edi)
	movb	$0x07, 1(%edi)
	addl	$2, %edi
4:	incl	%esi
	jmp	1b
3:	hlt
	jmp	3b
incomplete_image_text:
	.asciz	"\r\nIncomplete image: the loader stopped before the end of the file.\r\n"

	.globl	protected_mode_entry_end
protected_mode_entry_end:

/*
 * The rest of the 32-bit head, after the payload.
 */
	.section ".head.text", "ax"

/* HLT for ever; the same bytes in 32-bit and 64-bit mode. */
	.globl	head_halt
	.type	head_halt, @function
head_halt:
	hlt
	jmp	head_halt
	.size	head_halt, . - head_halt

/*
 * long_mode_cpu_check () -> eax 0 when the processor can run the system, 1
 * when it cannot. The bytes mean the same in 32-bit and 64-bit mode: only
 * pushes and pops that pair up, no one-byte inc/dec (REX prefixes in 64-bit
 * mode), no memory operands.
 */
	.globl	long_mode_cpu_check
	.type	long_mode_cpu_check, @function
long_mode_cpu_check:
	pushf
	push	%ebx
	push	$0
	popf

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lcpu_bad

	/* Intel parts can have execute-disable switched off in MSR 0x1a0. */
	cmpl	$0x756e6547, %ebx	/* "Genu" */
	jne	.Lcpu_features
	cmpl	$0x49656e69, %edx	/* "ineI" */
	jne	.Lcpu_features
	cmpl	$0x6c65746e, %ecx	/* "ntel" */
	jne	.Lcpu_features
	movl	$1, %eax
	cpuid
	movl	%eax, %ecx
	andl	$0x0ff00f00, %eax
	shrl	$8, %eax		/* family, extended family above it */
	andl	$0x000f00f0, %ecx
	shrl	$4, %ecx		/* model, extended model above it */
	cmpl	$6, %eax
	ja	.Lcpu_xd
	jb	.Lcpu_features
	cmpl	$0xd, %ecx
	jb	.Lcpu_features
.Lcpu_xd:
	movl	$0x1a0, %ecx
	rdmsr
	btrl	$2, %edx		/* bit 34: execute-disable off */
	jnc	.Lcpu_features
	wrmsr

.Lcpu_features:
	movl	$1, %eax
	cpuid
	andl	$0x07008161, %edx	/* FPU MSR PAE CX8 CMOV FXSR SSE SSE2 */
	cmpl	$0x07008161, %edx
	jne	.Lcpu_bad

	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lcpu_bad
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx		/* long mode */
	jnc	.Lcpu_bad

	xorl	%eax, %eax
	pop	%ebx
	popf
	ret
.Lcpu_bad:
	movl	$1, %eax
	pop	%ebx
	popf
	ret
	.size	long_mode_cpu_check, . - long_mode_cpu_check

/*
 * sev_cbit_position () -> eax: the encryption-bit position when CPUID
 * reports SEV and the status MSR shows it active, else 0.
 */
	.globl	sev_cbit_position
	.type	sev_cbit_position, @function
sev_cbit_position:
	pushl	%ebx
	pushl	%edi
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x8000001f, %eax
	jb	1f
	movl	$0x8000001f, %eax
	cpuid
	btl	$1, %eax
	jnc	1f
	movl	%ebx, %edi
	movl	$0xc0010131, %ecx
	rdmsr
	btl	$0, %eax
	jnc	1f
	movl	%edi, %eax
	andl	$0x3f, %eax
	jmp	2f
1:	xorl	%eax, %eax
2:	popl	%edi
	popl	%ebx
	ret
	.size	sev_cbit_position, . - sev_cbit_position

/*
 * cbit_integrity_check_32 (): with SEV active, writes a random value through
 * the old view of memory and reads it back with paging on through the new
 * tables; a mismatch means the tables carry the wrong encryption bit, and the
 * processor halts. Returns at once without SEV.
 */
	.globl	cbit_integrity_check_32
	.type	cbit_integrity_check_32, @function
cbit_integrity_check_32:
	pushl	%ebx
	pushl	%edi
	call	1f
1:	popl	%edi
	cmpl	$0, (sev_status_word - 1b)(%edi)
	jz	4f
	leal	(cbit_check_word - 1b)(%edi), %edi
2:	rdrand	%eax
	jnc	2b
3:	rdrand	%edx
	jnc	3b
	movl	%eax, 0(%edi)
	movl	%edx, 4(%edi)
	movl	%cr0, %ecx
	pushl	%ecx
	movl	$0x80000001, %ecx
	movl	%ecx, %cr0
	cmpl	%eax, 0(%edi)
	jne	head_halt
	cmpl	%edx, 4(%edi)
	jne	head_halt
	popl	%ecx
	movl	%ecx, %cr0
4:	popl	%edi
	popl	%ebx
	ret
	.size	cbit_integrity_check_32, . - cbit_integrity_check_32

/*
 * idt_gate_write_32 (table, vector, handler): the gate of vector in the
 * 32-bit table, a present 32-bit interrupt gate on selector 0x08.
 */
	.globl	idt_gate_write_32
	.type	idt_gate_write_32, @function
idt_gate_write_32:
	movl	4(%esp), %ecx
	movl	8(%esp), %edx
	leal	(%ecx, %edx, 8), %ecx
	movl	12(%esp), %eax
	/* low word: handler 15:0 | selector 0x08 << 16 */
	movl	%eax, %edx
	andl	$0xffff, %edx
	orl	$(0x08 << 16), %edx
	movl	%edx, 0(%ecx)
	/* high word: handler 31:16 | present 32-bit interrupt gate */
	andl	$0xffff0000, %eax
	orl	$0x8e00, %eax
	movl	%eax, 4(%ecx)
	ret
	.size	idt_gate_write_32, . - idt_gate_write_32

/*
 * idt_setup_32 (): gate 29 (VMM communication) of early_idt_32 to
 * vc_handler_32, and LIDT. Only an SEV-ES guest raises that exception.
 */
	.globl	idt_setup_32
	.type	idt_setup_32, @function
idt_setup_32:
	pushl	%ebx
	call	1f
1:	popl	%ebx
	leal	(vc_handler_32 - 1b)(%ebx), %eax
	pushl	%eax
	pushl	$29
	leal	(early_idt_32 - 1b)(%ebx), %ecx
	pushl	%ecx
	call	idt_gate_write_32
	popl	%ecx
	addl	$8, %esp
	leal	(early_idt_32_desc - 1b)(%ebx), %eax
	movl	%ecx, 2(%eax)
	lidt	(%eax)
	popl	%ebx
	ret
	.size	idt_setup_32, . - idt_setup_32

	.data
	.balign	8
	.globl	early_idt_32
early_idt_32:
	.fill	32, 8, 0
early_idt_32_desc:
	.word	32 * 8 - 1
	.long	0

	.section .note.GNU-stack, "", @progbits

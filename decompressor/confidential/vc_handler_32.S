/*
 * The VMM-communication exception handler of the 32-bit head, before any
 * GHCB page exists: it answers CPUID through the GHCB MSR protocol and ends
 * the guest on anything else. Position-independent: the head runs wherever
 * the loader put it, and a test program runs a copy of it.
 */
	.code32
	.section ".head.text", "ax"

#define MSR_GHCB	0xc0010130
#define EXIT_CPUID	0x72

/*
 * Entered through gate 29 with an error code (the exit code) on the stack.
 * Frame after the four saves: 0 edx, 4 ecx, 8 ebx, 12 eax, 16 error code,
 * 20 eip, 24 cs, 28 eflags.
 */
	.globl	vc_handler_32
	.type	vc_handler_32, @function
vc_handler_32:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	cmpl	$EXIT_CPUID, 16(%esp)
	jne	.Lvc32_terminate
	movl	12(%esp), %ebx		/* the function asked for */

	xorl	%eax, %eax
	movl	%ebx, %edx
	call	msr_cpuid_request_32
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, 12(%esp)

	movl	$1, %eax
	movl	%ebx, %edx
	call	msr_cpuid_request_32
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, 8(%esp)

	movl	$2, %eax
	movl	%ebx, %edx
	call	msr_cpuid_request_32
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, 4(%esp)

	movl	$3, %eax
	movl	%ebx, %edx
	call	msr_cpuid_request_32
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, 0(%esp)

	/* The answers the head relies on to see SEV at all. */
	cmpl	$0x80000000, %ebx
	jne	1f
	cmpl	$0x8000001e, 12(%esp)
	jbe	.Lvc32_terminate
1:	cmpl	$0x8000001f, %ebx
	jne	2f
	testl	$2, 12(%esp)
	jz	.Lvc32_terminate
2:	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp		/* the error code */
	addl	$2, (%esp)		/* past CPUID */
	iretl

	/* Termination request, reason set 0, reason 0; sent again whenever
	   the processor wakes from the halt. */
.Lvc32_terminate:
	movl	$MSR_GHCB, %ecx
	movl	$0x100, %eax
	xorl	%edx, %edx
	wrmsr
	rep; vmmcall
	hlt
	jmp	.Lvc32_terminate
	.size	vc_handler_32, . - vc_handler_32

/*
 * msr_cpuid_request_32 (eax = register index 0-3, edx = function): one
 * CPUID request of the GHCB MSR protocol. eax = 0 and edx = the register's
 * value, or eax = -1 when the response code is wrong or its bits 29:12 are
 * not zero. ecx is kept.
 */
	.globl	msr_cpuid_request_32
	.type	msr_cpuid_request_32, @function
msr_cpuid_request_32:
	pushl	%ecx
	shll	$30, %eax
	orl	$0x004, %eax
	movl	$MSR_GHCB, %ecx
	wrmsr
	rep; vmmcall
	rdmsr
	andl	$0x3fffffff, %eax
	cmpl	$0x005, %eax
	jne	1f
	xorl	%eax, %eax
	popl	%ecx
	ret
1:	movl	$-1, %eax
	popl	%ecx
	ret
	.size	msr_cpuid_request_32, . - msr_cpuid_request_32
	.globl	vc_handler_32_end
vc_handler_32_end:

	.section .note.GNU-stack, "", @progbits

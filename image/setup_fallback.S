/*
 * Stand-in for the real-mode setup program while a build has none: the BIOS
 * road says so on the screen and halts instead of running into nothing. A
 * loader that enters the 32-bit or 64-bit entry never comes here.
 */
	.section ".setup_entry", "ax"
	.code16
	.globl	setup_entry
setup_entry:
	cli
	movw	%ds, %ax
	movw	%ax, %es
	movw	%ax, %ss
	movw	$0xfffc, %sp
	sti
	cld
	/* CS = DS: the far return takes the segment pushed here. */
	pushw	%ds
	pushw	$2f
	lretw
2:
	movw	$no_setup_text, %si
3:
	lodsb
	testb	%al, %al
	jz	4f
	movb	$0x0e, %ah	/* teletype output */
	movw	$0x0007, %bx
	int	$0x10
	jmp	3b
4:
	cli
	hlt
	jmp	4b

	.section ".rodata", "a"
no_setup_text:
	.ascii	"\7This image has no real-mode setup program: "
	.asciz	"boot it through its 32-bit or 64-bit entry.\r\n"

/* The last word of the setup program's initialised data. */
	.section ".setup_sig", "aw"
	.globl	setup_sig
setup_sig:
	.long	0x5a5aaa55

	.section .note.GNU-stack, "", @progbits

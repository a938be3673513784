/* The build's module certificate: the one key this kernel trusts. */
	.section .rodata
	.globl	trusted_certificate, trusted_certificate_end
trusted_certificate:
	.incbin	MODULE_CERT_PATH
trusted_certificate_end:
	.section .note.GNU-stack, "", @progbits

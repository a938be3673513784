/* Entry of the sample kernel proper. The unpacker jumps here at the
 * physical address it placed the kernel at (identity-mapped, 64-bit mode),
 * with the boot information block in rsi. Like a real kernel, the code
 * works out where it runs, builds its own page tables (an identity map of
 * the low 4 GiB and the kernel mapping at its relocated virtual address),
 * switches to them and continues at the virtual address in C++. */

#define PTE_PRESENT_RW 0x3
#define PTE_LARGE 0x83            /* present, writable, 2 MiB page */
#define CR4_LA57 (1 << 12)

    .section .head.text, "ax"
    .code64
    .globl startup_64
startup_64:
    pushfq                          /* the flags as handed over, for the report */
    popq boot_entry_rflags(%rip)
    mov %cr3, %rax                  /* the tables handed over, for the report */
    mov %rax, boot_entry_cr3(%rip)
    cli
    cld
    mov %rsi, %r15                  /* boot information block */

    /* Clear the uninitialised data first: the unpacker does not. */
    lea __bss_start(%rip), %rdi
    lea _end(%rip), %rcx
    sub %rdi, %rcx
    xor %eax, %eax
    rep stosb

    /* Where the kernel runs: physically (rip), and virtually (the relocated
     * address of _text; the relocation lists adjust this immediate). */
    lea _text(%rip), %r12           /* physical _text */
    movabs $_text, %r13             /* virtual _text after relocation */
    mov %r12, boot_phys_text(%rip)
    mov %r13, boot_virt_text(%rip)
    mov %r15, boot_info_phys(%rip)
    movabs $kernel_link_text, %rax  /* absolute: stays the link-time value */
    mov %rax, boot_link_text(%rip)

    /* Identity map [0, 4 GiB) with 2 MiB pages. */
    lea ident_pd(%rip), %rdi
    xor %ecx, %ecx
1:  mov %rcx, %rax
    shl $21, %rax
    or $PTE_LARGE, %rax
    mov %rax, (%rdi, %rcx, 8)
    inc %ecx
    cmp $2048, %ecx
    jb 1b
    lea ident_pdpt(%rip), %rdi
    lea ident_pd(%rip), %rax
    or $PTE_PRESENT_RW, %rax
    xor %ecx, %ecx
2:  mov %rax, (%rdi, %rcx, 8)
    add $0x1000, %rax
    inc %ecx
    cmp $4, %ecx
    jb 2b

    /* The kernel mapping: virtual _text onwards to physical _text onwards,
     * kernel_image_bytes rounded up to 2 MiB. The kernel's virtual range
     * lies in [0xffffffff80000000, +1 GiB): one page directory. */
    lea kernel_pd(%rip), %rdi
    mov %r13, %rax
    shr $21, %rax
    and $511, %eax                  /* first directory slot */
    movabs $kernel_image_bytes + 0x1fffff, %rcx
    shr $21, %rcx                   /* 2 MiB pages to map */
    mov %r12, %rdx
    or $PTE_LARGE, %rdx
3:  mov %rdx, (%rdi, %rax, 8)
    add $0x200000, %rdx
    inc %eax
    dec %rcx
    jnz 3b
    lea kernel_pdpt(%rip), %rdi
    lea kernel_pd(%rip), %rax
    or $PTE_PRESENT_RW, %rax
    mov %rax, 510*8(%rdi)           /* 0xffffffff80000000 */

    lea top_pml4(%rip), %rdi
    lea ident_pdpt(%rip), %rax
    or $PTE_PRESENT_RW, %rax
    mov %rax, (%rdi)
    lea kernel_pdpt(%rip), %rax
    or $PTE_PRESENT_RW, %rax
    mov %rax, 511*8(%rdi)

    /* The instruction after the CR3 load is fetched from where this code
     * runs: identity-map that 2 MiB page too when it lies above 4 GiB
     * (below 256 TiB; the kernel mapping owns the top slot). */
    mov %r12, %rax
    shr $30, %rax
    cmp $4, %rax
    jb 7f
    lea head_pd(%rip), %rdi
    mov %r12, %rax
    shr $21, %rax
    and $511, %eax
    mov %r12, %rdx
    or $PTE_LARGE, %rdx
    mov %rdx, (%rdi, %rax, 8)
    mov %r12, %rax
    shr $39, %rax
    and $511, %eax                  /* top-level slot */
    lea ident_pdpt(%rip), %rsi
    test %eax, %eax
    jz 8f
    lea head_pdpt(%rip), %rsi
    lea top_pml4(%rip), %rdi
    mov %rsi, %rdx
    or $PTE_PRESENT_RW, %rdx
    mov %rdx, (%rdi, %rax, 8)
8:  mov %r12, %rax
    shr $30, %rax
    and $511, %eax
    lea head_pd(%rip), %rdx
    or $PTE_PRESENT_RW, %rdx
    mov %rdx, (%rsi, %rax, 8)
7:
    /* With 5-level paging on, one more level above, both halves through the
     * same 4-level table. */
    mov %cr4, %rax
    test $CR4_LA57, %eax
    jz 4f
    lea top_pml5(%rip), %rdi
    lea top_pml4(%rip), %rax
    or $PTE_PRESENT_RW, %rax
    mov %rax, (%rdi)
    mov %rax, 511*8(%rdi)
    jmp 5f
4:  lea top_pml4(%rip), %rdi
5:  mov %rdi, %cr3

    /* Continue at the virtual address (a relocated immediate). */
    movabs $virtual_start, %rax
    jmp *%rax
virtual_start:
    movabs $boot_stack_top, %rsp
    lgdt kernel_gdt_ptr(%rip)
    /* The descriptor's base is a virtual address, relocated like any other
     * 64-bit field. */
    push $0x10
    movabs $reload_cs, %rax
    push %rax
    lretq
reload_cs:
    mov $0x18, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    xor %eax, %eax
    mov %eax, %fs
    mov %eax, %gs
    mov %r15, %rdi
    call sample_kernel_main
6:  cli
    hlt
    jmp 6b

    .section .data, "aw"
    .balign 16
kernel_gdt:
    .quad 0
    .quad 0
    .quad 0x00af9a000000ffff        /* 0x10: 64-bit code */
    .quad 0x00cf92000000ffff        /* 0x18: data */
kernel_gdt_end:
    .balign 16
    .word 0
kernel_gdt_ptr:
    .word kernel_gdt_end - kernel_gdt - 1
    .quad kernel_gdt

    .globl boot_phys_text, boot_virt_text, boot_info_phys, boot_link_text, boot_entry_rflags
    .globl boot_entry_cr3
    .balign 8
boot_entry_cr3: .quad 0
boot_link_text: .quad 0
boot_phys_text: .quad 0
boot_virt_text: .quad 0
boot_info_phys: .quad 0
boot_entry_rflags: .quad 0

    .section .bss.page_aligned, "aw", @nobits
    .balign 4096
top_pml5:    .skip 4096
top_pml4:    .skip 4096
ident_pdpt:  .skip 4096
ident_pd:    .skip 4 * 4096
kernel_pdpt: .skip 4096
kernel_pd:   .skip 4096
head_pdpt:   .skip 4096
head_pd:     .skip 4096
boot_stack:  .skip 16384
boot_stack_top:

    .section .note.GNU-stack, "", @progbits

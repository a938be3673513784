// Entry of the real-mode setup program, its BIOS call thunk and the jump
// into 32-bit protected mode.

#include "image/boot_offsets.h"

#define SETUP_SIG 0x5a5aaa55

        .code16
        .section .setup_entry, "ax"
        .globl setup_entry
        .type setup_entry, @function
// The loader jumps here (through the short jump at 0x200) with DS = the
// segment it loaded us at; CS may still be DS + 0x20.
setup_entry:
        movw    %ds, %ax
        movw    %ax, %es
        cld

        // Keep the loader's stack when it already runs in our segment;
        // otherwise put the top 0x400 bytes above the heap end.
        movw    %ss, %dx
        cmpw    %ax, %dx
        movw    %sp, %dx
        je      2f
        movw    $__setup_mem_end, %dx
        testb   $BF_LMF_HEAP_OK, BLOCK_LOAD_MODE_FLAGS
        jz      1f
        movw    BLOCK_SETUP_HEAP_END, %dx
1:      addw    $0x400, %dx
        jnc     2f
        xorw    %dx, %dx
2:      andw    $~3, %dx
        jnz     3f
        movw    $0xfffc, %dx
3:      movw    %ax, %ss
        movzwl  %dx, %esp
        sti

        // Make CS equal DS.
        pushw   %ds
        pushw   $4f
        lretw
4:
        cmpl    $SETUP_SIG, setup_sig
        jne     no_signature

        // Zero-initialised data: from the signature's end to the end of
        // the program's memory.
        movw    $setup_sig + 4, %di
        movw    $__setup_mem_end, %cx
        subw    %di, %cx
        shrw    $2, %cx
        xorl    %eax, %eax
        rep stosl

        calll   setup_main

no_signature:
        // Our zeroed data was never cleared (nor perhaps loaded): no serial
        // port is chosen yet, so the text goes to the screen alone.
        andl    $0, setup_serial_port
        movl    $no_sig_text, %eax
        calll   setup_put_string
5:      hlt
        jmp     5b
        .size setup_entry, . - setup_entry

        .section .rodata.setup_entry, "a"
no_sig_text:
        .ascii  "\007No setup signature found...\n\0"

        // The last word of the initialised data: a loader that did not load
        // the whole program leaves something else here.
        .section .setup_sig, "aw"
        .globl setup_sig
        .balign 4
setup_sig:
        .long   SETUP_SIG

        .text
// bios_call(u8 int_no = %al, const bios_reg_block *in = %edx,
//           bios_reg_block *out = %ecx)
        .globl bios_call
        .type bios_call, @function
bios_call:
        cmpb    %al, int_number
        je      1f
        movb    %al, int_number
        jmp     1f              // do not run a stale prefetched copy
1:
        pushfl
        pushw   %fs
        pushw   %gs
        pushal

        subw    $44, %sp
        movw    %dx, %si
        movw    %sp, %di
        movw    $11, %cx
        rep movsl
        popal
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popfl

        .byte   0xcd            // int $imm8
int_number:
        .byte   0

        pushfl
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        pushal
        cld
        movzwl  %sp, %esp
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es

        // out: the caller's ecx, in the saved pushal frame above the result.
        movl    44+24(%esp), %edi
        andw    %di, %di
        jz      2f
        movw    %sp, %si
        movw    $11, %cx
        rep movsl
2:      addw    $44, %sp
        popal
        popw    %gs
        popw    %fs
        popfl
        retl
        .size bios_call, . - bios_call

// switch_to_32bit(u32 entry = %eax, u32 block_linear = %edx)
        .globl switch_to_32bit
        .type switch_to_32bit, @function
switch_to_32bit:
        movl    %edx, %esi
        xorl    %ebx, %ebx
        movw    %cs, %bx
        shll    $4, %ebx
        addl    %ebx, pm32_jump_offset
        jmp     1f
1:
        movw    $0x18, %cx
        movw    $0x20, %di
        movl    %cr0, %edx
        orb     $1, %dl
        movl    %edx, %cr0
        .byte   0x66, 0xea      // ljmpl $0x10, $pm32_landing (linear)
pm32_jump_offset:
        .long   pm32_landing
        .word   0x10
        .size switch_to_32bit, . - switch_to_32bit

        .code32
        .globl pm32_landing
        .type pm32_landing, @function
pm32_landing:
        movw    %cx, %ds
        movw    %cx, %es
        movw    %cx, %fs
        movw    %cx, %gs
        movw    %cx, %ss
        addl    %ebx, %esp
        ltr     %di
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %ebx, %ebx
        xorl    %ebp, %ebp
        xorl    %edi, %edi
        lldt    %cx
        jmpl    *%eax
        .size pm32_landing, . - pm32_landing
    .section .note.GNU-stack,"",@progbits

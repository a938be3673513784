// The real-mode seam of the setup program: segment registers, far memory,
// the few privileged instructions it needs, and the way out into 32-bit
// code. The image gets the instructions inline; host tests link the fake
// BIOS machine of tests/fakes/bios, which models the first MiB and the
// segments.
#pragma once

#include "arch/types.h"

#ifdef BOOT_HOST

u16 rm_ds();
u16 rm_cs();
u32 rm_sp();
void rm_set_fs(u16 seg);
void rm_set_gs(u16 seg);
u8 rm_rdfs8(u32 off);
u16 rm_rdfs16(u32 off);
u32 rm_rdfs32(u32 off);
void rm_wrfs16(u32 off, u16 v);
void rm_wrfs32(u32 off, u32 v);
u32 rm_rdgs32(u32 off);
// A setup-segment offset as a pointer (the heap lives above the program's
// data), and the offset of an object of the program.
void *rm_ds_ptr(u32 off);
u32 rm_ds_off(const void *p);
void rm_cpuid(u32 leaf, u32 subleaf, u32 *a, u32 *b, u32 *c, u32 *d);
u32 rm_read_cr0();
void rm_write_cr0(u32 v);
u64 rm_rdmsr(u32 msr);
void rm_wrmsr(u32 msr, u64 v);
// FNINIT, then the status and control words (preset to 0xffff).
void rm_fpu_words(u16 *status, u16 *control);
void rm_cli();
void rm_pause();
[[noreturn]] void rm_halt_forever();
void rm_lidt(u16 limit, u32 base);
void rm_lgdt(u16 limit, u32 base);
u8 rm_inb(u16 port);
void rm_outb(u8 v, u16 port);
void rm_outw(u16 v, u16 port);
void rm_far_call(u32 far_ptr);

#else

static inline u16 rm_ds()
{
    u16 v;
    asm volatile("movw %%ds, %0" : "=rm"(v));
    return v;
}
static inline u16 rm_cs()
{
    u16 v;
    asm volatile("movw %%cs, %0" : "=rm"(v));
    return v;
}
static inline u32 rm_sp()
{
    u32 v;
    asm volatile("movl %%esp, %0" : "=r"(v));
    return v & 0xffff;
}
static inline void rm_set_fs(u16 seg) { asm volatile("movw %0, %%fs" ::"rm"(seg)); }
static inline void rm_set_gs(u16 seg) { asm volatile("movw %0, %%gs" ::"rm"(seg)); }
static inline u8 rm_rdfs8(u32 off)
{
    u8 v;
    asm volatile("movb %%fs:%1, %0" : "=q"(v) : "m"(*(u8 *)off));
    return v;
}
static inline u16 rm_rdfs16(u32 off)
{
    u16 v;
    asm volatile("movw %%fs:%1, %0" : "=r"(v) : "m"(*(u16 *)off));
    return v;
}
static inline u32 rm_rdfs32(u32 off)
{
    u32 v;
    asm volatile("movl %%fs:%1, %0" : "=r"(v) : "m"(*(u32 *)off));
    return v;
}
static inline void rm_wrfs16(u32 off, u16 v)
{
    asm volatile("movw %1, %%fs:%0" : "+m"(*(u16 *)off) : "ri"(v));
}
static inline void rm_wrfs32(u32 off, u32 v)
{
    asm volatile("movl %1, %%fs:%0" : "+m"(*(u32 *)off) : "ri"(v));
}
static inline u32 rm_rdgs32(u32 off)
{
    u32 v;
    asm volatile("movl %%gs:%1, %0" : "=r"(v) : "m"(*(u32 *)off));
    return v;
}
static inline void *rm_ds_ptr(u32 off) { return (void *)off; }
static inline u32 rm_ds_off(const void *p) { return (u32)p; }
static inline void rm_cpuid(u32 leaf, u32 subleaf, u32 *a, u32 *b, u32 *c, u32 *d)
{
    asm volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "c"(subleaf));
}
static inline u32 rm_read_cr0()
{
    u32 v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}
static inline void rm_write_cr0(u32 v) { asm volatile("movl %0, %%cr0" ::"r"(v)); }
static inline u64 rm_rdmsr(u32 msr)
{
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return ((u64)hi << 32) | lo;
}
static inline void rm_wrmsr(u32 msr, u64 v)
{
    asm volatile("wrmsr" ::"c"(msr), "a"((u32)v), "d"((u32)(v >> 32)));
}
static inline void rm_fpu_words(u16 *status, u16 *control)
{
    *status = 0xffff;
    *control = 0xffff;
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(*status), "+m"(*control));
}
static inline void rm_cli() { asm volatile("cli"); }
static inline void rm_pause() { asm volatile("pause"); }
[[noreturn]] static inline void rm_halt_forever()
{
    for (;;)
        asm volatile("hlt");
}
static inline void rm_lidt(u16 limit, u32 base)
{
    struct __attribute__((packed)) {
        u16 l;
        u32 b;
    } d = {limit, base};
    asm volatile("lidtl %0" ::"m"(d));
}
static inline void rm_lgdt(u16 limit, u32 base)
{
    struct __attribute__((packed)) {
        u16 l;
        u32 b;
    } d = {limit, base};
    asm volatile("lgdtl %0" ::"m"(d));
}
static inline u8 rm_inb(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void rm_outb(u8 v, u16 port) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
static inline void rm_outw(u16 v, u16 port) { asm volatile("outw %0, %1" ::"a"(v), "Nd"(port)); }
static inline void rm_far_call(u32 far_ptr)
{
    asm volatile("lcallw *%0" ::"m"(far_ptr) : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory");
}

#endif

// The switch into 32-bit code (entry.S); the host fake records it.
extern "C" [[noreturn]] void switch_to_32bit(u32 entry, u32 block_linear);

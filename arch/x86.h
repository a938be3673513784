// The platform seam: one small function per privileged or platform
// instruction, nothing more. The image gets the real instructions inline;
// the host build declares the same functions and tests link the fakes of
// tests/fakes/arch_fake.cpp, which script the answers and record the calls.
#pragma once

#include "arch/types.h"

// Control-register and flags bits, named once for every user.
inline constexpr u64 CR0_EM = 1ull << 2;
inline constexpr u64 CR0_TS = 1ull << 3;
inline constexpr u64 CR4_PGE = 1ull << 7;
inline constexpr u64 CR4_LA57 = 1ull << 12;
inline constexpr u64 CR4_OSXSAVE = 1ull << 18;
inline constexpr u64 CR4_PKE = 1ull << 22;
inline constexpr u64 RFLAGS_IF = 1ull << 9;
inline constexpr u64 RFLAGS_DF = 1ull << 10;

struct cpuid_regs {
    u32 eax, ebx, ecx, edx;
};

struct descriptor_ptr {
    u16 limit;
    u64 base;
} __attribute__((packed));

#ifdef BOOT_HOST

void arch_cpuid(u32 leaf, u32 subleaf, cpuid_regs *out);
u64 arch_rdmsr(u32 msr);
void arch_wrmsr(u32 msr, u64 value);
u64 arch_read_cr0();
u64 arch_read_cr2();
u64 arch_read_cr3();
u64 arch_read_cr4();
void arch_write_cr0(u64 v);
void arch_write_cr3(u64 v);
void arch_write_cr4(u64 v);
void arch_lgdt(const descriptor_ptr *d);
void arch_lidt(const descriptor_ptr *d);
void arch_sidt(descriptor_ptr *d);
void arch_ltr(u16 selector);
void arch_lldt(u16 selector);
// RDRAND: true and *out set when the processor delivered a value.
bool arch_rdrand(u64 *out);
u64 arch_rdtsc();
u64 arch_rdtscp(u32 *aux);
u64 arch_xgetbv(u32 index);
void arch_clflush(const volatile void *p);
void arch_mfence();
void arch_pause();
void arch_invlpg(u64 address);
void arch_flush_tlb();
// The x87 probe: true when FNINIT leaves the status and control words an FPU
// answers with.
bool arch_fpu_present();
void arch_cli();
void arch_hlt();
[[noreturn]] void arch_halt_forever();
u8 arch_inb(u16 port);
u16 arch_inw(u16 port);
u32 arch_inl(u16 port);
void arch_outb(u8 value, u16 port);
void arch_outw(u16 value, u16 port);
void arch_outl(u32 value, u16 port);
void arch_io_delay();
void arch_vmgexit();
// PVALIDATE and RMPADJUST return the instruction's eax result; *no_change
// gets the carry flag of PVALIDATE.
int arch_pvalidate(u64 vaddr, bool huge, bool validate, bool *no_change);
int arch_rmpadjust(u64 vaddr, bool huge, u64 attrs);
// The registers a service-module call passes and returns.
struct vmgexit_regs {
    u64 rax, rcx, rdx, r8, r9;
};
// VMGEXIT with rax, rcx, rdx, r8 and r9 loaded from *regs and stored back.
void arch_vmgexit_regs(vmgexit_regs *regs);
// Loads cr3, reads *p through the new tables, puts the old CR3 back and
// returns the value read; nothing touches memory in between, since the stack
// may read differently through the new tables.
u64 arch_read_through_cr3(u64 cr3, const volatile u64 *p);
// Halts for good with the stack pointer at 0xfffffffffffff000, so that
// nothing can run on memory that just read wrongly.
[[noreturn]] void arch_halt_without_stack();
u64 arch_read_flags();
void arch_sti();
struct tdcall_regs {
    u64 rax, rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
// TDCALL with the registers in and out of *regs; returns rax. Of C linkage:
// the host form of tdx_call.S calls it for its TDCALL.
extern "C" u64 arch_tdcall(tdcall_regs *regs);
// Pointer to a physical address. The image runs identity-mapped, so this is
// a cast there; the host tests map simulated RAM and may relocate the first
// page, which a process cannot map.
void *arch_phys_ptr(u64 phys);
// Calls the paging-depth switch code copied to code (below 4 GiB) with the
// new CR3 value; it returns with the other depth and CR3 loaded.
void arch_call_paging_trampoline(u64 code, u64 new_cr3);

#else

static inline void arch_cpuid(u32 leaf, u32 subleaf, cpuid_regs *out)
{
    asm volatile("cpuid"
                 : "=a"(out->eax), "=b"(out->ebx), "=c"(out->ecx), "=d"(out->edx)
                 : "a"(leaf), "c"(subleaf));
}

static inline u64 arch_rdmsr(u32 msr)
{
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return ((u64)hi << 32) | lo;
}

static inline void arch_wrmsr(u32 msr, u64 value)
{
    asm volatile("wrmsr" ::"c"(msr), "a"((u32)value), "d"((u32)(value >> 32)) : "memory");
}

#define ARCH_CR_READ(n)                                                                                      \
    static inline u64 arch_read_cr##n()                                                                      \
    {                                                                                                        \
        u64 v;                                                                                               \
        asm volatile("mov %%cr" #n ", %0" : "=r"(v)::"memory");                                              \
        return v;                                                                                            \
    }
ARCH_CR_READ(0)
ARCH_CR_READ(2)
ARCH_CR_READ(3)
ARCH_CR_READ(4)
#undef ARCH_CR_READ

static inline void arch_write_cr0(u64 v) { asm volatile("mov %0, %%cr0" ::"r"(v) : "memory"); }
static inline void arch_write_cr3(u64 v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
static inline void arch_write_cr4(u64 v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }
static inline void arch_lgdt(const descriptor_ptr *d) { asm volatile("lgdt %0" ::"m"(*d) : "memory"); }
static inline void arch_lidt(const descriptor_ptr *d) { asm volatile("lidt %0" ::"m"(*d) : "memory"); }
static inline void arch_sidt(descriptor_ptr *d) { asm volatile("sidt %0" : "=m"(*d)); }
static inline void arch_ltr(u16 selector) { asm volatile("ltr %0" ::"r"(selector)); }
static inline void arch_lldt(u16 selector) { asm volatile("lldt %0" ::"r"(selector)); }

static inline bool arch_rdrand(u64 *out)
{
    bool ok;
    asm volatile("rdrand %0" : "=r"(*out), "=@ccc"(ok));
    return ok;
}

static inline u64 arch_rdtsc()
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return ((u64)hi << 32) | lo;
}

static inline u64 arch_rdtscp(u32 *aux)
{
    u32 lo, hi;
    asm volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(*aux));
    return ((u64)hi << 32) | lo;
}

static inline u64 arch_xgetbv(u32 index)
{
    u32 lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return ((u64)hi << 32) | lo;
}

static inline void arch_clflush(const volatile void *p)
{
    asm volatile("clflush %0" ::"m"(*(const volatile char *)p));
}
static inline void arch_mfence() { asm volatile("mfence" ::: "memory"); }
static inline void arch_pause() { asm volatile("pause" ::: "memory"); }
static inline void arch_invlpg(u64 address) { asm volatile("invlpg (%0)" ::"r"(address) : "memory"); }
static inline void arch_flush_tlb() { arch_write_cr3(arch_read_cr3()); }

static inline bool arch_fpu_present()
{
    u16 status = 0xffff, control = 0xffff;
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(status), "+m"(control));
    return status == 0 && (control & 0x103f) == 0x003f;
}

static inline void arch_cli() { asm volatile("cli" ::: "memory"); }
static inline void arch_hlt() { asm volatile("hlt" ::: "memory"); }
[[noreturn]] static inline void arch_halt_forever()
{
    for (;;)
        asm volatile("hlt" ::: "memory");
}

static inline u8 arch_inb(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline u16 arch_inw(u16 port)
{
    u16 v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline u32 arch_inl(u16 port)
{
    u32 v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void arch_outb(u8 value, u16 port) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
static inline void arch_outw(u16 value, u16 port) { asm volatile("outw %0, %1" ::"a"(value), "Nd"(port)); }
static inline void arch_outl(u32 value, u16 port) { asm volatile("outl %0, %1" ::"a"(value), "Nd"(port)); }
// A write to the unused port 0x80 takes about a microsecond.
static inline void arch_io_delay() { asm volatile("outb %%al, $0x80" ::"a"(0)); }

static inline void arch_vmgexit() { asm volatile("rep; vmmcall" ::: "memory"); }

static inline int arch_pvalidate(u64 vaddr, bool huge, bool validate, bool *no_change)
{
    int rc;
    bool cf;
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
                 : "=a"(rc), "=@ccc"(cf)
                 : "a"(vaddr), "c"((u64)huge), "d"((u64)validate)
                 : "memory", "cc");
    *no_change = cf;
    return rc;
}

static inline int arch_rmpadjust(u64 vaddr, bool huge, u64 attrs)
{
    int rc;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
                 : "=a"(rc)
                 : "a"(vaddr), "c"((u64)huge), "d"(attrs)
                 : "memory", "cc");
    return rc;
}

struct vmgexit_regs {
    u64 rax, rcx, rdx, r8, r9;
};

static inline void arch_vmgexit_regs(vmgexit_regs *r)
{
    register u64 r8 asm("r8") = r->r8;
    register u64 r9 asm("r9") = r->r9;
    asm volatile("rep; vmmcall" : "+a"(r->rax), "+c"(r->rcx), "+d"(r->rdx), "+r"(r8), "+r"(r9) : : "memory");
    r->r8 = r8;
    r->r9 = r9;
}

static inline u64 arch_read_through_cr3(u64 cr3, const volatile u64 *p)
{
    u64 old, v;
    asm volatile("mov %%cr3, %0\n\t"
                 "mov %2, %%cr3\n\t"
                 "mov (%3), %1\n\t"
                 "mov %0, %%cr3"
                 : "=&r"(old), "=&r"(v)
                 : "r"(cr3), "r"(p)
                 : "memory");
    return v;
}

[[noreturn]] static inline void arch_halt_without_stack()
{
    asm volatile("mov $0xfffffffffffff000, %%rsp\n\t"
                 "1: hlt\n\t"
                 "jmp 1b" ::
                     : "memory");
    __builtin_unreachable();
}

static inline u64 arch_read_flags()
{
    u64 f;
    asm volatile("pushfq; popq %0" : "=r"(f)::"memory");
    return f;
}

static inline void arch_sti() { asm volatile("sti" ::: "memory"); }

struct tdcall_regs {
    u64 rax, rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};

static inline u64 arch_tdcall(tdcall_regs *r)
{
    register u64 r8 asm("r8") = r->r8;
    register u64 r9 asm("r9") = r->r9;
    register u64 r10 asm("r10") = r->r10;
    register u64 r11 asm("r11") = r->r11;
    register u64 r12 asm("r12") = r->r12;
    register u64 r13 asm("r13") = r->r13;
    register u64 r14 asm("r14") = r->r14;
    register u64 r15 asm("r15") = r->r15;
    asm volatile(".byte 0x66, 0x0f, 0x01, 0xcc"
                 : "+a"(r->rax), "+c"(r->rcx), "+d"(r->rdx), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11),
                   "+r"(r12), "+r"(r13), "+r"(r14), "+r"(r15), "+b"(r->rbx), "+D"(r->rdi), "+S"(r->rsi)
                 :
                 : "memory");
    r->r8 = r8;
    r->r9 = r9;
    r->r10 = r10;
    r->r11 = r11;
    r->r12 = r12;
    r->r13 = r13;
    r->r14 = r14;
    r->r15 = r15;
    return r->rax;
}

static inline void *arch_phys_ptr(u64 phys) { return (void *)(uintptr_t)phys; }

// A plain call: the copied code preserves what a function must.
static inline void arch_call_paging_trampoline(u64 code, u64 new_cr3)
{
    ((void (*)(u64))(uintptr_t)code)(new_cr3);
}

#endif

/*
 * Implements the platform's processor primitives on one global, g_fake_cpu, so kernel-side code
 * runs in an ordinary process. Reads are answered from scripted fields, maps or hooks, while
 * writes update the same state and many of them leave a log entry or a count for the test to
 * check. Where a hook is set, the access is usually recorded first and the hook called afterwards.
 * The two halt primitives throw fake_halted instead of stopping. State carries over between tests
 * until fake_cpu_reset() replaces the whole object, hooks included.
 */
#include "tests/fakes/arch_fake.h"

#include "tests/fakes/phys_mem.h"

fake_cpu g_fake_cpu;

void fake_cpu_reset() { g_fake_cpu = fake_cpu{}; }

std::vector<port_access> fake_cpu::port_writes() const
{
    std::vector<port_access> w;
    for (const auto &a : ports)
        if (a.write)
            w.push_back(a);
    return w;
}

void arch_cpuid(u32 leaf, u32 subleaf, cpuid_regs *out)
{
    // An answer for the exact (leaf, subleaf) pair wins over one registered for the whole leaf, so
    // a test can override a single subleaf and keep the general answer for the rest.
    auto &c = g_fake_cpu;
    if (auto it = c.cpuid.find({leaf, subleaf}); it != c.cpuid.end())
        *out = it->second;
    else if (auto it2 = c.cpuid_any_subleaf.find(leaf); it2 != c.cpuid_any_subleaf.end())
        *out = it2->second;
    else
        *out = cpuid_regs{};
}

u64 arch_rdmsr(u32 msr)
{
    auto it = g_fake_cpu.msr.find(msr);
    return it == g_fake_cpu.msr.end() ? 0 : it->second;
}

void arch_wrmsr(u32 msr, u64 value)
{
    // The value is stored before the hook runs, so the hook can read it back with arch_rdmsr or
    // replace it in the map.
    g_fake_cpu.msr[msr] = value;
    g_fake_cpu.msr_writes.emplace_back(msr, value);
    if (g_fake_cpu.on_wrmsr)
        g_fake_cpu.on_wrmsr(msr, value);
}

u64 arch_read_cr0() { return g_fake_cpu.cr0; }
u64 arch_read_cr2() { return g_fake_cpu.cr2; }
u64 arch_read_cr3() { return g_fake_cpu.cr3; }
u64 arch_read_cr4() { return g_fake_cpu.cr4; }
void arch_write_cr0(u64 v) { g_fake_cpu.cr0 = v; }
void arch_write_cr3(u64 v)
{
    // A CR3 load counts as a TLB flush, in the same counter as arch_flush_tlb.
    g_fake_cpu.cr3 = v;
    g_fake_cpu.tlb_flushes++;
}
void arch_write_cr4(u64 v) { g_fake_cpu.cr4 = v; }
void arch_lgdt(const descriptor_ptr *d) { g_fake_cpu.gdt = *d; }
void arch_lidt(const descriptor_ptr *d)
{
    g_fake_cpu.idt = *d;
    g_fake_cpu.idt_loads++;
}
void arch_sidt(descriptor_ptr *d) { *d = g_fake_cpu.idt; }
void arch_ltr(u16 selector) { g_fake_cpu.tr = selector; }
void arch_lldt(u16 selector) { g_fake_cpu.ldt = selector; }

bool arch_rdrand(u64 *out)
{
    auto &q = g_fake_cpu.rdrand;
    if (q.empty())
        return false;
    // An empty optional is consumed like a value, so {nullopt, 7} fails once and then gives 7. On
    // failure *out is left untouched.
    auto v = q.front();
    q.pop_front();
    if (!v)
        return false;
    *out = *v;
    return true;
}

u64 arch_rdtsc()
{
    // Returns the counter before stepping it: from 0 with step 1 the reads give 0, 1, 2.
    u64 v = g_fake_cpu.tsc;
    g_fake_cpu.tsc += g_fake_cpu.tsc_step;
    return v;
}

u64 arch_rdtscp(u32 *aux)
{
    *aux = g_fake_cpu.tsc_aux;
    return arch_rdtsc();
}

u64 arch_xgetbv(u32 index)
{
    auto it = g_fake_cpu.xcr.find(index);
    return it == g_fake_cpu.xcr.end() ? 0 : it->second;
}

void arch_clflush(const volatile void *p) { g_fake_cpu.clflushed.push_back((u64)(uintptr_t)p); }
void arch_mfence() {}
void arch_pause() {}
void arch_invlpg(u64 address) { g_fake_cpu.invlpg.push_back(address); }
void arch_flush_tlb() { g_fake_cpu.tlb_flushes++; }
bool arch_fpu_present() { return g_fake_cpu.fpu; }
void arch_cli() { g_fake_cpu.interrupts_enabled = false; }
void arch_sti() { g_fake_cpu.interrupts_enabled = true; }
// Bit 1 of RFLAGS reads as one on x86 and bit 9 is IF, so the result is 0x202 with interrupts on
// and 0x2 with them off.
u64 arch_read_flags() { return 0x2 | (g_fake_cpu.interrupts_enabled ? 1ull << 9 : 0); }
void arch_hlt() { g_fake_cpu.hlt_count++; }

void arch_halt_forever()
{
    g_fake_cpu.halt_forever_count++;
    throw fake_halted{};
}

static u32 port_read(u16 port, int width)
{
    auto &c = g_fake_cpu;
    // Width 1 gives 0xff and width 2 gives 0xffff. Width 4 is handled apart because shifting a
    // 32-bit value by 32 is undefined.
    u32 mask = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
    u32 v = c.port_in ? c.port_in(port, width) & mask : mask;
    c.ports.push_back({false, width, port, v});
    return v;
}

static void port_write(u16 port, int width, u32 value)
{
    auto &c = g_fake_cpu;
    // Logged before the hook, so a hook that throws still leaves the write on record.
    c.ports.push_back({true, width, port, value});
    if (c.port_out)
        c.port_out(port, width, value);
}

u8 arch_inb(u16 port) { return (u8)port_read(port, 1); }
u16 arch_inw(u16 port) { return (u16)port_read(port, 2); }
u32 arch_inl(u16 port) { return port_read(port, 4); }
void arch_outb(u8 value, u16 port) { port_write(port, 1, value); }
void arch_outw(u16 value, u16 port) { port_write(port, 2, value); }
void arch_outl(u32 value, u16 port) { port_write(port, 4, value); }
void arch_io_delay() {}

void arch_vmgexit()
{
    g_fake_cpu.vmgexit_count++;
    if (g_fake_cpu.on_vmgexit)
        g_fake_cpu.on_vmgexit();
}

void arch_vmgexit_regs(vmgexit_regs *regs)
{
    g_fake_cpu.vmgexit_regs_in_flight = regs;
    arch_vmgexit();
    g_fake_cpu.vmgexit_regs_in_flight = nullptr;
}

u64 arch_read_through_cr3(u64 cr3, const volatile u64 *p)
{
    g_fake_cpu.reads_through_cr3.emplace_back(cr3, (u64)(uintptr_t)p);
    // The complement differs from the real value in every bit, so a comparison with a direct read
    // is sure to fail.
    return g_fake_cpu.cr3_read_differs ? ~*p : *p;
}

void arch_halt_without_stack()
{
    g_fake_cpu.halt_without_stack_count++;
    throw fake_halted{};
}

int arch_pvalidate(u64 vaddr, bool huge, bool validate, bool *no_change)
{
    *no_change = false;
    return g_fake_cpu.on_pvalidate ? g_fake_cpu.on_pvalidate(vaddr, huge, validate, no_change) : 0;
}

int arch_rmpadjust(u64 vaddr, bool huge, u64 attrs)
{
    return g_fake_cpu.on_rmpadjust ? g_fake_cpu.on_rmpadjust(vaddr, huge, attrs) : 0;
}

u64 arch_tdcall(tdcall_regs *regs)
{
    if (g_fake_cpu.on_tdcall)
        regs->rax = g_fake_cpu.on_tdcall(regs);
    // Without a hook rax still holds what the caller put there.
    return regs->rax;
}

void *arch_phys_ptr(u64 phys) { return phys_mem_ptr(phys); }

void arch_call_paging_trampoline(u64 code, u64 new_cr3)
{
    auto &c = g_fake_cpu;
    c.trampoline_calls.emplace_back(code, new_cr3);
    if (c.on_trampoline)
        c.on_trampoline(code, new_cr3);
    c.cr3 = new_cr3;
    // The exclusive or works in both directions: CR4 0x20 becomes 0x1020, and a second call brings
    // back 0x20.
    c.cr4 ^= 1ull << 12;
    c.tlb_flushes++;
}

// A scripted processor behind the platform seam. Tests set the answers they
// need, run the code, and look at what was recorded.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "arch/x86.h"

struct port_access {
    bool write;
    int width;  // 1, 2 or 4 bytes
    u16 port;
    u32 value;
    bool operator==(const port_access &) const = default;
};

// Thrown by arch_halt_forever so that a test can see a halt instead of
// hanging in it.
struct fake_halted {};

struct fake_cpu {
    std::map<std::pair<u32, u32>, cpuid_regs> cpuid;  // (leaf, subleaf); absent = zeros
    // Leaves whose answer does not depend on the subleaf.
    std::map<u32, cpuid_regs> cpuid_any_subleaf;
    std::map<u32, u64> msr;
    std::vector<std::pair<u32, u64>> msr_writes;
    std::function<void(u32 msr, u64 value)> on_wrmsr;
    u64 cr0 = 0x80000011, cr2 = 0, cr3 = 0, cr4 = 0x20;
    descriptor_ptr gdt{}, idt{};
    u16 tr = 0, ldt = 0;
    int idt_loads = 0;
    // Values RDRAND gives, in order; an empty optional is a failed RDRAND.
    // Running out also fails.
    std::deque<std::optional<u64>> rdrand;
    u64 tsc = 0, tsc_step = 1;
    u32 tsc_aux = 0;
    std::map<u32, u64> xcr;
    bool fpu = true;
    int hlt_count = 0;
    int halt_forever_count = 0;
    std::vector<u64> clflushed;
    std::vector<u64> invlpg;
    int tlb_flushes = 0;
    bool interrupts_enabled = false;

    // Port I/O: every access is recorded; reads are answered by port_in
    // (0xff.. when unset), writes go to port_out when set.
    std::vector<port_access> ports;
    std::function<u32(u16 port, int width)> port_in;
    std::function<void(u16 port, int width, u32 value)> port_out;

    std::function<void()> on_vmgexit;
    int vmgexit_count = 0;
    // The registers of arch_vmgexit_regs while its VMGEXIT runs; null for a
    // plain VMGEXIT.
    vmgexit_regs *vmgexit_regs_in_flight = nullptr;
    // arch_read_through_cr3: the (cr3, address) pairs read, and whether the
    // new tables show other bytes (an encryption bit in the wrong place).
    std::vector<std::pair<u64, u64>> reads_through_cr3;
    bool cr3_read_differs = false;
    int halt_without_stack_count = 0;
    std::function<int(u64 vaddr, bool huge, bool validate, bool *no_change)> on_pvalidate;
    std::function<int(u64 vaddr, bool huge, u64 attrs)> on_rmpadjust;
    std::function<u64(tdcall_regs *)> on_tdcall;
    // Calls of the paging-depth switch code: (code address, new CR3). The
    // hook runs first; then CR3 takes the value and CR4.LA57 flips, as the
    // real code leaves them.
    std::vector<std::pair<u64, u64>> trampoline_calls;
    std::function<void(u64 code, u64 new_cr3)> on_trampoline;

    void set_cpuid(u32 leaf, u32 subleaf, cpuid_regs r) { cpuid[{leaf, subleaf}] = r; }
    void set_cpuid(u32 leaf, cpuid_regs r) { cpuid_any_subleaf[leaf] = r; }
    std::vector<port_access> port_writes() const;
};

extern fake_cpu g_fake_cpu;

// Back to a processor with no CPUID leaves, no MSRs and empty logs.
void fake_cpu_reset();

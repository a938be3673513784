// The 32-bit head's #VC handler, run for real: a copy in low memory is
// entered in 32-bit mode (the process's 32-bit code segment) with an
// exception frame built the way the processor builds one. Its RDMSR, WRMSR,
// VMGEXIT and HLT trap in user mode; the signal handler answers them from
// the simulated SEV platform and steps over them. A VMMCALL does not trap in
// user mode under every hypervisor (one that takes it as a hypercall returns
// an error in eax), so the copy carries UD2 and two NOPs in its place.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tests/fakes/arch_fake.h"
#include "tests/fakes/phys_mem.h"
#include "tests/fakes/sev_platform.h"
#include "tests/fakes/trap_signals.h"

extern "C" {
extern const u8 vc_handler_32[], vc_handler_32_end[];
extern const u8 test32_entry[], test32_cpuid[], test32_entry_end[];
}

// Entered with esi = the handler's address, edi = the error code, eax and
// ecx = the CPUID inputs. Pushes EFLAGS, CS, EIP (the CPUID below) and the
// error code, and jumps to the handler; its IRET comes back to the CPUID's
// end, where INT3 hands control back to the test.
asm(R"(
    .text
    .code32
    .globl test32_entry, test32_cpuid, test32_entry_end
test32_entry:
    call    1f
1:  popl    %ebp
    pushfl
    pushl   $0x23
    leal    (test32_cpuid - 1b)(%ebp), %ebp
    pushl   %ebp
    pushl   %edi
    jmp     *%esi
test32_cpuid:
    .byte   0x0f, 0xa2
    int3
test32_entry_end:
    .code64
)");

namespace {

constexpr u64 LOW = 0x400000;  // code, then the stack, below 4 GiB
constexpr u64 LOW_BYTES = 0x10000;
constexpr u64 HANDLER_AT = LOW + 0x1000;
constexpr u64 STACK_TOP = LOW + LOW_BYTES - 64;

sigjmp_buf back;
struct regs32 {
    u32 eax, ebx, ecx, edx, esp, eip;
};
regs32 seen;
int halts;
int halts_allowed;
bool unexpected;

void on_trap(int, siginfo_t *, void *ctx)
{
    greg_t *g = ((ucontext_t *)ctx)->uc_mcontext.gregs;
    const u8 *ip = (const u8 *)(uintptr_t)(u32)g[REG_RIP];
    if (ip[0] == 0x0f && ip[1] == 0x30) {  // WRMSR
        arch_wrmsr((u32)g[REG_RCX], (u64)(u32)g[REG_RDX] << 32 | (u32)g[REG_RAX]);
        g[REG_RIP] += 2;
    } else if (ip[0] == 0x0f && ip[1] == 0x32) {  // RDMSR
        u64 v = arch_rdmsr((u32)g[REG_RCX]);
        g[REG_RAX] = (u32)v;
        g[REG_RDX] = (u32)(v >> 32);
        g[REG_RIP] += 2;
    } else if (ip[0] == 0x0f && ip[1] == 0x0b && ip[2] == 0x90 && ip[3] == 0x90) {  // VMGEXIT
        arch_vmgexit();
        g[REG_RIP] += 4;
    } else if (ip[0] == 0xf4) {  // HLT: wake up, or stop watching
        if (++halts <= halts_allowed) {
            g[REG_RIP] += 1;
            return;
        }
        siglongjmp(back, 2);
    } else if (ip[-1] == 0xcc) {  // INT3 after the CPUID: the handler returned
        seen = {(u32)g[REG_RAX], (u32)g[REG_RBX], (u32)g[REG_RCX],
                (u32)g[REG_RDX], (u32)g[REG_RSP], (u32)g[REG_RIP] - 1};
        siglongjmp(back, 1);
    } else {
        unexpected = true;
        siglongjmp(back, 3);
    }
}

class VcHandler32Test : public ::testing::Test {
protected:
    sev_platform hv;
    trap_signals traps;

    void SetUp() override
    {
        phys_mem_reset();
        fake_cpu_reset();
        ASSERT_EQ(mprotect((void *)LOW, LOW_BYTES, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
        std::memcpy((void *)LOW, test32_entry, test32_entry_end - test32_entry);
        size_t n = vc_handler_32_end - vc_handler_32;
        u8 *copy = (u8 *)HANDLER_AT;
        std::memcpy(copy, vc_handler_32, n);
        // The termination request and the CPUID request.
        ASSERT_EQ(stand_in_for(copy, copy + n, "\xf3\x0f\x01\xd9").size(), 2u);
        reset_platform();
        traps.install(on_trap, {SIGSEGV, SIGILL, SIGTRAP});
    }
    void TearDown() override
    {
        traps.restore();
        mprotect((void *)LOW, LOW_BYTES, PROT_READ | PROT_WRITE);
    }
    void reset_platform()
    {
        fake_cpu_reset();
        hv = sev_platform{};
        hv.hv_cpuid_any[0x80000000] = {0x80000021, 0, 0, 0};
        hv.hv_cpuid_any[0x8000001f] = {0x1b, 0x33, 0x44, 0x55};
        hv.hv_cpuid_any[1] = {0xa00f11, 0x800, 0x7ed8320b, 0x178bfbff};
        sev_platform_install(&hv);
        halts = 0;
        halts_allowed = 1;
        unexpected = false;
        seen = {};
    }
    // 1: the handler returned; 2: it halted for good.
    int run(u32 error_code, u32 function, u32 sub = 0)
    {
        int how = sigsetjmp(back, 1);
        if (how == 0)
            enter_user32((u32)LOW, (u32)STACK_TOP, function, sub, (u32)HANDLER_AT, error_code);
        EXPECT_FALSE(unexpected);
        return how;
    }
    u32 resume_point() const { return (u32)(LOW + (test32_cpuid - test32_entry) + 2); }
};

TEST_F(VcHandler32Test, CpuidThroughTheMsrProtocol)
{
    ASSERT_EQ(run(0x72, 0x8000001f), 1);
    EXPECT_EQ(seen.eax, 0x1bu);
    EXPECT_EQ(seen.ebx, 0x33u);
    EXPECT_EQ(seen.ecx, 0x44u);
    EXPECT_EQ(seen.edx, 0x55u);
    // Past the CPUID, with the error code and the frame gone.
    EXPECT_EQ(seen.eip, resume_point());
    EXPECT_EQ(seen.esp, (u32)STACK_TOP);
    std::vector<u64> requests;
    for (auto [msr, v] : g_fake_cpu.msr_writes)
        if (msr == MSR_GHCB)
            requests.push_back(v);
    EXPECT_EQ(requests, (std::vector<u64>{0x8000001f00000004ull, 0x8000001f40000004ull, 0x8000001f80000004ull,
                                          0x8000001fc0000004ull}));
    ASSERT_EQ(run(0x72, 1), 1);
    EXPECT_EQ(seen.ecx, 0x7ed8320bu);
}

TEST_F(VcHandler32Test, EverythingElseEndsTheGuestAndAsksAgainOnWaking)
{
    struct row {
        const char *name;
        u32 error_code, function;
        std::function<u64(u64, u64)> tamper;
        cpuid_regs sev, ext;
    } rows[] = {
        {"exit code", 0x7b, 0x8000001f, nullptr, {0x1b, 0, 0, 0}, {0x80000021, 0, 0, 0}},
        {"response code",
         0x72,
         0x8000001f,
         [](u64, u64 a) { return a ^ 0x1; },
         {0x1b, 0, 0, 0},
         {0x80000021, 0, 0, 0}},
        {"response bits 29:12",
         0x72,
         0x8000001f,
         [](u64, u64 a) { return a | 0x1000; },
         {0x1b, 0, 0, 0},
         {0x80000021, 0, 0, 0}},
        {"no SEV bit", 0x72, 0x8000001f, nullptr, {0x19, 0, 0, 0}, {0x80000021, 0, 0, 0}},
        {"maximum too low", 0x72, 0x80000000, nullptr, {0x1b, 0, 0, 0}, {0x8000001e, 0, 0, 0}},
    };
    for (const row &r : rows) {
        reset_platform();
        hv.hv_cpuid_any[0x8000001f] = r.sev;
        hv.hv_cpuid_any[0x80000000] = r.ext;
        hv.tamper_msr = r.tamper;
        EXPECT_EQ(run(r.error_code, r.function), 2) << r.name;
        EXPECT_EQ(hv.terminated, std::make_optional(std::make_pair(0u, 0u))) << r.name;
        // Woken once, it sent the request again.
        EXPECT_EQ(hv.events("terminate").size(), 2u) << r.name;
    }
}

}  // namespace

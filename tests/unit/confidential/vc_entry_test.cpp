// The #VC entry code of both early exception tables, entered for real with
// the frame the processor builds, in front of a real CPUID: the handler must
// answer it from the simulated platform and step over it (the processor's
// own CPUID would give other values), and every other register comes back.
#include "tests/unit/confidential/sev_fixture.h"

#include "decompressor/placement/early_idt.h"

// enter_vc_stub(stub, error_code, in[15], out[16]): in and out hold rax,
// rbx, rcx, rdx, rsi, rdi, rbp, r8-r15; out[15] is the resumed stack
// pointer.
extern "C" void enter_vc_stub(void (*stub)(), u64 error_code, const u64 *in, u64 *out);
asm(R"(
    .text
    .globl enter_vc_stub
    .type enter_vc_stub, @function
enter_vc_stub:
    pushq   %rbx
    pushq   %rbp
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    movq    %rdi, vc_stub_target(%rip)
    movq    %rcx, vc_stub_out(%rip)
    movq    %rsp, vc_stub_saved_rsp(%rip)
    andq    $-16, %rsp
    movq    %rsp, %rax
    movl    %ss, %ecx
    pushq   %rcx
    pushq   %rax
    pushfq
    movl    %cs, %ecx
    pushq   %rcx
    leaq    vc_stub_resume(%rip), %rcx
    pushq   %rcx
    pushq   %rsi
    movq    %rdx, %rax
    movq    8(%rax), %rbx
    movq    16(%rax), %rcx
    movq    24(%rax), %rdx
    movq    32(%rax), %rsi
    movq    40(%rax), %rdi
    movq    48(%rax), %rbp
    movq    56(%rax), %r8
    movq    64(%rax), %r9
    movq    72(%rax), %r10
    movq    80(%rax), %r11
    movq    88(%rax), %r12
    movq    96(%rax), %r13
    movq    104(%rax), %r14
    movq    112(%rax), %r15
    movq    0(%rax), %rax
    jmpq    *vc_stub_target(%rip)
vc_stub_resume:
    cpuid
    pushq   %rax
    movq    vc_stub_out(%rip), %rax
    movq    %rbx, 8(%rax)
    movq    %rcx, 16(%rax)
    movq    %rdx, 24(%rax)
    movq    %rsi, 32(%rax)
    movq    %rdi, 40(%rax)
    movq    %rbp, 48(%rax)
    movq    %r8, 56(%rax)
    movq    %r9, 64(%rax)
    movq    %r10, 72(%rax)
    movq    %r11, 80(%rax)
    movq    %r12, 88(%rax)
    movq    %r13, 96(%rax)
    movq    %r14, 104(%rax)
    movq    %r15, 112(%rax)
    popq    %rcx
    movq    %rcx, 0(%rax)
    movq    %rsp, 120(%rax)
    movq    vc_stub_saved_rsp(%rip), %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbp
    popq    %rbx
    ret
    .size enter_vc_stub, . - enter_vc_stub
    .bss
    .balign 8
vc_stub_target: .quad 0
vc_stub_out: .quad 0
vc_stub_saved_rsp: .quad 0
    .text
)");

namespace {

class VcEntryTest : public SevFixture {
protected:
    u64 in[15], out[16];

    void SetUp() override
    {
        SevFixture::SetUp();
        hv.hv_cpuid_any[0x80000000] = {0x8000abcd, 0x11, 0x22, 0x33};
        install();
        sev_status_word = hv.status;
        ghcb_protocol_version = 2;
        for (int i = 0; i < 15; i++)
            in[i] = 0x1111111111111111ull * (i + 1) ^ 0x0123456789abcdefull;
        in[0] = 0xffffffff80000000ull;  // CPUID function 0x80000000
        in[2] = 0;                      // sub-function 0
        std::memset(out, 0, sizeof out);
    }
    void expect_answered()
    {
        EXPECT_EQ(out[0], 0x8000abcdu);
        EXPECT_EQ(out[1], 0x11u);
        EXPECT_EQ(out[2], 0x22u);
        EXPECT_EQ(out[3], 0x33u);
        for (int i = 4; i < 15; i++)
            EXPECT_EQ(out[i], in[i]) << "register " << i;
        EXPECT_EQ(out[15] % 16, 0u);
        EXPECT_FALSE(hv.terminated);
    }
};

TEST_F(VcEntryTest, BeforeRelocationThroughTheMsrProtocol)
{
    enter_vc_stub(vc_entry_stub_msr, SVM_EXIT_CPUID, in, out);
    expect_answered();
    EXPECT_EQ(hv.events("msr 0x4").size(), 4u);
}

TEST_F(VcEntryTest, AfterRelocationThroughTheGhcb)
{
    ghcb_in_use();
    enter_vc_stub(vc_entry_stub_ghcb, SVM_EXIT_CPUID, in, out);
    expect_answered();
    EXPECT_EQ(hv.events("ghcb 0x72").size(), 1u);
}

} // namespace

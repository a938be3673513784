// tdx_module_call_all_regs run as assembled: a harness calls it with known
// values in the callee-saved registers and records every register the
// moment it returns, while the fake TDX module answers with values of its
// own choosing in all thirteen argument registers.
#include <gtest/gtest.h>

#include "decompressor/confidential/tdx.h"
#include "tests/fakes/arch_fake.h"

namespace {

// Every general register but rsp.
struct regs_after {
    u64 rax, rcx, rdx, rsi, rdi, r8, r9, r10, r11, rbx, rbp, r12, r13, r14, r15;
};

constexpr u64 KEPT = 0x5eed000000000000ull;  // | index: rbx 1, rbp 2, r12 3 ... r15 6
constexpr u64 CHOSEN = 0xbad0000000000000ull;

}  // namespace

extern "C" void tdx_call_capture(u64 (*fn)(u64, tdcall_args *), u64 leaf, tdcall_args *a, regs_after *out);

// tdx_call_capture(fn, leaf, a, out): rdi = fn, rsi = leaf, rdx = a,
// rcx = out.
asm(R"(
    .text
    .globl  tdx_call_capture
    .type   tdx_call_capture, @function
tdx_call_capture:
    pushq   %rbp
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    pushq   %rcx
    movabsq $0x5eed000000000001, %rbx
    movabsq $0x5eed000000000002, %rbp
    movabsq $0x5eed000000000003, %r12
    movabsq $0x5eed000000000004, %r13
    movabsq $0x5eed000000000005, %r14
    movabsq $0x5eed000000000006, %r15
    movq    %rdi, %rax
    movq    %rsi, %rdi
    movq    %rdx, %rsi
    call    *%rax
    // out in rax, the returned rax kept in its place on the stack; then
    // every register into *out, in the order of regs_after.
    xchgq   %rax, (%rsp)
    .set    at, 8
    .irp    reg, rcx, rdx, rsi, rdi, r8, r9, r10, r11, rbx, rbp, r12, r13, r14, r15
    movq    %\reg, at(%rax)
    .set    at, at + 8
    .endr
    popq    %rcx
    movq    %rcx, 0(%rax)
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
    ret
    .size   tdx_call_capture, . - tdx_call_capture
)");

TEST(TdxModuleCallAllRegs, LoadsAndStoresEveryRegisterAndLeavesNoAnswerInTheScratchOnes)
{
    fake_cpu_reset();
    tdcall_regs seen{};
    g_fake_cpu.on_tdcall = [&seen](tdcall_regs *r) -> u64 {
        seen = *r;
        u64 *out = &r->rcx;  // rcx .. rsi, thirteen words
        for (int i = 0; i < 13; i++)
            out[i] = CHOSEN | (0x10 + i);
        return 0x0000000300000007ull;
    };
    tdcall_args a;
    u64 *in = &a.rcx;
    for (int i = 0; i < 13; i++)
        in[i] = 0x1000 + i;
    regs_after after{};
    tdx_call_capture(tdx_module_call_all_regs, 0x1234, &a, &after);

    // In: the leaf in rax and the block's thirteen words in their registers.
    EXPECT_EQ(seen.rax, 0x1234u);
    const u64 expect_in[13] = {seen.rcx, seen.rdx, seen.r8,  seen.r9,  seen.r10, seen.r11, seen.r12,
                               seen.r13, seen.r14, seen.r15, seen.rbx, seen.rdi, seen.rsi};
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(expect_in[i], 0x1000u + i) << "argument register " << i;
    // Out: all thirteen stored back, the status returned.
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(in[i], CHOSEN | (0x10 + i)) << "stored word " << i;
    EXPECT_EQ(after.rax, 0x0000000300000007ull);
    // The scratch registers hold nothing of the module's answer.
    const struct {
        const char *name;
        u64 value;
    } scratch[] = {{"rcx", after.rcx}, {"rdx", after.rdx}, {"r8", after.r8},   {"r9", after.r9},
                   {"r10", after.r10}, {"r11", after.r11}, {"rdi", after.rdi}, {"rsi", after.rsi}};
    for (const auto &s : scratch)
        EXPECT_EQ(s.value, 0u) << s.name;
    // The callee-saved ones are the caller's again.
    const u64 kept[] = {after.rbx, after.rbp, after.r12, after.r13, after.r14, after.r15};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(kept[i], KEPT | (i + 1)) << "callee-saved register " << i;
}

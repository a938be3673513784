// What a test needs that runs privileged code in 32-bit user mode and
// answers its faults: the signal handlers, taken on a stack of their own
// (the code under test may be on any stack, or in 32-bit mode) and put back
// as they were; the way into 32-bit mode; and the stand-in for instructions
// that must not run in user mode at all.
#pragma once

#include <signal.h>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "arch/types.h"

struct trap_signals {
    std::vector<unsigned char> stack = std::vector<unsigned char>(1 << 16);
    stack_t old_stack{};
    std::vector<std::pair<int, struct sigaction>> old;

    void install(void (*handler)(int, siginfo_t *, void *), std::initializer_list<int> signals)
    {
        stack_t alt{};
        alt.ss_sp = stack.data();
        alt.ss_size = stack.size();
        sigaltstack(&alt, &old_stack);
        struct sigaction sa {};
        sa.sa_sigaction = handler;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        for (int sig : signals) {
            old.push_back({sig, {}});
            sigaction(sig, &sa, &old.back().second);
        }
    }
    void restore()
    {
        for (auto &[sig, previous] : old)
            sigaction(sig, &previous, nullptr);
        old.clear();
        sigaltstack(&old_stack, nullptr);
    }
};

// The process's 32-bit user code and data segments.
inline constexpr u16 USER32_CS = 0x23;
inline constexpr u16 USER32_DS = 0x2b;

// Runs entry (below 4 GiB) in 32-bit mode on stack with the data segments
// loaded and eax, ecx, esi, edi as given. The way back is a signal handler's
// siglongjmp.
[[noreturn]] inline void enter_user32(u32 entry, u32 stack, u32 eax, u32 ecx, u32 esi, u32 edi)
{
    asm volatile("movw %[ds], %%ds\n\t"
                 "movw %[ds], %%es\n\t"
                 "movq %[stack], %%rsp\n\t"
                 "pushq %[cs]\n\t"
                 "pushq %[entry]\n\t"
                 "lretq"
                 :
                 : [ds] "r"(USER32_DS), [stack] "r"((u64)stack), [cs] "i"(USER32_CS), [entry] "r"((u64)entry),
                   "a"(eax), "c"(ecx), "S"(esi), "D"(edi)
                 : "memory");
    __builtin_unreachable();
}

// UD2 and two NOPs, four bytes that trap in user mode on every host, put in
// place of each copy of the four-byte instruction insn in [from, to); gives
// the places.
inline std::vector<u8 *> stand_in_for(u8 *from, u8 *to, const char *insn)
{
    std::vector<u8 *> places;
    for (u8 *q = from; q + 4 <= to; q++)
        if (!std::memcmp(q, insn, 4)) {
            std::memcpy(q, "\x0f\x0b\x90\x90", 4);
            places.push_back(q);
        }
    return places;
}

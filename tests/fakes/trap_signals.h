// The signal handlers of a test that runs privileged code in user mode and
// answers its faults: taken on a stack of their own (the code under test
// may be on any stack, or in 32-bit mode), and put back as they were.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <utility>
#include <vector>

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

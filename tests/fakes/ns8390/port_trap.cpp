/*
 * Turns the faults of port instructions into calls on device models. The signal handler gives the
 * saved registers to emulate, which decodes the instruction, passes the access to the device whose
 * range holds the port, stores the result in the saved registers and moves past the instruction,
 * so the interrupted code resumes as if hardware had answered. Devices share a fixed table of
 * eight slots, and a port without a device reads as all ones.
 */
#include "tests/fakes/ns8390/port_trap.h"

#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr int MAX_RANGES = 8;
constexpr u64 EFLAGS_DF = 1ull << 10;

// A slot is free while dev is null; its bounds count only while dev is set.
struct range {
    std::atomic<port_device *> dev{nullptr};
    std::atomic<unsigned> first{0}, count{0};
};
range ranges[MAX_RANGES];

std::atomic<u64> trapped{0};
struct sigaction previous;
std::atomic<bool> installed{false};

port_device *device_at(unsigned port)
{
    for (range &r : ranges) {
        port_device *d = r.dev.load();
        if (d && port >= r.first.load() && port < r.first.load() + r.count.load())
            return d;
    }
    return nullptr;
}

u32 do_in(unsigned port, int width)
{
    if (port_device *d = device_at(port))
        return d->port_in(port, width);
    // Nobody answers: reads float high, writes are dropped.
    return width == 1 ? 0xff : width == 2 ? 0xffff : 0xffffffffu;
}

void do_out(unsigned port, u32 value, int width)
{
    if (port_device *d = device_at(port))
        d->port_out(port, value, width);
}

// Narrow results keep the rest of the register: 0x33 read as a byte into 0x1122 gives 0x1133.
void set_acc(greg_t &rax, u32 v, int width)
{
    u64 r = u64(rax);
    if (width == 1)
        r = (r & ~0xffull) | (v & 0xff);
    else if (width == 2)
        r = (r & ~0xffffull) | (v & 0xffff);
    else
        r = v;  // a 32-bit result clears the upper half
    rax = greg_t(r);
}

// Decodes and emulates one port instruction at the fault; false when the
// instruction is something else.
bool emulate(mcontext_t &mc)
{
    const u8 *ip = reinterpret_cast<const u8 *>(mc.gregs[REG_RIP]);
    int len = 0;
    bool opsize16 = false, rep = false;
    // Steps over the prefixes, in whatever order they come; len ends at the opcode.
    for (;; len++) {
        u8 b = ip[len];
        if (b == 0x66)
            opsize16 = true;
        else if (b == 0xf3 || b == 0xf2)
            rep = true;
        else if (b == 0x2e || b == 0x36 || b == 0x3e || b == 0x26 || b == 0x64 || b == 0x65)
            continue;
        else if ((b & 0xf0) == 0x40)  // REX: no meaning for ports
            continue;
        else
            break;
        if (len > 14)
            return false;
    }
    u8 op = ip[len++];
    int wide = opsize16 ? 2 : 4;
    unsigned dx = unsigned(mc.gregs[REG_RDX]) & 0xffff;
    // Even opcodes move a byte, odd ones two or four. The first four take the port from the next
    // byte, the others from DX.
    switch (op) {
    case 0xe4:
    case 0xe5: {
        unsigned port = ip[len++];
        int w = op == 0xe4 ? 1 : wide;
        set_acc(mc.gregs[REG_RAX], do_in(port, w), w);
        break;
    }
    case 0xe6:
    case 0xe7: {
        unsigned port = ip[len++];
        int w = op == 0xe6 ? 1 : wide;
        do_out(port, u32(mc.gregs[REG_RAX]), w);
        break;
    }
    case 0xec:
    case 0xed: {
        int w = op == 0xec ? 1 : wide;
        set_acc(mc.gregs[REG_RAX], do_in(dx, w), w);
        break;
    }
    case 0xee:
    case 0xef: {
        int w = op == 0xee ? 1 : wide;
        do_out(dx, u32(mc.gregs[REG_RAX]), w);
        break;
    }
    case 0x6c:
    case 0x6d:
    case 0x6e:
    case 0x6f: {
        int w = (op & 1) ? wide : 1;
        bool input = op < 0x6e;
        u64 n = rep ? u64(mc.gregs[REG_RCX]) : 1;
        // The direction flag makes the memory pointer move downwards.
        s64 step = (u64(mc.gregs[REG_EFL]) & EFLAGS_DF) ? -w : w;
        greg_t &ptr = input ? mc.gregs[REG_RDI] : mc.gregs[REG_RSI];
        // The pointer register advances with each element: three 16-bit inputs at 0x1000 leave it
        // at 0x1006. A repeat count of zero touches neither port nor memory.
        for (u64 i = 0; i < n; i++) {
            u8 *p = reinterpret_cast<u8 *>(ptr);
            if (input) {
                u32 v = do_in(dx, w);
                std::memcpy(p, &v, size_t(w));
            } else {
                u32 v = 0;
                std::memcpy(&v, p, size_t(w));
                do_out(dx, v, w);
            }
            ptr = greg_t(u64(ptr) + u64(step));
        }
        if (rep)
            mc.gregs[REG_RCX] = 0;
        break;
    }
    default:
        return false;
    }
    // Reached only after a port instruction. For any other opcode the registers are unchanged, so
    // the previous handler sees the original fault.
    mc.gregs[REG_RIP] += len;
    trapped++;
    return true;
}

void on_fault(int sig, siginfo_t *info, void *context)
{
    auto *uc = static_cast<ucontext_t *>(context);
    if (emulate(uc->uc_mcontext))
        return;
    // Not ours: the fault goes where it went before.
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) {
            previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // Returning runs the faulting instruction again, now with the default action, which ends the
    // process.
    signal(sig, SIG_DFL);
}

}  // namespace

void port_trap_install()
{
    // Only the first call installs, so each model may call this.
    if (installed.exchange(true))
        return;
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    // Nested: an interrupt handler that runs inside a trapped access's
    // consequences may trap again.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, &previous) != 0) {
        std::perror("port_trap: sigaction");
        return;
    }
}

void port_trap_attach(unsigned first, unsigned count, port_device *dev)
{
    for (range &r : ranges)
        if (!r.dev.load()) {
            r.first = first;
            r.count = count;
            // Stored last, because device_at tests it first and must then find the bounds in
            // place.
            r.dev = dev;
            return;
        }
    // With the table full, the device is not attached and its ports stay unanswered.
    std::fprintf(stderr, "port_trap: too many devices\n");
}

void port_trap_detach(port_device *dev)
{
    // Clears every slot the device holds, which makes them free for later devices.
    for (range &r : ranges)
        if (r.dev.load() == dev)
            r.dev = nullptr;
}

u64 port_trap_instructions() { return trapped.load(); }

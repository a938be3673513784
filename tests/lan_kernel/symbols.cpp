// The host's exports by name, as the module loader binds them.
#include "tests/lan_kernel/host.h"
#include "tests/lan_kernel/host_net.h"
#include "tests/lan_kernel/kernel.h"

extern "C" {
// Resolves the names a loaded module imports to addresses inside this kernel. The declarations
// give the assembly entry points a type so that their addresses can be taken; macros then pair
// each address with its name in one constant table, and host_symbol searches that table. A name
// absent from the table does not resolve, even if the kernel defines it.
extern char __fentry__[], __x86_return_thunk[];
// One declaration per register the compiler's indirect-call thunks use.
#define THUNK(reg) extern char __x86_indirect_thunk_##reg[]
THUNK(rax);
THUNK(rbx);
THUNK(rcx);
THUNK(rdx);
THUNK(rsi);
THUNK(rdi);
THUNK(rbp);
THUNK(r8);
THUNK(r9);
THUNK(r10);
THUNK(r11);
THUNK(r12);
THUNK(r13);
THUNK(r14);
THUNK(r15);
#undef THUNK
// The asm label ties this identifier to the symbol name that modules import.
extern unsigned long stack_chk_guard asm("__ref_stack_chk_guard");
[[noreturn]] void __stack_chk_fail();
}

namespace {

struct host_export {
    const char *name;
    const void *addr;
};

// The name is the argument's own spelling, so an entry's string cannot drift from the function it
// points to. DATA does the same for objects, where a static_cast is enough.
#define FN(f)                                                                                                \
    {                                                                                                        \
#f, reinterpret_cast < const void *>(&f)                                                             \
    }
#define DATA(d)                                                                                              \
    {                                                                                                        \
#d, static_cast < const void *>(&d)                                                                  \
    }
// Reuses the name of the declaring macro above, now to build a table entry: THUNK(rax) yields
// "__x86_indirect_thunk_rax" and that symbol's address.
#define THUNK(reg)                                                                                           \
    {                                                                                                        \
        "__x86_indirect_thunk_" #reg, __x86_indirect_thunk_##reg                                             \
    }

// What lancore and the NE2000 board import; nothing else.
const host_export exports[] = {
    FN(alloc_netdev_mqs),
    FN(register_netdev),
    FN(unregister_netdev),
    FN(free_netdev),
    FN(ether_setup),
    FN(eth_mac_addr),
    FN(eth_validate_addr),
    FN(skb_clone_tx_timestamp),
    FN(skb_tstamp_tx),
    FN(_printk),
    FN(netdev_err),
    FN(netdev_warn),
    FN(netdev_notice),
    FN(__stack_chk_fail),
    DATA(param_ops_int),
    // The board's.
    FN(request_irq),
    FN(free_irq),
    FN(__const_udelay),
    FN(pci_get_device),
    FN(pci_enable_device),
    // lancore's.
    HOST_NET_EXPORTS{"memcpy", reinterpret_cast<const void *>(&memcpy)},
    {"jiffies", const_cast<const unsigned long *>(&jiffies)},
    // The build conventions' entry points.
    {"__fentry__", __fentry__},
    {"__x86_return_thunk", __x86_return_thunk},
    THUNK(rax),
    THUNK(rbx),
    THUNK(rcx),
    THUNK(rdx),
    THUNK(rsi),
    THUNK(rdi),
    THUNK(rbp),
    THUNK(r8),
    THUNK(r9),
    THUNK(r10),
    THUNK(r11),
    THUNK(r12),
    THUNK(r13),
    THUNK(r14),
    THUNK(r15),
    // A per-CPU variable: with a gs base of 0 on every processor its
    // template address is what they all read.
    {"__ref_stack_chk_guard", &stack_chk_guard},
};

}  // namespace

// Compares whole names from the top of the table and stops at the first match. On a miss it
// returns false and leaves *addr untouched, so callers must test the result before using the
// address.
bool host_symbol(const char *name, u64 *addr)
{
    for (const host_export &e : exports)
        if (str_compare(e.name, name) == 0) {
            *addr = reinterpret_cast<u64>(e.addr);
            return true;
        }
    return false;
}

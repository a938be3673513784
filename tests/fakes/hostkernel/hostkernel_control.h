// The test side of the host-kernel layer: processors, failure injection and
// a view of what the host holds, next to the services of
// drivers/net/hostkernel.h that modules import by name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "drivers/net/hostkernel.h"

inline constexpr int HOST_NR_CPUS = 8;

// The calling thread runs as processor `cpu` from now on: its gs base is
// that processor's per-CPU offset, as the modules' per-CPU accesses expect.
void hostkernel_enter_cpu(int cpu);
// The processor of the calling thread, or -1.
int hostkernel_current_cpu();

// Back to a host with no devices, no link kinds and no injected failures.
// Refuses (returns false) while any device or link kind is still present.
bool hostkernel_reset();

// Failure injection: the n-th call from now (1 = the next) fails.
struct host_faults {
    int alloc_netdev_at = 0;
    int register_netdevice_at = 0;
    int register_netdevice_error = -28;
    int rtnl_link_register_at = 0;
    int rtnl_link_register_error = -12;
    int percpu_alloc_at = 0;
    int rx_skb_alloc_at = 0;  // __netdev_alloc_skb
    bool rx_skb_alloc_always = false;
};
host_faults &hostkernel_faults();

struct host_counters {
    int link_registers = 0;
    int link_unregisters = 0;
    int allocated_devices = 0;  // live, allocated and not yet freed
    int registered_devices = 0;
    int resched_points = 0;
    int rtnl_lock_depth = 0;
    int consumed_skbs = 0;
    int live_skbs = 0;
    int clone_tx_timestamps = 0;
    int tstamp_tx = 0;
    int carrier_changes = 0;
    size_t percpu_bytes_in_use = 0;
    int rtnl_held_violations = 0;  // a call that needs the lock made without it
    int dropped_skbs = 0;
    int queue_wakes = 0;
    int tx_timeouts = 0;
    int irq_handler_runs = 0;
    u64 udelay_us = 0;
    int lock_violations = 0;  // recursion on a spin lock, release by another CPU
};
host_counters hostkernel_counters();

// Bytes that get_random_bytes returns before it falls back to real ones.
void hostkernel_script_random(const std::vector<u8> &bytes);

std::vector<net_device *> hostkernel_devices();
net_device *hostkernel_find_device(const std::string &name);
const rtnl_link_ops *hostkernel_find_link_kind(const std::string &kind);

// Creation of a device of a registered kind, as the link-configuration
// service does it: validation, allocation with the kind's set-up,
// the requested address, registration. Returns the device or null with err.
net_device *hostkernel_newlink(const std::string &kind, const std::optional<std::vector<u8>> &address,
                               int *err);
// Deletion of one device of a kind.
void hostkernel_dellink(net_device *dev);

// Packet buffers.
sk_buff *hostkernel_alloc_skb(unsigned int len, u8 tx_flags = 0);
int hostkernel_xmit(net_device *dev, sk_buff *skb);
void hostkernel_get_stats(net_device *dev, rtnl_link_stats64 *stats);
// Set hardware address through the device's operation, as the host does.
int hostkernel_set_mac_address(net_device *dev, const u8 addr[ETH_ALEN]);

// Per-CPU memory: a template pointer and one processor's copy of it.
void *percpu_alloc(size_t size, size_t align);
void percpu_free(void *template_ptr);
void *per_cpu_ptr(void *template_ptr, int cpu);

// Network devices as the host drives them.
int hostkernel_dev_open(net_device *dev);
int hostkernel_dev_close(net_device *dev);
// Receive mode: promiscuous / all-multicast flags and the multicast list.
void hostkernel_set_rx_mode(net_device *dev, bool promisc, bool allmulti,
                            const std::vector<std::vector<u8>> &multicast);
// Frames the device handed to the host's stack (netif_rx), oldest first;
// taking them frees their buffers.
std::vector<std::vector<u8>> hostkernel_take_received();

// The tick counter and the transmit watchdog: advancing the ticks runs the
// watchdog of every running device whose queue is stopped for longer than
// its period.
void hostkernel_advance_jiffies(unsigned long ticks);

// Interrupt lines. A device model drives a line (level or edge); the
// processor of the calling thread takes pending interrupts when it polls,
// and whenever it enables interrupts (locally or on the line).
enum class irq_trigger { edge, level };
void hostkernel_irq_configure(unsigned int irq, irq_trigger trigger);
// The device's interrupt output; safe to call from a signal handler.
void hostkernel_irq_output(unsigned int irq, bool active);
// Runs the handlers of every pending line the calling processor may take
// now; returns how many handler calls ran.
int hostkernel_irq_poll();
int hostkernel_irq_disable_depth(unsigned int irq);

// Called with a spin lock just before the host releases it (the tests
// check the chip's page there); null to remove.
void hostkernel_set_unlock_hook(void (*hook)(spinlock_t *lock));
// Whether the calling processor holds the lock.
bool hostkernel_holds(const spinlock_t *lock);

// Everything the host logged, one entry per call.
std::vector<std::string> hostkernel_log();
void hostkernel_log_clear();

// The host's exported symbols by name, for the module loader.
std::optional<u64> hostkernel_symbol(const std::string &name);
// The version magic this host accepts.
const char *hostkernel_vermagic();

// The host kernel's network core: the device, Ethernet, packet-buffer,
// transmit-queue, logging, spin-lock, delay, CRC and parameter services the
// modules import (drivers/net/hostkernel.h), written once for both
// host-kernel layers, the hosted one of the unit tests and the lan test
// kernel's bare-metal one. It is freestanding (no C library); what differs
// between the layers reaches it through the hooks below, which each layer
// defines.
#pragma once

#include <stdarg.h>

#include "drivers/net/hostkernel.h"

// ---------------------------------------------------------------------------
// Hooks: each layer defines these.

// Memory, zero-filled; null when out.
void *net_core_zalloc(u64 bytes);
void net_core_free(void *p);

// The lock over the core's own records (the device list). The core never
// holds it while module code or another hook runs.
unsigned long net_core_lock();
void net_core_unlock(unsigned long flags);

// One log entry: a level 0-7 (-1: none), a prefix (the device's name and
// ": ", or empty) and the message. Returns the message's length.
int net_core_vlog(int level, const char *prefix, const char *fmt, va_list ap);

// Waits at least ns nanoseconds (or counts the wait).
void net_core_delay_ns(u64 ns);

// The calling processor, and its local interrupt state: save turns local
// interrupts off and returns what restore puts back.
int net_core_cpu();
unsigned long net_core_irq_save();
void net_core_irq_restore(unsigned long flags);

// Spin-lock faults: the holder taking its lock again (it would spin for
// ever), and a release by a processor that does not hold the lock. The
// last hook runs just before every release (the layers check the chip's
// register page there).
[[noreturn]] void net_core_lock_recursion(spinlock_t *lock, const char *how);
void net_core_lock_misuse(spinlock_t *lock, const char *what);
void net_core_before_unlock(spinlock_t *lock);

// Reports a call that needs the rtnl lock made without it.
void net_core_require_rtnl(const char *what);

// Failure injection: 0, or the error the call at this site fails with.
enum class net_core_site { alloc_netdev, register_netdevice, rx_skb_alloc };
int net_core_fault(net_core_site site);

// What the layers count.
enum class net_core_event {
    device_allocated,
    device_freed,
    skb_allocated,
    skb_consumed,
    skb_dropped,
    queue_woken,
    carrier_changed,
    tx_timestamp_cloned,
    tx_timestamp_taken,
    debug_report,
    lock_wait,  // a spin lock found held by another processor
};
void net_core_note(net_core_event event);

// A frame the device handed up (netif_rx); the layer owns the buffer from
// here and frees it with net_core_free_skb.
void net_core_receive(sk_buff *skb);

// Per-CPU memory for a device's counters (null: none on this host).
void *net_core_percpu_alloc(u64 size, u64 align);
void net_core_percpu_free(void *template_ptr);

// Closes a device that is unregistered while it is up.
void net_core_close(net_device *dev);

// The room this host leaves in every packet buffer before and after the
// data.
extern const unsigned int net_core_skb_headroom;
extern const unsigned int net_core_skb_tailroom;

// ---------------------------------------------------------------------------
// What the core gives the layers besides the modules' services.

// The address record the host hands to ndo_set_mac_address.
struct net_core_sockaddr {
    u16 sa_family;
    u8 sa_data[14];
};

// A unicast address that is not all zeroes.
bool valid_ether_addr(const u8 *a);

// A buffer with room for len bytes of data (none yet), or null.
sk_buff *net_core_alloc_skb(unsigned int len);
// Frees a buffer; reason SKB_CONSUMED or a drop reason.
void net_core_free_skb(sk_buff *skb, int reason);
// The whole frame of a received buffer, its link-layer header included.
const u8 *net_core_frame(const sk_buff *skb, unsigned int *len);

// Frees every entry of a device's multicast list.
void net_core_clear_mc_list(net_device *dev);

// The registered devices, in registration order: copies up to max of them
// and returns how many there are.
unsigned net_core_devices(net_device **out, unsigned max);
net_device *net_core_find_device(const char *name);

bool net_core_queue_stopped(const netdev_queue *queue);

// A host-side message (no device).
int net_core_log(int level, const char *fmt, ...);

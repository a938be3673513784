// The lan test kernel's side of the network core (tests/fakes/hostkernel/
// net_core.cpp): its hooks, the rtnl lock, interface state, multicast
// membership and the transmit watchdog.
#include "tests/lan_kernel/host_net.h"

#include "decompressor/format.h"
#include "tests/fakes/hostkernel/net_core.h"
#include "tests/lan_kernel/host.h"
#include "tests/lan_kernel/kernel.h"

// Serves as the callback layer under the network core, which calls the net_core_ functions for
// memory, locking, logging, time and received frames. Lock misuse, buffer lifetimes and debug
// reports feed counters through the host_count_ functions, and kernel_main judges several of those
// at the end of a run. The tests use the host_ functions to open and close the device, change its
// flags and multicast list, and arm two checks: a failing receive allocation and the register page
// watch. Those calls reach the driver through netdev_ops, with the kernel lock released.
void host_queue_rx(sk_buff *skb);
void host_count_lock_error();
void host_count_watchdog();
void host_count_debug_report();
void host_count_page_error();
void host_count_lock_wait();
void host_count_skb(int delta);

namespace {
// The lock that owns a chip's register window, and the window: whenever it
// is released, the chip must have register page 0 selected.
spinlock_t *watched_lock;
// Port read by the release check, where the top two bits of the value give the selected page.
unsigned long watched_io;
// Limits the console to one page report per run, while the counter still takes each occurrence.
bool page_reported;

// Receive-buffer failure injection: the allocation that brings the count
// to zero fails.
int alloc_fault_countdown;
// Counts down without a lock, so that two processors allocating at once cannot both take the same
// step. A failed exchange reloads left and the loop tries again. With a countdown of 2, the first
// call makes it 1 and returns false, the second makes it 0 and returns true; at 0 or below nothing
// fails.
bool take_alloc_fault()
{
    int left = __atomic_load_n(&alloc_fault_countdown, __ATOMIC_RELAXED);
    while (left > 0)
        if (__atomic_compare_exchange_n(&alloc_fault_countdown, &left, left - 1, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return left == 1;
    return false;
}

// The rtnl lock: one processor at a time, taken again by its holder.
u32 rtnl_word;
s32 rtnl_owner = -1;
int rtnl_depth;

// The depth is looked at only once the owner matches, so a processor that does not hold the lock
// never relies on it.
bool rtnl_held_here()
{
    return __atomic_load_n(&rtnl_owner, __ATOMIC_RELAXED) == s32(cpu_id()) && rtnl_depth > 0;
}
}  // namespace

// ---------------------------------------------------------------------------
// The network core's hooks (net_core.h).

void *net_core_zalloc(u64 bytes) { return kmalloc(bytes); }
void net_core_free(void *p) { kfree(p); }
unsigned long net_core_lock() { return kernel_lock(); }
void net_core_unlock(unsigned long flags) { kernel_unlock(flags); }

int net_core_vlog(int level, const char *prefix, const char *fmt, va_list ap)
{
    // The text is formatted first so that prefix and message go out in one kprintf call. A
    // negative level means that no level tag is printed.
    char buf[512];
    int n = format_to_buffer(buf, sizeof buf, fmt, ap);
    if (level >= 0)
        kprintf("host: <%d>%s%s", level, prefix, buf);
    else
        kprintf("host: %s%s", prefix, buf);
    return n;
}

void net_core_delay_ns(u64 ns) { delay_ns(ns); }

int net_core_cpu() { return int(cpu_id()); }
unsigned long net_core_irq_save() { return irq_save(); }
void net_core_irq_restore(unsigned long flags) { irq_restore(flags); }

// Panics because a processor spinning on a lock it holds itself would never get it.
void net_core_lock_recursion(spinlock_t *lock, const char *how)
{
    host_count_lock_error();
    kernel_panic("spin lock %p taken twice on processor %u (%s)", static_cast<void *>(lock), cpu_id(), how);
}

void net_core_lock_misuse(spinlock_t *lock, const char *what)
{
    host_count_lock_error();
    kprintf("host: <3>%s: %p\n", what, static_cast<void *>(lock));
}

// Runs while the lock is still held, so the chip's command register can be read before another
// processor changes it. The lock is compared first, which keeps releases of other locks from
// touching the port. A value of 0x62 & 0xc0 gives 0x40, page 1, and is counted.
void net_core_before_unlock(spinlock_t *lock)
{
    if (lock == watched_lock && (inb(watched_io) & 0xc0)) {
        host_count_page_error();
        if (!page_reported)
            kprintf("host: <3>register lock released with page %u selected\n", inb(watched_io) >> 6);
        page_reported = true;
    }
}

void net_core_require_rtnl(const char *what)
{
    if (!rtnl_held_here()) {
        host_count_lock_error();
        kprintf("host: <3>RTNL: assertion failed in %s\n", what);
    }
}

// Only the receive-buffer site uses up the countdown; other sites get 0, which lets them go on.
int net_core_fault(net_core_site site)
{
    return site == net_core_site::rx_skb_alloc && take_alloc_fault() ? -12 : 0;
}

// Each allocation adds one live buffer and each consumed or dropped one takes it away, so the
// count must be back at 0 when kernel_main checks for buffers still held.
void net_core_note(net_core_event event)
{
    switch (event) {
    case net_core_event::skb_allocated:
        host_count_skb(1);
        break;
    case net_core_event::skb_consumed:
    case net_core_event::skb_dropped:
        host_count_skb(-1);
        break;
    case net_core_event::debug_report:
        host_count_debug_report();
        break;
    case net_core_event::lock_wait:
        host_count_lock_wait();
        break;
    default:
        break;
    }
}

void net_core_receive(sk_buff *skb) { host_queue_rx(skb); }

// No per-CPU memory: every processor runs with a gs base of 0.
void *net_core_percpu_alloc(u64 size, u64 align) { return nullptr; }
void net_core_percpu_free(void *template_ptr) {}

void net_core_close(net_device *dev) { host_dev_close(dev); }

// Room around every frame: the data never starts at the buffer's first byte
// and a board that copies a few bytes too many stays inside it.
const unsigned int net_core_skb_headroom = 64;
const unsigned int net_core_skb_tailroom = 64;

extern "C" {

void rtnl_lock()
{
    if (rtnl_held_here()) {
        rtnl_depth++;
        return;
    }
    for (;;) {
        // Set again on each round, because a failed exchange stores the value it found here. Left
        // at 1, the next try would match a held lock and take it.
        u32 free = 0;
        if (__atomic_compare_exchange_n(&rtnl_word, &free, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
        asm volatile("pause");
    }
    __atomic_store_n(&rtnl_owner, s32(cpu_id()), __ATOMIC_RELAXED);
    rtnl_depth = 1;
}

void rtnl_unlock()
{
    if (!rtnl_held_here()) {
        host_count_lock_error();
        kprintf("host: <3>RTNL: unlock without the lock\n");
        return;
    }
    if (--rtnl_depth > 0)
        return;
    // The owner is cleared before the word is released. The other way round, this store could wipe
    // out the number of the next holder.
    __atomic_store_n(&rtnl_owner, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&rtnl_word, 0, __ATOMIC_RELEASE);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// The test side.

bool host_queue_stopped(net_device *dev) { return net_core_queue_stopped(&dev->tx[0]); }

// Calls the driver's timeout for each queue stopped for more than watchdog_timeo ticks. The
// unsigned difference read as signed stays right when jiffies wraps.
void host_watchdog(net_device *dev)
{
    if (!(dev->flags & IFF_UP) || !dev->netdev_ops->ndo_tx_timeout || dev->watchdog_timeo <= 0)
        return;
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue &q = dev->tx[i];
        if (!net_core_queue_stopped(&q) || long(jiffies - q.trans_start) <= dev->watchdog_timeo)
            continue;
        kprintf("host: <4>NETDEV WATCHDOG: %s: transmit queue %u timed out %lu ms\n", dev->name, i,
                (jiffies - q.trans_start) * 1000 / HOST_HZ);
        host_count_watchdog();
        dev->netdev_ops->ndo_tx_timeout(dev, i);
        // Restarts the period, so a queue that stays stopped is reported again only after another
        // full timeout.
        q.trans_start = jiffies;
    }
}

int host_dev_open(net_device *dev)
{
    if (dev->flags & IFF_UP)
        return 0;
    if (dev->netdev_ops->ndo_validate_addr) {
        if (int err = dev->netdev_ops->ndo_validate_addr(dev))
            return err;
    }
    // Set before ndo_open so that code run from it sees the device running, and taken back if it
    // fails. IFF_UP follows only on success.
    host_set_running(dev, true);
    if (dev->netdev_ops->ndo_open) {
        if (int err = dev->netdev_ops->ndo_open(dev)) {
            host_set_running(dev, false);
            return err;
        }
    }
    dev->flags |= IFF_UP;
    if (dev->netdev_ops->ndo_set_rx_mode)
        dev->netdev_ops->ndo_set_rx_mode(dev);
    return 0;
}

// Does nothing on a device that is down, so a second close does not call ndo_stop again.
void host_dev_close(net_device *dev)
{
    if (!(dev->flags & IFF_UP))
        return;
    host_set_running(dev, false);
    if (dev->netdev_ops->ndo_stop)
        dev->netdev_ops->ndo_stop(dev);
    dev->flags &= ~IFF_UP;
}

void host_dev_set_flags(net_device *dev, u32 set, u32 clear)
{
    // A flag in both masks ends up clear. While the device is down only the flags change, and
    // host_dev_open loads the receive mode later.
    dev->flags = (dev->flags | set) & ~clear;
    if ((dev->flags & IFF_UP) && dev->netdev_ops->ndo_set_rx_mode)
        dev->netdev_ops->ndo_set_rx_mode(dev);
}

void host_set_running(net_device *dev, bool running)
{
    if (running)
        __atomic_or_fetch(&dev->state, LINK_STATE_START, __ATOMIC_SEQ_CST);
    else
        __atomic_and_fetch(&dev->state, ~LINK_STATE_START, __ATOMIC_SEQ_CST);
}

// The device's multicast list, as the host keeps it: one entry per address.
int host_mc_add(net_device *dev, const u8 addr[6])
{
    for (netdev_hw_addr *a = dev->mc_list; a; a = a->next)
        if (memcmp(a->addr, addr, ETH_ALEN) == 0)
            return -17;
    auto *a = static_cast<netdev_hw_addr *>(kmalloc(sizeof(netdev_hw_addr)));
    if (!a)
        return -12;
    memcpy(a->addr, addr, ETH_ALEN);
    unsigned long f = kernel_lock();
    a->next = dev->mc_list;
    dev->mc_list = a;
    dev->mc_count++;
    // Released before ndo_set_rx_mode, since the kernel lock is never held while module code runs.
    kernel_unlock(f);
    if ((dev->flags & IFF_UP) && dev->netdev_ops->ndo_set_rx_mode)
        dev->netdev_ops->ndo_set_rx_mode(dev);
    return 0;
}

int host_mc_del(net_device *dev, const u8 addr[6])
{
    // Walks the links rather than the entries, so removing the first entry needs no special case.
    // Returns -2 when the address is not listed.
    for (netdev_hw_addr **p = &dev->mc_list; *p; p = &(*p)->next)
        if (memcmp((*p)->addr, addr, ETH_ALEN) == 0) {
            netdev_hw_addr *gone = *p;
            unsigned long f = kernel_lock();
            *p = gone->next;
            dev->mc_count--;
            kernel_unlock(f);
            kfree(gone);
            if ((dev->flags & IFF_UP) && dev->netdev_ops->ndo_set_rx_mode)
                dev->netdev_ops->ndo_set_rx_mode(dev);
            return 0;
        }
    return -2;
}

void host_watch_register_lock(spinlock_t *lock, unsigned long io)
{
    // The port is stored first, as the lock pointer is what turns the check on.
    watched_io = io;
    watched_lock = lock;
}

void host_fail_rx_alloc(int nth) { __atomic_store_n(&alloc_fault_countdown, nth, __ATOMIC_RELAXED); }

// The host's network-stack services behind lancore: locks, lines, buffers
// handed up, the transmit queue and its watchdog.
#include "tests/lan_kernel/host_net.h"

#include "decompressor/format.h"
#include "tests/lan_kernel/host.h"
#include "tests/lan_kernel/kernel.h"

// Implements the locks, buffer and queue calls that a network driver makes, with checks that turn
// driver mistakes into counters and messages. Received frames are allocated here, classified by
// eth_type_trans and handed to the host's list by netif_rx. Waking a transmit queue merely clears
// its stop bit, and the host's polling sends the waiting frames later. Opening, closing and
// changing flags or multicast entries go through the device's own callbacks, with IFF_UP deciding
// whether the receive mode is reloaded. The test can also watch one register lock and make a
// chosen receive allocation fail.
void host_queue_rx(sk_buff *skb);
void host_count_lock_error();
void host_count_watchdog();
void host_count_debug_report();
void host_count_page_error();
void host_count_lock_wait();
void host_transmit_backlog();

namespace {
// A lock held by this very processor can never be released while it
// spins: that is reported, not waited for. Held by another, it is waited
// for (and the wait counted).
// A holder on another processor names itself within a few instructions of
// taking the lock, so only a lasting "held by me" counts.
constexpr unsigned SELF_HOLD_SPINS = 100000;

void acquire(spinlock_t *l, const char *how)
{
    s32 me = s32(cpu_id());
    bool waited = false;
    for (unsigned mine = 0;;) {
        u32 free = 0;
        if (__atomic_compare_exchange_n(&l->locked, &free, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
        // Counts sightings in a row and starts again at zero when the owner is someone else. The
        // owner is written just after the lock is taken, so a single reading may be out of date.
        mine = __atomic_load_n(&l->owner, __ATOMIC_RELAXED) == me ? mine + 1 : 0;
        if (mine > SELF_HOLD_SPINS) {
            host_count_lock_error();
            kernel_panic("spin lock %p taken twice on processor %d (%s)", static_cast<void *>(l), me, how);
        }
        waited = true;
        asm volatile("pause");
    }
    __atomic_store_n(&l->owner, me, __ATOMIC_RELAXED);
    if (waited)
        host_count_lock_wait();
}
// The lock that owns a chip's register window, and the window: whenever it
// is released, the chip must have register page 0 selected.
spinlock_t *watched_lock;
unsigned long watched_io;
bool page_reported;

void release(spinlock_t *l)
{
    // Checked while the lock is still held, since afterwards another processor may select a page.
    // The top two bits of the register hold the page: 0x22 is page 0, and 0x62 is page 1 and gets
    // counted. The message appears once, the counter rises each time.
    if (l == watched_lock && (inb(u16(watched_io)) & 0xc0)) {
        host_count_page_error();
        if (!page_reported)
            kprintf("host: <3>register lock released with page %u selected\n", inb(u16(watched_io)) >> 6);
        page_reported = true;
    }
    if (!__atomic_load_n(&l->locked, __ATOMIC_RELAXED)) {
        host_count_lock_error();
        kprintf("host: <3>release of spin lock %p that is not held\n", static_cast<void *>(l));
    }
    // The owner is cleared before the lock opens; the other way round, this could wipe out the
    // name of the next holder.
    __atomic_store_n(&l->owner, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&l->locked, 0, __ATOMIC_RELEASE);
}

constexpr unsigned long QUEUE_STOPPED = QUEUE_STATE_DRV_XOFF;

// Receive-buffer failure injection: the allocation that brings the count
// to zero fails.
int alloc_fault_countdown;
// With a countdown of 3, two calls pass and the third fails, leaving 0, which means off. A failed
// exchange reloads the value, so two processors cannot both use up the same step.
bool take_alloc_fault()
{
    int left = __atomic_load_n(&alloc_fault_countdown, __ATOMIC_RELAXED);
    while (left > 0)
        if (__atomic_compare_exchange_n(&alloc_fault_countdown, &left, left - 1, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return left == 1;
    return false;
}
constexpr u8 PACKET_HOST = 0, PACKET_BROADCAST = 1, PACKET_MULTICAST = 2, PACKET_OTHERHOST = 3;
}  // namespace

extern "C" {

unsigned long _raw_spin_lock_irqsave(spinlock_t *lock)
{
    // Interrupts go off before the lock is taken. Otherwise a handler on this processor could
    // interrupt the holder and spin on the same lock forever. Unlocking goes in the reverse order
    // for the same reason.
    unsigned long f = irq_save();
    acquire(lock, "interrupts saved");
    return f;
}
void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
    release(lock);
    irq_restore(flags);
}
void _raw_spin_lock(spinlock_t *lock) { acquire(lock, "plain"); }
void _raw_spin_unlock(spinlock_t *lock) { release(lock); }

// The one place that asks for an injected failure, so frames made by host_xmit are not affected.
sk_buff *__netdev_alloc_skb(net_device *dev, unsigned int length, u32 gfp)
{
    if (take_alloc_fault())
        return nullptr;
    sk_buff *skb = host_alloc_skb(length);
    if (skb)
        skb->dev = dev;
    return skb;
}

u16 eth_type_trans(sk_buff *skb, net_device *dev)
{
    const u8 *h = skb->data;
    // The lowest bit of the first address byte marks a group address, which covers broadcast and
    // multicast.
    if (h[0] & 1)
        skb->pkt_type = memcmp(h, dev->broadcast, ETH_ALEN) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
    else
        skb->pkt_type = memcmp(h, dev->dev_addr, ETH_ALEN) == 0 ? PACKET_HOST : PACKET_OTHERHOST;
    // The header must be complete, 14 bytes, before this is called. IPv4's bytes 08 00 become
    // 0x0008 on this little-endian machine.
    u16 proto = u16(h[12] | h[13] << 8);  // as stored: network order
    skb->data += ETH_HLEN;
    skb->len -= ETH_HLEN;
    skb->dev = dev;
    skb->protocol = proto;
    return proto;
}

bool skb_defer_rx_timestamp(sk_buff *skb) { return false; }

// The frame now belongs to the receive list, and whoever takes it with host_next_rx frees it.
int netif_rx(sk_buff *skb)
{
    host_queue_rx(skb);
    return 0;
}

void dev_kfree_skb_any_reason(sk_buff *skb, int reason) { host_free_skb(skb); }

unsigned long dev_trans_start(net_device *dev)
{
    unsigned long last = 0;
    // Finds the latest start among the queues, skipping those with a zero stamp. The signed
    // difference keeps the order right when the tick counter wraps.
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        if (dev->tx[i].trans_start && (!last || long(dev->tx[i].trans_start - last) > 0))
            last = dev->tx[i].trans_start;
    return last;
}

// Frames waiting are sent from the host's deferred work, never from inside
// the interrupt service that wakes the queue.
void netif_tx_wake_queue(netdev_queue *queue)
{
    // An atomic update, so other state bits changed by another processor at the same time are not
    // lost.
    __atomic_and_fetch(&queue->state, ~QUEUE_STOPPED, __ATOMIC_SEQ_CST);
}

void __dynamic_netdev_dbg(_ddebug *descriptor, const net_device *dev, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    format_to_buffer(buf, sizeof buf, fmt, ap);
    va_end(ap);
    kprintf("host: <7>%s: %s", dev ? dev->name : "(no device)", buf);
    host_count_debug_report();
}

u32 crc32_le(u32 crc, const u8 *p, u64 len)
{
    while (len--) {
        // Works bit by bit with the reflected polynomial, lowest bit first. The start value and
        // any final inversion are the caller's business: from 0, the single byte 0x01 gives
        // 0x77073096.
        crc ^= *p++;
        for (int k = 0; k < 8; k++)
            crc = crc & 1 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    }
    return crc;
}

// Each macro level settles two index bits, the lowest first, and gives them the mirrored weights
// in the value. The table thus begins 0, 128, 64, 192, and entry 4 is 32.
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
const u8 byte_rev_table[256] = {R6(0), R6(2), R6(1), R6(3)};
#undef R2
#undef R4
#undef R6

}  // extern "C"

// Looks at queue 0 alone, so a device's stop state on other queues does not hold back the backlog.
bool host_queue_stopped(net_device *dev) { return dev->tx[0].state & QUEUE_STOPPED; }

// Must be called with the transmit lock held, as host_poll does, so that the timeout callback does
// not overlap a transmit.
void host_watchdog(net_device *dev)
{
    if (!(dev->flags & IFF_UP) || !dev->netdev_ops->ndo_tx_timeout || dev->watchdog_timeo <= 0)
        return;
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue &q = dev->tx[i];
        if (!(q.state & QUEUE_STOPPED) || long(jiffies - q.trans_start) <= dev->watchdog_timeo)
            continue;
        kprintf("host: <4>NETDEV WATCHDOG: %s: transmit queue %u timed out %lu ms\n", dev->name, i,
                (jiffies - q.trans_start) * 1000 / HOST_HZ);
        host_count_watchdog();
        dev->netdev_ops->ndo_tx_timeout(dev, i);
        // Restarts the clock, so a queue that stays stopped is reported again after another full
        // timeout and not on every poll.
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
    // Set before ndo_open, so the driver already sees the device as running there, and taken back
    // if opening fails. IFF_UP follows only on success, which keeps the backlog from sending to a
    // half-opened device.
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

void host_dev_close(net_device *dev)
{
    if (!(dev->flags & IFF_UP))
        return;
    // Cleared before ndo_stop, so driver code that tests the running bit sees the device going
    // down. IFF_UP is dropped last.
    host_set_running(dev, false);
    if (dev->netdev_ops->ndo_stop)
        dev->netdev_ops->ndo_stop(dev);
    dev->flags &= ~IFF_UP;
}

void host_dev_set_flags(net_device *dev, u32 set, u32 clear)
{
    // A bit given in both set and clear ends up cleared.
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
    // Entries are not counted per user: adding an address twice returns -17, and one delete
    // removes it.
    for (netdev_hw_addr *a = dev->mc_list; a; a = a->next)
        if (memcmp(a->addr, addr, ETH_ALEN) == 0)
            return -17;
    auto *a = static_cast<netdev_hw_addr *>(kmalloc(sizeof(netdev_hw_addr)));
    if (!a)
        return -12;
    memcpy(a->addr, addr, ETH_ALEN);
    // The entry is filled in before it is linked, and the list and its count change together under
    // the lock.
    unsigned long f = kernel_lock();
    a->next = dev->mc_list;
    dev->mc_list = a;
    dev->mc_count++;
    kernel_unlock(f);
    if ((dev->flags & IFF_UP) && dev->netdev_ops->ndo_set_rx_mode)
        dev->netdev_ops->ndo_set_rx_mode(dev);
    return 0;
}

int host_mc_del(net_device *dev, const u8 addr[6])
{
    // Walks the links rather than the entries, so removing the first entry needs no special case.
    for (netdev_hw_addr **p = &dev->mc_list; *p; p = &(*p)->next)
        if (memcmp((*p)->addr, addr, ETH_ALEN) == 0) {
            netdev_hw_addr *gone = *p;
            unsigned long f = kernel_lock();
            *p = gone->next;
            dev->mc_count--;
            kernel_unlock(f);
            // Freed once nothing links to it, and before the receive mode is reloaded from the
            // shortened list.
            kfree(gone);
            if ((dev->flags & IFF_UP) && dev->netdev_ops->ndo_set_rx_mode)
                dev->netdev_ops->ndo_set_rx_mode(dev);
            return 0;
        }
    return -2;
}

void host_watch_register_lock(spinlock_t *lock, unsigned long io)
{
    // The port is stored first, because release reads it as soon as the lock matches.
    watched_io = io;
    watched_lock = lock;
}

// A value of 1 fails the next receive allocation, and 0 turns the injection off.
void host_fail_rx_alloc(int nth) { __atomic_store_n(&alloc_fault_countdown, nth, __ATOMIC_RELAXED); }

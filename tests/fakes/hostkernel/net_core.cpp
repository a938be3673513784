/*
 * Implements the kernel services that a network driver calls by name: devices, Ethernet helpers,
 * packet buffers, logging, spin locks, delays, int parameters and CRC-32. Memory, processor
 * identity, event counts, injected failures and log output are all reached through net_core_
 * hooks. A device goes from alloc_netdev_mqs to register_netdevice, unregister_netdevice and
 * free_netdev, and its reg_state moves from 0 to 1 to 2 on the way. Registered devices sit in one
 * growing array guarded by net_core_lock, while the registration steps around it rely on the
 * caller holding the rtnl lock.
 */
#include "tests/fakes/hostkernel/net_core.h"

namespace {

// Linux error numbers, already negated, since callers take a negative result as failure.
constexpr int E_IO = -5, E_NOMEM = -12, E_BUSY = -16, E_EXIST = -17, E_INVAL = -22, E_NFILE = -23,
              E_ADDRNOTAVAIL = -99;

// Values for skb->pkt_type, which eth_type_trans picks from the destination address.
constexpr u8 PACKET_HOST = 0, PACKET_BROADCAST = 1, PACKET_MULTICAST = 2, PACKET_OTHERHOST = 3;

// The core runs without a C library: its own byte routines.
void copy_bytes(void *dst, const void *src, u64 n)
{
    auto *d = static_cast<u8 *>(dst);
    const auto *s = static_cast<const u8 *>(src);
    while (n--)
        *d++ = *s++;
}

bool bytes_equal(const void *a, const void *b, u64 n)
{
    const auto *x = static_cast<const u8 *>(a);
    const auto *y = static_cast<const u8 *>(b);
    for (; n; n--)
        if (*x++ != *y++)
            return false;
    return true;
}

u64 text_length(const char *s)
{
    u64 n = 0;
    while (s[n])
        n++;
    return n;
}

// The loop stops at the first difference or at the end of a, so the last comparison is true only
// when both strings ended together.
bool text_equal(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

const char *text_find(const char *s, const char *what)
{
    u64 n = text_length(what);
    // Near the end of s the comparison meets the terminator, which differs from the next character
    // of what, so it stops before reading past the string.
    for (; *s; s++)
        if (bytes_equal(s, what, n))
            return s;
    return nullptr;
}

// Decimal digits of v at out; returns their count.
unsigned put_decimal(char *out, u64 v)
{
    // Twenty digits hold the largest u64, 18446744073709551615. The loop body runs once even for
    // 0, which gives "0". No terminator is written.
    char digits[20];
    unsigned n = 0;
    do
        digits[n++] = char('0' + v % 10);
    while (v /= 10);
    // The digits were produced lowest first, so they are copied out backwards.
    for (unsigned i = 0; i < n; i++)
        out[i] = digits[n - 1 - i];
    return n;
}

// ---------------------------------------------------------------------------
// The device list.

net_device **registered;
// The array, both counts and next_ifindex change only under net_core_lock. The first
// registered_count entries are in use, in order of registration. Interface numbers only go up, so
// a removed device's number is not handed out again.
unsigned registered_count, registered_room;
int next_ifindex = 1;

// Adds dev at the end; false when there is no memory for a longer list.
bool list_add(net_device *dev)
{
    // After growing the array the loop starts over, because other processors may have used up the
    // new room while the lock was free.
    for (;;) {
        unsigned long f = net_core_lock();
        if (registered_count < registered_room) {
            registered[registered_count++] = dev;
            dev->ifindex = next_ifindex++;
            dev->reg_state = 1;
            net_core_unlock(f);
            return true;
        }
        // The room goes 8, 16, 32 and so on. It is read under the lock and may be out of date once
        // the lock is dropped.
        unsigned want = registered_room ? 2 * registered_room : 8;
        net_core_unlock(f);
        // Grown outside the lock, which no other hook may run under.
        auto *bigger = static_cast<net_device **>(net_core_zalloc(want * sizeof(net_device *)));
        if (!bigger)
            return false;
        f = net_core_lock();
        net_device **old = bigger;
        // Another caller may have grown the array meanwhile. In that case this block is surplus,
        // old still points at it, and it is the one freed below. Otherwise the replaced array is
        // freed, which on the first growth is null.
        if (want > registered_room) {
            copy_bytes(bigger, registered, registered_count * sizeof(net_device *));
            old = registered;
            registered = bigger;
            registered_room = want;
        }
        net_core_unlock(f);
        net_core_free(old);
    }
}

bool list_remove(net_device *dev)
{
    unsigned long f = net_core_lock();
    bool found = false;
    for (unsigned i = 0; i < registered_count; i++)
        if (registered[i] == dev) {
            // Later entries move down by one, so the order of registration is kept.
            for (unsigned j = i + 1; j < registered_count; j++)
                registered[j - 1] = registered[j];
            registered_count--;
            found = true;
            break;
        }
    net_core_unlock(f);
    return found;
}

// "name%d": the lowest number that gives a free name. False when the
// template is malformed or every name that fits is taken.
bool expand_name(net_device *dev)
{
    // A name without "%d" is used as it stands; whether it is taken is checked by
    // register_netdevice.
    const char *pct = text_find(dev->name, "%d");
    if (!pct)
        return true;
    const char *suffix = pct + 2;
    // A further percent sign after the "%d" makes the template malformed.
    for (const char *p = suffix; *p; p++)
        if (*p == '%')
            return false;
    u64 prefix_len = u64(pct - dev->name), suffix_len = text_length(suffix);
    for (unsigned n = 0; n < 32768; n++) {
        // The eight extra bytes let the number be written before the length is checked: a prefix
        // has at most IFNAMSIZ - 3 characters and the number at most 5 digits.
        char candidate[IFNAMSIZ + 8] = {};
        copy_bytes(candidate, dev->name, prefix_len);
        unsigned digits = put_decimal(candidate + prefix_len, n);
        // The comparison leaves room for the terminator. Higher numbers are never shorter, so the
        // search can end here.
        if (prefix_len + digits + suffix_len >= IFNAMSIZ)
            return false;
        copy_bytes(candidate + prefix_len + digits, suffix, suffix_len);
        // The candidate is zero-filled, so copying all IFNAMSIZ bytes also wipes what remains of
        // the template. Nothing reserves the name until list_add, which is why registration needs
        // the rtnl lock throughout.
        if (!net_core_find_device(candidate)) {
            copy_bytes(dev->name, candidate, IFNAMSIZ);
            return true;
        }
    }
    return false;
}

// The structure's size is rounded up to NETDEV_ALIGN, a power of two, so that the private area
// behind it starts aligned. With an alignment of 32, a structure of 100 bytes would take 128.
u64 device_bytes(int sizeof_priv)
{
    return ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1)) + u64(sizeof_priv);
}

// ---------------------------------------------------------------------------
// Spin locks.

// A lock held by this very processor can never be released while it spins:
// that is reported, not waited for. Held by another, it is waited for (and
// the wait counted). A holder on another processor names itself within a
// few instructions of taking the lock, so only a lasting "held by me"
// counts.
constexpr unsigned SELF_HOLD_SPINS = 100000;

void acquire(spinlock_t *l, const char *how)
{
    s32 me = net_core_cpu();
    bool waited = false;
    for (unsigned mine = 0;;) {
        // Reset on each pass, because a failed exchange stores the lock's current value in it.
        u32 free = 0;
        if (__atomic_compare_exchange_n(&l->locked, &free, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
        // Counts consecutive passes that see this processor as the owner; one pass that sees
        // another owner starts the count again.
        mine = __atomic_load_n(&l->owner, __ATOMIC_RELAXED) == me ? mine + 1 : 0;
        if (mine > SELF_HOLD_SPINS)
            net_core_lock_recursion(l, how);
        waited = true;
        __builtin_ia32_pause();
    }
    __atomic_store_n(&l->owner, me, __ATOMIC_RELAXED);
    // Noted once per contended acquisition, however long the wait was, and only after the lock is
    // held.
    if (waited)
        net_core_note(net_core_event::lock_wait);
}

void release(spinlock_t *l)
{
    if (!__atomic_load_n(&l->locked, __ATOMIC_RELAXED) ||
        __atomic_load_n(&l->owner, __ATOMIC_RELAXED) != net_core_cpu())
        net_core_lock_misuse(l, "spin lock released by a processor that does not hold it");
    // The hook runs while the lock is still held, so what the lock protects cannot change under
    // it.
    net_core_before_unlock(l);
    // The owner is cleared before the lock word. The other way round, this store could wipe the
    // name of a processor that had just taken the lock. The release store then publishes the
    // critical section to the next acquire.
    __atomic_store_n(&l->owner, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&l->locked, 0, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// Module parameters.

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // 99 is above every base in use, so any other character, the terminator included, ends a run
    // of digits.
    return 99;
}

// A whole string of one int: optional white space and sign, then digits in
// base 16 ("0x"), 8 (a leading 0) or 10, and nothing after them. Values
// outside the int range are refused, never wrapped.
int param_set_int(const char *val, const kernel_param *kp)
{
    if (!val)
        return E_INVAL;
    const char *p = val;
    while (is_space(*p))
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    int base = 10;
    // "0x" counts as a prefix only when a hexadecimal digit follows. A bare "0x" falls to base 8,
    // reads the 0 and is refused because of the x left over.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        // The leading 0 is not skipped, so a plain "0" still has a digit to read. "08" is refused,
        // since 8 is not an octal digit.
        base = 8;
    }
    // The negative side reaches one further: -2147483648 is accepted and 2147483648 is not.
    // Checking after each digit keeps v small enough that the next multiplication cannot overflow
    // 64 bits.
    const u64 limit = negative ? 0x80000000ull : 0x7fffffffull;
    u64 v = 0;
    const char *digits = p;
    for (; digit_value(*p) < base; p++) {
        v = v * u64(base) + u64(digit_value(*p));
        if (v > limit)
            return E_INVAL;
    }
    // Refuses text without digits, such as "-", and anything that follows the number.
    if (p == digits || *p)
        return E_INVAL;
    *static_cast<int *>(kp->arg) = negative ? int(-s64(v)) : int(v);
    return 0;
}

// Writes the value, a newline and a terminator, and returns the length without the terminator: -5
// gives "-5\n" and 3. The longest value needs 13 bytes of buffer. Negation goes through s64
// because the lowest int has no positive counterpart.
int param_get_int(char *buffer, const kernel_param *kp)
{
    int v = *static_cast<const int *>(kp->arg);
    unsigned n = 0;
    if (v < 0)
        buffer[n++] = '-';
    n += put_decimal(buffer + n, v < 0 ? u64(-s64(v)) : u64(v));
    buffer[n++] = '\n';
    buffer[n] = 0;
    return int(n);
}

// Built at compile time: bit b of the index becomes bit 7 - b of the entry, so 0x01 maps to 0x80
// and 0x06 to 0x60.
constexpr auto make_byte_rev()
{
    struct table {
        u8 v[256];
    } t{};
    for (int i = 0; i < 256; i++)
        for (int b = 0; b < 8; b++)
            if (i & (1 << b))
                t.v[i] |= u8(0x80 >> b);
    return t;
}
constexpr auto byte_rev_values = make_byte_rev();

// A device's message: its name (or "(no device)") and ": " after an
// optional mark.
int log_netdev(int level, const char *mark, const net_device *dev, const char *fmt, va_list ap)
{
    // Room for the longest mark, "(site off!) " with 12 characters, a name of up to IFNAMSIZ - 1,
    // the ": " and the terminator, which comes from the zero fill.
    char prefix[32] = {};
    u64 at = text_length(mark);
    copy_bytes(prefix, mark, at);
    const char *name = dev ? dev->name : "(no device)";
    u64 n = 0;
    while (n < IFNAMSIZ - 1 && name[n])
        n++;
    copy_bytes(prefix + at, name, n);
    copy_bytes(prefix + at + n, ": ", 2);
    return net_core_vlog(level, prefix, fmt, ap);
}

}  // namespace

// ---------------------------------------------------------------------------
// What the core gives the layers.

bool valid_ether_addr(const u8 *a)
{
    // Only the address of a single station passes. The lowest bit of the first byte marks group
    // addresses, and broadcast has it set too.
    bool zero = (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0;
    return !(a[0] & 0x01) && !zero;
}

// The block is laid out as headroom, len bytes and tailroom. The buffer starts out empty, with
// data and tail just behind the headroom, and end leaves out the tailroom.
sk_buff *net_core_alloc_skb(unsigned int len)
{
    auto *skb = static_cast<sk_buff *>(net_core_zalloc(sizeof(sk_buff)));
    u64 bytes = u64(net_core_skb_headroom) + len + net_core_skb_tailroom;
    auto *buf = static_cast<u8 *>(net_core_zalloc(bytes ? bytes : 1));
    // Either allocation may have failed alone, so both pointers are given back.
    if (!skb || !buf) {
        net_core_free(skb);
        net_core_free(buf);
        return nullptr;
    }
    skb->head = buf;
    skb->data = buf + net_core_skb_headroom;
    skb->tail = net_core_skb_headroom;
    skb->mac_header = net_core_skb_headroom;
    skb->end = net_core_skb_headroom + len;
    skb->truesize = len;
    net_core_note(net_core_event::skb_allocated);
    return skb;
}

// There is no reference count: the first call frees the data and the descriptor. Null is ignored
// and not counted.
void net_core_free_skb(sk_buff *skb, int reason)
{
    if (!skb)
        return;
    net_core_free(skb->head);
    net_core_free(skb);
    net_core_note(reason == SKB_CONSUMED ? net_core_event::skb_consumed : net_core_event::skb_dropped);
}

// Gives the frame from its link-layer header to the end of the data, even after eth_type_trans has
// moved data forward. A 60-byte frame with 46 bytes left after the header is still reported as 60.
const u8 *net_core_frame(const sk_buff *skb, unsigned int *len)
{
    const u8 *start = skb->head + skb->mac_header;
    *len = unsigned(skb->data + skb->len - start);
    return start;
}

void net_core_clear_mc_list(net_device *dev)
{
    while (dev->mc_list) {
        netdev_hw_addr *next = dev->mc_list->next;
        net_core_free(dev->mc_list);
        dev->mc_list = next;
    }
}

// Copies at most max entries but returns the full number, so a caller can tell that its array was
// too small.
unsigned net_core_devices(net_device **out, unsigned max)
{
    unsigned long f = net_core_lock();
    unsigned n = registered_count;
    for (unsigned i = 0; i < n && i < max; i++)
        out[i] = registered[i];
    net_core_unlock(f);
    return n;
}

// The lock covers only the search. The caller has to keep the returned device from being freed,
// for example by holding the rtnl lock.
net_device *net_core_find_device(const char *name)
{
    unsigned long f = net_core_lock();
    net_device *found = nullptr;
    for (unsigned i = 0; i < registered_count && !found; i++)
        if (text_equal(registered[i]->name, name))
            found = registered[i];
    net_core_unlock(f);
    return found;
}

bool net_core_queue_stopped(const netdev_queue *queue)
{
    return __atomic_load_n(&queue->state, __ATOMIC_SEQ_CST) & QUEUE_STATE_DRV_XOFF;
}

int net_core_log(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = net_core_vlog(level, "", fmt, ap);
    va_end(ap);
    return n;
}

extern "C" {

// ---------------------------------------------------------------------------
// Devices.

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs)
{
    net_core_cpu();  // the set-up may reach per-CPU data
    if (net_core_fault(net_core_site::alloc_netdev))
        return nullptr;
    if (sizeof_priv < 0 || !name || text_length(name) >= IFNAMSIZ || !setup || txqs < 1 || rxqs < 1) {
        net_core_log(-1, "alloc_netdev_mqs: invalid arguments\n");
        return nullptr;
    }
    // The zero fill matters: it leaves reg_state at 0, which register_netdevice insists on, and
    // terminates the name copied below.
    auto *dev = static_cast<net_device *>(net_core_zalloc(device_bytes(sizeof_priv)));
    auto *queues = static_cast<netdev_queue *>(net_core_zalloc(u64(txqs) * sizeof(netdev_queue)));
    if (!dev || !queues) {
        net_core_free(dev);
        net_core_free(queues);
        return nullptr;
    }
    copy_bytes(dev->name, name, text_length(name));
    dev->name_assign_type = name_assign_type;
    dev->tx = queues;
    dev->num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    dev->priv_size = u64(sizeof_priv);
    for (unsigned i = 0; i < txqs; i++)
        queues[i].dev = dev;
    net_core_note(net_core_event::device_allocated);
    // The set-up callback runs last, when the name, the queues and the private area are already in
    // place.
    setup(dev);
    return dev;
}

void free_netdev(net_device *dev)
{
    if (!dev)
        return;
    // The device list still points at a registered device, so freeing is refused. One that was
    // never registered or has been unregistered passes.
    if (dev->reg_state == 1) {
        net_core_log(-1, "free_netdev: %s still registered\n", dev->name);
        return;
    }
    net_core_percpu_free(dev->lstats);
    net_core_clear_mc_list(dev);
    net_core_free(dev->tx);
    net_core_free(dev);
    net_core_note(net_core_event::device_freed);
}

int register_netdevice(net_device *dev)
{
    net_core_require_rtnl("register_netdevice");
    // Only a fresh device is accepted; one that has been unregistered stays in state 2 and cannot
    // be registered again.
    if (!dev || dev->reg_state != 0)
        return E_INVAL;
    if (!expand_name(dev))
        return E_NFILE;
    if (net_core_find_device(dev->name))
        return E_EXIST;
    // When ndo_init itself fails, ndo_uninit is not called. A positive result is turned into E_IO
    // so that callers see a negative error.
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        int err = dev->netdev_ops->ndo_init(dev);
        if (err)
            return err < 0 ? err : E_IO;
    }
    int err = 0;
    if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS) {
        dev->lstats =
            static_cast<pcpu_lstats *>(net_core_percpu_alloc(sizeof(pcpu_lstats), alignof(pcpu_lstats)));
        if (!dev->lstats)
            err = E_NOMEM;
    }
    // The injected failure comes after ndo_init and the statistics, so it exercises the undoing of
    // both.
    if (!err)
        err = net_core_fault(net_core_site::register_netdevice);
    // Joining the list is the last step that can fail. Other code cannot find the device before
    // that, and the error path has nothing to take off the list.
    if (!err && !list_add(dev))
        err = E_NOMEM;
    if (err) {
        // The device goes back to its caller as it came: nothing of the
        // host's is left attached to it.
        net_core_percpu_free(dev->lstats);
        dev->lstats = nullptr;
        if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
            dev->netdev_ops->ndo_uninit(dev);
        return err;
    }
    return 0;
}

void unregister_netdevice(net_device *dev)
{
    net_core_require_rtnl("unregister_netdevice");
    if (!dev || dev->reg_state != 1) {
        net_core_log(-1, "unregister_netdevice: %s not registered\n", dev ? dev->name : "(null)");
        return;
    }
    // A running device is closed while it is still registered, before its name disappears from the
    // list.
    if (dev->flags & IFF_UP)
        net_core_close(dev);
    list_remove(dev);
    // Must be set before free_netdev below, which refuses a device in state 1.
    dev->reg_state = 2;
    dev->flags &= ~IFF_UP;
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
        dev->netdev_ops->ndo_uninit(dev);
    // With needs_free_netdev set, the device is gone when this returns and the caller must not
    // touch it again.
    if (dev->needs_free_netdev)
        free_netdev(dev);
}

// Takes the rtnl lock itself, so a caller that already holds it must use register_netdevice
// instead.
int register_netdev(net_device *dev)
{
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

void unregister_netdev(net_device *dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}

// ---------------------------------------------------------------------------
// Ethernet.

void ether_setup(net_device *dev)
{
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = ETH_MIN_MTU;
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    // The flags are assigned, not added to, so a device's own set-up has to add its flags after
    // this call.
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    for (int i = 0; i < ETH_ALEN; i++)
        dev->broadcast[i] = 0xff;
}

int eth_validate_addr(net_device *dev) { return valid_ether_addr(dev->dev_addr) ? 0 : E_ADDRNOTAVAIL; }

int eth_mac_addr(net_device *dev, void *p)
{
    const auto *sa = static_cast<const net_core_sockaddr *>(p);
    // The address of a running device is fixed unless the device declares that it can change it
    // live.
    if ((dev->flags & IFF_UP) && !(dev->priv_flags & IFF_LIVE_ADDR_CHANGE))
        return E_BUSY;
    if (!valid_ether_addr(sa->sa_data))
        return E_ADDRNOTAVAIL;
    dev_addr_mod(dev, 0, sa->sa_data, ETH_ALEN);
    dev->addr_assign_type = NET_ADDR_PERM;
    return 0;
}

void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, u64 len)
{
    // Testing offset first keeps the subtraction from wrapping. In a 32-byte field, offset 30 with
    // length 4 is refused because only 2 bytes remain.
    if (offset > MAX_ADDR_LEN || len > MAX_ADDR_LEN - offset) {
        net_core_log(-1, "dev_addr_mod: address outside the device's field\n");
        return;
    }
    copy_bytes(dev->dev_addr + offset, addr, len);
}

int ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info)
{
    // Software transmit and receive timestamps, no hardware clock.
    info->so_timestamping = 0x02 | 0x08 | 0x10;
    info->phc_index = -1;
    return 0;
}

void netif_carrier_on(net_device *dev)
{
    dev->carrier = true;
    // Counted on every call, even when the carrier was already on.
    net_core_note(net_core_event::carrier_changed);
}

void netif_carrier_off(net_device *dev)
{
    dev->carrier = false;
    net_core_note(net_core_event::carrier_changed);
}

// The link-layer header is pulled: the data then starts at the network
// header, and the header stays in front of it (mac_header). A buffer too
// short for a header is left as it is, with no protocol.
u16 eth_type_trans(sk_buff *skb, net_device *dev)
{
    skb->dev = dev;
    // Recorded before data moves, so net_core_frame can still find the header.
    skb->mac_header = unsigned(skb->data - skb->head);
    if (skb->len < ETH_HLEN) {
        skb->pkt_type = PACKET_OTHERHOST;
        skb->protocol = 0;
        return 0;
    }
    const u8 *h = skb->data;
    // The lowest bit of the first destination byte marks a group address; the device's broadcast
    // address is one special case of it.
    if (h[0] & 1)
        skb->pkt_type = bytes_equal(h, dev->broadcast, ETH_ALEN) ? PACKET_BROADCAST : PACKET_MULTICAST;
    else
        skb->pkt_type = bytes_equal(h, dev->dev_addr, ETH_ALEN) ? PACKET_HOST : PACKET_OTHERHOST;
    // The first byte goes into the low half, so the bytes 08 00 give 0x0008 on this little-endian
    // layout, and callers compare it with constants in network order.
    u16 proto = u16(h[12] | h[13] << 8);  // as stored: network order
    skb->data += ETH_HLEN;
    skb->len -= ETH_HLEN;
    skb->protocol = proto;
    return proto;
}

// ---------------------------------------------------------------------------
// Packet buffers and the transmit queue.

sk_buff *__netdev_alloc_skb(net_device *dev, unsigned int length, u32 gfp)
{
    if (net_core_fault(net_core_site::rx_skb_alloc))
        return nullptr;
    // The wrong flags are only logged; the allocation goes ahead.
    if (gfp != GFP_ATOMIC_NOWARN)
        net_core_log(-1, "__netdev_alloc_skb: an allocation that may sleep in the receive path\n");
    sk_buff *skb = net_core_alloc_skb(length);
    if (skb)
        skb->dev = dev;
    return skb;
}

void consume_skb(sk_buff *skb) { net_core_free_skb(skb, SKB_CONSUMED); }

void dev_kfree_skb_any_reason(sk_buff *skb, int reason) { net_core_free_skb(skb, reason); }

// This host keeps no hardware timestamps: it only counts the requests.
void skb_clone_tx_timestamp(sk_buff *skb) { net_core_note(net_core_event::tx_timestamp_cloned); }
void skb_tstamp_tx(sk_buff *orig_skb, void *hwtstamps) { net_core_note(net_core_event::tx_timestamp_taken); }
bool skb_defer_rx_timestamp(sk_buff *skb) { return false; }

// The buffer passes to the host here, and the driver must not use it afterwards.
int netif_rx(sk_buff *skb)
{
    net_core_receive(skb);
    return 0;
}

unsigned long dev_trans_start(net_device *dev)
{
    unsigned long last = 0;
    // Finds the latest transmit stamp of all queues; 0 stands for a queue that has not sent. The
    // signed difference keeps the order right when the tick counter wraps: a stamp of 5 counts as
    // newer than one just below the wrap.
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        if (dev->tx[i].trans_start && (!last || long(dev->tx[i].trans_start - last) > 0))
            last = dev->tx[i].trans_start;
    return last;
}

// Frames waiting are sent from the host's deferred work, never from inside
// the interrupt service that wakes the queue.
void netif_tx_wake_queue(netdev_queue *queue)
{
    // Only the driver's stop bit is cleared, in one atomic step, so other state bits survive. The
    // note comes after it, when the queue is already open.
    __atomic_fetch_and(&queue->state, ~QUEUE_STATE_DRV_XOFF, __ATOMIC_SEQ_CST);
    net_core_note(net_core_event::queue_woken);
}

// ---------------------------------------------------------------------------
// Logging.

// A leading level marker (KERN_SOH and a digit) gives the level.
int _printk(const char *fmt, ...)
{
    int level = -1;
    // The second character is read only if the first matched, so an empty format is fine. A marker
    // without a digit from 0 to 7 stays in the text.
    if (fmt[0] == KERN_SOH[0] && fmt[1] >= '0' && fmt[1] <= '7') {
        level = fmt[1] - '0';
        fmt += 2;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = net_core_vlog(level, "", fmt, ap);
    va_end(ap);
    return n;
}

// Each severity needs a variadic function of its own, because modules bind to these by name; they
// differ only in the level.
#define NET_CORE_NETDEV_LOG(fn, level)                                                                       \
    void fn(const net_device *dev, const char *fmt, ...)                                                     \
    {                                                                                                        \
        va_list ap;                                                                                          \
        va_start(ap, fmt);                                                                                   \
        log_netdev(level, "", dev, fmt, ap);                                                                 \
        va_end(ap);                                                                                          \
    }
NET_CORE_NETDEV_LOG(netdev_err, 3)
NET_CORE_NETDEV_LOG(netdev_warn, 4)
NET_CORE_NETDEV_LOG(netdev_notice, 5)
NET_CORE_NETDEV_LOG(netdev_info, 6)
#undef NET_CORE_NETDEV_LOG

// A site the host has not turned on should never call: such a call is
// marked in the log.
void __dynamic_netdev_dbg(_ddebug *descriptor, const net_device *dev, const char *fmt, ...)
{
    // Bit 24 is the lowest of the flag bits, which lie above the line number and the class, and it
    // says whether the site is on.
    bool on = (descriptor->line_class_flags >> 24) & 1;
    va_list ap;
    va_start(ap, fmt);
    log_netdev(7, on ? "" : "(site off!) ", dev, fmt, ap);
    va_end(ap);
    net_core_note(net_core_event::debug_report);
}

// ---------------------------------------------------------------------------
// Spin locks with the local interrupt state, and delays.

unsigned long _raw_spin_lock_irqsave(spinlock_t *lock)
{
    // Interrupts go off before the lock is taken. Otherwise a handler on this processor could
    // interrupt the holder and spin on the same lock for good.
    unsigned long flags = net_core_irq_save();
    acquire(lock, "interrupts saved");
    return flags;
}

void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
    // The lock goes first, for the same reason. The saved state is restored rather than interrupts
    // enabled, so a nested section leaves them off.
    release(lock);
    net_core_irq_restore(flags);
}

void _raw_spin_lock(spinlock_t *lock) { acquire(lock, "plain"); }
void _raw_spin_unlock(spinlock_t *lock) { release(lock); }

// xloops = microseconds * 2^32 / 10^6, which callers round up to
// UDELAY_UNITS_PER_US per microsecond.
void __const_udelay(unsigned long xloops)
{
    // One microsecond arrives as 4295, and 4295 * 10^9 / 2^32 gives 1000 ns after rounding down.
    // The product needs 128 bits, since delays beyond about 4.3 seconds would overflow 64.
    net_core_delay_ns(u64((static_cast<unsigned __int128>(xloops) * 1000000000u) >> 32));
}

// ---------------------------------------------------------------------------
// CRC-32 and the bit-reversal table.

u32 crc32_le(u32 crc, const u8 *p, u64 len)
{
    // Works bit by bit, lowest bit first, without inverting at the start or the end; that is left
    // to the caller. A result can therefore be passed back in to continue over more data. Starting
    // from 0, the single byte 0x01 gives 0x77073096.
    while (len--) {
        crc ^= *p++;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (crc & 1 ? 0xedb88320u : 0);
    }
    return crc;
}

// The values come from the compile-time table, but modules need a plain array under this name, so
// the macros spell out all 256 entries.
const u8 byte_rev_table[256] = {
#define R4(i)                                                                                                \
    byte_rev_values.v[i], byte_rev_values.v[i + 1], byte_rev_values.v[i + 2], byte_rev_values.v[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R4
#undef R16
#undef R64
};

// Plain int parameters need no flags and no release step, as the value lives in the int that
// kp->arg points to.
const kernel_param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};

}  // extern "C"

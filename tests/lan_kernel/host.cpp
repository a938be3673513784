// The bare-metal host-kernel layer: network devices with their queue and
// watchdog, packet buffers, interrupt lines (8259s or I/O APIC), delays,
// PCI configuration space, logging and module parameters, on one or two
// processors.
#include "tests/lan_kernel/host.h"
#include "tests/fakes/hostkernel/ethernet.h"
#include "tests/lan_kernel/host_net.h"

#include "decompressor/format.h"
#include "tests/lan_kernel/kernel.h"

namespace {

// Keeps the tables and queues that network drivers need to run on bare metal, and gives the tests
// their own handles on them. A driver allocates and registers a device and claims its interrupt
// line; from then on received frames pass through rx_frames to host_next_rx, while host_xmit puts
// outgoing ones in tx_backlog, which host_transmit_backlog drains into ndo_start_xmit. The kernel
// lock guards both lists and changes to the interrupt lines' state. The separate tx_lock keeps
// transmit and its timeout on one processor at a time. Transmit callbacks and interrupt handlers
// run with the kernel lock released.
constexpr int E_INVAL = -22, E_BUSY = -16, E_NOMEM = -12, E_EXIST = -17, E_NODEV = -19;
constexpr unsigned MAX_DEVICES = 4, MAX_HANDLERS = 4, MAX_PCI = 32;
constexpr unsigned SKB_HEADROOM = 64;
constexpr int IRQ_HANDLED = 1;  // what a handler returns for an interrupt it claimed
constexpr unsigned TX_BACKLOG_MAX = 64;

net_device *devices[MAX_DEVICES];
int next_ifindex = 1;

// A slot is free when its handler is null. The cookie tells sharers of one line apart when
// free_irq looks for the slot to clear.
struct irq_handler_slot {
    irq_handler_t handler;
    void *cookie;
    unsigned long flags;
    const char *name;
};
// The depth counts nested disables, so two disables need two enables before the line delivers
// again. The running count covers passes over the handlers that were admitted but have not ended,
// which is what host_disable_irq waits on.
struct irq_line {
    irq_handler_slot handlers[MAX_HANDLERS];
    int depth;
    bool pending;  // arrived while disabled, to be replayed
    u32 running;   // handlers in progress, on any processor
    unsigned long handled, unhandled, replayed;
    int unbalanced_enables;
};
irq_line lines[NR_IRQ_LINES];

pci_dev pci_devices[MAX_PCI];
unsigned pci_count;

// Frames handed up by the devices, and frames waiting for a stopped queue.
struct skb_list {
    // Both pointers are null when the list is empty. The list functions take no lock themselves:
    // their callers hold the kernel lock.
    sk_buff *head, *tail;
    unsigned count;
};
skb_list rx_frames, tx_backlog;

host_checks checks;

void list_push(skb_list &l, sk_buff *skb)
{
    skb->next = nullptr;
    if (l.tail)
        l.tail->next = skb;
    else
        l.head = skb;
    l.tail = skb;
    l.count++;
}
void list_push_front(skb_list &l, sk_buff *skb)
{
    // Puts a frame the driver refused back in its old place, so that frames still leave in the
    // order they were queued.
    skb->next = l.head;
    l.head = skb;
    if (!l.tail)
        l.tail = skb;
    l.count++;
}
sk_buff *list_pop(skb_list &l)
{
    sk_buff *skb = l.head;
    if (!skb)
        return nullptr;
    l.head = skb->next;
    // Taking the last frame must clear the tail too, or the next list_push would link its frame
    // behind one that has already left.
    if (!l.head)
        l.tail = nullptr;
    skb->next = nullptr;
    l.count--;
    return skb;
}

void vlog(const char *prefix, const net_device *dev, const char *fmt, va_list ap)
{
    char buf[512];
    va_list copy;
    // Formatting uses up a va_list, so it works on a copy and leaves the caller's own list intact
    // for its va_end.
    va_copy(copy, ap);
    format_to_buffer(buf, sizeof buf, fmt, copy);
    va_end(copy);
    if (dev)
        kprintf("%s%s: %s", prefix, dev->name, buf);
    else
        kprintf("%s%s", prefix, buf);
}

u64 device_bytes(int sizeof_priv)
{
    // Rounds the device structure up to the alignment, so that the driver's private area behind it
    // starts aligned. The mask needs a power of two: with an alignment of 32, a structure of 100
    // bytes would take 128 before the private bytes are added.
    return ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1)) + u64(sizeof_priv);
}

struct host_sockaddr {
    u16 sa_family;
    u8 sa_data[14];
};

u32 pci_config_read(u8 bus, u8 devfn, u8 reg)
{
    // Bit 31 enables the access, and the register is cut to a multiple of 4 because the data port
    // moves whole dwords. Bus 0, devfn 0x18, register 0x10 gives 0x80001810. The data access must
    // follow its own address write, as the two ports are one shared pair.
    outl(0xcf8, 0x80000000u | u32(bus) << 16 | u32(devfn) << 8 | (reg & 0xfc));
    return inl(0xcfc);
}
void pci_config_write(u8 bus, u8 devfn, u8 reg, u32 v)
{
    outl(0xcf8, 0x80000000u | u32(bus) << 16 | u32(devfn) << 8 | (reg & 0xfc));
    outl(0xcfc, v);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Logging.

int _printk(const char *fmt, ...)
{
    // A leading level marker (SOH and a digit) becomes "<n>".
    char level[8] = "";
    // The second byte is tested as well, so that a lone marker at the end of the string does not
    // make the skip of two bytes pass the terminator. A format starting with the marker and '4'
    // prints with "<4>" in front.
    if (fmt[0] == '\001' && fmt[1]) {
        level[0] = '<';
        level[1] = fmt[1];
        level[2] = '>';
        level[3] = 0;
        fmt += 2;
    }
    va_list ap;
    va_start(ap, fmt);
    char buf[512];
    int n = format_to_buffer(buf, sizeof buf, fmt, ap);
    va_end(ap);
    kprintf("host: %s%s", level, buf);
    return n;
}

// Stamps out one variadic logger per severity; they differ in name and prefix, and vlog does the
// work.
#define HOST_NETDEV_LOG(fn, prefix)                                                                          \
    void fn(const net_device *dev, const char *fmt, ...)                                                     \
    {                                                                                                        \
        va_list ap;                                                                                          \
        va_start(ap, fmt);                                                                                   \
        vlog(prefix, dev, fmt, ap);                                                                          \
        va_end(ap);                                                                                          \
    }
HOST_NETDEV_LOG(netdev_err, "host: <3>")
HOST_NETDEV_LOG(netdev_warn, "host: <4>")
HOST_NETDEV_LOG(netdev_notice, "host: <5>")

[[noreturn]] void __stack_chk_fail() { kernel_panic("stack-protector: kernel stack is corrupted"); }

// ---------------------------------------------------------------------------
// Devices.

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs)
{
    // The name must be shorter than IFNAMSIZ, which leaves room for its terminator.
    if (sizeof_priv < 0 || !name || str_length(name) >= IFNAMSIZ || !setup || txqs < 1 || rxqs < 1)
        return nullptr;
    auto *dev = static_cast<net_device *>(kmalloc(device_bytes(sizeof_priv)));
    auto *queues = static_cast<netdev_queue *>(kmalloc(txqs * sizeof(netdev_queue)));
    // The two blocks stand or fall together, so a failure of one gives back the other.
    if (!dev || !queues) {
        kfree(dev);
        kfree(queues);
        return nullptr;
    }
    // The terminator is not copied here, and reg_state is not set although register_netdevice
    // expects 0, so this relies on kmalloc handing out zeroed memory.
    memcpy(dev->name, name, str_length(name));
    dev->name_assign_type = name_assign_type;
    dev->tx = queues;
    dev->num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    dev->priv_size = u64(sizeof_priv);
    for (unsigned i = 0; i < txqs; i++)
        queues[i].dev = dev;
    // Runs last, so that the setup callback finds the name, the queues and the private size in
    // place and may override defaults.
    setup(dev);
    return dev;
}

void free_netdev(net_device *dev)
{
    if (!dev)
        return;
    // A registered device is still in the devices table, and freeing it would leave a dangling
    // pointer there. It is reported and kept instead.
    if (dev->reg_state == 1) {
        kprintf("host: free_netdev: %s still registered\n", dev->name);
        return;
    }
    kfree(dev->tx);
    kfree(dev);
}

int register_netdevice(net_device *dev)
{
    // The state goes from 0 to 1 on registration and to 2 on removal, so a device that was
    // unregistered cannot be registered again.
    if (!dev || dev->reg_state != 0)
        return E_INVAL;
    // "name%d": the lowest free number.
    const char *pct = str_find(dev->name, "%d");
    if (pct) {
        size_t at = size_t(pct - dev->name);
        // Tries one digit after the text before "%d": with eth0 present, "eth%d" becomes eth1. If
        // all ten digits are taken the name keeps its "%d", which is how the check after the loop
        // notices the failure.
        for (int n = 0; n < 10; n++) {
            char candidate[IFNAMSIZ] = {};
            memcpy(candidate, dev->name, at);
            candidate[at] = char('0' + n);
            bool taken = false;
            for (net_device *d : devices)
                taken = taken || (d && str_compare(d->name, candidate) == 0);
            if (!taken) {
                memcpy(dev->name, candidate, IFNAMSIZ);
                break;
            }
        }
        if (str_find(dev->name, "%d"))
            return -23;
    } else if (host_find_device(dev->name)) {
        return E_EXIST;
    }
    // The driver's init runs before the device enters the table, so a device whose init fails is
    // not found by name or polled. A positive result is turned into -5, since callers expect
    // errors to be negative.
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        int err = dev->netdev_ops->ndo_init(dev);
        if (err)
            return err < 0 ? err : -5;
    }
    for (net_device *&slot : devices)
        if (!slot) {
            // Indexes only count up, so a device that takes over a freed slot still gets a new
            // ifindex.
            slot = dev;
            dev->ifindex = next_ifindex++;
            dev->reg_state = 1;
            return 0;
        }
    return E_NOMEM;
}

void unregister_netdevice(net_device *dev)
{
    for (net_device *&slot : devices)
        if (slot == dev) {
            // The device is closed while it is still in the table, then leaves it before
            // ndo_uninit runs.
            if (dev->flags & IFF_UP)
                host_dev_close(dev);
            slot = nullptr;
            // Must come before free_netdev, which refuses a device whose state is still 1.
            dev->reg_state = 2;
            if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
                dev->netdev_ops->ndo_uninit(dev);
            // With this flag set the device is gone on return, and the caller must not touch it
            // again.
            if (dev->needs_free_netdev)
                free_netdev(dev);
            return;
        }
    kprintf("host: unregister_netdevice: %s not registered\n", dev ? dev->name : "(null)");
}

int register_netdev(net_device *dev) { return register_netdevice(dev); }
void unregister_netdev(net_device *dev) { unregister_netdevice(dev); }

int eth_mac_addr(net_device *dev, void *p)
{
    // The argument has the layout of a socket address: two bytes of family, then the hardware
    // address. While the interface is up, the change is refused unless the driver declared that it
    // can take one live.
    const auto *sa = static_cast<const host_sockaddr *>(p);
    if ((dev->flags & IFF_UP) && !(dev->priv_flags & IFF_LIVE_ADDR_CHANGE))
        return E_BUSY;
    if (!valid_ether_addr(sa->sa_data))
        return -99;
    memcpy(dev->dev_addr, sa->sa_data, ETH_ALEN);
    dev->addr_assign_type = NET_ADDR_PERM;
    return 0;
}

// ---------------------------------------------------------------------------
// Packet buffers.

// This host keeps no transmit timestamps.
void skb_clone_tx_timestamp(sk_buff *skb) {}
void skb_tstamp_tx(sk_buff *skb, void *hwtstamps) {}

// ---------------------------------------------------------------------------
// Interrupt lines.

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *cookie)
{
    if (irq == 0 || irq == 2 || irq >= NR_IRQ_LINES || !handler)
        return E_INVAL;
    irq_line &l = lines[irq];
    unsigned long f = kernel_lock();
    int err = E_BUSY, used = 0;
    for (irq_handler_slot &h : l.handlers)
        if (h.handler) {
            used++;
            // Sharing needs the flag on both sides. One handler without it lifts the count to
            // 1000, past MAX_HANDLERS, so the search for a free slot is skipped and E_BUSY stands.
            if (!(h.flags & flags & IRQF_SHARED))
                used = 1000;
        }
    if (used < int(MAX_HANDLERS))
        for (irq_handler_slot &h : l.handlers)
            if (!h.handler) {
                h = {handler, cookie, flags, name};
                err = 0;
                break;
            }
    // The line is opened for its first handler, and only after the slot is filled, so an interrupt
    // that arrives at once finds someone to serve it. Later sharers find it open already.
    if (!err && used == 0)
        irq_line_unmask(irq);
    kernel_unlock(f);
    return err;
}

void free_irq(unsigned int irq, void *cookie)
{
    if (irq >= NR_IRQ_LINES)
        return;
    unsigned long f = kernel_lock();
    bool any = false;
    for (irq_handler_slot &h : lines[irq].handlers) {
        // Clearing comes before the test below, so that the slot being freed does not count as a
        // remaining user. The line is masked once no handler is left.
        if (h.handler && h.cookie == cookie)
            h = {};
        any = any || h.handler;
    }
    if (!any)
        irq_line_mask(irq);
    kernel_unlock(f);
}

void disable_irq_nosync(unsigned int irq) { host_disable_irq_nosync(irq); }
void disable_irq(unsigned int irq) { host_disable_irq(irq); }
void enable_irq(unsigned int irq) { host_enable_irq(irq); }

// Ten microseconds arrive as about 42950, and 42950 * 10^9 / 2^32 gives 10000 ns. The product fits
// in 64 bits for delays up to about 4.29 seconds.
void __const_udelay(unsigned long xloops)
{
    // xloops = microseconds * 2^32 / 10^6.
    delay_ns((u64(xloops) * 1000000000ull) >> 32);
}

// ---------------------------------------------------------------------------
// PCI.

pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from)
{
    // Continues after the previous match, so a caller can walk several identical cards: passing
    // element 2 resumes at 3. The pointer must come from this table, since its index is found by
    // subtraction.
    unsigned start = 0;
    if (from)
        start = unsigned(from - pci_devices) + 1;
    for (unsigned i = start; i < pci_count; i++)
        if (pci_devices[i].vendor == vendor && pci_devices[i].device == device)
            return &pci_devices[i];
    return nullptr;
}

int pci_enable_device(pci_dev *dev)
{
    if (!dev)
        return E_NODEV;
    u32 cmd = pci_config_read(dev->bus, dev->devfn, 0x04);
    // The upper half of this dword is the status register, whose bits are cleared by writing ones.
    // Masking it to zero leaves the recorded status alone.
    pci_config_write(dev->bus, dev->devfn, 0x04, (cmd & 0xffff) | 0x7);  // I/O, memory, master
    return 0;
}

// ---------------------------------------------------------------------------
// Module parameters.

static int param_set_int(const char *val, const kernel_param *kp)
{
    if (!val || !*val)
        return E_INVAL;
    char *end = nullptr;
    s64 v = parse_signed(val, &end, 0);
    // The number must reach the end of the string, so "3x" is refused. The range is checked in 64
    // bits before narrowing, so 2147483648 is an error and does not wrap to a negative value.
    if (*end || v < -2147483648ll || v > 2147483647ll)
        return E_INVAL;
    *static_cast<int *>(kp->arg) = int(v);
    return 0;
}

static int param_get_int(char *buffer, const kernel_param *kp)
{
    // The caller's buffer must hold 4096 bytes, the size of the page that sysfs passes to such
    // callbacks.
    return format_string(buffer, 4096, "%d\n", *static_cast<int *>(kp->arg));
}

const kernel_param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};

// The stack protector's guard, a per-CPU variable: every processor runs
// with a gs base of 0, so they all read the one template copy.
unsigned long stack_chk_guard asm("__ref_stack_chk_guard") = 0x5d1c0e7a9b3f2846ull;

}  // extern "C"

// ---------------------------------------------------------------------------
// The test side.

void host_pci_scan()
{
    for (unsigned dev = 0; dev < 32 && pci_count < MAX_PCI; dev++) {
        // The low three bits of devfn are the function number, so this probes function 0 of each
        // of the 32 device numbers.
        u8 devfn = u8(dev << 3);
        u32 id = pci_config_read(0, devfn, 0);
        // A vendor of 0xffff is what the bus returns when no device answers.
        if ((id & 0xffff) == 0xffff)
            continue;
        pci_dev &p = pci_devices[pci_count++];
        p.vendor = u16(id);
        p.device = u16(id >> 16);
        p.bus = 0;
        p.devfn = devfn;
        p.irq = pci_config_read(0, devfn, 0x3c) & 0xff;
        for (int b = 0; b < 6; b++) {
            u32 bar = pci_config_read(0, devfn, u8(0x10 + 4 * b));
            p.bar_flags[b] = bar & 1 ? PCI_BAR_IO : 0;
            // The low bits of a base register are type flags, two for I/O and four for memory. A
            // value of 0xc001 has bit 0 set and gives I/O base 0xc000.
            p.bar_start[b] = bar & 1 ? bar & ~3u : bar & ~15u;
        }
    }
}

net_device *host_find_device(const char *name)
{
    for (net_device *d : devices)
        if (d && str_compare(d->name, name) == 0)
            return d;
    return nullptr;
}

// The caller must already have raised the running count under the kernel lock; this lowers it at
// the end. Handlers after the first claim are still called, because several devices on a shared
// line may have raised it together.
void run_handlers(unsigned line)
{
    irq_line &l = lines[line];
    bool claimed = false;
    for (irq_handler_slot &h : l.handlers)
        if (h.handler && h.handler(int(line), h.cookie) == IRQ_HANDLED)
            claimed = true;
    unsigned long f = kernel_lock();
    if (claimed)
        l.handled++;
    else
        l.unhandled++;
    // The release order pairs with the acquire load in host_disable_irq, so a waiter that sees
    // zero also sees what the handlers wrote.
    __atomic_sub_fetch(&l.running, 1, __ATOMIC_RELEASE);
    kernel_unlock(f);
}

// Disabling a line only counts: the controller keeps it open until an
// interrupt arrives while disabled, which is then held back (the line
// masked) and replayed when the line is enabled again. An edge that
// reaches a masked I/O APIC input is lost for good, so masking at once
// would lose interrupts that happen while a driver holds its line off.
// Handlers run outside the kernel lock, with local interrupts off.
void host_handle_irq(unsigned line)
{
    irq_line &l = lines[line];
    unsigned long f = kernel_lock();
    bool held = l.depth > 0;
    if (held) {
        l.pending = true;
        irq_line_mask(line);
    } else {
        // Counted under the same lock that guards the depth. A processor that disables the line
        // afterwards therefore sees this pass as running, and one that disabled it before has made
        // it held.
        __atomic_add_fetch(&l.running, 1, __ATOMIC_ACQUIRE);
    }
    kernel_unlock(f);
    if (!held)
        run_handlers(line);
}

void host_disable_irq_nosync(unsigned line)
{
    if (line >= NR_IRQ_LINES)
        return;
    unsigned long f = kernel_lock();
    lines[line].depth++;
    kernel_unlock(f);
}

// The waiting form: a handler already running on another processor
// finishes first.
void host_disable_irq(unsigned line)
{
    // Raising the depth first stops new passes, so the wait below can end. A handler must not call
    // this for its own line, since it would wait for itself.
    host_disable_irq_nosync(line);
    if (line < NR_IRQ_LINES)
        while (__atomic_load_n(&lines[line].running, __ATOMIC_ACQUIRE))
            asm volatile("pause");
}

void host_enable_irq(unsigned line)
{
    if (line >= NR_IRQ_LINES)
        return;
    unsigned long f = kernel_lock();
    irq_line &l = lines[line];
    bool replay = false;
    if (l.depth == 0) {
        l.unbalanced_enables++;
        // Several interrupts held back during one disabled period have set a single flag, so they
        // lead to one replay.
        kprintf("host: <4>Unbalanced enable for IRQ %u\n", line);
    } else if (--l.depth == 0 && l.pending) {
        l.pending = false;
        l.replayed++;
        bool any = false;
        // If free_irq removed the last handler meanwhile, the line stays masked and nothing is
        // replayed.
        for (irq_handler_slot &h : l.handlers)
            any = any || h.handler;
        if (any) {
            irq_line_unmask(line);
            // A level-triggered line raises itself again; an edge does not.
            replay = !irq_line_level(line);
            // The replay is announced before the lock is dropped, so a disable on another
            // processor that follows waits for it.
            if (replay)
                __atomic_add_fetch(&l.running, 1, __ATOMIC_ACQUIRE);
        }
    }
    kernel_unlock(f);
    if (replay) {
        // The replay runs in the caller's context, so interrupts are turned off to give the
        // handlers the conditions of a real interrupt.
        unsigned long g = irq_save();
        run_handlers(line);
        irq_restore(g);
    }
}

host_irq_stats host_irq_line(unsigned line)
{
    // Read without the kernel lock, so on a busy line the fields may come from slightly different
    // moments. The line must be below NR_IRQ_LINES.
    const irq_line &l = lines[line];
    return {l.depth, l.handled, l.unhandled, l.replayed, l.unbalanced_enables};
}

sk_buff *host_alloc_skb(unsigned int len)
{
    auto *skb = static_cast<sk_buff *>(kmalloc(sizeof(sk_buff)));
    u8 *buf = static_cast<u8 *>(kmalloc(SKB_HEADROOM + len + 64));
    if (!skb || !buf) {
        kfree(skb);
        kfree(buf);
        return nullptr;
    }
    skb->head = buf;
    // data is a pointer while tail and end are offsets from head. For a length of 60 the block has
    // 188 bytes, with data at 64, tail 64 and end 124.
    skb->data = buf + SKB_HEADROOM;
    skb->len = 0;
    skb->tail = SKB_HEADROOM;
    skb->end = SKB_HEADROOM + len;
    skb->truesize = len;
    unsigned long f = kernel_lock();
    // Counts buffers allocated and not yet freed, so a test can find a leaked frame by comparing
    // the number before and after.
    checks.skbs_live++;
    kernel_unlock(f);
    return skb;
}

void host_free_skb(sk_buff *skb)
{
    if (!skb)
        return;
    kfree(skb->head);
    kfree(skb);
    unsigned long f = kernel_lock();
    checks.skbs_live--;
    kernel_unlock(f);
}

sk_buff *host_next_rx()
{
    unsigned long f = kernel_lock();
    sk_buff *skb = list_pop(rx_frames);
    kernel_unlock(f);
    return skb;
}

// Called by the receive path in interrupt context.
void host_queue_rx(sk_buff *skb)
{
    unsigned long f = kernel_lock();
    list_push(rx_frames, skb);
    kernel_unlock(f);
}

host_checks host_check_counters() { return checks; }
void host_count_lock_error() { checks.lock_errors++; }
void host_count_watchdog() { checks.watchdog_timeouts++; }
void host_count_debug_report() { checks.debug_reports++; }
void host_count_page_error() { checks.page_errors++; }
// Atomic because two processors can finish waiting for different locks at the same moment.
void host_count_lock_wait() { __atomic_add_fetch(&checks.lock_waits, 1, __ATOMIC_RELAXED); }

// The transmit path of the host: a stopped queue keeps frames back.
bool host_queue_stopped(net_device *dev);

// The transmit lock: the host never runs a device's transmit (or its
// transmit timeout) on two processors at once. Taken before the device's
// own locks, never inside the kernel lock.
u32 tx_lock;

bool tx_trylock()
{
    // Never waits: a caller that finds the lock taken gives up and goes on.
    u32 free = 0;
    return __atomic_compare_exchange_n(&tx_lock, &free, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
void tx_unlock() { __atomic_store_n(&tx_lock, 0, __ATOMIC_RELEASE); }

bool host_xmit(net_device *dev, const u8 *frame, unsigned int len)
{
    sk_buff *skb = host_alloc_skb(len);
    if (!skb)
        kernel_panic("no memory for a frame to send");
    memcpy(skb->data, frame, len);
    skb->len = len;
    skb->tail += len;
    skb->dev = dev;
    unsigned long f = kernel_lock();
    bool room = tx_backlog.count < TX_BACKLOG_MAX;
    if (room)
        list_push(tx_backlog, skb);
    kernel_unlock(f);
    // The frame is freed outside the kernel lock, because host_free_skb takes that lock itself.
    if (!room) {
        host_free_skb(skb);
        return false;
    }
    // Tries to send right away. True means the frame was queued; it may still wait, or be dropped
    // if the device is down.
    host_poll();
    return true;
}

unsigned host_tx_backlog()
{
    unsigned long f = kernel_lock();
    unsigned n = tx_backlog.count;
    kernel_unlock(f);
    return n;
}

// Whoever holds the transmit lock sends what is waiting; the others leave
// it to them.
void host_transmit_backlog()
{
    if (!tx_trylock())
        return;
    for (;;) {
        unsigned long f = kernel_lock();
        sk_buff *skb = tx_backlog.head;
        net_device *dev = skb ? skb->dev : nullptr;
        bool up = dev && (dev->flags & IFF_UP);
        // A stopped queue at the head ends the whole pass, so frames behind it wait as well, even
        // those for another device.
        if (!skb || (up && host_queue_stopped(dev))) {
            kernel_unlock(f);
            break;
        }
        // The lock has been held since the head was read, so this removes that very frame.
        list_pop(tx_backlog);
        kernel_unlock(f);
        if (!up) {
            host_free_skb(skb);
            continue;
        }
        // With any other result the driver has taken over the frame, and it must not be touched
        // here again.
        if (dev->netdev_ops->ndo_start_xmit(skb, dev) == NETDEV_TX_BUSY) {
            f = kernel_lock();
            list_push_front(tx_backlog, skb);
            kernel_unlock(f);
            break;
        }
    }
    tx_unlock();
}

const u8 *host_frame(const sk_buff *skb, unsigned int *len)
{
    // The receive path pulled the Ethernet header; it is still in front.
    *len = skb->len + ETH_HLEN;
    return skb->data - ETH_HLEN;
}

void host_poll()
{
    // The backlog takes and drops the transmit lock itself, so it must run before the lock is
    // taken here for the watchdogs.
    host_transmit_backlog();
    if (!tx_trylock())
        return;
    for (net_device *d : devices)
        if (d)
            host_watchdog(d);
    tx_unlock();
}

// The bare-metal host-kernel layer around the network core it shares with
// the hosted one (tests/fakes/hostkernel/net_core.cpp): the frames handed
// up and the transmit backlog, interrupt lines (8259s or I/O APIC), PCI
// configuration space and the stack protector, on one or two processors.
#include "tests/lan_kernel/host.h"
#include "tests/fakes/hostkernel/net_core.h"
#include "tests/lan_kernel/host_net.h"

#include "tests/lan_kernel/kernel.h"

namespace {

constexpr int E_INVAL = -22, E_BUSY = -16, E_NODEV = -19;
constexpr unsigned MAX_HANDLERS = 4, MAX_PCI = 32;
constexpr unsigned MAX_WATCHED = 8;  // devices the watchdog looks at (the kernel has two boards)
constexpr int IRQ_HANDLED = 1;       // what a handler returns for an interrupt it claimed
constexpr unsigned TX_BACKLOG_MAX = 64;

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

u32 pci_config_read(u8 bus, u8 devfn, u8 reg)
{
    outl(0x80000000u | u32(bus) << 16 | u32(devfn) << 8 | (reg & 0xfc), 0xcf8);
    return inl(0xcfc);
}
void pci_config_write(u8 bus, u8 devfn, u8 reg, u32 v)
{
    outl(0x80000000u | u32(bus) << 16 | u32(devfn) << 8 | (reg & 0xfc), 0xcf8);
    outl(v, 0xcfc);
}

}  // namespace

extern "C" {

[[noreturn]] void __stack_chk_fail() { kernel_panic("stack-protector: kernel stack is corrupted"); }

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

net_device *host_find_device(const char *name) { return net_core_find_device(name); }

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

sk_buff *host_alloc_skb(unsigned int len) { return net_core_alloc_skb(len); }

void host_free_skb(sk_buff *skb) { net_core_free_skb(skb, SKB_CONSUMED); }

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
void host_count_lock_wait() { __atomic_add_fetch(&checks.lock_waits, 1, __ATOMIC_RELAXED); }
void host_count_skb(int delta)
{
    unsigned long f = kernel_lock();
    checks.skbs_live += delta;
    kernel_unlock(f);
}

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

const u8 *host_frame(const sk_buff *skb, unsigned int *len) { return net_core_frame(skb, len); }

void host_poll()
{
    host_transmit_backlog();
    if (!tx_trylock())
        return;
    net_device *devices[MAX_WATCHED];
    unsigned n = net_core_devices(devices, MAX_WATCHED);
    for (unsigned i = 0; i < n && i < MAX_WATCHED; i++)
        host_watchdog(devices[i]);
    tx_unlock();
}

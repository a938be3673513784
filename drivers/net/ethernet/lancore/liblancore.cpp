// lancore: network-device operations for Ethernet boards built on the
// NS8390. A board driver allocates its devices here, fills in the
// board-owned members of ei_core_state, and the library drives the chip:
// initialisation, receive filter, receive ring, double-buffered transmit,
// interrupt service and statistics.
//
// Lock rule: reg_lock owns the chip's register window, and register page 0
// is selected whenever it is free.

#include "drivers/net/ethernet/lancore/liblancore.h"
#include "drivers/net/module.h"

extern "C" {

// Read once per device, in ethdev_setup. The default of zero gives an empty message mask, so a
// stock load prints none of the mask-controlled messages, the version line included.
static int msg_enable asm("msg_enable");
static int version_printed asm("version_printed");
static const char version[] asm("version") =
    "lancore:v1.10cvs 9/23/94 NS8390 core library of this kernel's Ethernet board drivers\n";

namespace {

// The library's record must sit at the very start of the private area: __alloc_ei_netdev reserves
// it there and adds the board's own bytes behind it.
inline ei_core_state *core(const net_device *dev) { return static_cast<ei_core_state *>(netdev_priv(dev)); }
inline bool netif_running(const net_device *dev) { return dev->state & LINK_STATE_START; }

// The transmit queue's stop bit, changed with a locked instruction that
// the host lists in .smp_locks (it may patch the prefix on one processor).
inline void queue_set_xoff(netdev_queue *q)
{
    // The self-relative entry records where the lock prefix at label 671 lies. The memory clobber
    // also keeps the compiler from moving other loads and stores across the change.
    asm volatile(".pushsection .smp_locks,\"a\"\n\t.balign 4\n\t.long 671f - .\n\t.popsection\n"
                 "671:\n\tlock orq %1, %0"
                 : "+m"(q->state)
                 : "er"(QUEUE_STATE_DRV_XOFF)
                 : "memory");
}
inline void queue_clear_xoff(netdev_queue *q)
{
    asm volatile(".pushsection .smp_locks,\"a\"\n\t.balign 4\n\t.long 671f - .\n\t.popsection\n"
                 "671:\n\tlock andq %1, %0"
                 : "+m"(q->state)
                 : "er"(~QUEUE_STATE_DRV_XOFF)
                 : "memory");
}
inline void netif_stop_queue(net_device *dev)
{
    // The time stamp goes in before the stop bit. The host's watchdog judges a stopped queue by
    // the age of this stamp, so the other order could let it pair a fresh stop with an old time
    // and report a false timeout.
    dev->tx[0].trans_start = jiffies;
    queue_set_xoff(&dev->tx[0]);
}
inline void netif_start_queue(net_device *dev) { queue_clear_xoff(&dev->tx[0]); }
inline void netif_wake_queue(net_device *dev) { netif_tx_wake_queue(&dev->tx[0]); }

// A dynamic-debug site: off until the host patches its no-operation into a
// jump to the print.
[[gnu::always_inline]] inline bool ddebug_site_on(_ddebug *desc)
{
    // The five bytes are one long no-operation, the same size as a near jump, so the host can swap
    // one for the other in place. The jump table entry holds the site's address, its target and
    // its key as self-relative offsets.
    asm goto("1:\n\t.byte 0x0f, 0x1f, 0x44, 0x00, 0x00\n\t"
             ".pushsection __jump_table, \"aw\"\n\t.balign 8\n\t"
             ".long 1b - ., %l[on] - .\n\t"
             ".quad %c0 + 2 - .\n\t"
             ".popsection"
             :
             : "i"(&desc->key)
             :
             : on);
    return false;
on:
    return true;
}

// Each use creates its own static descriptor in __dyndbg, so every message can be switched on
// separately. The arguments are evaluated only when the site is on, which matters where one of
// them is a register read.
#define EI_DEBUG(dev, fmt, ...)                                                                              \
    do {                                                                                                     \
        [[gnu::section("__dyndbg"), gnu::used, gnu::aligned(8)]] static _ddebug ddebug_site = {              \
            KBUILD_MODNAME, __func__, __FILE__, fmt, ddebug_word(__LINE__, DDEBUG_CLASS_NONE), 0, {}};       \
        if (ddebug_site_on(&ddebug_site))                                                                    \
            __dynamic_netdev_dbg(&ddebug_site, dev, fmt, ##__VA_ARGS__);                                     \
    } while (0)

// One millisecond in the host's delay units.
inline void mdelay_one() { __const_udelay(1000 * UDELAY_UNITS_PER_US); }

// The ring page before p, wrapping to the ring's last page.
inline u8 ring_predecessor(const ei_core_state *ei, u8 p)
{
    // BNRY is kept one page behind the next page to read. With a ring of 0x4c up to 0x80
    // (exclusive), page 0x50 gives 0x4f and page 0x4c gives 0x7f.
    return p == ei->rx_first_page ? u8(ei->ring_end_page - 1) : u8(p - 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Chip initialisation and the receive filter.

static void do_set_multicast_list(net_device *dev)
{
    // Runs with reg_lock held and does not take it, because __NS8390_init calls it from inside
    // locked sections. It passes through register page 1 and comes back to page 0 before the final
    // RCR write.
    unsigned long base = dev->base_addr;
    ei_core_state *ei = core(dev);
    if (dev->flags & (IFF_PROMISC | IFF_ALLMULTI)) {
        // All 64 filter bits are set for promiscuous mode too, since the chip still passes
        // multicast frames through the hash when its promiscuous bit is on.
        for (int i = 0; i < 8; i++)
            ei->mc_hash[i] = 0xff;
    } else {
        for (int i = 0; i < 8; i++)
            ei->mc_hash[i] = 0;
        if (dev->mc_count) {
            for (const netdev_hw_addr *ha = dev->mc_list; ha; ha = ha->next) {
                u32 crc = crc32_le(0xffffffffu, ha->addr, ETH_ALEN);
                // The top six bits of the bit-reversed CRC.
                u32 rev16 = u32(byte_rev_table[crc & 0xff]) << 8 | byte_rev_table[(crc >> 8) & 0xff];
                // Example: a CRC whose low 16 bits are 0x0001 reverses to 0x8000, so h is 32 and
                // bit 0 of mc_hash[4] is set. Addresses that share a hash set the same bit, so the
                // filter may let through groups nobody asked for but never misses a listed one.
                u32 h = rev16 >> 10;
                ei->mc_hash[h >> 3] |= u8(1u << (h & 7));
            }
        }
    }
    // On a running card multicast reception is switched off first, so no frame is matched against
    // a half-loaded hash table.
    if (netif_running(dev))
        outb(RCR_BROADCAST, base + REG_RCR);
    outb(CR_PAGE1, base + REG_CR);
    for (int i = 0; i < 8; i++)
        outb(ei->mc_hash[i], base + REG_MAR0 + i);
    outb(CR_PAGE0, base + REG_CR);
    // Promiscuous wins over the other flags. The plain broadcast setting is used only when no
    // multicast reception is wanted at all.
    if (dev->flags & IFF_PROMISC)
        outb(RCR_PROMISCUOUS, base + REG_RCR);
    else if ((dev->flags & IFF_ALLMULTI) || dev->mc_count)
        outb(RCR_MULTICAST, base + REG_RCR);
    else
        outb(RCR_BROADCAST, base + REG_RCR);
}

// Brings the chip from any state to a stopped, empty one, and starts it only if start_chip is set.
// ei_open and the transmit timeout ask for a start; ei_close uses the stopped half alone to
// silence the card. Both transmit slots are forgotten, so a frame still waiting in card memory is
// never sent.
static void __NS8390_init(net_device *dev, int start_chip)
{
    unsigned long base = dev->base_addr;
    ei_core_state *ei = core(dev);
    outb(CR_PAGE0_STOP, base + REG_CR);
    u8 dcr = DCR_BYTE;
    if (ei->flags & EI_WORD_MODE)
        dcr = ei->flags & EI_BYTE_ORDER_BE ? DCR_WORD_BE : DCR_WORD;
    outb(dcr, base + REG_DCR);
    // The remote DMA count is cleared and the chip put in monitor and loopback mode, so it neither
    // stores frames nor drives the cable while the ring registers below change.
    outb(0, base + REG_RBCR0);
    outb(0, base + REG_RBCR1);
    outb(RCR_MONITOR, base + REG_RCR);
    outb(TCR_LOOPBACK, base + REG_TCR);
    outb(ei->tx_first_page, base + REG_TPSR);
    ei->tx1 = ei->tx2 = 0;
    outb(ei->rx_first_page, base + REG_PSTART);
    // With BNRY on the last page and CURR on the first, the ring reads as empty: ei_receive takes
    // BNRY + 1, wraps it to rx_first_page and finds it equal to CURR.
    outb(u8(ei->ring_end_page - 1), base + REG_BNRY);
    ei->next_rx_page = ei->rx_first_page;
    outb(ei->ring_end_page, base + REG_PSTOP);
    // Old events are acknowledged and all sources masked, so nothing left from before the reset
    // can raise an interrupt during setup.
    outb(ISR_ALL, base + REG_ISR);
    outb(IMR_NONE, base + REG_IMR);

    // The station address and CURR live on register page 1, where the same offsets mean other
    // registers than on page 0. The chip stays stopped while they are written.
    outb(CR_PAGE1_STOP, base + REG_CR);
    for (int i = 0; i < ETH_ALEN; i++) {
        outb(dev->dev_addr[i], base + REG_PAR0 + i);
        // The address is read back only if probe messages are enabled. A mismatch is reported but
        // does not stop the initialisation.
        if ((ei->message_mask & MSGCLASS_PROBE) && inb(base + REG_PAR0 + i) != dev->dev_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", i);
    }
    outb(ei->rx_first_page, base + REG_CURR);
    outb(CR_PAGE0_STOP, base + REG_CR);

    ei->flags &= u8(~EI_TXING);
    ei->tx1 = ei->tx2 = 0;
    if (!start_chip)
        return;
    // Events are cleared before the mask is opened, and the transmitter leaves loopback only after
    // the start command. The receive filter comes last, once the ring can take frames.
    outb(ISR_ALL, base + REG_ISR);
    outb(IMR_ALL, base + REG_IMR);
    outb(CR_PAGE0_START, base + REG_CR);
    outb(TCR_NORMAL, base + REG_TCR);
    outb(RCR_BROADCAST, base + REG_RCR);
    do_set_multicast_list(dev);
}

// Takes no lock. A board driver that calls this while the interrupt handler or transmit path could
// run must hold reg_lock itself.
void NS8390_init(net_device *dev, int start_chip) { __NS8390_init(dev, start_chip); }

static void ethdev_setup(net_device *dev)
{
    // Called back by alloc_netdev_mqs while the device is being built, so the lock and the message
    // mask are ready before the board driver sees the device.
    ei_core_state *ei = core(dev);
    ether_setup(dev);
    ei->reg_lock = spinlock_t{};
    // msg_enable is a count of low bits to set: 0 gives no messages, 4 gives 0xf, 31 gives
    // 0x7fffffff. A negative value turns into a huge unsigned one and, like anything above 31,
    // selects the four default classes.
    unsigned n = unsigned(msg_enable);
    ei->message_mask = n > 31 ? (MSGCLASS_DRIVER | MSGCLASS_PROBE | MSGCLASS_RX_ERROR | MSGCLASS_TX_ERROR)
                              : u32((1ull << n) - 1);
    // The counter is touched only when driver messages are on, so the version line appears once,
    // for the first device that allows it.
    if ((ei->message_mask & MSGCLASS_DRIVER) && version_printed++ == 0)
        _printk(KERN_INFO "%s", version);
}

net_device *__alloc_ei_netdev(int size)
{
    // size is the board's private data in bytes, on top of the library's record. The device gets
    // one transmit and one receive queue, which is why the rest of the library uses tx[0] alone.
    // On failure the null pointer goes back to the caller.
    net_device *dev =
        alloc_netdev_mqs(int(sizeof(ei_core_state)) + size, "eth%d", NET_NAME_UNKNOWN, ethdev_setup, 1, 1);
    if (dev)
        dev->netdev_ops = &ei_netdev_ops;
    return dev;
}

// ---------------------------------------------------------------------------
// Receive ring and overrun recovery.

// Whether a header's next page is one the chip can have written after a
// frame of byte_count bytes at this_page: right after it (or one page
// further), wrapped to the ring's start only when the frame ran past the
// ring's end, and never the frame's own page.
static bool next_page_consistent(const ei_core_state *ei, int this_page, const rx_ring_header &h)
{
    int first = ei->rx_first_page, end = ei->ring_end_page;
    // Example: 300 bytes at page 0x50 need two pages, so nf is 0x50 + 1 + 1 = 0x52, and 0x52 or
    // 0x53 is accepted. The count includes the four header bytes.
    int nf = this_page + 1 + (h.byte_count >> 8);  // whole number
    int next = h.next_page;
    if (next == this_page)
        return false;
    for (int extra = 0; extra <= 1; extra++) {
        int want = nf + extra;
        // This branch also lets the ring's end page itself through; ei_receive turns that into the
        // first page.
        if (want <= end && (want & 0xff) == next && next >= first)
            return true;
        // Wrapped case, for a ring of 0x4c up to 0x80: 300 bytes at page 0x7f give want = 0x81,
        // and 0x81 - 0x80 + 0x4c = 0x4d is the page expected.
        if (want >= end && want - end + first == next && next < end)
            return true;
    }
    return false;
}

static void ack_receive_events(unsigned long base) { outb(ISR_RX | ISR_RX_ERR, base + REG_ISR); }

// Takes frames from the ring and hands them to the network stack. The caller holds reg_lock with
// page 0 selected. CURR is where the chip writes next and BNRY trails the reader by one page; the
// ring is empty when BNRY + 1 meets CURR. At most nine headers are handled per call, which bounds
// the time spent under the lock.
static void ei_receive(net_device *dev)
{
    unsigned long base = dev->base_addr;
    ei_core_state *ei = core(dev);
    bool acknowledged_empty = false;
    for (int iteration = 0; iteration < 9; iteration++) {
        // CURR is read afresh for every header, because the chip keeps storing frames while this
        // loop runs.
        outb(CR_PAGE1, base + REG_CR);
        u8 curr = inb(base + REG_CURR);
        outb(CR_PAGE0, base + REG_CR);
        // A card that reads all ones (or is confused) names a page outside
        // the ring: moving the pointers there would walk card memory.
        if (curr < ei->rx_first_page || curr >= ei->ring_end_page) {
            if (ei->message_mask & MSGCLASS_RX_ERROR)
                netdev_err(dev, "receive ring page %#2x outside the ring\n", curr);
            dev->stats.rx_errors++;
            ack_receive_events(base);
            return;
        }
        int this_page = (inb(base + REG_BNRY) + 1) & 0xff;
        if (this_page >= ei->ring_end_page)
            this_page = ei->rx_first_page;
        if ((ei->message_mask & MSGCLASS_RX_STATUS) && this_page != ei->next_rx_page &&
            !(this_page == 0 && curr == 0xff))
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_page, ei->next_rx_page);
        if (this_page == curr) {
            // Acknowledge before the last look, so that a frame completing
            // in between raises the receive bit again.
            if (acknowledged_empty)
                return;
            ack_receive_events(base);
            acknowledged_empty = true;
            // The look at an empty ring does not use up one of the nine turns. The loop still
            // ends, since a second empty look in a row returns.
            iteration--;
            continue;
        }
        acknowledged_empty = false;

        rx_ring_header hdr;
        ei->read_ring_header(dev, &hdr, this_page);
        int count = hdr.byte_count;
        if (!next_page_consistent(ei, this_page, hdr)) {
            // The header cannot be trusted to lead to the next frame:
            // everything in the ring is abandoned, and reading starts again
            // where the chip writes next.
            ei->next_rx_page = curr;
            // BNRY just behind CURR makes the next turn see an empty ring, so that turn
            // acknowledges the events and takes its last look.
            outb(ring_predecessor(ei, curr), base + REG_BNRY);
            dev->stats.rx_errors++;
            continue;
        }
        if (count < RX_MIN_COUNT || count > RX_MAX_COUNT) {
            // The next page agrees with the length, so the frames behind
            // this one are intact: only this one is dropped.
            if (ei->message_mask & MSGCLASS_RX_STATUS)
                EI_DEBUG(dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", count, hdr.rx_status,
                         hdr.next_page);
            dev->stats.rx_errors++;
            dev->stats.rx_length_errors++;
        } else if ((hdr.rx_status & RSR_INTACT_MASK) == RSR_INTACT) {
            // The four bytes are the ring header, which the count includes. A minimum count of 64
            // is thus a 60-byte frame.
            int len = count - 4;
            // Two bytes more than the frame, for the skb_reserve below: they put the IP header,
            // after 14 bytes of Ethernet header, on a 16-byte offset. The allocation must not
            // sleep, as the lock is held.
            sk_buff *skb = __netdev_alloc_skb(dev, unsigned(count - 2), GFP_ATOMIC_NOWARN);
            if (!skb) {
                if (ei->message_mask & MSGCLASS_RX_ERROR)
                    netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", len);
                dev->stats.rx_dropped++;
                // BNRY has not moved, so the next call starts at this same frame.
                ack_receive_events(base);
                return;
            }
            skb_reserve(skb, 2);
            skb_put(skb, unsigned(len));
            // The offset skips the ring header: page 0x50 gives 0x5004. A frame may run over the
            // ring's end, and the board's hook receives only the start offset and length.
            ei->read_rx_frame(dev, len, skb, (this_page * 256 + 4) & 0xffff);
            skb->protocol = eth_type_trans(skb, dev);
            if (!skb_defer_rx_timestamp(skb))
                netif_rx(skb);
            dev->stats.rx_packets++;
            dev->stats.rx_bytes += unsigned(len);
            if (hdr.rx_status & RSR_PHY)
                dev->stats.multicast++;
        } else {
            if (ei->message_mask & MSGCLASS_RX_ERROR)
                netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", hdr.rx_status, hdr.next_page,
                           count);
            dev->stats.rx_errors++;
            if (hdr.rx_status & RSR_FIFO)
                dev->stats.rx_fifo_errors++;
        }
        int p = hdr.next_page;
        // Only the ring's end page can arrive here, as next_page_consistent rejects anything
        // beyond it.
        if (p >= ei->ring_end_page) {
            netdev_notice(dev, "next frame inconsistency, %#2x\n", p);
            p = ei->rx_first_page;
        }
        ei->next_rx_page = u8(p);
        // Moving BNRY gives the frame's pages back to the chip, so it must come after the data has
        // been copied out.
        outb(ring_predecessor(ei, u8(p)), base + REG_BNRY);
    }
    // Nine headers taken, whatever became of them: the receive bits stay
    // set, so the interrupt service's next pass reads on (or acknowledges
    // an empty ring after a last look at CURR) rather than leaving a frame
    // for an interrupt that may never come.
}

// Recovers a chip whose ring filled up: stop it, wait, empty the ring in loopback mode, then
// return to normal operation. The order of steps is the chip's recovery procedure; skipping some
// can leave the receiver hung. Called from the interrupt service with reg_lock held.
static void ei_rx_overrun(net_device *dev)
{
    unsigned long base = dev->base_addr;
    ei_core_state *ei = core(dev);
    // Must be read before the stop command, which overwrites the command register.
    bool was_sending = inb(base + REG_CR) & CR_TRANS;
    outb(CR_PAGE0_STOP, base + REG_CR);
    if (ei->message_mask & MSGCLASS_RX_ERROR)
        EI_DEBUG(dev, "Receiver overrun\n");
    dev->stats.rx_over_errors++;
    // Ten milliseconds of busy waiting let a transmission or reception in progress finish before
    // the chip is touched again.
    for (int i = 0; i < 10; i++)
        mdelay_one();
    outb(0, base + REG_RBCR0);
    outb(0, base + REG_RBCR1);
    bool resend = false;
    // If a transmission was running and neither its success nor its error bit has appeared, the
    // stop cut it short and no completion interrupt will come for it. It then has to be sent
    // again.
    if (was_sending)
        resend = !(inb(base + REG_ISR) & (ISR_TX | ISR_TX_ERR));
    // In loopback the chip can be started, as emptying the ring requires, without taking new
    // frames from the cable.
    outb(TCR_LOOPBACK, base + REG_TCR);
    outb(CR_PAGE0_START, base + REG_CR);
    ei_receive(dev);
    outb(ISR_OVER, base + REG_ISR);
    outb(TCR_NORMAL, base + REG_TCR);
    // The start page and byte count registers still describe the interrupted frame, so the
    // transmit command alone repeats it.
    if (resend)
        outb(CR_PAGE0_START_TX, base + REG_CR);
}

// ---------------------------------------------------------------------------
// Double-buffered transmit and the watchdog.

static void trigger_send(net_device *dev, unsigned length, int start_page)
{
    unsigned long base = dev->base_addr;
    outb(CR_PAGE0, base + REG_CR);
    // Changing the count or start page during a transmission would damage the frame on the wire,
    // so nothing is written in that case.
    if (inb(base + REG_CR) & CR_TRANS) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    // The length is split over two byte registers: 1514 is 0x05ea, written as 0xea and then 0x05.
    // The command goes last because it starts the transmission from these values.
    outb(u8(length & 0xff), base + REG_TBCR0);
    outb(u8(length >> 8), base + REG_TBCR1);
    outb(u8(start_page), base + REG_TPSR);
    outb(CR_PAGE0_START_TX, base + REG_CR);
}

// Copies one frame into a free slot of card memory and starts it if the transmitter is idle;
// otherwise ei_tx_intr starts it when the current one ends. Each of tx1 and tx2 holds 0 for a free
// slot, a positive length for a loaded frame that waits, and -1 for the frame being sent.
static int __ei_start_xmit(sk_buff *skb, net_device *dev)
{
    unsigned long base = dev->base_addr;
    ei_core_state *ei = core(dev);
    int length = int(skb->len);
    const u8 *data = skb->data;
    u8 scratch[ETH_ZLEN];
    if (length < ETH_ZLEN) {
        // Short frames are padded with zeros, so no old stack contents go out on the wire. A
        // 42-byte frame goes out as 60 bytes with 18 zeros at its end.
        for (int i = 0; i < ETH_ZLEN; i++)
            reinterpret_cast<volatile u8 *>(scratch)[i] = 0;
        memcpy(scratch, skb->data, unsigned(length));
        data = scratch;
        length = ETH_ZLEN;
    }
    // A frame longer than a slot would run into the other slot or the
    // receive ring in card memory.
    if (length > TX_SLOT_BYTES) {
        if (ei->message_mask & MSGCLASS_TX_ERROR)
            netdev_err(dev, "frame of %d bytes is longer than a transmit buffer\n", length);
        dev->stats.tx_dropped++;
        dev_kfree_skb_any_reason(skb, SKB_DROP_NOT_SPECIFIED);
        // The buffer has been freed, so the stack is told the frame was taken. A busy answer would
        // make it offer the freed buffer again.
        return NETDEV_TX_OK;
    }

    unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    // The chip's own mask goes to zero first, in a short section with interrupts off, because the
    // register window is shared with the handler.
    outb(IMR_NONE, base + REG_IMR);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);

    // The slow part runs with the line off, so the handler cannot spin on
    // the lock meanwhile; one already running finishes first.
    disable_irq_nosync(unsigned(dev->irq));
    _raw_spin_lock(&ei->reg_lock);
    // Tells a handler that still gets in that the chip is masked on purpose; __ei_interrupt then
    // returns without servicing anything.
    ei->flags |= EI_IRQ_MASKED;

    int page;
    if (ei->tx1 == 0) {
        page = ei->tx_first_page;
        ei->tx1 = s16(length);
        if ((ei->message_mask & MSGCLASS_TX_QUEUE) && ei->tx2 > 0)
            EI_DEBUG(dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei->tx2, ei->lasttx,
                     (ei->flags & EI_TXING) != 0);
    } else if (ei->tx2 == 0) {
        // With tx_first_page at 0x40, the second slot starts at page 0x46.
        page = ei->tx_first_page + TX_SLOT_PAGES;
        ei->tx2 = s16(length);
        if ((ei->message_mask & MSGCLASS_TX_QUEUE) && ei->tx1 > 0)
            EI_DEBUG(dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei->tx1, ei->lasttx,
                     (ei->flags & EI_TXING) != 0);
    } else {
        if (ei->message_mask & MSGCLASS_TX_ERROR)
            EI_DEBUG(dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1, ei->tx2, ei->lasttx);
        ei->flags &= u8(~EI_IRQ_MASKED);
        // The queue is stopped before the chip's interrupts come back. In the other order, a
        // completion could wake the queue first and this stop would then have nothing left to undo
        // it.
        netif_stop_queue(dev);
        outb(IMR_ALL, base + REG_IMR);
        _raw_spin_unlock(&ei->reg_lock);
        enable_irq(unsigned(dev->irq));
        dev->stats.tx_errors++;
        // The frame was not taken: the buffer is not freed here and remains the stack's to send
        // again.
        return NETDEV_TX_BUSY;
    }

    ei->upload_tx_frame(dev, length, data, page);

    // The slot keeps its positive length while another frame is on the wire; that is how
    // ei_tx_intr recognises a frame to send next.
    if (ei->flags & EI_TXING) {
        ei->tx_backlog++;
    } else {
        ei->flags |= EI_TXING;
        trigger_send(dev, unsigned(length), page);
        if (page == ei->tx_first_page) {
            ei->tx1 = -1;
            // A negative number marks a slot started from here, a positive one a slot started by
            // ei_tx_intr. The completion code accepts both signs.
            ei->lasttx = -1;
        } else {
            ei->tx2 = -1;
            ei->lasttx = -2;
        }
    }
    // Example: a first frame leaves tx1 = -1 and tx2 = 0, so the queue stays open. A second sets
    // tx2 to its length and stops it until a completion frees a slot.
    if (ei->tx1 && ei->tx2)
        netif_stop_queue(dev);
    else
        netif_start_queue(dev);

    ei->flags &= u8(~EI_IRQ_MASKED);
    outb(IMR_ALL, base + REG_IMR);
    _raw_spin_unlock(&ei->reg_lock);
    enable_irq(unsigned(dev->irq));

    // Time stamps need the buffer, so they are taken before it is released. The data is already in
    // card memory, so the buffer is not needed for sending.
    skb_clone_tx_timestamp(skb);
    if (skb->tx_flags & (SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP))
        skb_tstamp_tx(skb, nullptr);
    dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
    dev->stats.tx_bytes += unsigned(length);
    return NETDEV_TX_OK;
}

int ei_start_xmit(sk_buff *skb, net_device *dev) { return __ei_start_xmit(skb, dev); }

static void note_trans_start(net_device *dev)
{
    // Keeps the watchdog from timing out a frame that was started by the interrupt rather than by
    // the transmit path. The field is written only when it changes, which avoids needless cache
    // traffic.
    if (dev->tx[0].trans_start != jiffies)
        dev->tx[0].trans_start = jiffies;
}

// Finishes the frame on the wire and starts the other slot if one is loaded, so the cable stays
// busy between two frames. The slot holding a negative value is the one that just ended.
static void ei_tx_intr(net_device *dev)
{
    unsigned long base = dev->base_addr;
    ei_core_state *ei = core(dev);
    // Read before trigger_send can start the next frame, whose result would replace this one.
    u8 status = inb(base + REG_TSR);
    outb(ISR_TX, base + REG_ISR);
    ei->tx_backlog--;

    if (ei->tx1 < 0) {
        if (ei->lasttx != 1 && ei->lasttx != -1)
            _printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx1=%d\n", ei->board_name, ei->lasttx, ei->tx1);
        ei->tx1 = 0;
        if (ei->tx2 > 0) {
            ei->flags |= EI_TXING;
            // The positive length is used here before the -1 below overwrites it.
            trigger_send(dev, unsigned(ei->tx2), ei->tx_first_page + TX_SLOT_PAGES);
            note_trans_start(dev);
            ei->tx2 = -1;
            ei->lasttx = 2;
        } else {
            // No frame waits, so the next call of __ei_start_xmit must start the transmitter
            // itself. The 20 and 10 stored in lasttx match neither slot.
            ei->flags &= u8(~EI_TXING);
            ei->lasttx = 20;
        }
    } else if (ei->tx2 < 0) {
        if (ei->lasttx != 2 && ei->lasttx != -2)
            _printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx2=%d\n", ei->board_name, ei->lasttx, ei->tx2);
        ei->tx2 = 0;
        if (ei->tx1 > 0) {
            ei->flags |= EI_TXING;
            trigger_send(dev, unsigned(ei->tx1), ei->tx_first_page);
            note_trans_start(dev);
            ei->tx1 = -1;
            ei->lasttx = 1;
        } else {
            ei->flags &= u8(~EI_TXING);
            ei->lasttx = 10;
        }
    }

    if (status & TSR_COL)
        dev->stats.collisions++;
    if (status & TSR_PTX) {
        dev->stats.tx_packets++;
    } else {
        dev->stats.tx_errors++;
        if (status & TSR_ABT) {
            dev->stats.tx_aborted_errors++;
            // The chip gives up after 16 collisions on one frame, and all of them are counted.
            dev->stats.collisions += 16;
        }
        if (status & TSR_CRS)
            dev->stats.tx_carrier_errors++;
        if (status & TSR_FU)
            dev->stats.tx_fifo_errors++;
        if (status & TSR_CDH)
            dev->stats.tx_heartbeat_errors++;
        if (status & TSR_OWC)
            dev->stats.tx_window_errors++;
    }
    // At least one slot has just been emptied, so the stack may offer another frame.
    netif_wake_queue(dev);
}

static void ei_tx_error_intr(net_device *dev)
{
    unsigned long base = dev->base_addr;
    u8 status = inb(base + REG_TSR);
    outb(ISR_TX_ERR, base + REG_ISR);
    // After an abort or a FIFO underrun the frame is over, so the normal completion path frees its
    // slot, starts the next one and does the error counting. Other errors are counted here only.
    if (status & (TSR_ABT | TSR_FU)) {
        ei_tx_intr(dev);
        return;
    }
    dev->stats.tx_errors++;
    if (status & TSR_CRS)
        dev->stats.tx_carrier_errors++;
    if (status & TSR_CDH)
        dev->stats.tx_heartbeat_errors++;
    if (status & TSR_OWC)
        dev->stats.tx_window_errors++;
}

static void __ei_tx_timeout(net_device *dev, unsigned int txqueue)
{
    unsigned long base = dev->base_addr;
    ei_core_state *ei = core(dev);
    unsigned long now = jiffies, last = dev_trans_start(dev);
    dev->stats.tx_errors++;

    // This first section only samples the status registers for the message and the transceiver
    // choice, before the reset wipes them.
    unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    u8 tsr = inb(base + REG_TSR);
    u8 isr = inb(base + REG_ISR);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);

    EI_DEBUG(dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
             (tsr & TSR_ABT) ? "excess collisions."
             : isr           ? "lost interrupt?"
                             : "cable problem?",
             tsr, isr, int(now - last));
    // No event pending and not one frame ever sent suggests the wrong connector. The low bit of
    // xcvr_select is flipped before board_reset runs, so the board's hook can act on it.
    if (!isr && !dev->stats.tx_packets)
        ei->xcvr_select ^= 1;

    // The reset is slow, so it runs with only the device's line disabled instead of all
    // interrupts. Taking the lock then waits for a handler already running.
    disable_irq_nosync(unsigned(dev->irq));
    _raw_spin_lock(&ei->reg_lock);
    ei->board_reset(dev);
    // Both slots are empty after this, which is why the queue can be woken below.
    __NS8390_init(dev, 1);
    _raw_spin_unlock(&ei->reg_lock);
    enable_irq(unsigned(dev->irq));
    netif_wake_queue(dev);
}

void ei_tx_timeout(net_device *dev, unsigned int txqueue) { __ei_tx_timeout(dev, txqueue); }

// ---------------------------------------------------------------------------
// Interrupt service, device operations.

static void add_tallies(net_device *dev)
{
    unsigned long base = dev->base_addr;
    // Each read clears its counter, so values are added up and none is counted twice. The caller
    // holds reg_lock with page 0 selected; the same offsets take TCR, DCR and IMR when written.
    dev->stats.rx_frame_errors += inb(base + REG_CNTR0);
    dev->stats.rx_crc_errors += inb(base + REG_CNTR1);
    dev->stats.rx_missed_errors += inb(base + REG_CNTR2);
}

// Services the card in up to eleven passes, reading the status again after each one to pick up
// events that arrived meanwhile. The lock is taken without disabling interrupts, so the caller
// must be the handler itself or have the line disabled, as ei_poll does.
static int __ei_interrupt(net_device *dev)
{
    unsigned long base = dev->base_addr;
    ei_core_state *ei = core(dev);
    _raw_spin_lock(&ei->reg_lock);
    if (ei->flags & EI_IRQ_MASKED) {
        u8 isr = inb(base + REG_ISR);
        // Register 15 on page 0 is the missed-frame tally, which the read
        // clears: it is counted, not lost.
        u8 missed = inb(base + REG_CNTR2);
        dev->stats.rx_missed_errors += missed;
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", isr, missed);
        _raw_spin_unlock(&ei->reg_lock);
        return EI_IRQ_NONE;
    }
    outb(CR_PAGE0, base + REG_CR);
    if (ei->message_mask & MSGCLASS_INTERRUPT)
        EI_DEBUG(dev, "interrupt(isr=%#2.2x)\n", inb(base + REG_ISR));
    u8 status = inb(base + REG_ISR);
    // Nothing pending, or no card answering at all (every bit reads one).
    if (status == 0 || status == 0xff) {
        _raw_spin_unlock(&ei->reg_lock);
        return EI_IRQ_NONE;
    }
    for (int pass = 0; pass < 11; pass++) {
        // On a closed device the events are acknowledged but not acted on, so they stop asserting
        // the line.
        if (!netif_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            outb(status, base + REG_ISR);
            _raw_spin_unlock(&ei->reg_lock);
            return EI_IRQ_HANDLED;
        }
        // The overrun recovery empties the ring itself, so the plain receive call is skipped.
        if (status & ISR_OVER)
            ei_rx_overrun(dev);
        else if (status & (ISR_RX | ISR_RX_ERR))
            ei_receive(dev);
        // If both transmit bits are set, only the success is handled in this pass. The error bit
        // stays set in the chip and comes up again in the next.
        if (status & ISR_TX)
            ei_tx_intr(dev);
        else if (status & ISR_TX_ERR)
            ei_tx_error_intr(dev);
        if (status & ISR_COUNTERS) {
            add_tallies(dev);
            outb(ISR_COUNTERS, base + REG_ISR);
        }
        if (status & ISR_RDC)
            outb(ISR_RDC, base + REG_ISR);
        outb(CR_PAGE0_START, base + REG_CR);
        status = inb(base + REG_ISR);
        if (status == 0) {
            _raw_spin_unlock(&ei->reg_lock);
            return EI_IRQ_HANDLED;
        }
        // The card went away during this pass: left as at entry, since
        // acting on all ones would run an overrun recovery (10 ms of busy
        // waiting with the lock held) in each remaining pass.
        if (status == 0xff) {
            _raw_spin_unlock(&ei->reg_lock);
            return EI_IRQ_NONE;
        }
    }
    // Work left after the last pass is acknowledged whatever the message
    // mask: on an edge-triggered line it would otherwise never interrupt
    // again. Only the report depends on the mask.
    outb(CR_PAGE0_START, base + REG_CR);
    if (ei->message_mask & MSGCLASS_INTERRUPT)
        netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", status);
    outb(ISR_ACK_WORK, base + REG_ISR);
    _raw_spin_unlock(&ei->reg_lock);
    return EI_IRQ_HANDLED;
}

int ei_interrupt(int irq, void *cookie) { return __ei_interrupt(static_cast<net_device *>(cookie)); }

void ei_poll(net_device *dev)
{
    // Lets the card be serviced where interrupts cannot be relied on. disable_irq waits for a
    // running handler, so the direct call cannot be interrupted by the same handler on this
    // processor, which would spin on reg_lock forever.
    disable_irq(unsigned(dev->irq));
    __ei_interrupt(dev);
    enable_irq(unsigned(dev->irq));
}

int ei_open(net_device *dev)
{
    ei_core_state *ei = core(dev);
    // A board driver may set its own timeout before opening; only zero or a negative value is
    // replaced.
    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = TX_TIMEOUT_DEFAULT;
    unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    __NS8390_init(dev, 1);
    netif_start_queue(dev);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
    ei->flags &= u8(~EI_IRQ_MASKED);
    return 0;
}

int ei_close(net_device *dev)
{
    ei_core_state *ei = core(dev);
    unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    // Leaves the chip stopped with its interrupts masked. A frame still in the ring or in a
    // transmit slot is dropped.
    __NS8390_init(dev, 0);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
    netif_stop_queue(dev);
    return 0;
}

net_device_stats *ei_get_stats(net_device *dev)
{
    // A stopped card's registers are left alone and the totals gathered so far are returned.
    // Either way the caller gets the device's live counters, not a snapshot.
    if (!netif_running(dev))
        return &dev->stats;
    ei_core_state *ei = core(dev);
    unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    add_tallies(dev);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
    return &dev->stats;
}

// The locked entry for the stack. Code that already holds reg_lock calls do_set_multicast_list
// instead, since taking the lock twice would deadlock.
void ei_set_multicast_list(net_device *dev)
{
    ei_core_state *ei = core(dev);
    unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    do_set_multicast_list(dev);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
}

const net_device_ops ei_netdev_ops = {
    .ndo_open = ei_open,
    .ndo_stop = ei_close,
    .ndo_start_xmit = ei_start_xmit,
    .ndo_set_rx_mode = ei_set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = ei_tx_timeout,
    .ndo_get_stats = ei_get_stats,
    .ndo_poll_controller = ei_poll,
};

// The library has no hardware of its own to find; boards reach it through the exported functions.
// The empty exit function is still needed, as a module with an init but no exit function cannot be
// unloaded.
__init static int ns8390_module_init() { return 0; }
__exit static void ns8390_module_exit() {}

}  // extern "C"

EXPORT_SYMBOL(NS8390_init);
EXPORT_SYMBOL(__alloc_ei_netdev);
EXPORT_SYMBOL(ei_close);
EXPORT_SYMBOL(ei_get_stats);
EXPORT_SYMBOL(ei_interrupt);
EXPORT_SYMBOL(ei_netdev_ops);
EXPORT_SYMBOL(ei_open);
EXPORT_SYMBOL(ei_poll);
EXPORT_SYMBOL(ei_set_multicast_list);
EXPORT_SYMBOL(ei_start_xmit);
EXPORT_SYMBOL(ei_tx_timeout);

module_init(ns8390_module_init);
module_exit(ns8390_module_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("National Semiconductor 8390 core driver");
MODULE_PARM_DESC(msg_enable, "Debug message level (see tovra/netdevice.h for bitmap)");
// Readable but not writable at run time, so the value is chosen when the module is loaded.
module_param_int(msg_enable, 0444);
MODULE_PARM_TYPE(msg_enable, "int");

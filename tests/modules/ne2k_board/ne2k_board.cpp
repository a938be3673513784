// ne2k_board: a board driver for NE2000-compatible cards built on lancore.
// With io= (and irq=) it drives the ISA card at that port; without, the
// first PCI RTL8029. The station address comes from the card's address
// PROM, read through remote DMA as on every NE2000.
//
// Imports from the host kernel (besides param_ops_int): request_irq,
// free_irq, register_netdev, unregister_netdev, free_netdev, _printk,
// __const_udelay, pci_get_device, pci_enable_device. From lancore:
// __alloc_ei_netdev, NS8390_init, ei_interrupt.

#include "drivers/net/ethernet/lancore/liblancore.h"
#include "drivers/net/hostkernel.h"
#include "drivers/net/module.h"
#include "tests/modules/ne2k_board/board_host.h"

extern "C" {

static int io asm("io") = 0;
static int irq asm("irq") = 0;

// Frames whose copy ran past the ring's end and continued at its start; the
// tests read it to know the ring really wrapped.
u64 ne2k_board_wrapped_reads;

namespace {

constexpr int E_NODEV = -19, E_IO = -5, E_NOMEM = -12;

// Chip registers of page 0 that only the board uses (remote DMA).
constexpr unsigned CR = 0x00, ISR = 0x07, RSAR0 = 0x08, RSAR1 = 0x09, RBCR0 = 0x0a, RBCR1 = 0x0b, RCR = 0x0c,
                   TCR = 0x0d, DCR = 0x0e, IMR = 0x0f;
// The board's own ports after the chip's sixteen.
constexpr unsigned DATA_PORT = 0x10, RESET_PORT = 0x1f;

constexpr u8 CR_STOP_NODMA = 0x21, CR_START_NODMA = 0x22, CR_REMOTE_READ = 0x0a, CR_REMOTE_WRITE = 0x12;
constexpr u8 ISR_RDC = 0x40, ISR_RESET = 0x80;

// NE2000 card memory: 16 KiB at 0x4000, 8-bit NE1000 cards 8 KiB at 0x2000.
constexpr u8 NE2000_START_PAGE = 0x40, NE2000_STOP_PAGE = 0x80;
constexpr u8 NE1000_START_PAGE = 0x20, NE1000_STOP_PAGE = 0x40;
constexpr u8 TX_PAGES = 12;  // two transmit slots of six pages

constexpr unsigned PCI_VENDOR_REALTEK = 0x10ec, PCI_DEVICE_RTL8029 = 0x8029;

net_device *board_dev asm("ne2k_board_dev");
unsigned int board_irq asm("ne2k_board_irq");

ei_core_state *board(net_device *dev) { return static_cast<ei_core_state *>(netdev_priv(dev)); }
bool word_mode(net_device *dev) { return board(dev)->flags & EI_WORD_MODE; }

void udelay(unsigned long us) { __const_udelay(us * UDELAY_UNITS_PER_US); }

// Waits (at most 2 ms) for the remote DMA to finish and acknowledges it. The
// card counts the bytes itself; a completion that never comes is reported
// and the transfer given up.
void wait_remote_dma(net_device *dev, const char *what)
{
    unsigned long base = dev->base_addr;
    for (int i = 0; i < 2000; i++) {
        if (inb(base + ISR) & ISR_RDC) {
            outb(ISR_RDC, base + ISR);
            return;
        }
        udelay(1);
    }
    _printk(KERN_WARNING "%s: remote DMA of %s did not complete\n", dev->name, what);
    outb(ISR_RDC, base + ISR);
}

void start_remote_dma(unsigned long base, unsigned addr, unsigned count, u8 command)
{
    outb(CR_START_NODMA, base + CR);
    outb(u8(count), base + RBCR0);
    outb(u8(count >> 8), base + RBCR1);
    outb(u8(addr), base + RSAR0);
    outb(u8(addr >> 8), base + RSAR1);
    outb(command, base + CR);
}

// Reads count bytes of card memory at addr into out. On the 16-bit path the
// transfer is whole words; an odd last byte goes through a scratch word so
// that nothing past out + count is written.
void remote_read(net_device *dev, unsigned addr, u8 *out, unsigned count)
{
    unsigned long base = dev->base_addr;
    if (!count)
        return;
    bool wide = word_mode(dev);
    start_remote_dma(base, addr, wide ? (count + 1) & ~1u : count, CR_REMOTE_READ);
    if (wide) {
        unsigned i = 0;
        for (; i + 1 < count; i += 2) {
            u16 w = inw(base + DATA_PORT);
            out[i] = u8(w);
            out[i + 1] = u8(w >> 8);
        }
        if (i < count)
            out[i] = u8(inw(base + DATA_PORT));
    } else {
        for (unsigned i = 0; i < count; i++)
            out[i] = inb(base + DATA_PORT);
    }
    wait_remote_dma(dev, "a read");
}

void remote_write(net_device *dev, unsigned addr, const u8 *data, unsigned count)
{
    unsigned long base = dev->base_addr;
    if (!count)
        return;
    bool wide = word_mode(dev);
    start_remote_dma(base, addr, wide ? (count + 1) & ~1u : count, CR_REMOTE_WRITE);
    if (wide) {
        unsigned i = 0;
        for (; i + 1 < count; i += 2)
            outw(u16(data[i] | data[i + 1] << 8), base + DATA_PORT);
        if (i < count)
            outw(data[i], base + DATA_PORT);
    } else {
        for (unsigned i = 0; i < count; i++)
            outb(data[i], base + DATA_PORT);
    }
    wait_remote_dma(dev, "a write");
}

// Resets the card through its reset port and waits for the chip to report
// the reset. False when it never does.
bool reset_card(unsigned long base)
{
    outb(inb(base + RESET_PORT), base + RESET_PORT);
    for (int i = 0; i < 200; i++) {
        if (inb(base + ISR) & ISR_RESET) {
            outb(0xff, base + ISR);
            return true;
        }
        udelay(100);
    }
    return false;
}

void ne2k_reset(net_device *dev)
{
    if (!reset_card(dev->base_addr))
        _printk(KERN_WARNING "%s: the card did not acknowledge its reset\n", dev->name);
}

void ne2k_read_ring_header(net_device *dev, rx_ring_header *hdr, int ring_page)
{
    u8 raw[4];
    remote_read(dev, unsigned(ring_page) << 8, raw, sizeof raw);
    hdr->rx_status = raw[0];
    hdr->next_page = raw[1];
    hdr->byte_count = u16(raw[2] | raw[3] << 8);
}

// A frame that runs past the end of the ring continues at its first page.
void ne2k_read_rx_frame(net_device *dev, int count, sk_buff *skb, int ring_offset)
{
    ei_core_state *ei = board(dev);
    unsigned ring_start = unsigned(ei->rx_first_page) << 8;
    unsigned ring_end = unsigned(ei->ring_end_page) << 8;
    unsigned at = unsigned(ring_offset) & 0xffff;
    unsigned n = count > 0 ? unsigned(count) : 0;
    if (at < ring_start || at >= ring_end) {
        _printk(KERN_ERR "%s: frame offset %#x outside the ring\n", dev->name, at);
        return;
    }
    unsigned first = ring_end - at < n ? ring_end - at : n;
    remote_read(dev, at, skb->data, first);
    if (first < n) {
        remote_read(dev, ring_start, skb->data + first, n - first);
        ne2k_board_wrapped_reads++;
    }
}

void ne2k_upload_tx_frame(net_device *dev, int count, const u8 *data, int start_page)
{
    if (count <= 0)
        return;
    remote_write(dev, unsigned(start_page) << 8, data, unsigned(count));
}

// Reads the 32-byte address PROM (each byte doubled on 16-bit cards, which
// also carry 0x57 0x57 at PROM bytes 14 and 15) with the chip stopped and
// its interrupts masked.
bool read_prom(unsigned long base, u8 prom[32])
{
    const u8 setup[][2] = {
        {CR_STOP_NODMA, CR}, {0x48, DCR}, {0x00, RBCR0}, {0x00, RBCR1},
        {0x00, IMR},         {0xff, ISR}, {0x20, RCR},   {0x02, TCR},
    };
    for (const auto &w : setup)
        outb(w[0], base + w[1]);
    start_remote_dma(base, 0, 32, CR_REMOTE_READ);
    for (int i = 0; i < 32; i++)
        prom[i] = inb(base + DATA_PORT);
    for (int i = 0; i < 2000; i++)
        if (inb(base + ISR) & ISR_RDC) {
            outb(ISR_RDC, base + ISR);
            return true;
        }
    return false;
}

int probe(unsigned long base, unsigned int line, unsigned long irq_flags, const char *name)
{
    if (inb(base + CR) == 0xff) {
        _printk(KERN_ERR "ne2k_board: no card at %#lx\n", base);
        return E_NODEV;
    }
    if (!reset_card(base)) {
        _printk(KERN_ERR "ne2k_board: card at %#lx does not reset\n", base);
        return E_NODEV;
    }
    u8 prom[32];
    if (!read_prom(base, prom)) {
        _printk(KERN_ERR "ne2k_board: card at %#lx does not answer remote DMA\n", base);
        return E_IO;
    }
    bool doubled = true;
    for (int i = 0; i < 32; i += 2)
        doubled = doubled && prom[i] == prom[i + 1];
    bool wide = doubled && prom[28] == 0x57 && prom[30] == 0x57;

    net_device *dev = __alloc_ei_netdev(0);
    if (!dev)
        return E_NOMEM;
    dev->base_addr = base;
    dev->irq = int(line);
    for (int i = 0; i < ETH_ALEN; i++)
        dev->dev_addr[i] = doubled ? prom[2 * i] : prom[i];

    ei_core_state *ei = board(dev);
    ei->board_name = name;
    ei->board_reset = ne2k_reset;
    ei->read_ring_header = ne2k_read_ring_header;
    ei->upload_tx_frame = ne2k_upload_tx_frame;
    ei->read_rx_frame = ne2k_read_rx_frame;
    ei->flags = u8((ei->flags & ~(EI_WORD_MODE | EI_BYTE_ORDER_BE)) | (wide ? EI_WORD_MODE : 0));
    u8 start = wide ? NE2000_START_PAGE : NE1000_START_PAGE;
    ei->tx_first_page = start;
    ei->rx_first_page = u8(start + TX_PAGES);
    ei->ring_end_page = wide ? NE2000_STOP_PAGE : NE1000_STOP_PAGE;
    NS8390_init(dev, 0);

    int err = request_irq(line, ei_interrupt, irq_flags, name, dev);
    if (err) {
        _printk(KERN_ERR "ne2k_board: interrupt line %u: error %d\n", line, err);
        free_netdev(dev);
        return err;
    }
    err = register_netdev(dev);
    if (err) {
        free_irq(line, dev);
        free_netdev(dev);
        return err;
    }
    _printk(KERN_INFO "%s: %s at %#lx, irq %u, %d-bit, address %02x:%02x:%02x:%02x:%02x:%02x\n", dev->name,
            name, base, line, wide ? 16 : 8, dev->dev_addr[0], dev->dev_addr[1], dev->dev_addr[2],
            dev->dev_addr[3], dev->dev_addr[4], dev->dev_addr[5]);
    board_dev = dev;
    board_irq = line;
    return 0;
}

int probe_pci()
{
    pci_dev *pdev = pci_get_device(PCI_VENDOR_REALTEK, PCI_DEVICE_RTL8029, nullptr);
    if (!pdev) {
        _printk(KERN_ERR "ne2k_board: no io= given and no PCI NE2000 found\n");
        return E_NODEV;
    }
    if (!(pdev->bar_flags[0] & PCI_BAR_IO) || !pdev->bar_start[0] || !pdev->irq) {
        _printk(KERN_ERR "ne2k_board: PCI NE2000 without an I/O window or interrupt line\n");
        return E_NODEV;
    }
    int err = pci_enable_device(pdev);
    if (err)
        return err;
    return probe(pdev->bar_start[0], pdev->irq, IRQF_SHARED, "RTL8029");
}

}  // namespace

__init static int ne2k_board_init()
{
    if (io)
        return probe(unsigned(io), unsigned(irq), 0, "NE2000");
    return probe_pci();
}

__exit static void ne2k_board_exit()
{
    if (!board_dev)
        return;
    unregister_netdev(board_dev);
    free_irq(board_irq, board_dev);
    free_netdev(board_dev);
    board_dev = nullptr;
}

}  // extern "C"

module_init(ne2k_board_init);
module_exit(ne2k_board_exit);

MODULE_DESCRIPTION("NE2000 board driver for the lancore tests");
MODULE_LICENSE("GPL");
MODULE_PARM_DESC(io, "I/O base of an ISA card (none: the first PCI card)");
module_param_int(io, 0444);
MODULE_PARM_TYPE(io, "int");
MODULE_PARM_DESC(irq, "interrupt line of the ISA card");
module_param_int(irq, 0444);
MODULE_PARM_TYPE(irq, "int");

// lancore: the NS8390 core library. The per-device record that a board
// driver shares with the library, the chip's registers and values, and the
// exported interface.
#pragma once

#include "drivers/net/hostkernel.h"

extern "C" {

// The header the chip stores at the start of each received frame's first
// ring page, as the board's read_ring_header delivers it.
struct rx_ring_header {
    u8 rx_status;
    u8 next_page;
    u16 byte_count;  // host byte order, this header included
};

// At the start of the device's private area; the board's data follows.
struct ei_core_state {
    const char *board_name;
    void (*board_reset)(net_device *dev);
    void (*read_ring_header)(net_device *dev, rx_ring_header *hdr, int ring_page);
    void (*upload_tx_frame)(net_device *dev, int count, const u8 *data, int start_page);
    void (*read_rx_frame)(net_device *dev, int count, sk_buff *skb, int ring_offset);
    u8 mc_hash[8];
    u8 flags;  // EI_*
    u8 tx_first_page;
    u8 rx_first_page;
    u8 ring_end_page;
    u8 next_rx_page;
    u8 xcvr_select;
    u8 tx_backlog;
    s16 tx1, tx2;
    s16 lasttx;
    spinlock_t reg_lock;
    u32 message_mask;
    u8 library_reserved[52];
};
static_assert(__builtin_offsetof(ei_core_state, mc_hash) == 40);
static_assert(__builtin_offsetof(ei_core_state, ring_end_page) == 51);
static_assert(__builtin_offsetof(ei_core_state, tx1) == 56);
static_assert(sizeof(ei_core_state) == 128);

// Bits of ei_core_state::flags.
inline constexpr u8 EI_WORD_MODE = 0x02;      // board: 16-bit data path
inline constexpr u8 EI_BYTE_ORDER_BE = 0x04;  // board: big-endian on that path
inline constexpr u8 EI_TXING = 0x08;          // library: a slot is on the wire
inline constexpr u8 EI_IRQ_MASKED = 0x10;     // library: transmit path holds IMR 0

// Slot 2 starts six pages after slot 1; the transmit area spans twelve.
inline constexpr int TX_SLOT_PAGES = 6;
inline constexpr int TX_SLOT_BYTES = TX_SLOT_PAGES * 256;

// Message classes of message_mask.
inline constexpr u32 MSGCLASS_DRIVER = 0x001;
inline constexpr u32 MSGCLASS_PROBE = 0x002;
inline constexpr u32 MSGCLASS_RX_ERROR = 0x040;
inline constexpr u32 MSGCLASS_TX_ERROR = 0x080;
inline constexpr u32 MSGCLASS_TX_QUEUE = 0x100;
inline constexpr u32 MSGCLASS_INTERRUPT = 0x200;
inline constexpr u32 MSGCLASS_RX_STATUS = 0x800;

// Chip registers (offsets from the I/O base).
inline constexpr unsigned REG_CR = 0x00;
inline constexpr unsigned REG_PSTART = 0x01, REG_PSTOP = 0x02, REG_BNRY = 0x03;
inline constexpr unsigned REG_TPSR = 0x04, REG_TSR = 0x04;
inline constexpr unsigned REG_TBCR0 = 0x05, REG_TBCR1 = 0x06, REG_ISR = 0x07;
inline constexpr unsigned REG_RBCR0 = 0x0a, REG_RBCR1 = 0x0b;
inline constexpr unsigned REG_RCR = 0x0c, REG_TCR = 0x0d, REG_CNTR0 = 0x0d;
inline constexpr unsigned REG_DCR = 0x0e, REG_CNTR1 = 0x0e, REG_IMR = 0x0f, REG_CNTR2 = 0x0f;
inline constexpr unsigned REG_PAR0 = 0x01, REG_CURR = 0x07, REG_MAR0 = 0x08;

// CR values.
inline constexpr u8 CR_PAGE0 = 0x20, CR_PAGE0_STOP = 0x21, CR_PAGE0_START = 0x22, CR_PAGE0_START_TX = 0x26,
                    CR_PAGE1 = 0x60, CR_PAGE1_STOP = 0x61;
inline constexpr u8 CR_TRANS = 0x04;  // read: a transmission is in progress

inline constexpr u8 DCR_BYTE = 0x48, DCR_WORD = 0x49, DCR_WORD_BE = 0x4b;
inline constexpr u8 RCR_MONITOR = 0x20, RCR_BROADCAST = 0x04, RCR_MULTICAST = 0x0c, RCR_PROMISCUOUS = 0x1c;
inline constexpr u8 TCR_LOOPBACK = 0x02, TCR_NORMAL = 0x00;
inline constexpr u8 IMR_NONE = 0x00, IMR_ALL = 0x3f;

// ISR bits.
inline constexpr u8 ISR_RX = 0x01, ISR_TX = 0x02, ISR_RX_ERR = 0x04, ISR_TX_ERR = 0x08, ISR_OVER = 0x10,
                    ISR_COUNTERS = 0x20, ISR_RDC = 0x40, ISR_ALL = 0xff;
inline constexpr u8 ISR_ACK_WORK = 0x3f;  // every event but remote DMA

// Receive status (RSR) and transmit status (TSR) bits.
inline constexpr u8 RSR_INTACT_MASK = 0x0f, RSR_INTACT = 0x01, RSR_FIFO = 0x08, RSR_PHY = 0x20;
inline constexpr u8 TSR_PTX = 0x01, TSR_COL = 0x04, TSR_ABT = 0x08, TSR_CRS = 0x10, TSR_FU = 0x20,
                    TSR_CDH = 0x40, TSR_OWC = 0x80;

// Frame sizes on the ring.
inline constexpr int RX_MIN_COUNT = 64, RX_MAX_COUNT = 1522;
inline constexpr int ETH_ZLEN = 60;

inline constexpr int EI_IRQ_NONE = 0, EI_IRQ_HANDLED = 1;
inline constexpr int TX_TIMEOUT_DEFAULT = 200;

// The exported interface.
net_device *__alloc_ei_netdev(int size);
void NS8390_init(net_device *dev, int start_chip);
int ei_open(net_device *dev);
int ei_close(net_device *dev);
int ei_start_xmit(sk_buff *skb, net_device *dev);
void ei_tx_timeout(net_device *dev, unsigned int txqueue);
net_device_stats *ei_get_stats(net_device *dev);
void ei_set_multicast_list(net_device *dev);
int ei_interrupt(int irq, void *cookie);
void ei_poll(net_device *dev);
extern const net_device_ops ei_netdev_ops;

}  // extern "C"

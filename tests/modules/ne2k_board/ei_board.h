// The part of lancore's per-device record and interface that a board
// driver fills in and calls. Only the leading, board-owned members are
// spelled out: everything from next_rx_page on belongs to the library.
#pragma once

#include "drivers/net/hostkernel.h"

extern "C" {

struct rx_ring_header {
    u8 rx_status;
    u8 next_page;
    u16 byte_count;  // host byte order, the 4-byte header included
};

struct ei_board_state {
    const char *board_name;
    void (*board_reset)(net_device *dev);
    void (*read_ring_header)(net_device *dev, rx_ring_header *hdr, int ring_page);
    void (*upload_tx_frame)(net_device *dev, int count, const u8 *data, int start_page);
    void (*read_rx_frame)(net_device *dev, int count, sk_buff *skb, int ring_offset);
    u8 mc_hash[8];
    u8 flags;
    u8 tx_first_page;
    u8 rx_first_page;
    u8 ring_end_page;
};
inline constexpr u8 EI_FLAG_WORD_MODE = 0x02;
inline constexpr u8 EI_FLAG_BYTE_ORDER_BE = 0x04;

// Exports of lancore used by a board.
net_device *__alloc_ei_netdev(int size);
void NS8390_init(net_device *dev, int start_chip);
int ei_interrupt(int irq, void *cookie);

}  // extern "C"

// The bare-metal host-kernel layer of the lan test kernel: what the modules
// import (drivers/net/hostkernel.h, the board's tests/modules/ne2k_board/
// board_host.h) and what the kernel's tests drive.
#pragma once

#include "drivers/net/hostkernel.h"
#include "tests/modules/ne2k_board/board_host.h"

// The host's exported symbols by name, for the module loader.
bool host_symbol(const char *name, u64 *addr);

// PCI functions of bus 0, found once at start.
void host_pci_scan();

// Devices: the registered ones, by name.
net_device *host_find_device(const char *name);
// Brings a device up / down as the host's link configuration does.
int host_dev_open(net_device *dev);
void host_dev_close(net_device *dev);
// Changes the interface flags (promiscuous, all-multicast) and reloads the
// receive mode.
void host_dev_set_flags(net_device *dev, u32 set, u32 clear);

// Packet buffers. host_xmit queues a frame for the device; frames the
// device cannot take wait until it wakes its queue.
sk_buff *host_alloc_skb(unsigned int len);
void host_free_skb(sk_buff *skb);
// False (the frame dropped) when the host's backlog is full.
bool host_xmit(net_device *dev, const u8 *frame, unsigned int len);
unsigned host_tx_backlog();
// The next frame the devices handed up (whole frame, header included), or
// null. The caller frees it with host_free_skb.
sk_buff *host_next_rx();
const u8 *host_frame(const sk_buff *skb, unsigned int *len);

// The deferred work of the host, run from process context: the transmit
// backlog and the transmit watchdog.
void host_poll();

// Interrupt lines as the host counts them: disable depth, handled and
// unclaimed interrupts, interrupts held back while disabled and replayed.
struct host_irq_stats {
    int depth;
    unsigned long handled, unhandled, replayed;
    int unbalanced_enables;
};
host_irq_stats host_irq_line(unsigned line);
void host_disable_irq(unsigned line);  // waits for running handlers
void host_disable_irq_nosync(unsigned line);
void host_enable_irq(unsigned line);

// Counters of the host's checks across a run.
struct host_checks {
    unsigned long watchdog_timeouts;
    unsigned long lock_errors;  // recursion or release of a lock not held
    unsigned long skbs_live;
    unsigned long debug_reports;  // debug sites that printed
    unsigned long page_errors;    // register lock released off page 0
    unsigned long lock_waits;     // a lock found held by another processor
};
host_checks host_check_counters();

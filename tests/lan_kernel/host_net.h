// The host services lancore imports (declared in drivers/net/hostkernel.h,
// most of them written in the network core, tests/fakes/hostkernel/
// net_core.cpp): spin locks with the interrupt state, interrupt-line
// control, receive delivery, transmit-queue control, debug sites and the
// CRC and bit-reversal helpers; and the test side of them.
#pragma once

#include "drivers/net/hostkernel.h"

#define HOST_NET_EXPORTS                                                                                     \
    FN(_raw_spin_lock_irqsave), FN(_raw_spin_unlock_irqrestore), FN(_raw_spin_lock), FN(_raw_spin_unlock),   \
        FN(disable_irq), FN(disable_irq_nosync), FN(enable_irq), FN(__netdev_alloc_skb), FN(eth_type_trans), \
        FN(skb_defer_rx_timestamp), FN(netif_rx), FN(dev_kfree_skb_any_reason), FN(dev_trans_start),         \
        FN(netif_tx_wake_queue), FN(__dynamic_netdev_dbg), FN(crc32_le), DATA(byte_rev_table),

// The test side: interface state, multicast membership and the queue.
bool host_queue_stopped(net_device *dev);
void host_set_running(net_device *dev, bool running);
int host_mc_add(net_device *dev, const u8 addr[6]);
int host_mc_del(net_device *dev, const u8 addr[6]);
void host_watchdog(net_device *dev);
// The nth receive-buffer allocation from now (1: the next) fails.
void host_fail_rx_alloc(int nth);
// Checks on every release of `lock` that the chip at `io` is on page 0.
void host_watch_register_lock(spinlock_t *lock, unsigned long io);

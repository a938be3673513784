// dummy: virtual Ethernet devices that count every frame sent to them and
// discard it.

#include "drivers/net/hostkernel.h"
#include "drivers/net/module.h"

extern "C" {

// Registers a link type and a configurable number of Ethernet-like devices whose transmit path
// only counts and frees. Loading the module registers dummy_link_ops and then creates the devices
// under the RTNL lock. dummy_setup ties each device to the operation tables, through which the
// host calls back in. Sending adds to per-CPU counters that the statistics call later sums, so
// senders share no lock. Unloading removes just the link type, which takes its devices with it.
static int numdummies asm("numdummies") = 1;

static lock_class_key qdisc_tx_busylock_key asm("qdisc_tx_busylock_key");

static void set_multicast_list(net_device *dev) {}

static void dummy_get_stats64(net_device *dev, rtnl_link_stats64 *stats)
{
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

static int dummy_dev_init(net_device *dev)
{
    // Asks the host core to manage dev->lstats, the per-CPU counters that dummy_xmit writes and
    // dummy_get_stats64 reads.
    dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
    dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
    return 0;
}

static int dummy_xmit(sk_buff *skb, net_device *dev)
{
    // Lockless: each CPU adds only to its own counters.
    pcpu_lstats *lstats = this_cpu_ptr(dev->lstats);
    // The length has to be read before consume_skb, which gives the buffer up.
    lstats->bytes += skb->len;
    lstats->packets += 1;

    skb_clone_tx_timestamp(skb);
    if (skb->tx_flags & (SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP))
        skb_tstamp_tx(skb, nullptr);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

static int dummy_change_carrier(net_device *dev, bool new_carrier)
{
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

static const net_device_ops dummy_netdev_ops asm("dummy_netdev_ops") = {
    .ndo_init = dummy_dev_init,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

static const ethtool_ops dummy_ethtool_ops asm("dummy_ethtool_ops") = {
    .get_ts_info = ethtool_op_get_ts_info,
};

static void dummy_setup(net_device *dev)
{
    ether_setup(dev);

    dev->netdev_ops = &dummy_netdev_ops;
    dev->ethtool_ops = &dummy_ethtool_ops;

    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    // The core takes no transmit lock for this device; per-CPU counting makes that possible.
    dev->lltx = true;
    dev->needs_free_netdev = true;
    dev->no_queue = true;

    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;

    dev->features |= NETIF_F_DUMMY_SET;
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;

    u8 addr[ETH_ALEN];
    get_random_bytes(addr, ETH_ALEN);
    // For example, a random 0x35 becomes 0x34 and then 0x36.
    addr[0] = (addr[0] & 0xfe) | 0x02;  // unicast, locally administered
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
    dev->addr_assign_type = NET_ADDR_RANDOM;

    // A maximum of zero means the host applies no upper limit to the MTU.
    dev->min_mtu = 0;
    dev->max_mtu = 0;
}

static int dummy_validate(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack)
{
    const nlattr *address = tb[IFLA_ADDRESS];
    if (!address)
        return 0;
    // The attribute must be exactly 4 + 6 = 10 bytes long, so the six reads below stay inside it.
    if (address->nla_len != NLA_HDRLEN + ETH_ALEN)
        return -22;
    const u8 *a = reinterpret_cast<const u8 *>(address) + NLA_HDRLEN;
    bool all_zero = (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0;
    if ((a[0] & 0x01) || all_zero)
        return -99;
    return 0;
}

__read_mostly static rtnl_link_ops dummy_link_ops asm("dummy_link_ops") = {
    .kind = "dummy",
    .setup = dummy_setup,
    .validate = dummy_validate,
};

// Kept out of line so that the loop below has one reschedule point.
__init [[gnu::noinline]] static int dummy_init_one()
{
    net_device *dev = alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_setup, 1, 1);
    if (!dev)
        return -12;
    // Set before registration, so that unregistering the link type finds this device.
    dev->rtnl_link_ops = &dummy_link_ops;
    int err = register_netdevice(dev);
    if (err < 0) {
        // A device that failed to register still belongs to this function.
        free_netdev(dev);
        return err;
    }
    return 0;
}

__init static int dummy_init_module()
{
    int err = rtnl_link_register(&dummy_link_ops);
    if (err < 0)
        return err;

    rtnl_lock();
    // Stops at the first failure; a count of zero or less creates nothing and still succeeds.
    for (int i = 0; i < numdummies && !err; i++) {
        err = dummy_init_one();
        cond_resched();
    }
    rtnl_unlock();

    // Runs after the RTNL lock is released because it takes that lock itself. If the third device
    // fails, the first two are removed here.
    if (err < 0)
        rtnl_link_unregister(&dummy_link_ops);
    return err;
}

__exit static void dummy_cleanup_module() { rtnl_link_unregister(&dummy_link_ops); }

}  // extern "C"

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);

MODULE_ALIAS_RTNL_LINK("dummy");
MODULE_DESCRIPTION("Dummy netdevice driver which discards all packets sent to it");
MODULE_LICENSE("GPL");
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");
module_param_int(numdummies, 0);
MODULE_PARM_TYPE(numdummies, "int");

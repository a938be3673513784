// The host kernel's interface as the network-driver modules see it: the
// records they share with the host and the services they import by name.
// The modules compile this freestanding; the host-kernel layer of the tests
// implements it.
#pragma once

#include "arch/types.h"

extern "C" {

inline constexpr int IFNAMSIZ = 16;
inline constexpr int ETH_ALEN = 6;
inline constexpr int MAX_ADDR_LEN = 32;
inline constexpr int ETH_HLEN = 14;
inline constexpr int ETH_DATA_LEN = 1500;
inline constexpr int ETH_MIN_MTU = 68;
inline constexpr u16 ARPHRD_ETHER = 1;

// Interface flags.
inline constexpr u32 IFF_UP = 0x1;
inline constexpr u32 IFF_BROADCAST = 0x2;
inline constexpr u32 IFF_NOARP = 0x80;
inline constexpr u32 IFF_PROMISC = 0x100;
inline constexpr u32 IFF_ALLMULTI = 0x200;
inline constexpr u32 IFF_MULTICAST = 0x1000;

// Private flags of this host: the bits a software device without a queue of
// its own and with a changeable address asks for.
inline constexpr u64 IFF_LIVE_ADDR_CHANGE = 0x8000;
inline constexpr u64 IFF_NO_QUEUE = 0x80000;

// The offload features a device that discards every frame can claim, in
// this host's bit layout.
inline constexpr u64 NETIF_F_DUMMY_SET = 0xe4fdd0069ull;

inline constexpr u8 NET_NAME_UNKNOWN = 0;
inline constexpr u8 NET_NAME_ENUM = 1;
inline constexpr u8 NET_ADDR_PERM = 0;
inline constexpr u8 NET_ADDR_RANDOM = 1;

inline constexpr u8 NETDEV_PCPU_STAT_NONE = 0;
inline constexpr u8 NETDEV_PCPU_STAT_LSTATS = 1;

// Shared transmit flags of a buffer that ask for a software timestamp.
inline constexpr u8 SKBTX_SW_TSTAMP = 0x02;
inline constexpr u8 SKBTX_SCHED_TSTAMP = 0x80;

inline constexpr int NETDEV_TX_OK = 0;
inline constexpr int NETDEV_TX_BUSY = 0x10;

// Link attribute indices.
inline constexpr int IFLA_UNSPEC = 0;
inline constexpr int IFLA_ADDRESS = 1;
inline constexpr int IFLA_BROADCAST = 2;
inline constexpr int IFLA_IFNAME = 3;
inline constexpr int IFLA_MAX = 3;

struct net_device;
struct sk_buff;
struct module;
struct netlink_ext_ack;

struct nlattr {
    u16 nla_len;  // header included
    u16 nla_type;
};
inline constexpr int NLA_HDRLEN = 4;

struct rtnl_link_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes;
    u64 rx_errors, tx_errors, rx_dropped, tx_dropped;
    u64 multicast, collisions;
    u64 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
    u64 rx_fifo_errors, rx_missed_errors;
    u64 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
    u64 tx_heartbeat_errors, tx_window_errors;
};

// The older statistics record, kept inside every device.
struct net_device_stats {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes;
    unsigned long rx_errors, tx_errors, rx_dropped, tx_dropped;
    unsigned long multicast, collisions;
    unsigned long rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
    unsigned long rx_fifo_errors, rx_missed_errors;
    unsigned long tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
    unsigned long tx_heartbeat_errors, tx_window_errors;
};

// Per-CPU loopback-style counters; only the owning CPU writes them.
struct pcpu_lstats {
    u64 packets;
    u64 bytes;
    u64 syncp;
};

struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    s32 phc_index;
    u32 tx_types;
    u32 rx_filters;
};

struct net_device_ops {
    int (*ndo_init)(net_device *dev);
    void (*ndo_uninit)(net_device *dev);
    int (*ndo_open)(net_device *dev);
    int (*ndo_stop)(net_device *dev);
    int (*ndo_start_xmit)(sk_buff *skb, net_device *dev);
    void (*ndo_set_rx_mode)(net_device *dev);
    int (*ndo_set_mac_address)(net_device *dev, void *addr);
    int (*ndo_validate_addr)(net_device *dev);
    int (*ndo_change_mtu)(net_device *dev, int new_mtu);
    void (*ndo_tx_timeout)(net_device *dev, unsigned int txqueue);
    void (*ndo_get_stats64)(net_device *dev, rtnl_link_stats64 *stats);
    net_device_stats *(*ndo_get_stats)(net_device *dev);
    void (*ndo_poll_controller)(net_device *dev);
    int (*ndo_change_carrier)(net_device *dev, bool new_carrier);
};

struct ethtool_ops {
    u32 (*get_link)(net_device *dev);
    int (*get_ts_info)(net_device *dev, ethtool_ts_info *info);
};

struct rtnl_link_ops {
    const char *kind;
    u64 priv_size;
    void (*setup)(net_device *dev);
    int (*validate)(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
    int (*newlink)(net_device *dev, nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
    void (*dellink)(net_device *dev);
    u32 maxtype;
    u32 reserved;
    // Host-owned list linkage.
    rtnl_link_ops *next;
};

// Lock-class key: an empty object whose address names the class.
struct lock_class_key {
    u8 unused[1];
};

struct netdev_queue {
    net_device *dev;
    unsigned long trans_start;
    unsigned long state;  // bit 0: stopped by the driver
};
inline constexpr unsigned long QUEUE_STATE_DRV_XOFF = 0x1;

// The device's state word: bit 0 while the interface is up (running).
inline constexpr unsigned long LINK_STATE_START = 0x1;

// One hardware address of the host's multicast list.
struct netdev_hw_addr {
    netdev_hw_addr *next;
    u8 addr[MAX_ADDR_LEN];
};

// A spin lock of the host: the lock word and, for the host's own checks,
// the processor that holds it.
struct spinlock_t {
    u32 locked;
    s32 owner;
};

struct net_device {
    char name[IFNAMSIZ];
    const net_device_ops *netdev_ops;
    const ethtool_ops *ethtool_ops;
    const rtnl_link_ops *rtnl_link_ops;
    u32 flags;
    u32 gflags;
    u64 priv_flags;
    u64 features;
    u64 hw_features;
    u64 hw_enc_features;
    unsigned int mtu;
    unsigned int min_mtu;
    unsigned int max_mtu;
    u16 type;
    u16 hard_header_len;
    u8 addr_len;
    u8 addr_assign_type;
    u8 name_assign_type;
    u8 pcpu_stat_type;
    // Lockless transmit: the host takes no lock around ndo_start_xmit.
    bool lltx;
    // Freed by the host itself once unregistered.
    bool needs_free_netdev;
    // Frames go straight to ndo_start_xmit, never into a queue discipline.
    bool no_queue;
    bool carrier;
    u32 tx_queue_len;
    int watchdog_timeo;
    unsigned long base_addr;
    int irq;
    int ifindex;
    unsigned long mem_start, mem_end;
    u8 dev_addr[MAX_ADDR_LEN];
    u8 broadcast[MAX_ADDR_LEN];
    net_device_stats stats;
    pcpu_lstats *lstats;  // per-CPU pointer
    lock_class_key *qdisc_tx_busylock;
    netdev_queue *tx;
    unsigned int num_tx_queues;
    unsigned int num_rx_queues;
    u64 priv_size;
    u8 reg_state;
    u8 reserved[7];
    unsigned long state;  // LINK_STATE_*
    netdev_hw_addr *mc_list;
    int mc_count;
    int reserved2;
    // The private area follows, 64-byte aligned.
};

inline constexpr u64 NETDEV_ALIGN = 64;

inline void *netdev_priv(const net_device *dev)
{
    return reinterpret_cast<u8 *>(const_cast<net_device *>(dev)) +
           ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
}

struct sk_buff {
    sk_buff *next;
    net_device *dev;
    u8 *head;
    u8 *data;
    unsigned int len;
    unsigned int data_len;
    unsigned int truesize;
    u16 protocol;
    u8 tx_flags;  // shared transmit flags (SKBTX_*)
    u8 pkt_type;
    unsigned int tail;
    unsigned int end;
    // Host-owned: where the link-layer header begins, as an offset from
    // head (set when the receive path pulls it).
    unsigned int mac_header;
};

inline constexpr u32 GFP_ATOMIC_NOWARN = 0x820;  // may not sleep
inline constexpr int SKB_CONSUMED = 1;
inline constexpr int SKB_DROP_NOT_SPECIFIED = 2;

inline u8 *skb_put(sk_buff *skb, unsigned int len)
{
    u8 *old_tail = skb->head + skb->tail;
    skb->tail += len;
    skb->len += len;
    return old_tail;
}
inline void skb_reserve(sk_buff *skb, unsigned int len)
{
    skb->data += len;
    skb->tail += len;
}

// A static key as the host patches it: the count of enables and the
// host's link to its jump entries.
struct static_key {
    s32 enabled;
    s32 reserved;
    unsigned long entries;
};
static_assert(sizeof(static_key) == 16);

// A dynamic-debug site descriptor (__dyndbg).
struct _ddebug {
    const char *modname;
    const char *function;
    const char *filename;
    const char *format;
    u32 line_class_flags;  // line bits 0-17, class 18-23, flags 24-31
    u32 zero;
    static_key key;
};
static_assert(sizeof(_ddebug) == 56);
static_assert(__builtin_offsetof(_ddebug, key) == 40);
inline constexpr u32 DDEBUG_CLASS_NONE = 63;
inline constexpr u32 ddebug_word(u32 line, u32 class_id) { return (line & 0x3ffff) | class_id << 18; }

// Module parameters.
struct kernel_param;
struct kernel_param_ops {
    u32 flags;
    int (*set)(const char *val, const kernel_param *kp);
    int (*get)(char *buffer, const kernel_param *kp);
    void (*free)(void *arg);
};

struct kernel_param {
    const char *name;
    module *mod;
    const kernel_param_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    u32 zero;
    void *arg;
};
static_assert(sizeof(kernel_param) == 40);
static_assert(__builtin_offsetof(kernel_param, perm) == 24);
static_assert(__builtin_offsetof(kernel_param, arg) == 32);

// The module record: the host owns every member except these three.
inline constexpr u64 MODULE_NAME_LEN = 56;
struct alignas(64) module {
    u8 host_head[0x18];
    char name[MODULE_NAME_LEN];
    u8 host_mid[0x138 - 0x18 - MODULE_NAME_LEN];
    int (*init)();
    u8 host_tail[0x4a8 - 0x140];
    void (*exit)();
    u8 host_end[1280 - 0x4b0];
};
static_assert(sizeof(module) == 1280);
static_assert(__builtin_offsetof(module, name) == 0x18);
static_assert(__builtin_offsetof(module, init) == 0x138);
static_assert(__builtin_offsetof(module, exit) == 0x4a8);

// Log-level markers: a _printk format that begins with KERN_SOH and a
// digit prints at that level.
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

// Port I/O, the value first and then the port: the register windows of
// the boards lie in I/O space.
static inline void outb(u8 value, unsigned long port)
{
    asm volatile("outb %0, %w1" ::"a"(value), "Nd"(port));
}
static inline void outw(u16 value, unsigned long port)
{
    asm volatile("outw %0, %w1" ::"a"(value), "Nd"(port));
}
static inline void outl(u32 value, unsigned long port)
{
    asm volatile("outl %0, %w1" ::"a"(value), "Nd"(port));
}
static inline u8 inb(unsigned long port)
{
    u8 v;
    asm volatile("inb %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline u16 inw(unsigned long port)
{
    u16 v;
    asm volatile("inw %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline u32 inl(unsigned long port)
{
    u32 v;
    asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

// Services of the host.
int rtnl_link_register(rtnl_link_ops *ops);
void rtnl_link_unregister(rtnl_link_ops *ops);
void rtnl_lock();
void rtnl_unlock();
net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs);
int register_netdevice(net_device *dev);
void unregister_netdevice(net_device *dev);
int register_netdev(net_device *dev);
void unregister_netdev(net_device *dev);
void free_netdev(net_device *dev);
void ether_setup(net_device *dev);
int eth_mac_addr(net_device *dev, void *addr);
int eth_validate_addr(net_device *dev);
int ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info);
void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, u64 len);
void netif_carrier_on(net_device *dev);
void netif_carrier_off(net_device *dev);
void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes);
void get_random_bytes(void *buf, u64 len);
void skb_clone_tx_timestamp(sk_buff *skb);
void skb_tstamp_tx(sk_buff *orig_skb, void *hwtstamps);
void consume_skb(sk_buff *skb);
// Messages are the rare paths: the compiler moves the code that prints
// out of line, into .text.unlikely.
[[gnu::cold]] int _printk(const char *fmt, ...);
[[gnu::cold]] void netdev_err(const net_device *dev, const char *fmt, ...);
[[gnu::cold]] void netdev_warn(const net_device *dev, const char *fmt, ...);
[[gnu::cold]] void netdev_notice(const net_device *dev, const char *fmt, ...);
[[gnu::cold]] void netdev_info(const net_device *dev, const char *fmt, ...);

// Interrupt lines, spin locks with the local interrupt state, delays.
typedef int (*irq_handler_t)(int irq, void *cookie);
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *cookie);
void free_irq(unsigned int irq, void *cookie);
void disable_irq(unsigned int irq);         // waits for a running handler
void disable_irq_nosync(unsigned int irq);  // does not
void enable_irq(unsigned int irq);
unsigned long _raw_spin_lock_irqsave(spinlock_t *lock);
void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
void _raw_spin_lock(spinlock_t *lock);
void _raw_spin_unlock(spinlock_t *lock);
// Busy-waits xloops units of 2^-32 s; UDELAY_UNITS_PER_US (2^32 / 10^6,
// rounded up) of them make a microsecond.
void __const_udelay(unsigned long xloops);
inline constexpr unsigned long UDELAY_UNITS_PER_US = 4295;

// The tick counter and the transmit path's services.
extern volatile unsigned long jiffies;
unsigned long dev_trans_start(net_device *dev);
void netif_tx_wake_queue(netdev_queue *queue);
void dev_kfree_skb_any_reason(sk_buff *skb, int reason);

// The receive path's services.
sk_buff *__netdev_alloc_skb(net_device *dev, unsigned int length, u32 gfp);
u16 eth_type_trans(sk_buff *skb, net_device *dev);
bool skb_defer_rx_timestamp(sk_buff *skb);
int netif_rx(sk_buff *skb);

// CRC-32 in little-endian bit order, no inversion of its own; the table of
// bit-reversed bytes.
u32 crc32_le(u32 crc, const u8 *p, u64 len);
extern const u8 byte_rev_table[256];

[[gnu::cold]] void __dynamic_netdev_dbg(_ddebug *descriptor, const net_device *dev, const char *fmt, ...);
#if !__STDC_HOSTED__
void *memcpy(void *dst, const void *src, decltype(sizeof 0) n);
#endif

// The reschedule point, reached through its static-call trampoline.
int __SCT__cond_resched();

extern const kernel_param_ops param_ops_int;

// The per-CPU variable this_cpu_off (this CPU's offset from the per-CPU
// template) is reached only through gs, see this_cpu_ptr in module.h.

}  // extern "C"

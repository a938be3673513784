// The host kernel's network core (tests/fakes/hostkernel/net_core.cpp),
// which both host-kernel layers run: its services called as a module calls
// them.
#include <climits>
#include <cstring>
#include <thread>

#include "tests/fakes/hostkernel/net_core.h"
#include "tests/unit/modules/module_fixture.h"

namespace {

const u8 OUR_ADDR[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

class net_core : public modules_host {
protected:
    void SetUp() override
    {
        modules_host::SetUp();
        dev = alloc_netdev_mqs(0, "t0", NET_NAME_ENUM, ether_setup, 1, 1);
        ASSERT_NE(dev, nullptr);
        std::memcpy(dev->dev_addr, OUR_ADDR, ETH_ALEN);
    }
    void TearDown() override
    {
        free_netdev(dev);
        modules_host::TearDown();
    }
    net_device *dev = nullptr;
};

struct rx_case {
    const char *name;
    u8 dst[ETH_ALEN];
    u8 pkt_type;
};
class net_core_rx : public net_core, public ::testing::WithParamInterface<rx_case> {};

// The receive path's buffer as lancore fills it: 2 bytes reserved, then
// the frame.
TEST_P(net_core_rx, eth_type_trans_pulls_the_header_and_classifies_the_frame)
{
    std::vector<u8> frame(60);
    std::memcpy(frame.data(), GetParam().dst, ETH_ALEN);
    std::memcpy(frame.data() + ETH_ALEN, OUR_ADDR, ETH_ALEN);
    frame[12] = 0x88;
    frame[13] = 0xb5;
    for (size_t i = ETH_HLEN; i < frame.size(); i++)
        frame[i] = u8(i);
    sk_buff *skb = __netdev_alloc_skb(dev, unsigned(frame.size()) + 2, GFP_ATOMIC_NOWARN);
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 2);
    std::memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    u8 *start = skb->data;

    u16 proto = eth_type_trans(skb, dev);
    EXPECT_EQ(proto, u16(0xb588)) << "network order, as stored";
    EXPECT_EQ(skb->protocol, proto);
    EXPECT_EQ(skb->pkt_type, GetParam().pkt_type);
    EXPECT_EQ(skb->dev, dev);
    EXPECT_EQ(skb->data, start + ETH_HLEN);
    EXPECT_EQ(skb->len, frame.size() - ETH_HLEN);
    unsigned len = 0;
    const u8 *whole = net_core_frame(skb, &len);
    EXPECT_EQ(std::vector<u8>(whole, whole + len), frame) << "the header stays in front of the data";

    netif_rx(skb);
    EXPECT_EQ(hostkernel_take_received(), std::vector<std::vector<u8>>{frame});
    EXPECT_EQ(hostkernel_counters().live_skbs, 0);
}
INSTANTIATE_TEST_SUITE_P(modules, net_core_rx,
                         ::testing::Values(rx_case{"host", {0x02, 0, 0, 0, 0, 0x01}, 0},
                                           rx_case{"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 1},
                                           rx_case{"multicast", {0x01, 0x00, 0x5e, 0, 0, 0x01}, 2},
                                           rx_case{"other_host", {0x02, 0, 0, 0, 0, 0x02}, 3}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(net_core, eth_type_trans_leaves_a_buffer_shorter_than_a_header)
{
    sk_buff *skb = net_core_alloc_skb(10);
    ASSERT_NE(skb, nullptr);
    std::memset(skb_put(skb, 10), 0xff, 10);
    EXPECT_EQ(eth_type_trans(skb, dev), 0);
    EXPECT_EQ(skb->len, 10u);
    EXPECT_EQ(skb->data, skb->head);
    unsigned len = 0;
    EXPECT_EQ(net_core_frame(skb, &len), skb->head);
    EXPECT_EQ(len, 10u);
    consume_skb(skb);
}

struct int_case {
    const char *text;
    int err;
    int value;
};
class net_core_param : public net_core, public ::testing::WithParamInterface<int_case> {};

TEST_P(net_core_param, int_parameter_takes_the_whole_text_within_the_int_range)
{
    int v = 12345;
    kernel_param kp{};
    kp.arg = &v;
    EXPECT_EQ(param_ops_int.set(GetParam().text, &kp), GetParam().err);
    EXPECT_EQ(v, GetParam().err ? 12345 : GetParam().value) << "a refused text leaves the value";
}
INSTANTIATE_TEST_SUITE_P(
    modules, net_core_param,
    ::testing::Values(int_case{"42", 0, 42}, int_case{"-4", 0, -4}, int_case{"+3", 0, 3},
                      int_case{"0x7fffffff", 0, INT_MAX}, int_case{"-2147483648", 0, INT_MIN},
                      int_case{"010", 0, 8}, int_case{"0", 0, 0}, int_case{"2147483648", -22, 0},
                      int_case{"-2147483649", -22, 0}, int_case{"4294967296", -22, 0},
                      int_case{"18446744073709551615", -22, 0}, int_case{"18446744073709551616", -22, 0},
                      int_case{"", -22, 0}, int_case{"-", -22, 0}, int_case{"0x", -22, 0},
                      int_case{"08", -22, 0}, int_case{"5 ", -22, 0}, int_case{"three", -22, 0}));

TEST_F(net_core, int_parameter_reads_back_as_a_line)
{
    for (int v : {0, 7, -31, INT_MIN, INT_MAX}) {
        kernel_param kp{};
        kp.arg = &v;
        char buf[4096];
        std::string want = std::to_string(v) + "\n";
        EXPECT_EQ(param_ops_int.get(buf, &kp), int(want.size()));
        EXPECT_EQ(std::string(buf), want);
    }
}

TEST_F(net_core, printk_takes_the_level_from_a_named_marker)
{
    const std::pair<const char *, const char *> cases[] = {
        {KERN_EMERG "a\n", "<0>a\n"},  {KERN_ERR "b\n", "<3>b\n"},     {KERN_WARNING "c\n", "<4>c\n"},
        {KERN_NOTICE "d\n", "<5>d\n"}, {KERN_INFO "e\n", "<6>e\n"},    {KERN_DEBUG "f\n", "<7>f\n"},
        {"plain\n", "plain\n"},        {KERN_SOH "9g", KERN_SOH "9g"},
    };
    for (const auto &[fmt, want] : cases) {
        hostkernel_log_clear();
        _printk(fmt);
        EXPECT_EQ(hostkernel_log(), std::vector<std::string>{want}) << fmt + 1;
    }
    hostkernel_log_clear();
    netdev_warn(dev, "%s %d\n", "w", 4);
    netdev_err(nullptr, "e\n");
    EXPECT_EQ(hostkernel_log(), (std::vector<std::string>{"<4>t0: w 4\n", "<3>(no device): e\n"}));
}

// The hosted layer counts the waits in whole microseconds.
TEST_F(net_core, delay_takes_4295_loops_per_microsecond)
{
    const std::pair<unsigned long, u64> cases[] = {{0, 0}, {4295, 1}, {42950, 10}, {4295000, 1000}};
    for (const auto &[xloops, us] : cases) {
        u64 before = hostkernel_counters().udelay_us;
        __const_udelay(xloops);
        EXPECT_EQ(hostkernel_counters().udelay_us - before, us) << xloops;
    }
}

TEST_F(net_core, release_by_a_processor_that_does_not_hold_the_lock_is_counted)
{
    spinlock_t lock{0, -1};
    _raw_spin_lock(&lock);
    std::thread other([&] {
        hostkernel_enter_cpu(1);
        _raw_spin_unlock(&lock);
    });
    other.join();
    EXPECT_EQ(hostkernel_counters().lock_violations, 1);
    EXPECT_EQ(lock.locked, 0u);
    _raw_spin_unlock(&lock);
    EXPECT_EQ(hostkernel_counters().lock_violations, 2) << "a lock that is not held";
}

}  // namespace

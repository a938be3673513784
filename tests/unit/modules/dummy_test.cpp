// dummy loaded into the host-kernel layer.
#include <cstring>
#include <thread>

#include "tests/unit/modules/module_fixture.h"

namespace {

// Loads the dummy module with a parameter string and reads back what it left in the host layer:
// devices, link kind, counters and mapped memory. The module creates its devices while it loads,
// so injected faults and scripted random bytes have to be in place before load(). Tests that go on
// to use devices first assert that load() returned 0, and print the loader's reason from why if it
// did not. The parameterised classes run one body over a table of device counts, faults, frame
// flags or addresses. Where teardown matters, the counters are read after unload() or the failed
// load and must be back at zero.
class modules_dummy : public modules_host {
protected:
    // Each call asks the host again, so a vector taken before a link is added or deleted does not
    // follow the change.
    std::vector<net_device *> devices() { return hostkernel_devices(); }
};

TEST_F(modules_dummy, creates_numdummies_devices_named_by_the_host)
{
    ASSERT_EQ(load(dummy_file, "numdummies=3"), 0) << why;
    std::vector<net_device *> devs = devices();
    // Stops the test here if the count is wrong, since the lines below index the vector.
    ASSERT_EQ(devs.size(), 3u);
    EXPECT_STREQ(devs[0]->name, "dummy0");
    EXPECT_STREQ(devs[1]->name, "dummy1");
    EXPECT_STREQ(devs[2]->name, "dummy2");
    // The kind is looked up by name and then compared by address with each device's own pointer,
    // which ties the devices to this registration and not merely to one with equal contents.
    const rtnl_link_ops *kind = hostkernel_find_link_kind("dummy");
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->validate != nullptr, true);
    for (net_device *d : devs) {
        EXPECT_EQ(d->rtnl_link_ops, kind);
        EXPECT_EQ(d->name_assign_type, NET_NAME_ENUM);
    }
    // One reschedule point per created device is the least accepted, so that a large count does
    // not hold the processor. The bound leaves room for more.
    EXPECT_GE(hostkernel_counters().resched_points, 3);
}

// Twenty devices take the numbers into two digits, where dummy10 has to follow dummy9. An order by
// name would put it after dummy1.
TEST_F(modules_dummy, many_devices_keep_their_order_and_numbers)
{
    ASSERT_EQ(load(dummy_file, "numdummies=20"), 0) << why;
    std::vector<net_device *> devs = devices();
    ASSERT_EQ(devs.size(), 20u);
    for (size_t i = 0; i < devs.size(); i++) {
        EXPECT_EQ(devs[i]->name, "dummy" + std::to_string(i));
        // The first device has no predecessor to compare with.
        if (i)
            EXPECT_GT(devs[i]->ifindex, devs[i - 1]->ifindex);
    }
    // The lookup by name must give the very object that stands last in the list.
    EXPECT_EQ(hostkernel_find_device("dummy19"), devs[19]);
}

TEST_F(modules_dummy, default_is_one_device)
{
    ASSERT_EQ(load(dummy_file), 0) << why;
    ASSERT_EQ(devices().size(), 1u);
    EXPECT_STREQ(devices()[0]->name, "dummy0");
}

// The parameter string goes to load() as it stands.
struct count_case {
    const char *params;
};
class modules_dummy_no_devices : public modules_dummy, public ::testing::WithParamInterface<count_case> {};

// A count that creates nothing is still a successful load: the kind stays registered, so links can
// be added later.
TEST_P(modules_dummy_no_devices, kind_registered_and_no_device)
{
    ASSERT_EQ(load(dummy_file, GetParam().params), 0) << why;
    EXPECT_TRUE(devices().empty());
    // Without this check the one after unload() would also pass for a kind that had never been
    // registered.
    EXPECT_NE(hostkernel_find_link_kind("dummy"), nullptr);
    unload();
    EXPECT_EQ(hostkernel_find_link_kind("dummy"), nullptr);
}
// A negative count behaves as zero. It is neither refused nor taken as a huge unsigned number.
INSTANTIATE_TEST_SUITE_P(modules, modules_dummy_no_devices,
                         ::testing::Values(count_case{"numdummies=0"}, count_case{"numdummies=-4"}));

// The value fails to parse as a number, which gives -22 (EINVAL). No registration is counted, so
// the module's own set-up did not get as far as its link kind.
TEST_F(modules_dummy, bad_parameter_value_refuses_before_loading)
{
    EXPECT_EQ(load(dummy_file, "numdummies=three"), -22) << why;
    EXPECT_EQ(hostkernel_counters().link_registers, 0);
}

TEST_F(modules_dummy, device_set_up_for_a_discarding_ethernet_device)
{
    ASSERT_EQ(load(dummy_file), 0) << why;
    net_device *d = devices().at(0);
    EXPECT_EQ(d->type, ARPHRD_ETHER);
    EXPECT_EQ(d->mtu, 1500u);
    // Both limits at zero take away the Ethernet defaults. The Linux core checks an upper limit
    // only when it is above zero.
    EXPECT_EQ(d->min_mtu, 0u);
    EXPECT_EQ(d->max_mtu, 0u);
    EXPECT_EQ(d->addr_len, ETH_ALEN);
    // Ethernet set-up gives a device both broadcast and multicast. Finding broadcast still set
    // shows that the module cleared the one bit and did not overwrite the flags.
    EXPECT_TRUE(d->flags & IFF_NOARP);
    EXPECT_FALSE(d->flags & IFF_MULTICAST);
    EXPECT_TRUE(d->flags & IFF_BROADCAST);
    // Masking first makes this a test that these bits are present. Further bits may be set without
    // failing it, and the same holds for the features below.
    EXPECT_EQ(d->priv_flags & 0x88000, 0x88000u);
    EXPECT_EQ(d->features & 0xe4fdd0069ull, 0xe4fdd0069ull);
    // Each feature that is switched on must also be in the changeable set and in the set for
    // encapsulated traffic.
    EXPECT_EQ(d->hw_features & d->features, d->features);
    EXPECT_EQ(d->hw_enc_features & d->features, d->features);
    EXPECT_TRUE(d->lltx);
    EXPECT_TRUE(d->needs_free_netdev);
    EXPECT_TRUE(d->no_queue);
    EXPECT_EQ(d->addr_assign_type, NET_ADDR_RANDOM);
    EXPECT_EQ(d->pcpu_stat_type, NETDEV_PCPU_STAT_LSTATS);
    EXPECT_NE(d->lstats, nullptr);
    EXPECT_EQ(reinterpret_cast<u64>(d->qdisc_tx_busylock),
              *module_symbol_address(mod, "qdisc_tx_busylock_key"));

    const net_device_ops *ops = d->netdev_ops;
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(reinterpret_cast<u64>(ops), *module_symbol_address(mod, "dummy_netdev_ops"));
    // These two operations must point straight at the host's exports, with no wrapper of the
    // module's in between.
    EXPECT_EQ(reinterpret_cast<u64>(ops->ndo_set_mac_address), *hostkernel_symbol("eth_mac_addr"));
    EXPECT_EQ(reinterpret_cast<u64>(ops->ndo_validate_addr), *hostkernel_symbol("eth_validate_addr"));
    EXPECT_EQ(ops->ndo_open, nullptr);
    EXPECT_EQ(ops->ndo_stop, nullptr);
    EXPECT_EQ(ops->ndo_get_stats, nullptr);
    EXPECT_EQ(ops->ndo_tx_timeout, nullptr);
    ASSERT_NE(d->ethtool_ops, nullptr);
    EXPECT_EQ(d->ethtool_ops->get_link, nullptr);
    // The structure starts zeroed, so the -1 found afterwards was written by the callback. It
    // means that there is no hardware clock.
    ethtool_ts_info info{};
    EXPECT_EQ(d->ethtool_ops->get_ts_info(d, &info), 0);
    EXPECT_EQ(info.phc_index, -1);

    // Set receive mode changes nothing.
    std::vector<u8> before(reinterpret_cast<u8 *>(d), reinterpret_cast<u8 *>(d) + sizeof *d);
    ops->ndo_set_rx_mode(d);
    // The copy came from the same object, padding included, so any byte that differs was written
    // by the call.
    EXPECT_EQ(std::memcmp(before.data(), d, sizeof *d), 0);
}

TEST_F(modules_dummy, random_addresses_are_unicast_and_locally_administered)
{
    // Two addresses' worth of bytes. The first byte of each is adjusted: 0xff loses the group bit
    // and becomes 0xfe, 0x00 gains the local bit and becomes 0x02. The third device draws past the
    // script, so it is checked by its bits alone.
    hostkernel_script_random({0xff, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x66, 0x77, 0x88, 0x99, 0xaa});
    ASSERT_EQ(load(dummy_file, "numdummies=3"), 0) << why;
    std::vector<net_device *> devs = devices();
    const u8 first[6] = {0xfe, 0x11, 0x22, 0x33, 0x44, 0x55};
    const u8 second[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};
    EXPECT_EQ(std::memcmp(devs[0]->dev_addr, first, 6), 0);
    EXPECT_EQ(std::memcmp(devs[1]->dev_addr, second, 6), 0);
    for (net_device *d : devs) {
        // Bit 0 of the first byte marks a group address and bit 1 a locally administered one.
        EXPECT_EQ(d->dev_addr[0] & 0x01, 0);
        EXPECT_EQ(d->dev_addr[0] & 0x02, 0x02);
        EXPECT_EQ(d->netdev_ops->ndo_validate_addr(d), 0);
    }
}

// A fault to inject, the error that load() must return, and how often the link kind is then
// registered and unregistered.
struct fault_case {
    const char *name;
    void (*inject)(host_faults &);
    int error;
    int link_registers;
    int link_unregisters;
};

class modules_dummy_load_failure : public modules_dummy, public ::testing::WithParamInterface<fault_case> {};

TEST_P(modules_dummy_load_failure, unwinds_cleanly)
{
    // The fault has to be armed before load(), because the allocations and registrations it counts
    // happen inside it.
    GetParam().inject(hostkernel_faults());
    EXPECT_EQ(load(dummy_file, "numdummies=3"), GetParam().error) << why;
    EXPECT_EQ(mod, nullptr);
    host_counters c = hostkernel_counters();
    // The register counter includes a failed attempt: the link_kind_registration case expects one
    // registration and no unregistration.
    EXPECT_EQ(c.link_registers, GetParam().link_registers);
    EXPECT_EQ(c.link_unregisters, GetParam().link_unregisters);
    // Devices made before the failing one must be gone too. With the third device's counters
    // failing, two complete devices have to be undone.
    EXPECT_EQ(c.allocated_devices, 0);
    EXPECT_EQ(c.registered_devices, 0);
    EXPECT_EQ(c.percpu_bytes_in_use, 0u);
    EXPECT_EQ(hostkernel_find_link_kind("dummy"), nullptr);
    EXPECT_EQ(module_mapped_bytes(), 0u);
}

// The first three cases fail after the kind was registered, so it must be unregistered once. Their
// errors are -28 (ENOSPC) and -12 (ENOMEM).
INSTANTIATE_TEST_SUITE_P(
    modules, modules_dummy_load_failure,
    ::testing::Values(fault_case{"registration_of_the_second_device",
                                 [](host_faults &f) { f.register_netdevice_at = 2; }, -28, 1, 1},
                      fault_case{"allocation_of_the_second_device",
                                 [](host_faults &f) { f.alloc_netdev_at = 2; }, -12, 1, 1},
                      fault_case{"counters_of_the_third_device",
                                 [](host_faults &f) { f.percpu_alloc_at = 3; }, -12, 1, 1},
                      fault_case{"link_kind_registration",
                                 [](host_faults &f) {
                                     f.rtnl_link_register_at = 1;
                                     // An error unlike the others, -16 (EBUSY), shows that the
                                     // module passes on the host's result and does not put its own
                                     // in its place.
                                     f.rtnl_link_register_error = -16;
                                 },
                                 -16, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// With no error chosen for the failing registration, -12 comes back. Nothing was registered, so
// nothing may be unregistered.
TEST_F(modules_dummy, link_kind_failure_creates_nothing)
{
    hostkernel_faults().rtnl_link_register_at = 1;
    EXPECT_EQ(load(dummy_file, "numdummies=2"), -12);
    EXPECT_EQ(hostkernel_counters().link_unregisters, 0);
}

struct frame_case {
    u8 tx_flags;
    // Time stamps expected for the two frames together, hence 0 or 2.
    int stamped;
};
class modules_dummy_transmit : public modules_dummy, public ::testing::WithParamInterface<frame_case> {};

TEST_P(modules_dummy_transmit, counts_discards_and_stamps)
{
    ASSERT_EQ(load(dummy_file), 0) << why;
    net_device *d = devices().at(0);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(hostkernel_xmit(d, hostkernel_alloc_skb(1000, GetParam().tx_flags)), NETDEV_TX_OK);
    rtnl_link_stats64 s;
    hostkernel_get_stats(d, &s);
    EXPECT_EQ(s.tx_packets, 2u);
    EXPECT_EQ(s.tx_bytes, 2000u);
    EXPECT_EQ(s.rx_packets, 0u);
    EXPECT_EQ(s.rx_bytes, 0u);
    EXPECT_EQ(s.tx_dropped, 0u);
    host_counters c = hostkernel_counters();
    // Both buffers must be consumed and none left alive, as the device discards what it counts.
    EXPECT_EQ(c.consumed_skbs, 2);
    EXPECT_EQ(c.live_skbs, 0);
    // The stamping step runs for each frame whatever its flags. The flags decide only whether a
    // stamp is taken.
    EXPECT_EQ(c.clone_tx_timestamps, 2);
    EXPECT_EQ(c.tstamp_tx, GetParam().stamped);
}
// Either the software or the scheduler flag alone brings a stamp. The two other bits do not.
INSTANTIATE_TEST_SUITE_P(modules, modules_dummy_transmit,
                         ::testing::Values(frame_case{0, 0}, frame_case{SKBTX_SW_TSTAMP, 2},
                                           frame_case{SKBTX_SCHED_TSTAMP, 2}, frame_case{0x04, 0},
                                           frame_case{0x01, 0}));

TEST_F(modules_dummy, frames_from_many_processors_are_counted_exactly)
{
    ASSERT_EQ(load(dummy_file, "numdummies=2"), 0) << why;
    // The second device carries the traffic, so that the first can show at the end that no count
    // strayed to it.
    net_device *d = devices().at(1);
    constexpr int frames = 20000;
    std::vector<std::thread> cpus;
    for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++)
        cpus.emplace_back([d, cpu] {
            // Each thread takes its processor number before it sends, because the counters it adds
            // to belong to that processor.
            hostkernel_enter_cpu(cpu);
            // The frame length depends on the processor: processor 1 sends 20000 frames of 61
            // bytes, 1220000 in all. Counts landing on the wrong processor would show in the
            // bytes.
            for (int i = 0; i < frames; i++)
                hostkernel_xmit(d, hostkernel_alloc_skb(60 + cpu));
        });
    for (auto &t : cpus)
        t.join();
    rtnl_link_stats64 s;
    hostkernel_get_stats(d, &s);
    u64 bytes = 0;
    for (int cpu = 0; cpu < HOST_NR_CPUS; cpu++) {
        const auto *mine = static_cast<const pcpu_lstats *>(per_cpu_ptr(d->lstats, cpu));
        EXPECT_EQ(mine->packets, u64(frames)) << "processor " << cpu;
        EXPECT_EQ(mine->bytes, u64(frames) * (60 + cpu)) << "processor " << cpu;
        bytes += u64(frames) * (60 + cpu);
    }
    EXPECT_EQ(s.tx_packets, u64(frames) * HOST_NR_CPUS);
    EXPECT_EQ(s.tx_bytes, bytes);
    rtnl_link_stats64 other;
    hostkernel_get_stats(devices().at(0), &other);
    EXPECT_EQ(other.tx_packets, 0u);
}

struct address_case {
    const char *name;
    // An empty optional means that the request carries no address, which differs from an address
    // of no bytes.
    std::optional<std::vector<u8>> address;
    int error;
};
class modules_dummy_newlink : public modules_dummy, public ::testing::WithParamInterface<address_case> {};

TEST_P(modules_dummy_newlink, validates_the_address)
{
    // No device is made at load, so the new link is dummy0 and a refused one must leave the count
    // of allocated devices at zero.
    ASSERT_EQ(load(dummy_file, "numdummies=0"), 0) << why;
    // A start value that no case expects, so a result that was never written fails the comparison.
    int err = 1;
    net_device *d = hostkernel_newlink("dummy", GetParam().address, &err);
    EXPECT_EQ(err, GetParam().error);
    if (GetParam().error) {
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(hostkernel_counters().allocated_devices, 0);
        return;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "dummy0");
    if (GetParam().address) {
        EXPECT_EQ(std::memcmp(d->dev_addr, GetParam().address->data(), 6), 0);
    } else {
        // Masking with 0x03 and expecting 0x02 checks both bits at once: local set, group clear.
        EXPECT_EQ(d->dev_addr[0] & 0x03, 0x02);
        EXPECT_EQ(d->addr_assign_type, NET_ADDR_RANDOM);
    }
}
// A wrong length gives -22 (EINVAL). Six bytes that are no usable station address give -99
// (EADDRNOTAVAIL).
INSTANTIATE_TEST_SUITE_P(
    modules, modules_dummy_newlink,
    ::testing::Values(address_case{"unicast", std::vector<u8>{0x02, 0, 0, 0, 0, 0x01}, 0},
                      address_case{"multicast", std::vector<u8>{0x01, 0, 0, 0, 0, 0x01}, -99},
                      address_case{"all_zero", std::vector<u8>{0, 0, 0, 0, 0, 0}, -99},
                      address_case{"five_bytes", std::vector<u8>{0x02, 0, 0, 0, 1}, -22},
                      address_case{"seven_bytes", std::vector<u8>{0x02, 0, 0, 0, 0, 1, 2}, -22},
                      address_case{"none", std::nullopt, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(modules_dummy, carrier_follows_change_carrier)
{
    ASSERT_EQ(load(dummy_file), 0) << why;
    net_device *d = devices().at(0);
    EXPECT_EQ(d->netdev_ops->ndo_change_carrier(d, false), 0);
    EXPECT_FALSE(d->carrier);
    EXPECT_EQ(d->netdev_ops->ndo_change_carrier(d, true), 0);
    EXPECT_TRUE(d->carrier);
    EXPECT_EQ(hostkernel_counters().carrier_changes, 2);
}

TEST_F(modules_dummy, hardware_address_set_through_the_host_operation)
{
    ASSERT_EQ(load(dummy_file), 0) << why;
    net_device *d = devices().at(0);
    // 0x06 has the group bit clear and 0x03 has it set, so only the second address is a group
    // address.
    const u8 good[6] = {0x06, 1, 2, 3, 4, 5}, multicast[6] = {0x03, 1, 2, 3, 4, 5};
    EXPECT_EQ(hostkernel_set_mac_address(d, good), 0);
    EXPECT_EQ(std::memcmp(d->dev_addr, good, 6), 0);
    EXPECT_EQ(hostkernel_set_mac_address(d, multicast), -99);
    // The refused address must not have overwritten the one set before.
    EXPECT_EQ(std::memcmp(d->dev_addr, good, 6), 0);
}

TEST_F(modules_dummy, unload_destroys_every_device_of_the_kind)
{
    ASSERT_EQ(load(dummy_file, "numdummies=2"), 0) << why;
    int err = 0;
    // Two links added on request join the two made at load, and unload() has to find them through
    // the kind.
    ASSERT_NE(hostkernel_newlink("dummy", std::nullopt, &err), nullptr);
    ASSERT_NE(hostkernel_newlink("dummy", std::vector<u8>{0x02, 9, 9, 9, 9, 9}, &err), nullptr);
    EXPECT_STREQ(devices().back()->name, "dummy3");
    // Puts counts into one device's per-processor memory before it is released.
    hostkernel_xmit(devices().at(2), hostkernel_alloc_skb(100));
    EXPECT_EQ(hostkernel_counters().allocated_devices, 4);
    unload();
    host_counters c = hostkernel_counters();
    EXPECT_EQ(c.registered_devices, 0);
    EXPECT_EQ(c.allocated_devices, 0);
    EXPECT_EQ(c.percpu_bytes_in_use, 0u);
    EXPECT_EQ(hostkernel_find_link_kind("dummy"), nullptr);
    EXPECT_EQ(module_mapped_bytes(), 0u);
}

TEST_F(modules_dummy, deleted_device_is_freed_by_the_host)
{
    ASSERT_EQ(load(dummy_file, "numdummies=2"), 0) << why;
    hostkernel_dellink(devices().at(0));
    // Deleting the link must free the device at once, without waiting for the module to unload.
    EXPECT_EQ(hostkernel_counters().allocated_devices, 1);
    int err = 0;
    net_device *d = hostkernel_newlink("dummy", std::nullopt, &err);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "dummy0");  // the freed name is reused
}

}  // namespace

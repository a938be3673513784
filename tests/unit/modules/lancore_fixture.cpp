/*
 * Loads lancore and the board module onto a chip model for a test and holds the driver to its
 * register rules while it runs. SetUp resets the host and reads the files; bring_up loads lancore
 * before the board, which binds to its exports, then arms the lock and page checks; TearDown
 * reports violations and unwinds in reverse. The unlock hook reaches the chip and lock through two
 * file-level pointers, cleared before the model is destroyed.
 */
#include "tests/unit/modules/lancore_fixture.h"

#include <cstring>

// len must be at least 14 to hold the header. With seed 1 the first payload byte is 1 + 14 * 7 =
// 99.
std::vector<u8> make_frame(const u8 dst[6], const u8 src[6], size_t len, u8 seed)
{
    std::vector<u8> f(len);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x88;
    f[13] = 0xb5;  // a local experimental EtherType
    for (size_t i = 14; i < len; i++)
        f[i] = u8(seed + i * 7);
    return f;
}

namespace {

ns8390_model *checked_chip = nullptr;
spinlock_t *checked_lock = nullptr;

// Page 0 must be selected whenever the device's register lock is free.
void page_check_hook(spinlock_t *lock)
{
    if (lock == checked_lock && checked_chip && checked_chip->page() != 0)
        checked_chip->note_violation("reg_lock released with page " + std::to_string(checked_chip->page()) +
                                     " selected");
}
}  // namespace

void lancore_host::SetUp()
{
    ASSERT_TRUE(hostkernel_reset());
    module_trust_certificate(read_file(MODULE_CERT));
    hostkernel_enter_cpu(0);
    lancore_file = read_file(LANCORE_KO);
    board_file = read_file(NE2K_BOARD_KO);
}

void lancore_host::bring_up(const std::string &lancore_params, bool open)
{
    ns8390_model::config c;
    chip = std::make_unique<ns8390_model>(c);
    ASSERT_EQ(module_load(lancore_file, lancore_params, &lancore, &why), 0) << why;
    ASSERT_EQ(module_load(board_file, "io=0x300 irq=9", &board, &why), 0) << why;
    auto devs = hostkernel_devices();
    ASSERT_EQ(devs.size(), 1u);
    dev = devs[0];
    ei = static_cast<ei_core_state *>(netdev_priv(dev));
    // From here on the board's probe is over: every access needs the lock.
    checked_chip = chip.get();
    checked_lock = &ei->reg_lock;
    hostkernel_set_unlock_hook(page_check_hook);
    // The lambda copies the pointer, so it does not depend on the fixture object.
    spinlock_t *lock = &ei->reg_lock;
    chip->require_lock([lock] { return hostkernel_holds(lock); });
    if (open) {
        ASSERT_EQ(hostkernel_dev_open(dev), 0);
    }
}

void lancore_host::TearDown()
{
    if (chip && !expect_violations) {
        for (const std::string &v : chip->violations())
            ADD_FAILURE() << "invariant: " << v;
        EXPECT_EQ(chip->stray_writes(), 0) << "card memory written outside its RAM";
    }
    EXPECT_EQ(hostkernel_counters().lock_violations, 0);
    // The violations are already collected, and the close and unload below may reach the chip
    // outside the lock.
    if (chip)
        chip->stop_requiring_lock();
    // bring_up may have stopped half-way, so each step checks that its object exists.
    if (dev && (dev->state & LINK_STATE_START))
        hostkernel_dev_close(dev);
    hostkernel_set_unlock_hook(nullptr);
    checked_chip = nullptr;
    checked_lock = nullptr;
    if (board)
        module_unload(board);
    if (lancore)
        module_unload(lancore);
    chip.reset();
    EXPECT_EQ(module_count(), 0);
    hostkernel_take_received();
    EXPECT_TRUE(hostkernel_reset());
}

int lancore_host::count_log(const std::string &part)
{
    int n = 0;
    for (const auto &l : hostkernel_log())
        if (l.find(part) != std::string::npos)
            n++;
    return n;
}

sk_buff *lancore_host::skb_of(const std::vector<u8> &frame)
{
    sk_buff *skb = hostkernel_alloc_skb(unsigned(frame.size()));
    std::memcpy(skb->data, frame.data(), frame.size());
    return skb;
}

int lancore_host::xmit(const std::vector<u8> &frame)
{
    sk_buff *skb = skb_of(frame);
    int ret = hostkernel_xmit(dev, skb);
    // A busy result leaves the buffer with the caller, so it is freed here.
    if (ret == NETDEV_TX_BUSY)
        consume_skb(skb);
    return ret;
}

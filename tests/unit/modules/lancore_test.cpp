// lancore on the NS8390 model: initialisation, the receive filter, the
// receive ring and its recovery, transmit and the watchdog, the interrupt
// service, and the faults mended against the original behaviour.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <elf.h>
#include <set>
#include <thread>

#include "tests/unit/modules/lancore_fixture.h"

namespace {

// Register writes of the chip in order, as (page, register, value).
struct reg_write {
    // Register 0 is recorded under page 0 whichever page was selected, so expected lists need not
    // follow the page bits.
    u8 page, reg, value;
    bool operator==(const reg_write &) const = default;
};
// Keeps writes to registers 0 to 0x0f and drops those to the board's ports above them, such as its
// data port. The command register appears on each page of the chip, so its page is set to 0.
std::vector<reg_write> chip_writes(ns8390_model &chip)
{
    std::vector<reg_write> out;
    for (const auto &a : chip.accesses())
        if (a.write && a.reg <= 0x0f)
            out.push_back({a.reg == 0 ? u8(0) : a.page, a.reg, a.value});
    return out;
}

// Writes each entry as page/register=value, for example 1/07=46, so that a failed comparison
// prints two readable lists.
std::string show(const std::vector<reg_write> &w)
{
    std::string s;
    char buf[32];
    for (const auto &x : w) {
        std::snprintf(buf, sizeof buf, "%u/%02x=%02x ", x.page, x.reg, x.value);
        s += buf;
    }
    return s;
}

// ---------------------------------------------------------------------------
// The module file.

std::vector<std::string> texts(const std::vector<u8> &image, const char *section)
{
    section_ref s = find_section(image, section);
    std::vector<std::string> out;
    std::string cur;
    // Cuts at each zero byte. Two zeros in a row give an empty string, which the export check
    // relies on, and bytes after the last zero are left out.
    for (u64 i = 0; i < s.size; i++) {
        char c = char(image[s.offset + i]);
        if (c) {
            cur += c;
        } else {
            out.push_back(cur);
            cur.clear();
        }
    }
    return out;
}

TEST_F(lancore_host, module_file_carries_its_records_and_trailer)
{
    signed_module m = split_module(lancore_file);
    std::vector<u8> image = m.image();
    signed_module d = split_module(read_file(DUMMY_KO));
    // The trailer is what follows image_len. Its length must match that of the other module signed
    // in the build.
    EXPECT_EQ(m.file.size() - m.image_len, d.file.size() - d.image_len) << "trailer as dummy's";
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    // The section header table ends exactly where the image ends, so no stray bytes lie between it
    // and the trailer.
    EXPECT_EQ(eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr), image.size());
    std::vector<std::string> want_info = {
        "license=GPL",
        "description=National Semiconductor 8390 core driver",
        "parm=msg_enable:Debug message level (see tovra/netdevice.h for bitmap)",
        "parmtype=msg_enable:int",
        "depends=",
        "intree=Y",
        "name=lancore",
        "retpoline=Y",
        std::string("vermagic=") + BOOT_RELEASE_STRING + " SMP preempt mod_unload "};
    EXPECT_EQ(texts(image, ".modinfo"), want_info);
    std::vector<std::string> names = texts(image, "__ksymtab_strings"), exported;
    // Each export takes two strings, its name and then its namespace, hence the step of two.
    for (size_t i = 0; i < names.size(); i += 2) {
        exported.push_back(names[i]);
        EXPECT_EQ(names[i + 1], "") << "empty namespace";
    }
    // Sorted first, so the check does not depend on the order in which the exports were laid out.
    std::sort(exported.begin(), exported.end());
    EXPECT_EQ(exported,
              (std::vector<std::string>{"NS8390_init", "__alloc_ei_netdev", "ei_close", "ei_get_stats",
                                        "ei_interrupt", "ei_netdev_ops", "ei_open", "ei_poll",
                                        "ei_set_multicast_list", "ei_start_xmit", "ei_tx_timeout"}));
    // Eleven exports, matching the list above, at 12 bytes a record make 132 bytes.
    EXPECT_EQ(find_section(image, "__ksymtab").size, 11u * 12);
    for (const char *sec : {".text.unlikely", "__dyndbg", "__jump_table", ".smp_locks", ".retpoline_sites"})
        EXPECT_TRUE(find_section(image, sec).found) << sec;
    // Seven debug sites at 56 bytes make 392. Each has one jump entry of 16 bytes, so the jump
    // table below holds 112.
    EXPECT_EQ(find_section(image, "__dyndbg").size, 7u * 56);
    EXPECT_EQ(find_section(image, "__jump_table").size, 7u * 16);
}

// The module is loaded with a parameter but the device is left closed, since only the loader's
// view of its tables is examined.
TEST_F(lancore_host, loader_reads_the_debug_sites_lock_sites_and_parameter)
{
    ASSERT_NO_FATAL_FAILURE(bring_up("msg_enable=5", false));
    // A multiset, because one function may hold several sites: __ei_start_xmit has three.
    std::multiset<std::string> functions;
    for (int i = 0; i < module_dyndbg_count(lancore); i++) {
        module_dyndbg_site s;
        ASSERT_TRUE(module_dyndbg_get(lancore, i, &s));
        functions.insert(s.function);
        EXPECT_FALSE(s.enabled);
        EXPECT_EQ(s.class_id, 63u);
        EXPECT_EQ(s.jump_entries, 1);
        EXPECT_NE(std::string(s.file).find("liblancore.cpp"), std::string::npos);
    }
    EXPECT_EQ(functions,
              (std::multiset<std::string>{"ei_rx_overrun", "ei_receive", "__ei_interrupt", "__ei_start_xmit",
                                          "__ei_start_xmit", "__ei_start_xmit", "__ei_tx_timeout"}));
    ASSERT_GE(module_smp_lock_count(lancore), 2);
    for (int i = 0; i < module_smp_lock_count(lancore); i++) {
        u64 a;
        ASSERT_TRUE(module_smp_lock_site(lancore, i, &a));
        // 0xf0 is the x86 LOCK prefix, so each recorded address must point at the prefix byte
        // itself.
        EXPECT_EQ(*reinterpret_cast<const u8 *>(a), 0xf0);
    }
    u64 param = *module_symbol_address(lancore, "__param_msg_enable");
    const auto *kp = reinterpret_cast<const kernel_param *>(param);
    EXPECT_STREQ(kp->name, "msg_enable");
    // Readable by everyone and writable by no one once the module is loaded.
    EXPECT_EQ(kp->perm, 0444);
    EXPECT_EQ(kp->level, -1);
    // The record points at the module's own variable, which must already hold the parsed 5.
    EXPECT_EQ(*static_cast<int *>(kp->arg), 5);
    // The board bound to lancore's exports by their records.
    EXPECT_EQ(dev->netdev_ops,
              reinterpret_cast<const net_device_ops *>(*module_symbol_address(lancore, "ei_netdev_ops")));
}

// Edits of lancore's own tables, signed again: the loader refuses each
// before any of its code runs.
std::vector<u8> rela_edited(const std::vector<u8> &file, const char *rela, u64 r_offset, s64 delta)
{
    // Takes the trailer off first, since changing a byte of the image makes the old signature
    // useless.
    std::vector<u8> image = split_module(file).image();
    section_ref s = find_section(image, rela);
    EXPECT_TRUE(s.found) << rela;
    for (u64 off = 0; off + sizeof(Elf64_Rela) <= s.size; off += sizeof(Elf64_Rela)) {
        Elf64_Rela r;
        std::memcpy(&r, image.data() + s.offset + off, sizeof r);
        // Picks the relocation by the place it patches. Only the first match changes, and with no
        // match the image is signed again unaltered.
        if (r.r_offset == r_offset) {
            // Moving the addend by one moves the address the relocation produces by one byte.
            r.r_addend += delta;
            std::memcpy(image.data() + s.offset + off, &r, sizeof r);
            break;
        }
    }
    // The new signature must be valid. Otherwise the loader would refuse the file for its
    // signature and never reach the table check under test.
    return sign_with_build_key(image);
}

struct table_refusal {
    const char *name;
    // Receives the delivered file and returns an altered, signed one.
    std::vector<u8> (*make)(const std::vector<u8> &);
    const char *reason;
};
// Offset 0 of the jump table is the first entry's code address and offset 8 its key, whose low bit
// carries a tag that a shift of -1 removes. Each case breaks a single entry and expects the reason
// for that check alone.
const table_refusal table_refusals[] = {
    {"jump_site_off_its_no_operation",
     [](const std::vector<u8> &f) { return rela_edited(f, ".rela__jump_table", 0, 1); },
     "jump site is not a no-operation"},
    {"jump_key_without_its_tag",
     [](const std::vector<u8> &f) { return rela_edited(f, ".rela__jump_table", 8, -1); },
     "jump entry without its key tag"},
    {"lock_site_off_its_prefix",
     [](const std::vector<u8> &f) { return rela_edited(f, ".rela.smp_locks", 0, 1); },
     "lock site is not a lock prefix"},
    {"debug_site_enabled_in_the_file",
     [](const std::vector<u8> &f) {
         std::vector<u8> image = split_module(f).image();
         // Sets a bit inside the first debug record directly, as this field is plain data and
         // needs no relocation.
         image[find_section(image, "__dyndbg").offset + 35] = 0x01;
         return sign_with_build_key(image);
     },
     "debug site enabled before load"},
};
class lancore_tables : public lancore_host, public ::testing::WithParamInterface<table_refusal> {};
// The refusal is -8 (ENOEXEC) with the reason given, and no memory stays mapped for the module.
TEST_P(lancore_tables, refused_before_any_code_runs)
{
    loaded_module *m = nullptr;
    EXPECT_EQ(module_load(GetParam().make(lancore_file), "", &m, &why), -8);
    EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
    EXPECT_EQ(module_mapped_bytes(), 0u);
}
INSTANTIATE_TEST_SUITE_P(lancore, lancore_tables, ::testing::ValuesIn(table_refusals),
                         [](const auto &i) { return std::string(i.param.name); });

// The board's symbols can only come from lancore, so alone it fails with -2 (ENOENT).
TEST_F(lancore_host, board_without_lancore_is_refused)
{
    loaded_module *m = nullptr;
    EXPECT_EQ(module_load(board_file, "io=0x300 irq=9", &m, &why), -2);
    EXPECT_NE(why.find("Unknown symbol"), std::string::npos) << why;
}

// ---------------------------------------------------------------------------
// Initialisation.

TEST_F(lancore_host, open_initialises_the_chip_in_order_and_starts_it)
{
    // The device stays closed here, so that the accesses recorded after the clearing belong to the
    // open alone.
    ASSERT_NO_FATAL_FAILURE(bring_up("", false));
    chip->clear_accesses();
    ASSERT_EQ(hostkernel_dev_open(dev), 0);
    // The expected list takes its ring pages from the driver's state, so it follows whatever
    // layout the board chose.
    u8 rx = ei->rx_first_page, end = ei->ring_end_page, tx = ei->tx_first_page;
    const u8 *a = dev->dev_addr;
    // The chip is stopped and put in monitor mode and loopback before its ring is set, and pending
    // events are cleared before the mask opens. BNRY starts one page behind CURR, which for the
    // first page is end - 1. The start command comes before TCR leaves loopback, and the multicast
    // registers are written last, with RCR written again after them.
    std::vector<reg_write> want = {
        {0, 0, 0x21},    {0, 0x0e, 0x49}, {0, 0x0a, 0},
        {0, 0x0b, 0},    {0, 0x0c, 0x20}, {0, 0x0d, 0x02},
        {0, 0x04, tx},   {0, 0x01, rx},   {0, 0x03, u8(end - 1)},
        {0, 0x02, end},  {0, 0x07, 0xff}, {0, 0x0f, 0x00},
        {0, 0, 0x61},    {1, 1, a[0]},    {1, 2, a[1]},
        {1, 3, a[2]},    {1, 4, a[3]},    {1, 5, a[4]},
        {1, 6, a[5]},    {1, 7, rx},      {0, 0, 0x21},
        {0, 0x07, 0xff}, {0, 0x0f, 0x3f}, {0, 0, 0x22},
        {0, 0x0d, 0x00}, {0, 0x0c, 0x04}, {0, 0x0c, 0x04},
        {0, 0, 0x60},    {1, 8, 0},       {1, 9, 0},
        {1, 10, 0},      {1, 11, 0},      {1, 12, 0},
        {1, 13, 0},      {1, 14, 0},      {1, 15, 0},
        {0, 0, 0x20},    {0, 0x0c, 0x04},
    };
    // Compared as text, so that a mismatch shows both sequences.
    EXPECT_EQ(show(chip_writes(*chip)), show(want));
    EXPECT_EQ(dev->watchdog_timeo, 200);
    EXPECT_EQ(ei->next_rx_page, rx);
    // The queue must be running, or the host would never hand over a first frame.
    EXPECT_FALSE(dev->tx[0].state & QUEUE_STATE_DRV_XOFF);
}

TEST_F(lancore_host, init_without_start_leaves_the_chip_stopped_and_masked)
{
    ASSERT_NO_FATAL_FAILURE(bring_up("", false));
    // The board's probe did exactly this; the multicast registers untouched.
    ns8390_model::regs r = chip->state();
    // The two low bits of the command register are start and stop: stop must be set and start
    // clear.
    EXPECT_EQ(r.cr & 0x03, 0x01);
    EXPECT_EQ(r.imr, 0x00);
    // 0x02 is internal loopback, and 0x20 below is monitor mode, in which frames are checked but
    // not stored. Together they keep the chip off the wire.
    EXPECT_EQ(r.tcr, 0x02);
    EXPECT_EQ(r.rcr, 0x20);
    for (u8 m : r.mar)
        EXPECT_EQ(m, 0);
}

// Board flags and the data configuration value they must lead to.
struct dcr_case {
    u8 flags, dcr;
};
class lancore_dcr : public lancore_host, public ::testing::WithParamInterface<dcr_case> {};
TEST_P(lancore_dcr, data_configuration_follows_the_board_flags)
{
    ASSERT_NO_FATAL_FAILURE(bring_up("", false));
    // Clears both bits before setting the case's, so that the board's own choice does not leak
    // into it.
    ei->flags = u8((ei->flags & ~(EI_WORD_MODE | EI_BYTE_ORDER_BE)) | GetParam().flags);
    // The routine expects its caller to hold reg_lock, and the fixture reports register accesses
    // made without it.
    _raw_spin_lock(&ei->reg_lock);
    reinterpret_cast<void (*)(net_device *, int)> (*module_symbol_address(lancore, "NS8390_init"))(dev, 0);
    _raw_spin_unlock(&ei->reg_lock);
    EXPECT_EQ(chip->state().dcr, GetParam().dcr);
}
// Byte order counts only in word mode: the big-endian flag turns 0x49 into 0x4b there, but alone
// it leaves 0x48 as it was.
INSTANTIATE_TEST_SUITE_P(lancore, lancore_dcr,
                         ::testing::Values(dcr_case{0, 0x48}, dcr_case{EI_WORD_MODE, 0x49},
                                           dcr_case{EI_WORD_MODE | EI_BYTE_ORDER_BE, 0x4b},
                                           dcr_case{EI_BYTE_ORDER_BE, 0x48}));

struct mask_case {
    const char *param;
    u32 mask;
};
class lancore_mask : public lancore_host, public ::testing::WithParamInterface<mask_case> {};
TEST_P(lancore_mask, message_mask_from_msg_enable)
{
    ASSERT_NO_FATAL_FAILURE(bring_up(GetParam().param, false));
    EXPECT_EQ(ei->message_mask, GetParam().mask);
    // The banner depends on the driver class bit, so each mask also decides whether it appears
    // once or not at all.
    EXPECT_EQ(count_log("lancore:v1.10cvs 9/23/94 "), (GetParam().mask & MSGCLASS_DRIVER) ? 1 : 0);
}
// The parameter is a number of low bits to set: 1 gives 0x1 and 31 gives 0x7fffffff. 32 and -1 are
// out of range and give the default 0xc3, while leaving the parameter out behaves as 0.
INSTANTIATE_TEST_SUITE_P(lancore, lancore_mask,
                         ::testing::Values(mask_case{"", 0}, mask_case{"msg_enable=0", 0},
                                           mask_case{"msg_enable=1", 0x1},
                                           mask_case{"msg_enable=31", 0x7fffffff},
                                           mask_case{"msg_enable=32", 0xc3},
                                           mask_case{"msg_enable=-1", 0xc3}));

TEST_F(lancore_host, banner_prints_once_per_load)
{
    ASSERT_NO_FATAL_FAILURE(bring_up("msg_enable=1", false));
    auto alloc = reinterpret_cast<net_device *(*)(int)>(*module_symbol_address(lancore, "__alloc_ei_netdev"));
    // Allocates a second device through the export while the first still exists, which must not
    // print the banner again.
    net_device *second = alloc(16);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->netdev_ops, dev->netdev_ops);
    EXPECT_EQ(count_log("<6>lancore:v1.10cvs 9/23/94 "), 1);
    // This device was never registered, so the test frees it itself.
    free_netdev(second);
}

// ---------------------------------------------------------------------------
// The receive filter.

TEST_F(lancore_host, multicast_hash_matches_the_chip_reference)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    std::vector<std::vector<u8>> list = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01},
                                         {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa},
                                         {0x33, 0x33, 0x00, 0x00, 0x00, 0x01},
                                         {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e},
                                         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
    u8 want[8] = {};
    for (auto &a : list) {
        unsigned h = ns8390_hash_index(a.data());
        // The upper three bits of the six-bit index choose the register and the lower three the
        // bit. Index 31 is bit 7 of register 3.
        want[h >> 3] |= u8(1u << (h & 7));
    }
    // Two known indices pin the reference function, so the driver is not merely compared with a
    // calculation that could be wrong in the same way.
    EXPECT_EQ(ns8390_hash_index(list[0].data()), 31u);
    EXPECT_EQ(ns8390_hash_index(list[4].data()), 63u);
    hostkernel_set_rx_mode(dev, false, false, list);
    ns8390_model::regs r = chip->state();
    EXPECT_EQ(std::vector<u8>(r.mar, r.mar + 8), std::vector<u8>(want, want + 8));
    // The driver keeps a copy of the hash beside the chip's registers, and the two must agree.
    EXPECT_EQ(std::vector<u8>(ei->mc_hash, ei->mc_hash + 8), std::vector<u8>(want, want + 8));
    // 0x04 accepts broadcasts and 0x08 accepts group addresses that pass the hash.
    EXPECT_EQ(r.rcr, 0x0c);
    EXPECT_TRUE(ei->mc_hash[3] & 0x80);
}

struct mode_case {
    const char *name;
    // list tells whether one group address is handed over with the mode.
    bool promisc, allmulti, list;
    u8 rcr;
    bool hash_all_ones;
};
class lancore_mode : public lancore_host, public ::testing::WithParamInterface<mode_case> {};
// Compares RCR and the hash registers after one mode change on a running interface.
TEST_P(lancore_mode, receive_mode_sets_rcr_and_hash)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    const mode_case &m = GetParam();
    std::vector<std::vector<u8>> list;
    if (m.list)
        list.push_back({0x01, 0x00, 0x5e, 0x00, 0x00, 0x01});
    chip->clear_accesses();
    hostkernel_set_rx_mode(dev, m.promisc, m.allmulti, list);
    ns8390_model::regs r = chip->state();
    EXPECT_EQ(r.rcr, m.rcr);
    bool ones = std::all_of(r.mar, r.mar + 8, [](u8 b) { return b == 0xff; });
    bool zero = std::all_of(r.mar, r.mar + 8, [](u8 b) { return b == 0; });
    EXPECT_EQ(ones, m.hash_all_ones);
    // With no list and no all-ones mode the hash must be empty. With a list it is neither empty
    // nor full, so neither test applies.
    if (!m.list && !m.hash_all_ones) {
        EXPECT_TRUE(zero);
    }
    // Multicast reception is off while the filter changes.
    auto rcr = chip->writes_of(0, 0x0c);
    // Exactly two writes: one without the multicast bit, then the final value. A hash half written
    // would otherwise let frames through by chance.
    ASSERT_EQ(rcr.size(), 2u);
    EXPECT_EQ(rcr[0], 0x04);
}
// Promiscuous adds 0x10 to the two bits of allmulti and gives 0x1c. It also fills the hash,
// although a list is present.
INSTANTIATE_TEST_SUITE_P(lancore, lancore_mode,
                         ::testing::Values(mode_case{"promiscuous", true, false, true, 0x1c, true},
                                           mode_case{"allmulti", false, true, false, 0x0c, true},
                                           mode_case{"list", false, false, true, 0x0c, false},
                                           mode_case{"none", false, false, false, 0x04, false}),
                         [](const auto &i) { return std::string(i.param.name); });

// The running interface writes RCR twice around a filter change. A stopped one gets the single
// final write.
TEST_F(lancore_host, stopped_interface_gets_no_rcr_before_the_filter)
{
    ASSERT_NO_FATAL_FAILURE(bring_up("", false));
    chip->clear_accesses();
    hostkernel_set_rx_mode(dev, false, false, {});
    EXPECT_EQ(chip->writes_of(0, 0x0c), std::vector<u8>{0x04});
}

TEST_F(lancore_host, filter_delivers_by_address_broadcast_and_hash)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    const u8 *me = dev->dev_addr;
    u8 other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    u8 joined[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    u8 not_joined[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
    // Two groups that share a hash bit would both pass the chip, and the refusal expected below
    // would then prove nothing.
    ASSERT_NE(ns8390_hash_index(joined), ns8390_hash_index(not_joined));
    hostkernel_set_rx_mode(dev, false, false, {{joined, joined + 6}});
    struct {
        const u8 *dst;
        bool delivered;
    } cases[] = {{me, true}, {other, false}, {BROADCAST, true}, {joined, true}, {not_joined, false}};
    // The frames go one at a time, so that a delivery can be assigned to its case.
    for (auto &c : cases) {
        std::vector<u8> f = make_frame(c.dst, PEER, 100, 3);
        chip->receive(f);
        poll();
        auto got = hostkernel_take_received();
        EXPECT_EQ(got.size(), c.delivered ? 1u : 0u) << int(c.dst[5]);
        if (!got.empty()) {
            EXPECT_EQ(got[0], f);
        }
    }
    hostkernel_set_rx_mode(dev, true, false, {});
    chip->receive(make_frame(other, PEER, 100, 4));
    poll();
    EXPECT_EQ(hostkernel_take_received().size(), 1u) << "promiscuous";
    // The broadcast and the joined group count as multicast. The promiscuous frame to another
    // station does not.
    EXPECT_EQ(stats().multicast, 2u);
}

// ---------------------------------------------------------------------------
// The receive ring.

TEST_F(lancore_host, frames_are_delivered_byte_exact_across_ring_wraps)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    int ring_pages = ei->ring_end_page - ei->rx_first_page;
    std::vector<std::vector<u8>> sent;
    int wraps_needed = 3;
    // Each frame takes at least one page, so one and a half times the ring's pages in frames is
    // sure to wrap it, and the longer frames take it round further.
    for (int i = 0; sent.size() < size_t(ring_pages * wraps_needed / 2); i++) {
        // Lengths run from 60 to 1518: the remainder is at most 1458. The step of 97 varies how
        // many pages a frame takes and where it meets the ring's end.
        size_t len = 60 + (i * 97) % 1459;
        std::vector<u8> f = make_frame(dev->dev_addr, PEER, len, u8(i));
        ASSERT_TRUE(chip->receive(f)) << i;
        sent.push_back(f);
        // Reading after each frame keeps the ring from filling, so this test meets wraps but no
        // overrun.
        poll();
    }
    auto got = hostkernel_take_received();
    ASSERT_EQ(got.size(), sent.size());
    // The body is compared byte for byte, since a frame split at the ring's end could have the
    // right length and the wrong second half.
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], sent[i]) << i;
    EXPECT_EQ(stats().rx_packets, sent.size());
    EXPECT_EQ(stats().rx_errors, 0u);
    // BNRY never left the ring (the model records any write outside it),
    // and the first page's predecessor is the ring's last page.
    auto bnry = chip->writes_of(0, 0x03);
    // Subtracting one from the first page would name a page below the ring, so that value must
    // never be written.
    EXPECT_EQ(std::count(bnry.begin(), bnry.end(), u8(ei->rx_first_page - 1)), 0);
}

TEST_F(lancore_host, short_frames_arrive_padded_and_sizes_at_the_limits_deliver)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // 252 and 508 bytes fill whole pages with their header.
    for (size_t len : {size_t(14), size_t(59), size_t(60), size_t(252), size_t(508), size_t(1518)}) {
        std::vector<u8> f = make_frame(dev->dev_addr, PEER, len, 9);
        ASSERT_TRUE(chip->receive(f));
        poll();
        auto got = hostkernel_take_received();
        ASSERT_EQ(got.size(), 1u) << len;
        // A frame under 60 bytes is expected with zeros up to 60. A longer one is left as it was
        // sent.
        f.resize(std::max<size_t>(len, 60), 0);
        EXPECT_EQ(got[0], f) << len;
    }
}

// Nothing is read while the ten frames arrive, so a single poll has to empty the ring, in their
// order.
TEST_F(lancore_host, ten_waiting_frames_all_arrive)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    std::vector<std::vector<u8>> sent;
    for (int i = 0; i < 10; i++) {
        sent.push_back(make_frame(dev->dev_addr, PEER, 100, u8(i)));
        ASSERT_TRUE(chip->receive(sent.back()));
    }
    poll();
    EXPECT_EQ(hostkernel_take_received(), sent);
}

TEST_F(lancore_host, buffer_shortage_leaves_the_frame_in_the_ring)
{
    // 64 is out of range like the 32 in lancore_mask, so the default mask applies and the shortage
    // message is printed.
    ASSERT_NO_FATAL_FAILURE(bring_up("msg_enable=64"));
    hostkernel_faults().rx_skb_alloc_at = 1;
    std::vector<u8> f = make_frame(dev->dev_addr, PEER, 200, 1);
    chip->receive(f);
    // Noted before the poll, as an unmoved BNRY is what keeps the chip from writing over the
    // waiting frame.
    u8 bnry = chip->state().bnry;
    poll();
    EXPECT_EQ(chip->state().bnry, bnry);
    EXPECT_EQ(stats().rx_dropped, 1u);
    EXPECT_TRUE(logged("Couldn't allocate a sk_buff of size 200"));
    EXPECT_TRUE(hostkernel_take_received().empty());
    // The next receive interrupt reads it.
    std::vector<u8> g = make_frame(dev->dev_addr, PEER, 300, 2);
    chip->receive(g);
    poll();
    auto got = hostkernel_take_received();
    // Both frames come from one interrupt, with the older one first.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], f);
    EXPECT_EQ(got[1], g);
}

TEST_F(lancore_host, bad_status_frames_are_counted_and_skipped)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // Crafted: a frame stored with status 0x09 (FIFO overrun), then a good one.
    u8 first = ei->rx_first_page;
    std::vector<u8> body = make_frame(dev->dev_addr, PEER, 96, 5);
    // The header holds status, next page and the byte count, low byte first. The count of 100 is
    // the 96 bytes of body plus 4.
    std::vector<u8> hdr = {0x09, u8(first + 1), 100, 0};
    hdr.insert(hdr.end(), body.begin(), body.end());
    chip->poke(unsigned(first) << 8, hdr);
    // CURR is moved by hand as the chip would after storing a frame. Without it the reader would
    // find the ring empty.
    chip->set_curr(u8(first + 1));
    std::vector<u8> good = make_frame(dev->dev_addr, PEER, 70, 6);
    chip->receive(good);
    poll();
    auto got = hostkernel_take_received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], good);
    // The overrun frame raises the general count and the FIFO count by one each, and the reader
    // goes on through its next page.
    EXPECT_EQ(stats().rx_errors, 1u);
    EXPECT_EQ(stats().rx_fifo_errors, 1u);
}

// The ring with its read pointers moved to a chosen page by frames of one
// page each, read as they come.
class lancore_ring : public lancore_host {
protected:
    // 200 bytes with header and checksum stay below 256, so each frame moves the pointer by one
    // page. The limit of 256 rounds ends the loop if the page is not in the ring.
    void read_pointers_to(u8 page)
    {
        for (int i = 0; ei->next_rx_page != page && i < 256; i++) {
            ASSERT_TRUE(chip->receive(make_frame(dev->dev_addr, PEER, 200, u8(i))));
            poll();
        }
        hostkernel_take_received();
        // A failed assertion returns from this helper alone, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(ei->next_rx_page, page);
    }
    // Folds a page at or past the end back to the start. In a ring from 0x4c up to 0x80, page 0x81
    // becomes 0x4d. It takes an int, so the sum cannot wrap at eight bits before the test.
    u8 ring_page(int p) { return u8(p >= ei->ring_end_page ? p - ei->ring_end_page + ei->rx_first_page : p); }
    // A header and a body of pattern bytes at a page, as the chip stores them.
    void put_frame(u8 page, u8 status, u8 next, u16 count)
    {
        // The count is stored low byte first: 304 becomes 0x30, 0x01.
        std::vector<u8> raw = {status, next, u8(count), u8(count >> 8)};
        // The body is the count less 4, held between 14 and 1600. A count of 4 or less would
        // otherwise go below zero, and 0xff40 would ask for some 65000 bytes.
        std::vector<u8> body =
            make_frame(dev->dev_addr, PEER, std::clamp<size_t>(count > 4 ? count - 4u : 0u, 14, 1600), 7);
        raw.insert(raw.end(), body.begin(), body.end());
        chip->poke(unsigned(page) << 8, raw);
    }
};

// Headers whose next page cannot follow from their length: each
// resynchronises at CURR, counts an error and leaves the pointers inside
// the ring.
struct header_case {
    const char *name;
    int next_offset;  // next page relative to the frame's own page
    bool below_ring;  // next page = the wrapped form although nothing wrapped
    // The byte count written in the header, from which the reader works out the next page it
    // expects.
    u16 count;
};
class lancore_bad_header : public lancore_ring, public ::testing::WithParamInterface<header_case> {};
TEST_P(lancore_bad_header, resynchronises_at_curr)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    const header_case &c = GetParam();
    u8 first = ei->rx_first_page, end = ei->ring_end_page;
    // Six pages in, so that small steps forward from here stay inside the ring and a header cannot
    // be excused as a wrap.
    u8 page = u8(first + 6);
    ASSERT_NO_FATAL_FAILURE(read_pointers_to(page));
    // The page expected after the frame: a count of 304 has 1 in its high byte, so it is page + 2.
    int nf = page + 1 + (c.count >> 8);
    // The below-ring form takes a whole ring length from the expected page. That is right only
    // after a wrap, and here it lands below the first page.
    u8 next = c.below_ring ? u8(nf + first - end) : u8(page + c.next_offset);
    put_frame(page, 0x01, next, c.count);
    // The place where the chip would write next, and so the place to resume after a bad header.
    chip->set_curr(u8(page + 2));
    // Taken before the event, so that only the change made by this header is judged.
    unsigned long errors = stats().rx_errors;
    chip->isr_refill(0x01, 0);  // the receive event
    poll();
    EXPECT_EQ(stats().rx_errors, errors + 1);
    // An inconsistent header counts as a general error. The length count is kept for headers whose
    // next page agrees.
    EXPECT_EQ(stats().rx_length_errors, 0u);
    EXPECT_TRUE(hostkernel_take_received().empty());
    EXPECT_EQ(ei->next_rx_page, page + 2);
    // After resynchronising, BNRY again stands one page behind the next page to read.
    EXPECT_EQ(chip->state().bnry, page + 1);
    // Receive goes on from there.
    std::vector<u8> f = make_frame(dev->dev_addr, PEER, 80, 8);
    ASSERT_TRUE(chip->receive(f));
    poll();
    auto got = hostkernel_take_received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], f);
}
// 0xff40 is the subtle case: its high byte is 255, and page + 1 + 255 cut to eight bits is the
// page itself. A comparison in bytes alone would accept it and read the same header again. For 304
// the expected page is 2 ahead, so 4 is too far.
INSTANTIATE_TEST_SUITE_P(lancore, lancore_bad_header,
                         ::testing::Values(header_case{"next_page_below_the_ring", 0, true, 304},
                                           header_case{"next_page_is_its_own_page", 0, false, 0xff40},
                                           header_case{"next_page_too_far", 4, false, 304}),
                         [](const auto &i) { return std::string(i.param.name); });

// A byte count outside 64..1522 under a next page that agrees with it: the
// frame is counted as a length error and dropped, and the frames behind it
// are read.
class lancore_length_error : public lancore_ring, public ::testing::WithParamInterface<u16> {};
TEST_P(lancore_length_error, costs_only_its_own_frame)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    u16 count = GetParam();
    u8 page = ei->next_rx_page;
    // Where the chip puts the next frame: past header, frame and FCS.
    u8 next = ring_page(page + (count + 4 + 255) / 256);
    // The next page agrees with the count: 63 gives 322 / 256 = 1 page, 1523 gives 1782 / 256 = 6
    // and 4000 gives 4259 / 256 = 16.
    put_frame(page, 0x01, next, count);
    chip->set_curr(next);
    std::vector<std::vector<u8>> behind;
    for (int i = 0; i < 3; i++) {
        // Three good frames of 100, 500 and 900 bytes, stored by the model right behind the bad
        // one.
        behind.push_back(make_frame(dev->dev_addr, PEER, 100 + 400 * size_t(i), u8(i)));
        ASSERT_TRUE(chip->receive(behind.back()));
    }
    poll();
    // Resynchronising at CURR would have lost these three. The reader must step over the bad frame
    // through its next page.
    EXPECT_EQ(hostkernel_take_received(), behind);
    EXPECT_EQ(stats().rx_length_errors, 1u);
    EXPECT_EQ(stats().rx_errors, 1u);
    EXPECT_EQ(stats().rx_packets, 3u);
    // The reader has caught up with the chip, so nothing is left in the ring.
    EXPECT_EQ(ei->next_rx_page, chip->state().curr);
}
// 63 and 1523 are the first values outside the limits on each side, and 4000 is far beyond them.
INSTANTIATE_TEST_SUITE_P(lancore, lancore_length_error, ::testing::Values(u16(63), u16(1523), u16(4000)),
                         [](const auto &i) { return "byte_count_" + std::to_string(i.param); });

TEST_F(lancore_ring, vlan_tagged_full_size_frame_from_the_wire_costs_only_itself)
{
    // 1518 bytes and a VLAN tag: byte count 1526 in the ring.
    ASSERT_NO_FATAL_FAILURE(bring_up());
    std::vector<u8> tagged = make_frame(dev->dev_addr, PEER, 1522, 1);
    ASSERT_TRUE(chip->receive(tagged));
    // Read before the poll, straight from card memory. The count there is the 1522 bytes of the
    // frame plus 4.
    std::vector<u8> header = chip->memory(unsigned(ei->next_rx_page) << 8, 4);
    EXPECT_EQ(header[2] | header[3] << 8, 1526);
    std::vector<std::vector<u8>> behind;
    for (size_t len : {size_t(60), size_t(1514), size_t(300), size_t(1000)}) {
        behind.push_back(make_frame(dev->dev_addr, PEER, len, u8(len)));
        ASSERT_TRUE(chip->receive(behind.back()));
    }
    poll();
    // Frames of several sizes behind the long one arrive whole, so its next page was followed
    // correctly.
    EXPECT_EQ(hostkernel_take_received(), behind);
    EXPECT_EQ(stats().rx_length_errors, 1u);
    EXPECT_EQ(stats().rx_errors, 1u);
}

// A header at the ring's end. Its next page at PSTOP is the wrap: the frame
// is delivered, the notice printed and reading goes on at the first page.
// A next page past PSTOP is no place the chip writes: the header is treated
// as inconsistent and the ring resynchronised at CURR.
struct end_case {
    const char *name;
    u16 count;
    // Pages by which the header's next page lies past PSTOP, with 0 meaning exactly at it.
    int next_past_end;
    bool delivered;
};
class lancore_ring_end : public lancore_ring, public ::testing::WithParamInterface<end_case> {};
TEST_P(lancore_ring_end, next_page_at_or_past_pstop)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    const end_case &c = GetParam();
    u8 first = ei->rx_first_page, end = ei->ring_end_page;
    // Two pages before the end, so that a count of 304 leads exactly to the end and 600 leads one
    // page past it.
    u8 page = u8(end - 2);
    ASSERT_NO_FATAL_FAILURE(read_pointers_to(page));
    // Checks the table against itself: 304 >> 8 is 1 and 600 >> 8 is 2. The next page therefore
    // agrees with the length, and its position alone is in question.
    ASSERT_EQ(page + 1 + (c.count >> 8), end + c.next_past_end) << "the next page is the expected one";
    put_frame(page, 0x01, u8(end + c.next_past_end), c.count);
    // The chip itself has wrapped, so the following frame is stored at the ring's first page.
    chip->set_curr(first);
    std::vector<u8> at_first = make_frame(dev->dev_addr, PEER, 90, 3);
    ASSERT_TRUE(chip->receive(at_first));
    // The expected body is copied from card memory before the reader releases its pages.
    std::vector<u8> mine = chip->memory((unsigned(page) << 8) + 4, c.count - 4u);
    poll();
    auto got = hostkernel_take_received();
    if (c.delivered) {
        EXPECT_EQ(got, (std::vector<std::vector<u8>>{mine, at_first}));
        EXPECT_EQ(count_log("next frame inconsistency, 0x" +
                            [&] {
                                char b[8];
                                std::snprintf(b, sizeof b, "%x", end + c.next_past_end);
                                return std::string(b);
                            }()),
                  1);
        EXPECT_EQ(stats().rx_errors, 0u);
    } else {
        // Resuming at CURR skips the frame at the first page as well, so nothing at all is
        // delivered.
        EXPECT_TRUE(got.empty());
        EXPECT_FALSE(logged("next frame inconsistency"));
        EXPECT_EQ(stats().rx_errors, 1u);
    }
    EXPECT_EQ(ei->next_rx_page, chip->state().curr);
    // The frame at the first page takes one page. CURR is then first + 1 and BNRY one behind it,
    // in both cases.
    EXPECT_EQ(chip->state().bnry, first);
}
INSTANTIATE_TEST_SUITE_P(lancore, lancore_ring_end,
                         ::testing::Values(end_case{"at_pstop_wraps_to_the_first_page", 304, 0, true},
                                           end_case{"past_pstop_resynchronises", 600, 1, false}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(lancore_host, header_next_page_forms)
{
    // A frame of 300 bytes (count 304) at page p: p + 2 and p + 3 are
    // accepted, p + 4 is not.
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // The steps 0, 1 and 2 try next pages p + 2, p + 3 and p + 4, each starting where the last one
    // ended.
    for (int extra = 0; extra < 3; extra++) {
        u8 page = ei->next_rx_page;
        u8 next = u8(page + 2 + extra);
        std::vector<u8> raw = {0x01, next, u8(304), u8(304 >> 8)};
        std::vector<u8> body = make_frame(dev->dev_addr, PEER, 300, 7);
        raw.insert(raw.end(), body.begin(), body.end());
        chip->poke(unsigned(page) << 8, raw);
        chip->set_curr(next);
        chip->isr_refill(0x01, 0);  // the receive event
        poll();
        EXPECT_EQ(hostkernel_take_received().size(), extra < 2 ? 1u : 0u) << extra;
        // This holds for the refused header too: CURR was set to the same page, so resynchronising
        // ends there as well.
        EXPECT_EQ(ei->next_rx_page, next);
    }
    EXPECT_EQ(stats().rx_errors, 1u);
}

TEST_F(lancore_host, curr_outside_the_ring_is_a_hardware_fault)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // Both pointers are noted, because with CURR itself out of range there is no page to resume
    // from and neither may move.
    u8 bnry = chip->state().bnry, next = ei->next_rx_page;
    chip->set_curr(0xff);
    chip->isr_refill(0x01, 0);
    poll();
    EXPECT_EQ(stats().rx_errors, 1u);
    EXPECT_EQ(chip->state().bnry, bnry);
    EXPECT_EQ(ei->next_rx_page, next);
}

TEST_F(lancore_host, frame_completing_at_the_acknowledgement_is_not_lost)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    std::vector<u8> a = make_frame(dev->dev_addr, PEER, 100, 1), b = make_frame(dev->dev_addr, PEER, 120, 2);
    ASSERT_TRUE(chip->receive(a));
    // b completes just as the reader acknowledges the receive bits.
    chip->before_receive_ack([&] { chip->receive(b); });
    poll();
    auto got = hostkernel_take_received();
    // Both frames must come from this one poll. On an edge-triggered line, an event cleared by the
    // acknowledgement would bring no further interrupt.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], b);
}

TEST_F(lancore_host, frame_completing_as_the_ninth_header_is_rejected_is_not_stranded)
{
    // Eight frames and then a header naming its own page: nine headers,
    // the last one rejected.
    ASSERT_NO_FATAL_FAILURE(bring_up());
    std::vector<std::vector<u8>> sent;
    for (int i = 0; i < 8; i++) {
        sent.push_back(make_frame(dev->dev_addr, PEER, 100, u8(i)));
        ASSERT_TRUE(chip->receive(sent.back()));
    }
    // CURR is the page the chip would fill next, so the crafted header goes exactly behind the
    // eight good frames.
    u8 bad = chip->state().curr;
    chip->poke(unsigned(bad) << 8, {0x01, bad, 100, 0});
    // Moving CURR on makes the crafted header look like a stored frame. The late frame then goes
    // to the page after it.
    chip->set_curr(u8(bad + 1));
    // A frame completes after the reader looked at CURR for that header,
    // just as the receive bits are acknowledged.
    std::vector<u8> late = make_frame(dev->dev_addr, PEER, 120, 9);
    chip->before_receive_ack([&] { ASSERT_TRUE(chip->receive(late)); });
    poll();
    // The late frame is expected last, after the eight good ones, with the rejected header adding
    // nothing.
    sent.push_back(late);
    EXPECT_EQ(hostkernel_take_received(), sent);
    EXPECT_EQ(stats().rx_errors, 1u);
    // The interrupt line must be down, or the service would have left an event without
    // acknowledging it.
    EXPECT_FALSE(chip->interrupt_output());
}

TEST_F(lancore_host, overrun_recovery_drains_and_restarts)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    int n = 0;
    // Fills the ring until the model refuses a frame. n then counts the stored frames, which must
    // all be delivered.
    while (chip->receive(make_frame(dev->dev_addr, PEER, 1000, u8(n))))
        n++;
    // Bit 0x10 of ISR is the overwrite warning. Without it the test would not reach the recovery
    // at all.
    ASSERT_TRUE(chip->state().isr & 0x10);
    chip->clear_accesses();
    u64 delayed = hostkernel_counters().udelay_us;
    poll();
    EXPECT_EQ(hostkernel_take_received().size(), size_t(n));
    EXPECT_EQ(stats().rx_over_errors, 1u);
    // The recovery has to wait at least 10 ms after the stop command, so that the chip has really
    // stopped before the ring is read.
    EXPECT_GE(hostkernel_counters().udelay_us - delayed, 10000u);
    auto cr = chip->writes_of(0, 0);
    // 0x21 stops the chip and 0x26 starts a transmission. No frame was being sent, so the second
    // must not appear.
    EXPECT_EQ(std::count(cr.begin(), cr.end(), u8(0x21)), 1) << "stopped once";
    EXPECT_EQ(std::count(cr.begin(), cr.end(), u8(0x26)), 0) << "nothing to resend";
    // TCR is back at normal operation. Left in loopback, the chip would stay cut off from the
    // wire.
    EXPECT_EQ(chip->state().tcr, 0x00);
    EXPECT_FALSE(chip->state().isr & 0x10);
    // The chip receives again.
    std::vector<u8> f = make_frame(dev->dev_addr, PEER, 100, 1);
    ASSERT_TRUE(chip->receive(f));
    poll();
    EXPECT_EQ(hostkernel_take_received().size(), 1u);
}

TEST_F(lancore_host, overrun_during_a_transmission_resends_it)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // Completion is held back, so the overrun strikes while the frame is still being sent.
    chip->hold_transmit(true);
    std::vector<u8> out = make_frame(PEER, dev->dev_addr, 200, 3);
    ASSERT_EQ(xmit(out), NETDEV_TX_OK);
    ASSERT_TRUE(chip->transmitting());
    while (chip->receive(make_frame(dev->dev_addr, PEER, 1000, 0))) {
    }
    chip->clear_accesses();
    poll();
    auto cr = chip->writes_of(0, 0);
    // The transmit command must be given again, once among the writes or as the last of them.
    EXPECT_EQ(cr.back() == 0x26 || std::count(cr.begin(), cr.end(), u8(0x26)) == 1, true);
    ASSERT_TRUE(chip->transmitting()) << "the cut-short frame is sent again";
    chip->complete_transmit(0x01);
    poll();
    auto sent = chip->take_sent();
    // The frame must be sent a single time in the end, with its contents unharmed by the stop.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], out);
}

// ---------------------------------------------------------------------------
// Transmit.

TEST_F(lancore_host, two_slots_alternate_in_order)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    chip->hold_transmit(true);
    std::vector<u8> a = make_frame(PEER, dev->dev_addr, 300, 1), b = make_frame(PEER, dev->dev_addr, 400, 2);
    ASSERT_EQ(xmit(a), NETDEV_TX_OK);
    // -1 in a slot's length marks the frame as being on the wire. A positive length is a frame
    // that waits.
    EXPECT_EQ(ei->tx1, -1);
    EXPECT_EQ(ei->lasttx, -1);
    EXPECT_FALSE(dev->tx[0].state & QUEUE_STATE_DRV_XOFF);
    ASSERT_EQ(xmit(b), NETDEV_TX_OK);
    EXPECT_EQ(ei->tx2, 400);
    EXPECT_EQ(ei->tx_backlog, 1);
    // With both slots taken the queue must stop, or the host would keep offering frames that have
    // no place.
    EXPECT_TRUE(dev->tx[0].state & QUEUE_STATE_DRV_XOFF);
    EXPECT_EQ(xmit(a), NETDEV_TX_BUSY) << "the host holds frames while the queue is stopped";
    // Both slots taken: a direct call is refused and counted.
    sk_buff *c = skb_of(a);
    // Calls the driver past the host's queue check, which would have held the frame back.
    EXPECT_EQ(dev->netdev_ops->ndo_start_xmit(c, dev), NETDEV_TX_BUSY);
    // After a busy answer the buffer still belongs to the caller, so the test releases it.
    consume_skb(c);
    EXPECT_EQ(stats().tx_errors, 1u);

    chip->complete_transmit(0x01);
    // The completion of slot one must also start the waiting slot two, which is why tx2 turns from
    // 400 to -1 below.
    poll();
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->tx2, -1);
    // lasttx reads 2 when slot one completes with slot two waiting, and 10 when slot two completes
    // with nothing left to send.
    EXPECT_EQ(ei->lasttx, 2);
    EXPECT_FALSE(dev->tx[0].state & QUEUE_STATE_DRV_XOFF);
    chip->complete_transmit(0x01);
    poll();
    EXPECT_EQ(ei->tx2, 0);
    EXPECT_EQ(ei->lasttx, 10);
    EXPECT_FALSE(ei->flags & EI_TXING);
    auto sent = chip->take_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], a);
    EXPECT_EQ(sent[1], b);
    EXPECT_EQ(stats().tx_packets, 2u);
    // The sum of both lengths, 300 and 400.
    EXPECT_EQ(stats().tx_bytes, 700u);
}

TEST_F(lancore_host, short_frame_is_padded_with_zeros)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    std::vector<u8> f = make_frame(PEER, dev->dev_addr, 42, 1);
    ASSERT_EQ(xmit(f), NETDEV_TX_OK);
    poll();
    auto sent = chip->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    f.resize(60, 0);
    EXPECT_EQ(sent[0], f);
    // The bytes counted are those sent after padding, 60 and not 42.
    EXPECT_EQ(stats().tx_bytes, 60u);
}

TEST_F(lancore_host, frame_longer_than_a_slot_is_dropped)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // Each slot has six pages, 1536 bytes, so this is the memory from the second slot onwards. It
    // must not change when a frame is too long for the first.
    std::vector<u8> before = chip->memory(unsigned(ei->tx_first_page + 6) << 8, 0x2000);
    std::vector<u8> f = make_frame(PEER, dev->dev_addr, 1537, 1);
    // The driver takes the frame and drops it. A busy answer would make the host offer the same
    // frame again without end.
    EXPECT_EQ(xmit(f), NETDEV_TX_OK);
    poll();
    EXPECT_TRUE(chip->take_sent().empty());
    EXPECT_EQ(stats().tx_dropped, 1u);
    EXPECT_EQ(chip->memory(unsigned(ei->tx_first_page + 6) << 8, 0x2000), before);
    // A dropped frame's buffer must still be released.
    EXPECT_EQ(hostkernel_counters().live_skbs, 0);
    // A full slot still goes.
    ASSERT_EQ(xmit(make_frame(PEER, dev->dev_addr, 1536, 2)), NETDEV_TX_OK);
    poll();
    EXPECT_EQ(chip->take_sent().size(), 1u);
}

// The transmit status given by the chip and the value of each counter after that one completion.
struct tsr_case {
    u8 tsr;
    unsigned long packets, errors, collisions, aborted, carrier, fifo, heartbeat, window;
};
class lancore_tsr : public lancore_host, public ::testing::WithParamInterface<tsr_case> {};
TEST_P(lancore_tsr, completion_status_is_counted)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    chip->hold_transmit(true);
    ASSERT_EQ(xmit(make_frame(PEER, dev->dev_addr, 100, 1)), NETDEV_TX_OK);
    // Transmission was held, so the status can be chosen here and is not the model's own.
    chip->complete_transmit(GetParam().tsr);
    poll();
    const tsr_case &c = GetParam();
    EXPECT_EQ(stats().tx_packets, c.packets);
    EXPECT_EQ(stats().tx_errors, c.errors);
    EXPECT_EQ(stats().collisions, c.collisions);
    EXPECT_EQ(stats().tx_aborted_errors, c.aborted);
    EXPECT_EQ(stats().tx_carrier_errors, c.carrier);
    EXPECT_EQ(stats().tx_fifo_errors, c.fifo);
    EXPECT_EQ(stats().tx_heartbeat_errors, c.heartbeat);
    EXPECT_EQ(stats().tx_window_errors, c.window);
    EXPECT_EQ(ei->tx1, 0) << "the slot is free again";
}
// 0x01 is a clean completion and 0x05 adds a collision. 0x08 is an abort, which counts for 16
// collisions. 0x18 adds a lost carrier and raises two detailed counters, but still only one error.
INSTANTIATE_TEST_SUITE_P(lancore, lancore_tsr,
                         ::testing::Values(tsr_case{0x01, 1, 0, 0, 0, 0, 0, 0, 0},
                                           tsr_case{0x05, 1, 0, 1, 0, 0, 0, 0, 0},
                                           tsr_case{0x08, 0, 1, 16, 1, 0, 0, 0, 0},
                                           tsr_case{0x20, 0, 1, 0, 0, 0, 1, 0, 0},
                                           tsr_case{0x18, 0, 1, 16, 1, 1, 0, 0, 0}));

TEST_F(lancore_host, watchdog_recovers_a_transmit_whose_completion_never_came)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    chip->hold_transmit(true);
    ASSERT_EQ(xmit(make_frame(PEER, dev->dev_addr, 100, 1)), NETDEV_TX_OK);
    // The second frame fills the other slot and stops the queue, and the watchdog acts only on a
    // stopped queue.
    ASSERT_EQ(xmit(make_frame(PEER, dev->dev_addr, 100, 2)), NETDEV_TX_OK);
    ASSERT_TRUE(dev->tx[0].state & QUEUE_STATE_DRV_XOFF);
    u8 xcvr = ei->xcvr_select;
    // 150 is below the period of 200 and must do nothing. Another 100 makes 250 and fires it once.
    hostkernel_advance_jiffies(150);
    EXPECT_EQ(hostkernel_counters().tx_timeouts, 0);
    hostkernel_advance_jiffies(100);
    EXPECT_EQ(hostkernel_counters().tx_timeouts, 1);
    EXPECT_EQ(stats().tx_errors, 1u);
    // The transceiver bit flips, so a card listening on the wrong connector can find the right
    // one.
    EXPECT_EQ(ei->xcvr_select, xcvr ^ 1) << "nothing ever sent, nothing pending: other transceiver";
    EXPECT_FALSE(dev->tx[0].state & QUEUE_STATE_DRV_XOFF);
    EXPECT_EQ(ei->tx1, 0);
    EXPECT_EQ(ei->tx2, 0);
    // The reset has opened the interrupt mask again. A mask left closed would stop the device for
    // good.
    EXPECT_EQ(chip->state().imr, 0x3f);
    // The timeout handler disables the line while it works, and each disable must be matched by an
    // enable.
    EXPECT_EQ(hostkernel_irq_disable_depth(9), 0);
    // The device works again.
    chip->hold_transmit(false);
    ASSERT_EQ(xmit(make_frame(PEER, dev->dev_addr, 100, 3)), NETDEV_TX_OK);
    poll();
    EXPECT_EQ(stats().tx_packets, 1u);
}

TEST_F(lancore_host, timeout_with_an_event_pending_keeps_the_transceiver)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    chip->hold_transmit(true);
    ASSERT_EQ(xmit(make_frame(PEER, dev->dev_addr, 100, 1)), NETDEV_TX_OK);
    ASSERT_EQ(xmit(make_frame(PEER, dev->dev_addr, 100, 2)), NETDEV_TX_OK);
    // The completion arrives, but its interrupt is never taken.
    chip->complete_transmit(0x01);
    u8 xcvr = ei->xcvr_select;
    // No poll comes before this, so the watchdog finds the event still pending in ISR. That points
    // to a lost interrupt and not to a wrong transceiver.
    hostkernel_advance_jiffies(250);
    EXPECT_EQ(ei->xcvr_select, xcvr);
}

// ---------------------------------------------------------------------------
// The interrupt service.

TEST_F(lancore_host, pass_limit_acknowledges_even_without_the_message_class)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // Tally-overflow events that come back after each acknowledgement.
    chip->clear_accesses();
    // Coming back eleven times keeps the service busy until it reaches its pass limit.
    chip->isr_refill(0x20, 11);
    poll();
    auto isr = chip->writes_of(0, 0x07);
    ASSERT_FALSE(isr.empty());
    // The closing write of 0x3f clears the six maskable events at once, so that the line drops. It
    // must happen although the message about it is switched off.
    EXPECT_EQ(isr.back(), 0x3f);
    EXPECT_FALSE(logged("Too much work"));
    EXPECT_FALSE(chip->interrupt_output());
    // On an edge-triggered line the next event still interrupts.
    std::vector<u8> f = make_frame(dev->dev_addr, PEER, 100, 1);
    ASSERT_TRUE(chip->receive(f));
    poll();
    EXPECT_EQ(hostkernel_take_received().size(), 1u);
}

TEST_F(lancore_host, level_triggered_line_is_serviced_until_it_drops)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // A level-triggered line keeps interrupting while it is up, so an event that is never
    // acknowledged would show as endless service.
    chip->set_trigger_level(true);
    std::vector<std::vector<u8>> sent;
    for (int i = 0; i < 3; i++) {
        sent.push_back(make_frame(dev->dev_addr, PEER, 80 + i, u8(i)));
        ASSERT_TRUE(chip->receive(sent.back()));
    }
    EXPECT_GE(hostkernel_irq_poll(), 1);
    EXPECT_EQ(hostkernel_take_received(), sent);
    EXPECT_FALSE(chip->interrupt_output());
    // A further poll must find nothing to do.
    EXPECT_EQ(hostkernel_irq_poll(), 0) << "the line is quiet once the events are acknowledged";
}

TEST_F(lancore_host, receive_before_transmit_in_one_pass)
{
    // ISR 0x03: the ring is read, then the slot completes, then the
    // service selects page 0 with the chip started and reads ISR again.
    ASSERT_NO_FATAL_FAILURE(bring_up());
    chip->hold_transmit(true);
    ASSERT_EQ(xmit(make_frame(PEER, dev->dev_addr, 100, 1)), NETDEV_TX_OK);
    ASSERT_TRUE(chip->receive(make_frame(dev->dev_addr, PEER, 100, 2)));
    chip->complete_transmit(0x01);
    // The transmit of the set-up made its own writes, so the record starts again just before the
    // service.
    chip->clear_accesses();
    poll();
    auto log = chip->accesses();
    // Gives the position of the first matching access, or the size of the record when there is
    // none. Positions can then be compared as an order of events.
    auto first = [&](auto pred) { return std::find_if(log.begin(), log.end(), pred) - log.begin(); };
    // Register 7 on page 1 is CURR, which the ring reader reads. Register 4 on page 0 is the
    // transmit status when read, which the completion reads.
    auto curr_read = first([](const auto &a) { return !a.write && a.page == 1 && a.reg == 7; });
    auto tsr_read = first([](const auto &a) { return !a.write && a.page == 0 && a.reg == 4; });
    // (The board's remote DMA also writes 0x22; the service's comes after.)
    auto restart = std::find_if(log.begin() + tsr_read, log.end(),
                                [](const auto &a) { return a.write && a.reg == 0 && a.value == 0x22; }) -
                   log.begin();
    EXPECT_LT(curr_read, tsr_read);
    EXPECT_LT(tsr_read, restart);
    // Guards the access below in case the restart was never found or was the last entry.
    ASSERT_LT(size_t(restart + 1), log.size());
    EXPECT_EQ(log[restart + 1].reg, 7) << "ISR read again after the pass";
}

TEST_F(lancore_host, open_keeps_a_positive_watchdog_period)
{
    ASSERT_NO_FATAL_FAILURE(bring_up("", false));
    // A board may set its own period before the open. A positive one is kept, and -5 below is
    // replaced by the default of 200.
    dev->watchdog_timeo = 300;
    ASSERT_EQ(hostkernel_dev_open(dev), 0);
    EXPECT_EQ(dev->watchdog_timeo, 300);
    // The device must be closed first, so that the second open runs the whole path again.
    hostkernel_dev_close(dev);
    dev->watchdog_timeo = -5;
    ASSERT_EQ(hostkernel_dev_open(dev), 0);
    EXPECT_EQ(dev->watchdog_timeo, 200);
}

// The host closes a device that is unregistered while it is up: the chip
// is stopped and its interrupts masked before the board lets it go.
TEST_F(lancore_host, unloading_the_board_closes_a_device_that_is_up)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ASSERT_TRUE(dev->flags & IFF_UP);
    // Shows that interrupts were enabled before, so the zero afterwards is the work of the close.
    ASSERT_NE(chip->state().imr, 0);
    module_unload(board);
    // The module and its device are gone, so the fixture's pointers are cleared before its
    // teardown runs.
    board = nullptr;
    dev = nullptr;
    ei = nullptr;
    EXPECT_EQ(chip->state().imr, 0);
    EXPECT_TRUE(chip->state().cr & 0x01) << "stopped";
}

TEST_F(lancore_host, pass_limit_reports_with_the_message_class)
{
    // Ten low bits are set, which takes in the message classes that this report needs.
    ASSERT_NO_FATAL_FAILURE(bring_up("msg_enable=10"));
    chip->isr_refill(0x20, 11);
    poll();
    EXPECT_EQ(count_log("Too much work at interrupt, status 0x20"), 1);
}

TEST_F(lancore_host, absent_card_is_left_at_once)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // Reads from an absent card return all ones, which looks like every event pending at once,
    // overrun included.
    chip->unplug(true);
    u64 before = port_trap_instructions();
    // The line is raised by hand, since an absent chip cannot do it.
    hostkernel_irq_output(9, true);
    poll();
    EXPECT_EQ(stats().rx_over_errors, 0u);
    EXPECT_LE(port_trap_instructions() - before, 3u) << "page select and one ISR read";
    // The overrun recovery would have waited 10 ms, so a count of zero shows that it was not
    // entered.
    EXPECT_EQ(hostkernel_counters().udelay_us, 0u);
    // The card is put back before the fixture tears the device down.
    chip->unplug(false);
}

TEST_F(lancore_host, card_gone_during_the_service_ends_it)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    ASSERT_TRUE(chip->receive(make_frame(dev->dev_addr, PEER, 100, 1)));
    u64 before = 0;
    // Pulls the card between the reading of the ring and the acknowledgement, and counts port
    // instructions from that moment on.
    chip->before_receive_ack([&] {
        chip->unplug(true);
        before = port_trap_instructions();
    });
    poll();
    // The ring reader's last look at CURR, the pass's end and one ISR read.
    EXPECT_LE(port_trap_instructions() - before, 8u);
    EXPECT_EQ(hostkernel_counters().udelay_us, 0u) << "no overrun recovery's busy wait";
    EXPECT_EQ(stats().rx_over_errors, 0u);
    EXPECT_EQ(stats().tx_packets + stats().tx_errors, 0u);
    EXPECT_EQ(stats().rx_frame_errors + stats().rx_crc_errors, 0u) << "no tallies of all ones";
    // The frame was read before the card went, so it still has to arrive.
    EXPECT_EQ(hostkernel_take_received().size(), 1u);
    chip->unplug(false);
}

TEST_F(lancore_host, events_of_a_stopped_interface_are_acknowledged)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // Closed first, so that the event that follows belongs to an interface which is no longer up.
    hostkernel_dev_close(dev);
    chip->clear_accesses();
    chip->isr_refill(0x02, 0);
    ASSERT_TRUE(chip->state().isr & 0x02);
    // The line fires although the chip's mask is off: as a shared line would.
    hostkernel_irq_output(9, false);
    // Low and then high gives the rising edge that an edge-triggered line needs.
    hostkernel_irq_output(9, true);
    poll();
    EXPECT_TRUE(logged("interrupt from stopped card"));
    // Without the acknowledgement the event would hold the line up after the handler returned.
    EXPECT_FALSE(chip->state().isr & 0x02);
}

TEST_F(lancore_host, interrupt_while_masked_counts_the_missed_tally)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    chip->add_tally(2, 5);
    // Sets the flag by hand to stand for an interrupt that arrives inside a masked section.
    ei->flags |= EI_IRQ_MASKED;
    hostkernel_irq_output(9, false);
    hostkernel_irq_output(9, true);
    poll();
    // Cleared again before the fixture closes the device, as the driver did not set it.
    ei->flags &= u8(~EI_IRQ_MASKED);
    // On page 0, register 0x0f reads as the missed-frame tally, since the mask can only be
    // written. The 5 shown as imr is therefore the tally, and as reading clears it the driver must
    // add it to the statistics.
    EXPECT_TRUE(logged("<3>eth0: Interrupted while interrupts are masked! isr= 0 imr=0x5"));
    EXPECT_EQ(stats().rx_missed_errors, 5u);
}

TEST_F(lancore_host, statistics_add_the_tallies_while_running)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // Tallies 0, 1 and 2 are alignment errors, checksum errors and missed frames. Different values
    // show up any mix-up between them.
    chip->add_tally(0, 3);
    chip->add_tally(1, 4);
    chip->add_tally(2, 5);
    net_device_stats *s = dev->netdev_ops->ndo_get_stats(dev);
    // The statistics returned are the device's own structure, so s keeps showing later changes.
    EXPECT_EQ(s, &dev->stats);
    EXPECT_EQ(s->rx_frame_errors, 3u);
    EXPECT_EQ(s->rx_crc_errors, 4u);
    EXPECT_EQ(s->rx_missed_errors, 5u);
    hostkernel_dev_close(dev);
    chip->add_tally(0, 3);
    dev->netdev_ops->ndo_get_stats(dev);
    EXPECT_EQ(s->rx_frame_errors, 3u) << "a stopped interface reads nothing";
}

TEST_F(lancore_host, poll_controller_runs_the_service_with_the_line_off)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    std::vector<u8> f = make_frame(dev->dev_addr, PEER, 100, 1);
    ASSERT_TRUE(chip->receive(f));
    // The service is called straight through the device operation and no poll() follows, so the
    // frame can have come only from there.
    dev->netdev_ops->ndo_poll_controller(dev);
    EXPECT_EQ(hostkernel_take_received().size(), 1u);
    // The call disables the line around the service and must leave it enabled.
    EXPECT_EQ(hostkernel_irq_disable_depth(9), 0);
}

TEST_F(lancore_host, debug_sites_print_only_when_enabled)
{
    ASSERT_NO_FATAL_FAILURE(bring_up("msg_enable=10"));
    EXPECT_EQ(module_dyndbg_count(lancore), 7);
    chip->receive(make_frame(dev->dev_addr, PEER, 100, 1));
    poll();
    // The message class is on, yet nothing is printed, because the site's own switch is still off.
    EXPECT_FALSE(logged("interrupt(isr="));
    // The result is the number of sites changed, and this function has just one.
    EXPECT_EQ(module_dyndbg_set(lancore, "__ei_interrupt", nullptr, true), 1);
    chip->receive(make_frame(dev->dev_addr, PEER, 100, 2));
    poll();
    EXPECT_TRUE(logged("<7>eth0: interrupt(isr=0x01)")) << ::testing::PrintToString(hostkernel_log());
    EXPECT_FALSE(logged("(site off!)"));
    // Null for both names selects each site, which puts the switches back.
    module_dyndbg_set(lancore, nullptr, nullptr, false);
}

// ---------------------------------------------------------------------------
// Several processors.

TEST_F(lancore_host, transmit_and_interrupts_on_different_processors)
{
    ASSERT_NO_FATAL_FAILURE(bring_up());
    constexpr int FRAMES = 300;
    // Tells the two helper threads to finish. It is set on the way out, before they are joined.
    std::atomic<bool> done{false};
    std::thread irq_cpu([&] {
        hostkernel_enter_cpu(1);
        while (!done.load())
            hostkernel_irq_poll();
        // One more pass after the loop, for events raised between its last poll and the end.
        hostkernel_irq_poll();
    });
    std::thread rx_cpu([&] {
        hostkernel_enter_cpu(2);
        for (int i = 0; i < FRAMES && !done.load(); i++) {
            // The result is ignored, since a full ring is a normal outcome here. Lengths run from
            // 64 to 263.
            chip->receive(make_frame(dev->dev_addr, PEER, 64 + i % 200, u8(i)));
            std::this_thread::yield();
        }
    });
    std::vector<std::vector<u8>> sent;
    for (int i = 0; i < FRAMES; i++) {
        std::vector<u8> f = make_frame(PEER, dev->dev_addr, 60 + (i * 13) % 1400, u8(i));
        // Busy means that both slots are taken, so the same frame is offered again until the
        // interrupt thread has freed one.
        while (xmit(f) == NETDEV_TX_BUSY)
            std::this_thread::yield();
        sent.push_back(f);
    }
    // The wait is limited to 20 seconds, so a lost completion fails the checks below and does not
    // hang the run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stats().tx_packets < FRAMES && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    done = true;
    irq_cpu.join();
    rx_cpu.join();
    // Compared after the joins, when no thread touches the model any more. Order matters as well
    // as content, so the two slots must not have changed places.
    EXPECT_EQ(chip->take_sent(), sent);
    EXPECT_EQ(stats().tx_packets, unsigned(FRAMES));
    EXPECT_EQ(stats().rx_errors, 0u);
}

}  // namespace

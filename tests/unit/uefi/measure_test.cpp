// Measured boot and the firmware's security state against the fake
// firmware in both widths: tagged events through TCG2 or the
// confidential-computing protocol, the Secure Boot table, the
// memory-overwrite request, the seed table and the event-log table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/boot_format.h"
#include "tests/fakes/phys_mem.h"
#include "tests/fakes/uefi/stub_fixture.h"
#include "uefi_stub/installed_tables.h"
#include "uefi_stub/measure.h"

namespace {

// Each test plants protocols, variables, tables or call failures in the shared fakes g_uefi and
// g_platform, runs one stub function, then checks the status, the console text, the installed
// tables and the pool. SetUp readies the fakes, and table-driven tests call it again for each row
// so that no row sees what the last one left. Planting therefore comes after SetUp and before the
// call under test. Expected events and logs are built byte by byte here, so a layout mistake in
// the stub cannot hide in a shared structure.
class Measure : public StubWidthTest {
protected:
    void SetUp() override
    {
        StubWidthTest::SetUp();
        show_information_messages();
    }
};

// Builds the whole expected event by hand, with integers low byte first. The leading 0x27 is the
// total of 39: 4 bytes of size, a 14-byte header, 8 bytes of tag and length, and 13 bytes of text.
// Only the register index varies between protocols, and it must fit in one byte here.
std::vector<u8> golden_initrd_event(u32 index)
{
    std::vector<u8> e = {0x27, 0, 0, 0, 14, 0,    0,    0,    1,    0,  (u8)index, 0, 0,
                         0,    6, 0, 0, 0,  0xec, 0x22, 0x3b, 0x8f, 13, 0,         0, 0};
    const char text[] = "Tovra initrd";
    // sizeof counts the terminating NUL, so 12 letters give the 13 announced in the length field
    // above.
    e.insert(e.end(), text, text + sizeof text);
    return e;
}

TEST_P(Measure, TaggedEventThroughEitherProtocol)
{
    // The expected index tells which protocol took the event: 9 for TCG2, and 3 for the
    // confidential-computing one, the number given to install_cc below. With both installed, 9
    // must win.
    struct row {
        const char *what;
        bool tcg2, cc;
        u32 index;
    } rows[] = {
        {"TCG2", true, false, 9},
        {"CC", false, true, 3},
        {"TCG2 wins over CC", true, true, 9},
    };
    for (const row &r : rows) {
        // Starts the row afresh. Without it the second row would find the first row's protocol and
        // measurement, and the count of one below would not hold.
        SetUp();
        SCOPED_TRACE(r.what);
        if (r.tcg2)
            g_platform.install_tcg2();
        if (r.cc)
            g_platform.install_cc(3);
        u64 data = g_uefi.alloc_firmware(64);
        std::memset(phys_mem_ptr(data), 0x77, 64);
        EXPECT_EQ(measure_data_as_tagged_event(data, 64, TAGGED_EVENT_INITRD), EFI_SUCCESS);
        ASSERT_EQ(g_platform.measurements.size(), 1u);
        const fake_measurement &m = g_platform.measurements[0];
        EXPECT_EQ(m.flags, 0u);
        EXPECT_EQ(m.address, data);
        EXPECT_EQ(m.length, 64u);
        EXPECT_EQ(m.event, golden_initrd_event(r.index));
        // The confidential-computing path has to ask for its register index first; the TCG2 path
        // must not make that call, even when both protocols are there.
        EXPECT_EQ(g_uefi.count_of("MapPcrToMrIndex"), r.tcg2 ? 0u : 1u);
        // The event buffer is temporary and must be back in the pool once the measurement returns.
        EXPECT_EQ(pool_held(), 0u);
    }
}

TEST_P(Measure, NoProtocolAndFailures)
{
    // Having no protocol is an ordinary machine, not a failure: the caller gets EFI_UNSUPPORTED
    // and the console stays silent.
    EXPECT_EQ(measure_data_as_tagged_event(0x100000, 16, TAGGED_EVENT_INITRD), EFI_UNSUPPORTED);
    EXPECT_EQ(console(), "");

    // MapPcrToMrIndex is reached only through the confidential-computing protocol, so its row
    // installs that one; the other two rows go through TCG2.
    struct row {
        const char *fail;
        bool cc;
    } rows[] = {{"HashLogExtendEvent", false}, {"AllocatePool", false}, {"MapPcrToMrIndex", true}};
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.fail);
        if (r.cc)
            g_platform.install_cc();
        else
            g_platform.install_tcg2();
        g_uefi.fail_call(r.fail, EFI_DEVICE_ERROR);
        EXPECT_EQ(measure_data_as_tagged_event(0x100000, 16, TAGGED_EVENT_LOAD_OPTIONS), EFI_DEVICE_ERROR);
        // The status prints in its 64-bit form, error bit at the top and code 7 below, and the
        // text is the same for both firmware widths.
        EXPECT_EQ(console(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\n");
        EXPECT_EQ(pool_held(), 0u);
    }
}

TEST_P(Measure, SecureBootTable)
{
    struct var {
        std::u16string name;
        // Chooses the vendor GUID the variable is stored under: mok_variable_guid when true, the
        // global variable GUID when false.
        bool mok;
        u32 attributes;
        u8 value;
    };
    // The two values differ only in bit 0, the non-volatile attribute; 6 is boot-service plus
    // runtime access. The MokSBStateRT rows turn on this bit: value 1 with attributes 6 gives
    // disabled, while value 1 with attributes 7 is ignored and leaves Secure Boot enabled.
    constexpr u32 NV = 7, VOLATILE = 6;
    struct row {
        const char *what;
        std::vector<var> vars;
        // Makes the read fail with a device error. That differs from a missing variable: missing
        // means disabled and says nothing, unreadable means unknown and prints an error.
        bool secure_boot_unreadable;
        u8 want;
        const char *message;
    } rows[] = {
        {"no SecureBoot", {}, false, SECURE_BOOT_DISABLED, ""},
        {"unreadable",
         {},
         true,
         SECURE_BOOT_UNKNOWN,
         "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n"},
        {"SecureBoot 0", {{u"SecureBoot", false, VOLATILE, 0}}, false, SECURE_BOOT_DISABLED, ""},
        {"enabled",
         {{u"SecureBoot", false, VOLATILE, 1}, {u"SetupMode", false, VOLATILE, 0}},
         false,
         SECURE_BOOT_ENABLED,
         "EFI stub: UEFI Secure Boot is enabled.\n"},
        {"enabled, no SetupMode",
         {{u"SecureBoot", false, VOLATILE, 1}},
         false,
         SECURE_BOOT_ENABLED,
         "EFI stub: UEFI Secure Boot is enabled.\n"},
        {"setup mode",
         {{u"SecureBoot", false, VOLATILE, 1}, {u"SetupMode", false, VOLATILE, 1}},
         false,
         SECURE_BOOT_DISABLED,
         ""},
        {"volatile MokSBStateRT 1",
         {{u"SecureBoot", false, VOLATILE, 1}, {u"MokSBStateRT", true, VOLATILE, 1}},
         false,
         SECURE_BOOT_DISABLED,
         ""},
        {"non-volatile MokSBStateRT 1",
         {{u"SecureBoot", false, VOLATILE, 1}, {u"MokSBStateRT", true, NV, 1}},
         false,
         SECURE_BOOT_ENABLED,
         "EFI stub: UEFI Secure Boot is enabled.\n"},
        {"volatile MokSBStateRT 0",
         {{u"SecureBoot", false, VOLATILE, 1}, {u"MokSBStateRT", true, VOLATILE, 0}},
         false,
         SECURE_BOOT_ENABLED,
         "EFI stub: UEFI Secure Boot is enabled.\n"},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        for (const var &v : r.vars)
            g_uefi.set_variable(v.name, v.mok ? mok_variable_guid : EFI_GLOBAL_VARIABLE_GUID, v.attributes,
                                {v.value});
        if (r.secure_boot_unreadable)
            g_uefi.fail_call("GetVariable", EFI_DEVICE_ERROR);
        EXPECT_EQ(query_secure_boot_mode(), r.want);
        EXPECT_EQ(console(), r.message);
    }
}

TEST_P(Measure, MemoryOverwriteRequest)
{
    const std::u16string name = u"MemoryOverwriteRequestControl";
    // Firmware without the variable does not offer the feature, so the request must neither create
    // it nor call SetVariable at all.
    request_memory_overwrite_on_reset();
    EXPECT_EQ(g_uefi.variable(name, MEMORY_ONLY_RESET_CONTROL_GUID), nullptr);
    EXPECT_EQ(g_uefi.count_of("SetVariable"), 0u);

    SetUp();
    // Now the variable exists with value 0. The request must turn it into a single byte 1 and keep
    // attributes 7.
    g_uefi.set_variable(name, MEMORY_ONLY_RESET_CONTROL_GUID, 7, {0});
    request_memory_overwrite_on_reset();
    const fake_uefi_variable *v = g_uefi.variable(name, MEMORY_ONLY_RESET_CONTROL_GUID);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->attributes, 7u);
    EXPECT_EQ(v->data, std::vector<u8>{1});
}

// The 32 bytes expected from the fake's random number generator, 0x40 up to 0x5f.
std::vector<u8> rng_bytes()
{
    std::vector<u8> b;
    for (int i = 0; i < 32; i++)
        b.push_back((u8)(0x40 + i));
    return b;
}

// Adds a record of what each pool buffer held at the moment it was freed, which lets tests prove
// that seed bytes were wiped first. After the free it would be too late to look.
class Seed : public StubWidthTest {
protected:
    std::vector<std::vector<u8>> freed;  // what each FreePool found in its buffer

    void SetUp() override
    {
        StubWidthTest::SetUp();
        show_information_messages();
        freed.clear();
        // Runs ahead of the free itself, while the pool still lists the block, so both its size
        // and its contents can be read.
        g_uefi.before["FreePool"] = [this](const fake_uefi_call &c) -> efi_status {
            auto it = g_uefi.pool.find(c.arg(0));
            if (it != g_uefi.pool.end())
                freed.push_back(bytes_at(it->first, it->second.first));
            // The free still goes ahead after this value; tests below rely on the block being gone
            // from the pool.
            return ~0ull;
        };
    }

    // Reads the installed table back: a 32-bit byte count, then that many seed bytes. No table and
    // a table of zero bytes both give an empty vector, so tests that must tell them apart also
    // look at config_table.
    std::vector<u8> table_bytes()
    {
        u64 t = g_uefi.config_table(seed_table_guid);
        if (!t)
            return {};
        u32 size;
        std::memcpy(&size, phys_mem_ptr(t), 4);
        return bytes_at(t + 4, size);
    }

    // Plants a table as an earlier boot stage would leave it, in the same count-then-bytes layout,
    // and returns its address so that a test can follow its fate.
    u64 previous_table(const std::vector<u8> &seed)
    {
        u64 t = fake_firmware_pool(4 + seed.size());
        u32 size = (u32)seed.size();
        std::memcpy(phys_mem_ptr(t), &size, 4);
        // An empty vector may give a null data pointer, which memcpy must not be handed even for
        // zero bytes.
        if (!seed.empty())
            std::memcpy(phys_mem_ptr(t + 4), seed.data(), seed.size());
        g_uefi.add_config_table(seed_table_guid, t);
        return t;
    }
};

TEST_P(Seed, Assembly)
{
    const std::vector<u8> var = pattern(16, 0x90), old = pattern(8, 0x20);
    struct row {
        const char *what;
        bool rng, raw_supported, with_var;
        size_t previous;
        // A refused raw request must be followed by one for the default algorithm, hence {true,
        // false}. With no generator installed the list stays empty.
        std::vector<bool> rng_calls;  // raw algorithm asked, per call
        size_t want_bytes;
    } rows[] = {
        {"rng only", true, true, false, 0, {true}, 32},
        {"default algorithm", true, false, false, 0, {true, false}, 32},
        {"rng and variable", true, true, true, 0, {true}, 48},
        {"variable only", false, true, true, 0, {}, 16},
        {"merged with a previous table", true, true, true, 8, {true}, 56},
        {"previous table too big to merge", true, true, false, 600, {true}, 32},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        if (r.rng)
            g_platform.install_rng(r.raw_supported);
        if (r.with_var)
            g_uefi.set_variable(u"RandomSeed", seed_table_guid, 7, var);
        // The 8-byte table is merged and its bytes are compared; the 600-byte one only has to be
        // too large to merge.
        std::vector<u8> prev = r.previous == 8 ? old : pattern(r.previous, 3);
        u64 prev_table = r.previous ? previous_table(prev) : 0;
        // Taken after the previous table is in place, so that table is already counted.
        size_t pool_before = pool_held();

        EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
        // Fixes the order of the sources: generator, then variable, then previous table. With all
        // three, 32 + 16 + 8 gives 56 bytes.
        std::vector<u8> want;
        if (r.rng)
            want = rng_bytes();
        if (r.with_var)
            want.insert(want.end(), var.begin(), var.end());
        if (r.previous == 8)
            want.insert(want.end(), old.begin(), old.end());
        EXPECT_EQ(table_bytes(), want);
        // Checks the expectation itself against the row's number, so a slip in building it cannot
        // pass unnoticed.
        EXPECT_EQ(want.size(), r.want_bytes);
        EXPECT_EQ(g_platform.rng_raw_requests, r.rng_calls);
        // The stored seed is deleted once read, so that the next boot cannot use the same bytes
        // again.
        EXPECT_EQ(g_uefi.variable(u"RandomSeed", seed_table_guid), nullptr);
        u64 t = g_uefi.config_table(seed_table_guid);
        ASSERT_NE(t, 0u);
        // The system must be able to read the table after boot services end; memory of this type
        // is kept until the system chooses to reclaim it.
        EXPECT_EQ(g_uefi.pool.at(t).second, (u32)EFI_ACPI_RECLAIM_MEMORY);
        if (r.previous == 8) {
            // Consumed: its seed bytes wiped, then freed.
            EXPECT_EQ(g_uefi.pool.count(prev_table), 0u);
            ASSERT_EQ(freed.size(), 1u);
            // The count of 8 is still there while the eight seed bytes after it are zero.
            EXPECT_EQ(freed[0], (std::vector<u8>{8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
            // One block was freed and one allocated, so the number held is unchanged.
            EXPECT_EQ(pool_held(), pool_before);
        } else if (r.previous) {
            // A table too large to merge is replaced but not freed, so the pool holds one block
            // more than before.
            EXPECT_EQ(g_uefi.pool.count(prev_table), 1u);
            EXPECT_EQ(pool_held(), pool_before + 1);
        }
    }
}

// A previous table holding no bytes still contributes: it is consumed like
// any other small one, not left behind in the pool.
TEST_P(Seed, EmptyPreviousTableIsFreed)
{
    g_platform.install_rng(true);
    u64 prev = previous_table({});
    size_t pool_before = pool_held();
    ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(table_bytes(), rng_bytes());
    // The new table must be a different block, since the old one is freed.
    EXPECT_NE(g_uefi.config_table(seed_table_guid), prev);
    EXPECT_EQ(g_uefi.pool.count(prev), 0u);
    EXPECT_EQ(pool_held(), pool_before);
}

TEST_P(Seed, NothingGathered)
{
    // Neither source: nothing allocated, nothing said.
    EXPECT_NE(install_random_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(g_uefi.count_of("AllocatePool"), 0u);
    EXPECT_EQ(console(), "");

    // The RNG fails and there is no variable: the buffer is wiped and freed.
    struct row {
        const char *what;
        const char *fail;
        bool previous;
        const char *message;
    } rows[] = {
        {"rng fails", "GetRNG", false,
         "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n"},
        {"rng fails, previous kept", "GetRNG", true,
         "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n"
         "EFI stub: WARNING: Retaining bootloader-supplied seed only"},
        {"no pool", "AllocatePool", true,
         "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n"
         "EFI stub: WARNING: Retaining bootloader-supplied seed only"},
        {"install fails", "InstallConfigurationTable", false,
         "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n"},
    };
    // Each row breaks one step and expects the same end state: an error returned, no block leaked,
    // and the configuration table as it was.
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        g_platform.install_rng();
        u64 prev = r.previous ? previous_table(pattern(8, 1)) : 0;
        size_t pool_before = pool_held();
        g_uefi.fail_call(r.fail, EFI_DEVICE_ERROR);
        EXPECT_NE(install_random_seed_table(), EFI_SUCCESS);
        EXPECT_EQ(console(), r.message);
        EXPECT_EQ(pool_held(), pool_before);
        // prev is 0 when the row planted no table, so this one check covers both the bootloader's
        // table staying and nothing new being installed.
        EXPECT_EQ(g_uefi.config_table(seed_table_guid), prev);
        // Here the whole block must be zero, its count included, unlike the consumed previous
        // table, which keeps its count.
        for (const auto &f : freed)
            EXPECT_EQ(f, std::vector<u8>(f.size(), 0));
        // When the allocation itself fails there is no buffer to wipe or free, so the count of one
        // applies only to the other rows.
        if (std::string(r.fail) != "AllocatePool") {
            EXPECT_EQ(freed.size(), 1u);
        }
    }
}

TEST_P(Seed, VariableReadOrDeleteFailing)
{
    g_platform.install_rng();
    g_uefi.set_variable(u"RandomSeed", seed_table_guid, 7, pattern(16, 5));
    // Deleting a UEFI variable is done through SetVariable, so this breaks the deletion and not
    // the read.
    g_uefi.fail_call("SetVariable", EFI_DEVICE_ERROR);
    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
    // Bytes that are still in the variable do not count.
    EXPECT_EQ(table_bytes(), rng_bytes());
}

// Seed bytes count only on a plain success: a warning from GetRNG, or from
// the deletion of the variable, says nothing about bytes delivered or a seed
// gone, and such bytes never reach the table.
TEST_P(Seed, WarningsDoNotCountAsSeed)
{
    g_platform.install_rng();
    // A warning status has the top bit clear, so a test for errors alone would let it through and
    // count a buffer that may hold no random bytes.
    g_uefi.fail_call("GetRNG", EFI_WARN_STALE_DATA);
    EXPECT_TRUE(efi_is_error(install_random_seed_table()));
    EXPECT_EQ(g_uefi.config_table(seed_table_guid), 0u);

    SetUp();
    g_platform.install_rng();
    g_uefi.set_variable(u"RandomSeed", seed_table_guid, 7, pattern(16, 5));
    // The 16 variable bytes may still be stored, so only the generator's 32 may reach the table.
    g_uefi.fail_call("SetVariable", EFI_WARN_DELETE_FAILURE);
    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(table_bytes(), rng_bytes());
}

// ---------------------------------------------------------------------------
// Event log

struct log_bytes {
    std::vector<u8> b;
    // Low byte first, as the log stores its integers: 0x00020002 becomes 02 00 02 00.
    void u32v(u32 v)
    {
        for (int i = 0; i < 4; i++)
            b.push_back((u8)(v >> (8 * i)));
    }
    void u16v(u16 v) { b.push_back((u8)v), b.push_back((u8)(v >> 8)); }
    // Appends the record that opens a crypto-agile log. It has the older layout, with one 20-byte
    // digest, and its data lists the digest algorithms and their sizes, which a reader needs to
    // step over the events that follow.
    void spec_id()
    {
        u32v(0), u32v(3);
        b.insert(b.end(), 20, 0);
        // Remembers where the length field lies, to fill it in once the data is complete. Here
        // that is offset 28, and the length comes to 37.
        size_t at = b.size();
        u32v(0);
        const char sig[16] = "Spec ID Event03";
        b.insert(b.end(), sig, sig + 16);
        u32v(0), u32v(0x00020000 | 2);
        // Two algorithms: id 4 with 20-byte digests and id 0xb with 32-byte ones. event() must
        // write the same ids and sizes.
        u32v(2), u16v(4), u16v(20), u16v(0xb), u16v(32);
        b.push_back(0);
        u32 n = (u32)(b.size() - at - 4);
        std::memcpy(&b[at], &n, 4);
    }
    // Appends an event carrying both digests, 72 bytes plus its data, and returns the offset where
    // it starts, which the fake firmware reports as the last entry.
    long event(u32 type, u32 data_bytes)
    {
        long at = (long)b.size();
        u32v(9), u32v(type), u32v(2), u16v(4);
        b.insert(b.end(), 20, 0x11);
        u16v(0xb);
        b.insert(b.end(), 32, 0x22);
        u32v(data_bytes);
        b.insert(b.end(), data_bytes, 0x33);
        return at;
    }
    // The older layout: one 20-byte digest and no algorithm ids, so 32 bytes plus the data.
    long event12(u32 data_bytes)
    {
        long at = (long)b.size();
        u32v(9), u32v(6);
        b.insert(b.end(), 20, 0x44);
        u32v(data_bytes);
        b.insert(b.end(), data_bytes, 0x55);
        return at;
    }
};

class EventLog : public StubWidthTest {
protected:
    void SetUp() override
    {
        StubWidthTest::SetUp();
        show_information_messages();
    }
    const u8 *table() const
    {
        u64 t = g_uefi.config_table(event_log_table_guid);
        return t ? (const u8 *)phys_mem_ptr(t) : nullptr;
    }
    // Copies the bytes because the pointer may not be aligned for a 32-bit load.
    static u32 u32_at(const u8 *p)
    {
        u32 v;
        std::memcpy(&v, p, 4);
        return v;
    }
};

TEST_P(EventLog, CryptoAgileLogWithFinalEvents)
{
    log_bytes log;
    log.spec_id();
    log.event(6, 39);
    // The firmware gives the start of the last event, not the length of the log. The stub has to
    // measure that event: it starts at 180 and takes 82 bytes, so the log is 262 bytes long.
    long last = log.event(13, 10);
    // Events the firmware also lists in its final events table. Their 77 + 79 = 156 bytes show up
    // only as a size in the installed table and are not appended to the log.
    log_bytes fin;
    fin.event(6, 5);
    fin.event(6, 7);
    g_platform.install_tcg2();
    g_platform.set_event_log(2, log.b, last);
    g_platform.set_final_events(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 2, fin.b);
    install_tpm_event_log_table();
    const u8 *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(u32_at(t), log.b.size());
    EXPECT_EQ(u32_at(t + 4), fin.b.size());
    EXPECT_EQ(t[8], 2);
    EXPECT_EQ(std::vector<u8>(t + 9, t + 9 + log.b.size()), log.b);
    u64 at = g_uefi.config_table(event_log_table_guid);
    // The log starts at byte 9, after two 32-bit sizes and the version byte, yet the block is 12
    // bytes larger than the log: the header's size is rounded up to a multiple of four.
    EXPECT_EQ(g_uefi.pool.at(at).first, log.b.size() + 12);
    EXPECT_EQ(g_uefi.pool.at(at).second, (u32)EFI_ACPI_RECLAIM_MEMORY);
}

TEST_P(EventLog, FormatsAndProtocols)
{
    log_bytes v1;
    v1.event12(10);
    long last1 = v1.event12(7);
    log_bytes v2;
    v2.spec_id();
    long last2 = v2.event(6, 3);
    struct row {
        const char *what;
        // A TPM that has only the older log must yield version 1. A log with no last entry still
        // gets a table, of version 2 and size 0.
        bool tcg2, cc, v2_log, v1_log, no_last;
        u8 version;
        size_t size;
    } rows[] = {
        {"TPM with only the 1.2 log", true, false, false, true, false, 1, v1.b.size()},
        {"CC", false, true, true, false, false, 2, v2.b.size()},
        {"no last entry", true, false, true, false, true, 2, 0},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        if (r.tcg2)
            g_platform.install_tcg2();
        if (r.cc)
            g_platform.install_cc();
        if (r.v2_log)
            g_platform.set_event_log(2, v2.b, r.no_last ? -1 : last2);
        if (r.v1_log)
            g_platform.set_event_log(1, v1.b, last1);
        install_tpm_event_log_table();
        const u8 *t = table();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t[8], r.version);
        EXPECT_EQ(u32_at(t), r.size);
        // No row plants a final events table, so its size must read as zero.
        EXPECT_EQ(u32_at(t + 4), 0u);
    }
}

TEST_P(EventLog, NoTableWithoutALog)
{
    // Both calls must do nothing and stay silent: first no protocol is installed, then one that
    // has no log to give.
    install_tpm_event_log_table();  // no protocol
    g_platform.install_tcg2();      // a protocol without any log
    install_tpm_event_log_table();
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(console(), "");

    SetUp();
    log_bytes log;
    log.spec_id();
    long last = log.event(6, 3);
    g_platform.install_tcg2();
    g_platform.set_event_log(2, log.b, last);
    // The function returns no status, so the missing table and the console message are the only
    // signs of the failure.
    g_uefi.fail_call("AllocatePool", EFI_OUT_OF_RESOURCES);
    install_tpm_event_log_table();
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for event log\n");
}

// A boot that fails after these tables went in takes them out again: the
// next boot option must not find this boot's seed or log.
TEST_P(Seed, TablesOfAFailedBootAreTakenOut)
{
    g_platform.install_rng();
    log_bytes log;
    log.spec_id();
    long last = log.event(6, 3);
    g_platform.install_tcg2();
    g_platform.set_event_log(2, log.b, last);
    ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
    install_tpm_event_log_table();
    ASSERT_NE(g_uefi.config_table(seed_table_guid), 0u);
    ASSERT_NE(g_uefi.config_table(event_log_table_guid), 0u);
    // Drops what was recorded during installation, so that the two entries checked below come from
    // the uninstall alone.
    freed.clear();
    uninstall_stub_tables();
    EXPECT_EQ(g_uefi.config_table(seed_table_guid), 0u);
    EXPECT_EQ(g_uefi.config_table(event_log_table_guid), 0u);
    EXPECT_EQ(pool_held(), 0u);
    // The seed was wiped before its pool went back (newest table first).
    ASSERT_EQ(freed.size(), 2u);
    // The seed table went in first and so comes out second. Its count must be zero as well as its
    // bytes.
    EXPECT_EQ(freed[1], std::vector<u8>(freed[1].size(), 0));
}

// TEST_P bodies run only once their suite is instantiated; these lines do so for both firmware
// widths.
STUB_BOTH_WIDTHS(Measure);
STUB_BOTH_WIDTHS(Seed);
STUB_BOTH_WIDTHS(EventLog);

}  // namespace

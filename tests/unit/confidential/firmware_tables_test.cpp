/*
 * Builds fake firmware tables at fixed physical addresses in test memory and checks how the boot
 * code walks them: from the boot block to the EFI system table and its configuration array, to the
 * ACPI RSDP, to the RSDT or XSDT, and to the SRAT, whose memory ranges land in the global
 * fixed_memory_ranges. The base fixture writes the EFI side and the derived one adds the ACPI
 * tables. Tests that loop over rows call SetUp() again for each row, because block, memory,
 * console text and ranges are shared state. A halt of the boot code shows up as a thrown
 * fake_halted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decompressor/confidential/firmware_tables.h"
#include "decompressor/console.h"
#include "image/boot_format.h"
#include "tests/fakes/acpi_builder.h"
#include "tests/fakes/boot_fixture.h"

// Stays outside the unnamed namespace: std::vector's comparison finds it by argument-dependent
// lookup in the namespace of memory_region, which does not look into unnamed namespaces.
static bool operator==(const memory_region &a, const memory_region &b)
{
    return a.start == b.start && a.size == b.size;
}

namespace {

constexpr u64 BLOCK_PHYS = 0x10000;
constexpr u64 CMDLINE_PHYS = 0x20000;
constexpr u64 NODE_PHYS = 0x30000;
constexpr u64 SYSTAB_PHYS = 0x40000;
constexpr u64 CONFIG_PHYS = 0x41000;
// Lies outside both the EBDA and the BIOS area, so an RSDP here is reached through the block or
// the command line and not by the search.
constexpr u64 RSDP_PHYS = 0x50000;
constexpr u64 RSDT_PHYS = 0x51000;
constexpr u64 XSDT_PHYS = 0x52000;
constexpr u64 SRAT_PHYS = 0x100000;
constexpr u64 OTHER_TABLE_PHYS = 0x53000;

// Stands for a configuration table the code has no interest in.
constexpr efi_guid OTHER_GUID = make_efi_guid(0x12345678, 0x9abc, 0xdef0, 1, 2, 3, 4, 5, 6, 7, 8);

class FirmwareTables : public boot_test {
protected:
    // Must work when called repeatedly within one test. Rows that expect "not found" depend on it
    // to remove the tables of the row before.
    void SetUp() override
    {
        rig_up(RIG_CONSOLE | RIG_BLOCK, BLOCK_PHYS);
        // The ranges are a global of the code under test and would otherwise carry over from the
        // previous test or row.
        std::memset(fixed_memory_ranges, 0, sizeof fixed_memory_ranges);
    }

    // Copies the terminator too, since the parser gets just an address. A test that never calls
    // this leaves the address as SetUp() left it.
    void cmdline(const char *text)
    {
        std::memcpy(phys_at<char>(CMDLINE_PHYS), text, std::strlen(text) + 1);
        bp->boot_header.cmdline_addr = (u32)CMDLINE_PHYS;
    }

    // Copies exactly four bytes and no terminator, so t must have four readable characters;
    // embedded NULs are copied like the rest.
    void tag(const char *t) { std::memcpy(bp->efi_handoff_info.loader_tag, t, 4); }

    // The block keeps the address in two halves: 0x123456789abc is stored as low 0x56789abc and
    // high 0x1234.
    void systab(u64 at)
    {
        bp->efi_handoff_info.systab_low = (u32)at;
        bp->efi_handoff_info.systab_high = (u32)(at >> 32);
    }

    // A 64-bit system table whose configuration array holds entries.
    void firmware64(const std::vector<std::pair<efi_guid, u64>> &entries, u64 array = CONFIG_PHYS)
    {
        tag("EL64");
        systab(SYSTAB_PHYS);
        // Junk in the upper half of the 64-bit count makes a reader that uses more than the low 32
        // bits fail.
        phys_write_u64(SYSTAB_PHYS + EFI_SYSTAB64_TABLE_COUNT, 0xabcd000000000000ull | entries.size());
        phys_write_u64(SYSTAB_PHYS + EFI_SYSTAB64_TABLES, array);
        for (size_t i = 0; i < entries.size(); i++) {
            // A 64-bit entry is 24 bytes: a 16-byte GUID, then an 8-byte address.
            phys_write(array + i * 24, entries[i].first.bytes, 16);
            phys_write_u64(array + i * 24 + 16, entries[i].second);
        }
    }

    // The 32-bit layout differs in two ways: the count is a plain u32, and an entry takes 20
    // bytes, a 16-byte GUID and a 4-byte address.
    void firmware32(const std::vector<std::pair<efi_guid, u32>> &entries)
    {
        tag("EL32");
        systab(SYSTAB_PHYS);
        phys_write_u32(SYSTAB_PHYS + EFI_SYSTAB32_TABLE_COUNT, (u32)entries.size());
        phys_write_u32(SYSTAB_PHYS + EFI_SYSTAB32_TABLES, (u32)CONFIG_PHYS);
        for (size_t i = 0; i < entries.size(); i++) {
            phys_write(CONFIG_PHYS + i * 20, entries[i].first.bytes, 16);
            phys_write_u32(CONFIG_PHYS + i * 20 + 16, entries[i].second);
        }
    }

    // Writes a chain node: next pointer at 0, type at 8, payload length at 12, payload from 16.
    // The table address sits 16 bytes into the payload, so 24 is the shortest length that covers
    // it. A next of 0 ends the chain.
    void efi_setup_node(u64 at, u64 tables, u64 next = 0)
    {
        phys_write_u64(at, next);
        phys_write_u32(at + 8, NODE_EFI_SETUP);
        phys_write_u32(at + 12, 24);
        phys_write_u64(at + 16 + 16, tables);
    }
};

// ---------------------------------------------------------------------------
// Accessors

TEST_F(FirmwareTables, KindComparesFourBytes)
{
    // The near misses differ in one place each: a NUL for the last digit, lower case, or a
    // different number. None of them may count as EFI.
    const std::pair<const char *, int> rows[] = {
        {"EL64", EFI_KIND_64},   {"EL32", EFI_KIND_32},       {"EL6\0", EFI_KIND_NONE},
        {"el64", EFI_KIND_NONE}, {"\0\0\0\0", EFI_KIND_NONE}, {"EL16", EFI_KIND_NONE},
    };
    for (auto [t, kind] : rows) {
        tag(t);
        EXPECT_EQ(bootinfo_efi_kind(bp), kind) << t;
    }
    // An address above 4 GiB shows that both halves are joined.
    systab(0x123456789abcull);
    EXPECT_EQ(bootinfo_efi_systab(bp), 0x123456789abcull);
}

TEST_F(FirmwareTables, ConfigTablesOf64BitFirmware)
{
    firmware64({{ACPI_10_TABLE_GUID, 1}, {OTHER_GUID, 2}, {ACPI_20_TABLE_GUID, 3}});
    u64 array = 0;
    u32 count = 0;
    ASSERT_EQ(bootinfo_efi_config_tables(bp, &array, &count), 0);
    EXPECT_EQ(array, CONFIG_PHYS);
    EXPECT_EQ(count, 3u);  // the low half of NumberOfTableEntries

    // The first NODE_EFI_SETUP node names the array; a later one is not read.
    efi_setup_node(NODE_PHYS, 0x77000, NODE_PHYS + 0x100);
    efi_setup_node(NODE_PHYS + 0x100, 0x88000);
    bp->boot_header.node_list_head = NODE_PHYS;
    ASSERT_EQ(bootinfo_efi_config_tables(bp, &array, &count), 0);
    // The node replaces the address alone; the count of 3 still comes from the system table.
    EXPECT_EQ(array, 0x77000u);
    EXPECT_EQ(count, 3u);

    // A first node naming 0 falls back to the system table's array.
    efi_setup_node(NODE_PHYS, 0, NODE_PHYS + 0x100);
    ASSERT_EQ(bootinfo_efi_config_tables(bp, &array, &count), 0);
    EXPECT_EQ(array, CONFIG_PHYS);
}

// A chain that loops back without a NODE_EFI_SETUP node still ends.
TEST_F(FirmwareTables, ConfigTablesWithLoopingChain)
{
    firmware64({{OTHER_GUID, 2}});
    // The two nodes point at each other, 0x30000 to 0x30100 and back, and neither has the type
    // being looked for, so the walk needs a bound of its own to end.
    phys_write_u64(NODE_PHYS, NODE_PHYS + 0x100);
    phys_write_u32(NODE_PHYS + 8, NODE_PCI_ROM);
    phys_write_u64(NODE_PHYS + 0x100, NODE_PHYS);
    phys_write_u32(NODE_PHYS + 0x108, NODE_CC_BLOB);
    bp->boot_header.node_list_head = NODE_PHYS;
    u64 array = 0;
    u32 count = 0;
    ASSERT_EQ(bootinfo_efi_config_tables(bp, &array, &count), 0);
    EXPECT_EQ(array, CONFIG_PHYS);
}

TEST_F(FirmwareTables, ConfigTablesOf32BitFirmwareIgnoreNodes)
{
    firmware32({{OTHER_GUID, 5}, {ACPI_20_TABLE_GUID, 6}});
    // On 64-bit firmware this node would override the array address; here the result must stay
    // CONFIG_PHYS.
    efi_setup_node(NODE_PHYS, 0x77000);
    bp->boot_header.node_list_head = NODE_PHYS;
    u64 array = 0;
    u32 count = 0;
    ASSERT_EQ(bootinfo_efi_config_tables(bp, &array, &count), 0);
    EXPECT_EQ(array, CONFIG_PHYS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bootinfo_efi_find_table(bp, array, count, ACPI_20_TABLE_GUID), 6u);
    EXPECT_EQ(bootinfo_efi_find_table(bp, array, count, OTHER_GUID), 5u);
    EXPECT_EQ(bootinfo_efi_find_table(bp, array, count, ACPI_10_TABLE_GUID), 0u);
}

TEST_F(FirmwareTables, ConfigTablesRefused)
{
    // Recognisable starting values, checked at the end, prove that a refused call leaves both
    // outputs untouched.
    u64 array = 0x5555;
    u32 count = 0x66;
    firmware64({{OTHER_GUID, 2}});
    EXPECT_EQ(bootinfo_efi_config_tables(bp, nullptr, &count), FIRMWARE_TABLES_EINVAL);
    EXPECT_EQ(bootinfo_efi_config_tables(bp, &array, nullptr), FIRMWARE_TABLES_EINVAL);
    tag("NONE");
    EXPECT_EQ(bootinfo_efi_config_tables(bp, &array, &count), FIRMWARE_TABLES_EINVAL);
    tag("EL64");
    systab(0);
    EXPECT_EQ(bootinfo_efi_config_tables(bp, &array, &count), FIRMWARE_TABLES_EINVAL);
    EXPECT_EQ(array, 0x5555u);
    EXPECT_EQ(count, 0x66u);
}

TEST_F(FirmwareTables, FindTable)
{
    firmware64({{OTHER_GUID, 0}, {ACPI_20_TABLE_GUID, 0x1111222233334444ull}, {ACPI_20_TABLE_GUID, 9}});
    // The first match wins, and a match naming address 0 is no table.
    EXPECT_EQ(bootinfo_efi_find_table(bp, CONFIG_PHYS, 3, ACPI_20_TABLE_GUID), 0x1111222233334444ull);
    // The GUID is present but its address is 0, which callers cannot tell from a missing table.
    EXPECT_EQ(bootinfo_efi_find_table(bp, CONFIG_PHYS, 3, OTHER_GUID), 0u);
    // The wanted entry is second, so a count of 1 must stop the walk before it, and a count of 0
    // must read nothing.
    EXPECT_EQ(bootinfo_efi_find_table(bp, CONFIG_PHYS, 1, ACPI_20_TABLE_GUID), 0u);
    EXPECT_EQ(bootinfo_efi_find_table(bp, CONFIG_PHYS, 0, ACPI_20_TABLE_GUID), 0u);
    // The array is still intact in memory; without a known kind the entry size is undefined, so
    // the lookup gives 0.
    tag("BIOS");
    EXPECT_EQ(bootinfo_efi_find_table(bp, CONFIG_PHYS, 3, ACPI_20_TABLE_GUID), 0u);
    // Every one of the 16 bytes counts.
    tag("EL64");
    for (int i = 0; i < 16; i++) {
        efi_guid g = ACPI_20_TABLE_GUID;
        // Flips the top bit of one byte per round, so a comparison that skipped that byte would
        // still match.
        g.bytes[i] ^= 0x80;
        EXPECT_EQ(bootinfo_efi_find_table(bp, CONFIG_PHYS, 3, g), 0u) << i;
    }
}

// A count from the firmware past any real one gives no tables and a warning,
// once per look at the array; a count at the bound is walked.
TEST_F(FirmwareTables, ImplausibleConfigTableCount)
{
    const char *warning = "\r\n\r\nEFI configuration table count implausible; ignoring the tables\r\n\r\n";
    const struct {
        const char *kind;
        u32 count;
        bool found;
    } rows[] = {
        {"EL64", 0xffffffff, false},           {"EL64", EFI_CONFIG_TABLES_MAX + 1, false},
        {"EL64", EFI_CONFIG_TABLES_MAX, true}, {"EL32", 0xffffffff, false},
        {"EL32", EFI_CONFIG_TABLES_MAX, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.kind) + " " + std::to_string(r.count));
        SetUp();
        // A valid RSDP in the BIOS area serves as the fallback: finding 0xe0000 shows that the
        // configuration tables were ignored.
        acpi_put_rsdp(0xe0000, 2, 1, 2);
        // The third character tells "EL64" from "EL32".
        bool wide = r.kind[2] == '6';
        u64 stride = wide ? EFI_CONFIG_ENTRY64_BYTES : EFI_CONFIG_ENTRY32_BYTES;
        if (wide)
            firmware64({});
        else
            firmware32({});
        // The ACPI 2.0 table as the last entry the bound allows.
        u64 last = CONFIG_PHYS + (EFI_CONFIG_TABLES_MAX - 1) * stride;
        phys_write(last, ACPI_20_TABLE_GUID.bytes, 16);
        // Writes the low four bytes in both layouts. For a 64-bit entry the upper half has to be
        // zero already, which the fresh SetUp() provides.
        phys_write_u32(last + 16, 0x7200000);
        // Replaces the count of 0 written by firmware64 or firmware32. In the 64-bit case just the
        // low half changes and the junk above it stays.
        phys_write_u32(SYSTAB_PHYS + (wide ? EFI_SYSTAB64_TABLE_COUNT : EFI_SYSTAB32_TABLE_COUNT), r.count);
        EXPECT_EQ(acpi_locate_rsdp(), r.found ? 0x7200000u : 0xe0000u);
        EXPECT_EQ(printed(warning), !r.found);
        u64 array;
        u32 count;
        // An implausible count is no error: the call succeeds and reports 0 entries.
        ASSERT_EQ(bootinfo_efi_config_tables(bp, &array, &count), 0);
        EXPECT_EQ(count, r.found ? r.count : 0u);
        // Passes the raw count, so the lookup has to apply the bound itself and not rely on the
        // caller having done so.
        EXPECT_EQ(bootinfo_efi_find_table(bp, CONFIG_PHYS, r.count, ACPI_20_TABLE_GUID),
                  r.found ? 0x7200000u : 0u);
    }
}

// ---------------------------------------------------------------------------
// RSDP search

struct place_row {
    const char *name;
    // Real-mode segment, so the physical address is sixteen times as large: 0x9fc0 means 0x9fc00.
    u16 ebda_segment;
    u64 at;
    bool found;
};

// The EBDA is searched for 1 KiB in 16-byte steps, so from 0x9fc00 the last candidate is 0x9fff0
// and 0xa0000 is outside. Segment 0xf0 means 0xf00, and an RSDP at 0xff0 crosses the page end at
// 0x1000. One at 0xffff0 still counts although its bytes run past 1 MiB.
TEST_F(FirmwareTables, RsdpInTheBiosAreas)
{
    const place_row rows[] = {
        {"EBDA start", 0x9fc0, 0x9fc00, true},
        {"EBDA last step", 0x9fc0, 0x9fc00 + 0x3f0, true},
        {"past the EBDA's first KiB", 0x9fc0, 0x9fc00 + 0x400, false},
        {"EBDA in the first page, across its end", 0xf0, 0xff0, true},
        {"EBDA segment 0x40 is skipped", 0x40, 0x400, false},
        {"BIOS area start", 0, 0xe0000, true},
        {"BIOS area last step", 0x9fc0, 0xffff0, true},
        {"BIOS area, off the 16-byte grid", 0, 0xe0008, false},
        {"below the BIOS area", 0, 0xdfff0, false},
    };
    for (const place_row &r : rows) {
        // The revision decides how many bytes are checksummed, so each place is tried with the
        // short and the extended form.
        for (u8 revision : {0, 2}) {
            SCOPED_TRACE(std::string(r.name) + " revision " + std::to_string(revision));
            SetUp();
            phys_write_u16(BIOS_EBDA_SEGMENT_PTR, r.ebda_segment);
            acpi_put_rsdp(r.at, revision, 0x1234, 0x5678);
            EXPECT_EQ(acpi_locate_rsdp(), r.found ? r.at : 0);
        }
    }
}

TEST_F(FirmwareTables, RsdpChecksums)
{
    phys_write_u16(BIOS_EBDA_SEGMENT_PTR, 0x9fc0);
    // EBDA copy with a bad first checksum, BIOS-area copies after it.
    auto bad = acpi_rsdp_bytes(0, 1, 0);
    // Byte 19 is the last one the first checksum covers.
    bad[19] ^= 1;
    phys_write(0x9fc00, bad.data(), bad.size());
    // Revision 2: first sum right, extended sum wrong.
    auto bad_ext = acpi_rsdp_bytes(2, 1, 2);
    // Byte 30 lies beyond the first 20, so only the extended sum notices the change.
    bad_ext[30] ^= 1;
    phys_write(0xe0000, bad_ext.data(), bad_ext.size());
    // Revision 1 is checked over 20 bytes only.
    auto v1 = acpi_rsdp_bytes(1, 1, 0);
    // The sixteen filler bytes add 16 * 0x5a = 0x5a0, whose low byte is 0xa0. A sum over all 36
    // bytes would therefore be wrong, while the sum over 20 stays right.
    v1.resize(36, 0x5a);
    phys_write(0xe0010, v1.data(), v1.size());
    // The search has to step over both damaged copies and go on, not give up at the first
    // signature it meets.
    EXPECT_EQ(acpi_locate_rsdp(), 0xe0010u);

    // A wrong signature byte is no RSDP.
    phys_write(0xe0010, "RSD PTX", 7);
    EXPECT_EQ(acpi_locate_rsdp(), 0u);
}

TEST_F(FirmwareTables, RsdpEbdaBeforeBiosArea)
{
    phys_write_u16(BIOS_EBDA_SEGMENT_PTR, 0x9fc0);
    acpi_put_rsdp(0xe0000, 2, 1, 2);
    // Both copies are valid; this one is 0x100 into the EBDA and wins because that area is
    // searched first.
    acpi_put_rsdp(0x9fd00, 2, 1, 2);
    EXPECT_EQ(acpi_locate_rsdp(), 0x9fd00u);
}

TEST_F(FirmwareTables, RsdpFromTheBlockIsTakenAsItIs)
{
    acpi_put_rsdp(0xe0000, 2, 1, 2);
    // Nothing was written at this address. It is returned without a look at signature or checksum,
    // and before the valid copy at 0xe0000.
    bp->rsdp_phys = 0xdeadbeef000ull;
    EXPECT_EQ(acpi_locate_rsdp(), 0xdeadbeef000ull);
}

TEST_F(FirmwareTables, RsdpFromUefiTables)
{
    acpi_put_rsdp(0xe0000, 2, 1, 2);
    // The ACPI 2.0 entry wins although it comes second; the 1.0 entry is the fallback. No RSDP is
    // written at either address, so the result is the table's address, unverified.
    firmware64({{ACPI_10_TABLE_GUID, 0x7100000}, {ACPI_20_TABLE_GUID, 0x7200000}});
    EXPECT_EQ(acpi_locate_rsdp(), 0x7200000u);
    firmware64({{ACPI_10_TABLE_GUID, 0x7100000}, {OTHER_GUID, 0x7200000}});
    EXPECT_EQ(acpi_locate_rsdp(), 0x7100000u);
    firmware32({{OTHER_GUID, 1}, {ACPI_20_TABLE_GUID, 0x7300000}});
    EXPECT_EQ(acpi_locate_rsdp(), 0x7300000u);
    // Neither GUID: the BIOS areas are searched as on a BIOS machine.
    firmware64({{OTHER_GUID, 0x7200000}});
    EXPECT_EQ(acpi_locate_rsdp(), 0xe0000u);
}

TEST_F(FirmwareTables, UefiWithoutTablesIsFatal)
{
    // With an EFI tag, a missing system table halts the boot and does not lead to the BIOS search.
    tag("EL64");
    systab(0);
    EXPECT_THROW(acpi_locate_rsdp(), fake_halted);
    EXPECT_TRUE(printed(
        "\r\n\r\nEFI support advertised, but unable to locate system table.\r\n\r\n -- System halted"));

    SetUp();
    // An array address of 0 also places the entry at physical 0. A usable entry is there, yet the
    // address alone makes the array count as missing.
    firmware64({{ACPI_20_TABLE_GUID, 0x7200000}}, 0);
    phys_write_u64(SYSTAB_PHYS + EFI_SYSTAB64_TABLES, 0);
    EXPECT_THROW(acpi_locate_rsdp(), fake_halted);
    EXPECT_TRUE(printed("\r\n\r\nEFI config table not found.\r\n\r\n -- System halted"));
}

// ---------------------------------------------------------------------------
// SRAT

class Srat : public FirmwareTables {
protected:
    void SetUp() override
    {
        FirmwareTables::SetUp();
        // Gives both root tables an entry that is not an SRAT, so the walk has to compare
        // signatures.
        acpi_put_table(OTHER_TABLE_PHYS, "APIC", std::vector<u8>(8, 0));
    }

    // RSDP in the block, RSDT [0, APIC, SRAT] and XSDT [APIC, SRAT].
    void tables(u8 revision, const std::vector<u8> &srat, u64 xsdt = XSDT_PHYS)
    {
        // The xsdt argument goes into the RSDP alone. The XSDT itself is written regardless, so
        // passing 0 tests a missing pointer, not missing bytes.
        acpi_put_rsdp(RSDP_PHYS, revision, (u32)RSDT_PHYS, xsdt);
        bp->rsdp_phys = RSDP_PHYS;
        // The leading 0 is an empty slot that must be skipped and must not end the walk.
        acpi_put_rsdt(RSDT_PHYS, {0, (u32)OTHER_TABLE_PHYS, (u32)SRAT_PHYS});
        acpi_put_xsdt(XSDT_PHYS, {OTHER_TABLE_PHYS, SRAT_PHYS});
        phys_write(SRAT_PHYS, srat.data(), srat.size());
    }

    // A negative n is clamped to 0, as an end before the start would be undefined behaviour; the
    // comparison then fails normally.
    std::vector<memory_region> collected(int n)
    {
        return std::vector<memory_region>(fixed_memory_ranges, fixed_memory_ranges + std::max(n, 0));
    }
};

TEST_F(Srat, CollectsMemoryThatCannotBeRemoved)
{
    // Two subtables are left out for different reasons: the one at 4 GiB is hot-pluggable and the
    // one at 8 GiB has length 0. Being non-volatile does not exclude a range. The results keep the
    // order of the table.
    srat_subtables st;
    st.other(0, 16);  // processor affinity
    st.memory(0, 0xa0000, SRAT_MEM_ENABLED);
    st.memory(0x100000, 0x7ff00000, SRAT_MEM_ENABLED | SRAT_MEM_NON_VOLATILE);
    st.memory(0x100000000ull, 0x100000000ull, SRAT_MEM_ENABLED | SRAT_MEM_HOT_PLUGGABLE);
    st.memory(0x200000000ull, 0, SRAT_MEM_ENABLED);
    st.memory(0x300000000ull, 0x40000000, 0);  // not enabled, not hot-pluggable: kept
    st.other(2, 24);                           // x2APIC affinity
    tables(0, acpi_srat_bytes(st));
    int n = srat_collect_fixed_ranges();
    EXPECT_EQ(collected(n), (std::vector<memory_region>{
                                {0, 0xa0000}, {0x100000, 0x7ff00000}, {0x300000000ull, 0x40000000}}));
}

TEST_F(Srat, OnlyHotPluggableMemoryGivesNothing)
{
    srat_subtables st;
    st.memory(0, 0x40000000, SRAT_MEM_ENABLED | SRAT_MEM_HOT_PLUGGABLE);
    tables(0, acpi_srat_bytes(st));
    EXPECT_EQ(srat_collect_fixed_ranges(), 0);
}

struct root_row {
    const char *name;
    u8 revision;
    u64 xsdt;
    const char *cmdline;
    bool via_xsdt;
};

// The XSDT is used from revision 2 on unless it is absent or "acpi=rsdt";
// the two roots lead to different SRATs here, so the choice shows.
TEST_F(Srat, RootTableChoice)
{
    // The option's value must match as a whole, so "rsdtx" has no effect, and a later acpi=
    // replaces an earlier one.
    const root_row rows[] = {
        {"revision 2", 2, XSDT_PHYS, "", true},
        {"revision 2 without XSDT", 2, 0, "", false},
        {"revision 1", 1, XSDT_PHYS, "", false},
        {"acpi=rsdt", 2, XSDT_PHYS, "acpi=rsdt", false},
        {"acpi=rsdtx", 2, XSDT_PHYS, "acpi=rsdtx", true},
        {"last acpi= wins", 2, XSDT_PHYS, "acpi=rsdt acpi=force", true},
    };
    constexpr u64 SRAT2 = 0x180000;
    for (const root_row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        srat_subtables via_rsdt, via_xsdt;
        via_rsdt.memory(0, 0x1000000, 0);
        via_xsdt.memory(0x2000000, 0x1000000, 0);
        tables(r.revision, acpi_srat_bytes(via_rsdt), r.xsdt);
        acpi_put_srat(SRAT2, via_xsdt);
        // Has to follow tables(), which writes an XSDT pointing at the first SRAT.
        acpi_put_xsdt(XSDT_PHYS, {OTHER_TABLE_PHYS, SRAT2});
        if (*r.cmdline)
            cmdline(r.cmdline);
        // Checked first because an unused slot also starts at 0, the value expected for the RSDT.
        ASSERT_EQ(srat_collect_fixed_ranges(), 1);
        EXPECT_EQ(fixed_memory_ranges[0].start, r.via_xsdt ? 0x2000000u : 0u);
    }
}

struct option_row {
    const char *cmdline;
    // Goes into the block as its RSDP address; 0 means the block names none.
    u64 block_rsdp;
    int ranges;
    bool warning;
};

TEST_F(Srat, AcpiOptions)
{
    constexpr u64 ELSEWHERE = 0x58000;
    // The value is hexadecimal with or without 0x and outranks the block, as the row with the
    // empty address 0x9999000 shows. Values that are zero, invalid, empty or longer than 18
    // characters fall back to the block.
    const option_row rows[] = {
        {"acpi=off", RSDP_PHYS, 0, false},
        {"acpi=offx", RSDP_PHYS, 1, false},
        {"acpi=off acpi=on", RSDP_PHYS, 1, false},
        {"acpi=on acpi=off", RSDP_PHYS, 0, false},
        {"acpi_rsdp=0x58000", 0, 1, false},
        {"acpi_rsdp=58000", 0, 1, false},
        {"acpi_rsdp=0x58000", 0x9999000, 1, false},
        {"acpi_rsdp=0000000000000058000", RSDP_PHYS, 1, true},  // 19 characters
        {"acpi_rsdp=000000000000058000", 0, 1, false},          // 18 characters
        {"acpi_rsdp=0", RSDP_PHYS, 1, false},
        {"acpi_rsdp=zz", RSDP_PHYS, 1, false},
        {"acpi_rsdp=", RSDP_PHYS, 1, false},
        {"acpi_rsdp=0", 0, 0, false},
        {"", 0, 0, false},
    };
    for (const option_row &r : rows) {
        SCOPED_TRACE(r.cmdline);
        SetUp();
        srat_subtables st;
        st.memory(0, 0x1000000, 0);
        tables(0, acpi_srat_bytes(st));
        // A second RSDP with the same tables, for the option to point at.
        acpi_put_rsdp(ELSEWHERE, 0, (u32)RSDT_PHYS, 0);
        // Must come after tables(), which stores RSDP_PHYS in the block.
        bp->rsdp_phys = r.block_rsdp;
        if (*r.cmdline)
            cmdline(r.cmdline);
        EXPECT_EQ(srat_collect_fixed_ranges(), r.ranges);
        EXPECT_EQ(printed("\r\n\r\nacpi_rsdp= value too long; ignoring\r\n\r\n"), r.warning);
        // The option is applied without being written back to the block.
        EXPECT_EQ(bp->rsdp_phys, r.block_rsdp);
    }
}

TEST_F(Srat, RootTableProblems)
{
    srat_subtables st;
    st.memory(0, 0x1000000, 0);
    auto srat = acpi_srat_bytes(st);

    tables(0, srat);
    // The header takes 36 bytes and an RSDT entry 4, so 40 is the shortest length with an entry.
    phys_write_u32(RSDT_PHYS + 4, 39);  // no room for one entry
    EXPECT_EQ(srat_collect_fixed_ranges(), 0);

    // Rewriting all the tables undoes the damage of the previous case, so each case tests one
    // fault.
    tables(0, srat);
    phys_write_u32(RSDT_PHYS + 4, 40 + 4);  // two entries: 0 and APIC, no SRAT
    EXPECT_EQ(srat_collect_fixed_ranges(), 0);

    tables(2, srat);
    // 43 leaves 7 bytes for an 8-byte entry. The RSDT is intact and lists the SRAT, so the 0 shows
    // that there is no fallback to it.
    phys_write_u32(XSDT_PHYS + 4, 43);
    EXPECT_EQ(srat_collect_fixed_ranges(), 0);

    tables(0, srat);
    phys_write_u32(RSDP_PHYS + 16, 0);  // no RSDT address
    EXPECT_EQ(srat_collect_fixed_ranges(), 0);

    tables(0, srat);
    // Control case: the undamaged tables give one range, so the zeros above come from the damage.
    EXPECT_EQ(srat_collect_fixed_ranges(), 1);
}

// A root Length past any real table (up to 4 GiB) is malformed: no SRAT,
// with a warning; the largest plausible one is walked to its last entry.
TEST_F(Srat, ImplausibleRootTableLength)
{
    const char *warning = "\r\n\r\nACPI root table length implausible; ignoring it\r\n\r\n";
    srat_subtables st;
    st.memory(0, 0x1000000, 0);
    auto srat = acpi_srat_bytes(st);
    // The lengths sit on both sides of the limit. The last row adds 7 bytes, less than one XSDT
    // entry, so the number of whole entries stays at the maximum.
    const struct {
        u8 revision;
        u64 root;
        u64 entry_bytes;
        u32 length;
        int ranges;
    } rows[] = {
        {0, RSDT_PHYS, 4, 0xffffffff, 0},
        {2, XSDT_PHYS, 8, 0xffffffff, 0},
        {0, RSDT_PHYS, 4, (u32)(ACPI_TABLE_HEADER_BYTES + (ACPI_ROOT_ENTRIES_MAX + 1) * 4), 0},
        {0, RSDT_PHYS, 4, (u32)(ACPI_TABLE_HEADER_BYTES + ACPI_ROOT_ENTRIES_MAX * 4), 1},
        {2, XSDT_PHYS, 8, (u32)(ACPI_TABLE_HEADER_BYTES + ACPI_ROOT_ENTRIES_MAX * 8 + 7), 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.length) + " rev " + std::to_string(r.revision));
        SetUp();
        tables(r.revision, srat);
        // Also wipes the entries from tables(), leaving the last slot as the one way to the SRAT.
        // With 4-byte entries the 8-byte writes overlap, so the real entry must be stored after
        // this loop.
        for (u64 i = 0; i < ACPI_ROOT_ENTRIES_MAX; i++)
            phys_write_u64(r.root + ACPI_TABLE_HEADER_BYTES + i * r.entry_bytes, 0);
        u64 last = r.root + ACPI_TABLE_HEADER_BYTES + (ACPI_ROOT_ENTRIES_MAX - 1) * r.entry_bytes;
        if (r.entry_bytes == 4)
            phys_write_u32(last, (u32)SRAT_PHYS);
        else
            phys_write_u64(last, SRAT_PHYS);
        phys_write_u32(r.root + ACPI_TABLE_LENGTH, r.length);
        EXPECT_EQ(srat_collect_fixed_ranges(), r.ranges);
        EXPECT_EQ(printed(warning), r.ranges == 0);
    }
}

struct hostile_row {
    const char *name;
    std::vector<u8> subtables;
    int srat_length_delta;  // added to the true length
    int ranges;
};

// Sets the length byte and cuts or pads the data to match, so the entry is consistent but may be
// too short. At least two bytes remain, the type and the length.
std::vector<u8> memory_entry(u64 base, u64 length, u8 entry_length = 40)
{
    srat_subtables st;
    st.memory(base, length, 0);
    st.bytes[1] = entry_length;
    st.bytes.resize(std::max<size_t>(entry_length, 2));
    return st.bytes;
}

std::vector<u8> cat(std::vector<u8> a, const std::vector<u8> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Srat, HostileLengths)
{
    const auto good = memory_entry(0, 0x1000000);
    const auto good2 = memory_entry(0x4000000, 0x1000000);
    // Two good subtables make 48 + 40 + 40 = 128 bytes, the second starting at 88. Taking off 20
    // gives 108, so the second overruns and even the first is dropped. Taking off 39 gives 89; the
    // one byte left is no header, so the walk ends and keeps the first.
    const hostile_row rows[] = {
        {"well formed", cat(good, good2), 0, 2},
        {"zero-length subtable", cat(good, {3, 0, 0, 0}), 0, 0},
        {"subtable shorter than its header", cat(good, {3, 1, 0, 0}), 0, 0},
        {"memory subtable too short for its flags", cat(good, memory_entry(0x4000000, 0x1000000, 24)), 0, 0},
        {"memory subtable of exactly 32 bytes", cat(good, memory_entry(0x4000000, 0x1000000, 32)), 0, 2},
        {"last subtable runs past the table", cat(good, good2), -20, 0},
        {"table ends inside the next header", cat(good, good2), -39, 1},
        {"table length shorter than its header", good, -60, 0},
        {"table length 0", good, -(48 + 40), 0},
    };
    for (const hostile_row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        srat_subtables st;
        st.bytes = r.subtables;
        auto srat = acpi_srat_bytes(st);
        u32 length = (u32)srat.size() + r.srat_length_delta;
        // Changes the stated length alone. The bytes behind it stay in memory, so code that
        // ignored the length would still find good entries there.
        std::memcpy(srat.data() + 4, &length, 4);
        tables(0, srat);
        EXPECT_EQ(srat_collect_fixed_ranges(), r.ranges);
    }
}

TEST_F(Srat, FullTableGivesNothing)
{
    // Filling the very last slot already gives 0, so the largest count ever returned is one below
    // the maximum.
    for (int n : {FIXED_MEMORY_RANGES_MAX - 1, FIXED_MEMORY_RANGES_MAX}) {
        SCOPED_TRACE(n);
        SetUp();
        srat_subtables st;
        // Each range is 1 MiB long and starts 16 MiB after the one before, so no two touch. The
        // u64 cast keeps the shift from overflowing int once i reaches 128.
        for (int i = 0; i < n; i++)
            st.memory((u64)i << 24, 1 << 20, 0);
        // With one slot left, this entry would fill the table if it were counted, and the result
        // would be 0.
        st.memory(0x9000000000ull, 1 << 20, SRAT_MEM_HOT_PLUGGABLE);  // not collected
        tables(0, acpi_srat_bytes(st));
        EXPECT_EQ(srat_collect_fixed_ranges(), n == FIXED_MEMORY_RANGES_MAX ? 0 : n);
    }
}

}  // namespace

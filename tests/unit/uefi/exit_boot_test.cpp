// Leaving boot services, the rows of the block and the unaccepted-memory
// bitmap, against the fake firmware and, for acceptance, the scripted TDX
// module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "decompressor/confidential/tdx.h"
#include "image/boot_format.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/efi_descriptor.h"
#include "tests/fakes/phys_mem.h"
#include "tests/fakes/uefi/fake_platform.h"
#include "tests/fakes/uefi/stub_fixture.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/installed_tables.h"
#include "uefi_stub/stub_options.h"

namespace {

// n descriptors of one page each that never merge: alternating kinds with
// gaps between them, above the fake's own region.
std::vector<efi_memory_descriptor> unmergeable(unsigned n, u64 base = 2 * GiB)
{
    // Descriptor i starts at base + i * 8 KiB and ends 4 KiB before the next one, so a hundred of
    // them span less than 1 MiB. Batches made with bases of 2, 3 and 4 GiB therefore never
    // overlap.
    std::vector<efi_memory_descriptor> m;
    for (unsigned i = 0; i < n; i++)
        m.push_back(efi_desc(i % 2 ? EFI_RESERVED_MEMORY : EFI_ACPI_RECLAIM_MEMORY,
                             base + i * 2 * EFI_PAGE_SIZE, EFI_PAGE_SIZE));
    return m;
}

// Puts two descriptors in front of the given ones: boot-services data up to FAKE_UEFI_RAM_BASE and
// 64 MiB of conventional memory right after it. Both count as usable and touch, so they become one
// row: n descriptors passed in give n + 2 descriptors, and n + 1 rows if the rest do not merge.
std::vector<efi_memory_descriptor> with_firmware(std::vector<efi_memory_descriptor> rest)
{
    rest.insert(rest.begin(), efi_desc(EFI_BOOT_SERVICES_DATA, 0, FAKE_UEFI_RAM_BASE));
    rest.insert(rest.begin() + 1, efi_desc(EFI_CONVENTIONAL_MEMORY, FAKE_UEFI_RAM_BASE, 64 * MiB));
    return rest;
}

class Rows : public StubWidthTest {
protected:
    boot_info_block *block = nullptr;
    // Backs the map that the block points at. It is a member because the block stores just the
    // address, so the bytes have to outlive hand_off(); each new hand_off() replaces them.
    std::vector<u8> map_bytes;

    void SetUp() override
    {
        StubWidthTest::SetUp();
        block = phys_at<boot_info_block>(0x8000000);
        std::memset(block, 0, sizeof *block);
    }
    // Points the block's hand-off record at a map of these descriptors.
    void hand_off(const std::vector<efi_memory_descriptor> &m, u32 desc_size = 48)
    {
        map_bytes = efi_map_bytes(m, desc_size);
        efi_handoff_info &e = block->efi_handoff_info;
        u64 a = (u64)(uintptr_t)map_bytes.data();
        e.mmap_addr_low = (u32)a;
        e.mmap_addr_high = (u32)(a >> 32);
        e.mmap_desc_size = desc_size;
        e.mmap_bytes = (u32)map_bytes.size();
    }
    std::vector<std::pair<u64, u64>> rows_of(u32 kind) const
    {
        std::vector<std::pair<u64, u64>> r;
        for (u32 i = 0; i < block->mem_range_count; i++)
            if (block->mem_ranges[i].range_kind == kind)
                r.push_back({u64{block->mem_ranges[i].range_start}, u64{block->mem_ranges[i].range_length}});
        return r;
    }
};
STUB_BOTH_WIDTHS(Rows);

TEST_P(Rows, KindsAndMerging)
{
    // In the type 16 case the skipped descriptor covers the same MiB as the boot-services one
    // after it, so 0-1 MiB and 1-2 MiB touch once it is gone. In "every other kind" eight
    // descriptors give seven rows, because type 0x80000001 leaves none.
    struct row {
        const char *what;
        std::vector<efi_memory_descriptor> map;
        std::vector<mem_range> want;
    } rows[] = {
        {"loader code and conventional merge",
         {efi_desc(EFI_LOADER_CODE, 0, 1 * MiB), efi_desc(EFI_CONVENTIONAL_MEMORY, 1 * MiB, 3 * MiB)},
         {{0, 4 * MiB, RANGE_USABLE}}},
        {"usable then reserved stay apart",
         {efi_desc(EFI_CONVENTIONAL_MEMORY, 0, 1 * MiB),
          efi_desc(EFI_RUNTIME_SERVICES_DATA, 1 * MiB, 1 * MiB)},
         {{0, 1 * MiB, RANGE_USABLE}, {1 * MiB, 1 * MiB, RANGE_RESERVED}}},
        {"a gap keeps one kind apart",
         {efi_desc(EFI_CONVENTIONAL_MEMORY, 0, 1 * MiB), efi_desc(EFI_CONVENTIONAL_MEMORY, 2 * MiB, 1 * MiB)},
         {{0, 1 * MiB, RANGE_USABLE}, {2 * MiB, 1 * MiB, RANGE_USABLE}}},
        {"type 16 leaves no row and its neighbours merge",
         {efi_desc(EFI_CONVENTIONAL_MEMORY, 0, 1 * MiB), efi_desc(16, 1 * MiB, 1 * MiB),
          efi_desc(EFI_BOOT_SERVICES_DATA, 1 * MiB, 1 * MiB)},
         {{0, 2 * MiB, RANGE_USABLE}}},
        {"every other kind",
         {efi_desc(EFI_RESERVED_MEMORY, 0, 4096), efi_desc(EFI_UNUSABLE_MEMORY, 0x10000, 4096),
          efi_desc(EFI_ACPI_RECLAIM_MEMORY, 0x20000, 4096), efi_desc(EFI_ACPI_MEMORY_NVS, 0x30000, 4096),
          efi_desc(EFI_PERSISTENT_MEMORY, 0x40000, 4096), efi_desc(EFI_MEMORY_MAPPED_IO, 0x50000, 4096),
          efi_desc(EFI_PAL_CODE, 0x60000, 4096), efi_desc(0x80000001, 0x70000, 4096)},
         {{0, 4096, RANGE_RESERVED},
          {0x10000, 4096, RANGE_UNUSABLE},
          {0x20000, 4096, RANGE_ACPI_RECLAIM},
          {0x30000, 4096, RANGE_ACPI_NVS},
          {0x40000, 4096, RANGE_PERSISTENT},
          {0x50000, 4096, RANGE_RESERVED},
          {0x60000, 4096, RANGE_RESERVED}}},
        {"soft-reserved memory",
         {efi_desc(EFI_CONVENTIONAL_MEMORY, 0, 1 * MiB),
          efi_desc(EFI_CONVENTIONAL_MEMORY, 1 * MiB, 1 * MiB, EFI_MEMORY_SP)},
         {{0, 1 * MiB, RANGE_USABLE}, {1 * MiB, 1 * MiB, RANGE_SOFT_RESERVED}}},
    };
    for (const row &r : rows) {
        // Clearing the block also wipes its hand-off record, so this has to come before
        // hand_off().
        std::memset(block, 0, sizeof *block);
        hand_off(r.map);
        ASSERT_EQ(convert_memory_map_to_mem_ranges(block, nullptr, 0), EFI_SUCCESS) << r.what;
        // The same value is expected for each map, even where the usable memory ends at 1 MiB, so
        // it does not depend on the descriptors.
        EXPECT_EQ(block->high_mem_kib, 0x8000u);
        ASSERT_EQ(block->mem_range_count, r.want.size()) << r.what;
        for (size_t i = 0; i < r.want.size(); i++) {
            EXPECT_EQ(block->mem_ranges[i].range_start, r.want[i].range_start) << r.what << i;
            EXPECT_EQ(block->mem_ranges[i].range_length, r.want[i].range_length) << r.what << i;
            EXPECT_EQ(block->mem_ranges[i].range_kind, r.want[i].range_kind) << r.what << i;
        }
        // The counting function takes the raw descriptors, their number and the stride, and has to
        // merge and skip just as the conversion does; exit_boot's decision whether the rows fit is
        // worth nothing if the two disagree.
        const u8 *d = map_bytes.data();
        EXPECT_EQ(memory_map_rows_needed(d, (u32)r.map.size(), 48), r.want.size()) << r.what;
    }
    // With "nosoftreserve" soft-reserved memory is plain usable memory.
    ASSERT_EQ(scan_cmdline_for_stub_options("efi=nosoftreserve"), EFI_SUCCESS);
    hand_off({efi_desc(EFI_CONVENTIONAL_MEMORY, 0, 1 * MiB),
              efi_desc(EFI_CONVENTIONAL_MEMORY, 1 * MiB, 1 * MiB, EFI_MEMORY_SP)});
    // The block was not cleared since the last case, so a single usable row also shows that the
    // conversion starts from row 0 instead of appending to the old rows.
    ASSERT_EQ(convert_memory_map_to_mem_ranges(block, nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(rows_of(RANGE_USABLE), (std::vector<std::pair<u64, u64>>{{0, 2 * MiB}}));
}

TEST_P(Rows, TwoHundredAdjacentDescriptorsAreOneRow)
{
    std::vector<efi_memory_descriptor> m;
    for (unsigned i = 0; i < 200; i++)
        m.push_back(efi_desc(EFI_CONVENTIONAL_MEMORY, i * 2 * MiB, 2 * MiB));
    // The stride of 40 equals the descriptor's own size, so this map has no filler. There are more
    // descriptors than the block has rows, yet no node is needed: the limit applies to rows after
    // merging.
    hand_off(m, 40);
    ASSERT_EQ(convert_memory_map_to_mem_ranges(block, nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(rows_of(RANGE_USABLE), (std::vector<std::pair<u64, u64>>{{0, 400 * MiB}}));
}

TEST_P(Rows, BeyondOneHundredTwentyEightRowsTheNodeTakesTheRest)
{
    // An existing node stays first; the extra rows go to the chain's end.
    setup_data_node *first = phys_at<setup_data_node>(0x8100000);
    *first = setup_data_node{0, NODE_PCI_ROM, 0};
    block->boot_header.node_list_head = 0x8100000;
    std::vector<efi_memory_descriptor> m = unmergeable(140);
    // Two that merge into the row before them: 142 descriptors, 140 rows.
    m.insert(m.begin() + 130, efi_desc(m[129].type, m[129].phys_start + 4096, 4096));
    // Each added page fills the whole gap behind its predecessor. The one inserted in the middle
    // also touches the descriptor after it, but that has the other kind, so it merges backwards
    // and not forwards.
    m.push_back(efi_desc(m.back().type, m.back().phys_start + 4096, 4096));
    hand_off(m);
    // A 16-byte node header plus 20 bytes for each descriptor beyond 96: 16 + 46 * 20 = 936 bytes,
    // room for 46 rows although 12 will be used.
    u32 node_size = 16 + (142 - 96) * 20;
    setup_data_node *node = phys_at<setup_data_node>(0x8200000);
    ASSERT_EQ(convert_memory_map_to_mem_ranges(block, node, node_size), EFI_SUCCESS);
    EXPECT_EQ(block->mem_range_count, 128);
    // The list head still names the old node, and the new one is reached through its link.
    EXPECT_EQ(first->next_node, 0x8200000u);
    EXPECT_EQ(node->next_node, 0u);
    EXPECT_EQ(node->node_type, NODE_MEM_RANGES_EXT);
    // The length covers the rows written, not the room in the node: 140 - 128 = 12 rows of 20
    // bytes.
    EXPECT_EQ(node->body_len, 240u);
    const mem_range *extra = (const mem_range *)node->body;
    // m[130] is the inserted page, so one page before it is where m[129] starts. Index 1 in the
    // node is row 128 + 1.
    EXPECT_EQ(extra[1].range_start, m[130].phys_start - 4096);  // row 129: merged across into the node
    EXPECT_EQ(extra[1].range_length, 2 * 4096u);
    // Index 11 is row 139, the last one, which absorbed the page appended at the end of the map.
    EXPECT_EQ(extra[11].range_length, 2 * 4096u);
    EXPECT_EQ(memory_map_rows_needed(map_bytes.data(), (u32)m.size(), 48), 140u);

    // Without a node, or with one too small, the 129th row fails.
    std::memset(block, 0, sizeof *block);
    hand_off(m);
    EXPECT_EQ(convert_memory_map_to_mem_ranges(block, nullptr, 0), EFI_BUFFER_TOO_SMALL);
    // Eleven rows of room are one short of the twelve needed; the next call, with room for exactly
    // twelve, has to succeed.
    EXPECT_EQ(convert_memory_map_to_mem_ranges(block, node, 16 + 11 * 20), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(convert_memory_map_to_mem_ranges(block, node, 16 + 12 * 20), EFI_SUCCESS);
}

class ExitBoot : public Rows {
protected:
    // exit_boot() reports here the node it allocated for extra rows and the node's size, or null
    // when the map is short. The conversion takes both afterwards, when the firmware can no longer
    // allocate anything.
    exit_boot_context ctx{};
    efi_status run() { return exit_boot(g_uefi.image_handle(), block, &ctx); }
};
STUB_BOTH_WIDTHS(ExitBoot);

TEST_P(ExitBoot, LeavesWithTheFinalMapDescribed)
{
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_TRUE(g_uefi.boot_services_gone);
    const efi_handoff_info &e = block->efi_handoff_info;
    EXPECT_EQ(std::string(e.loader_tag, 4), wide() ? "EL64" : "EL32");
    EXPECT_EQ(boot_info_efi_systab(&e), (u64)(uintptr_t)g_uefi.system_table());
    u64 record = g_uefi.config_table(STUB_MEMMAP_TABLE_GUID);
    ASSERT_NE(record, 0u);
    EXPECT_EQ(boot_info_efi_mmap_addr(&e), record + sizeof(memory_map_record));
    EXPECT_EQ(e.mmap_desc_size, g_uefi.descriptor_size);
    EXPECT_EQ(e.mmap_desc_version, 1u);
    EXPECT_EQ(e.mmap_bytes, g_uefi.memory_map().size() * g_uefi.descriptor_size);
    // Only the installed map remains of the stub's pool.
    EXPECT_EQ(g_uefi.pool.size(), 1u);
    EXPECT_EQ(g_uefi.pool.count(record), 1u);
    EXPECT_EQ(ctx.extra_rows, nullptr);
    // No PCI search: bus mastering stays unless asked to stop.
    EXPECT_EQ(g_uefi.count_of("LocateHandleBuffer"), 0u);

    ASSERT_EQ(convert_memory_map_to_mem_ranges(block, ctx.extra_rows, ctx.extra_rows_bytes), EFI_SUCCESS);
    EXPECT_EQ(rows_of(RANGE_USABLE), (std::vector<std::pair<u64, u64>>{{0, FAKE_UEFI_RAM_TOP}}));
}

TEST_P(ExitBoot, ExtraRowsNodeFromNinetySevenDescriptors)
{
    for (unsigned n : {96u, 97u}) {
        SetUp();
        g_uefi.set_memory_map(with_firmware(unmergeable(n - 2)));
        ASSERT_EQ(g_uefi.memory_map().size(), n);
        ASSERT_EQ(run(), EFI_SUCCESS) << n;
        if (n == 96) {
            EXPECT_EQ(ctx.extra_rows, nullptr);
            continue;
        }
        ASSERT_NE(ctx.extra_rows, nullptr);
        EXPECT_EQ(ctx.extra_rows_bytes, 36u);
        auto p = g_uefi.pool.at((u64)(uintptr_t)ctx.extra_rows);
        EXPECT_EQ(p, std::make_pair(u64{36}, u32{EFI_LOADER_DATA}));
    }
}

TEST_P(ExitBoot, StaleKeyIsRetriedOnceWithOnlyGetMemoryMapBetween)
{
    g_uefi.before["ExitBootServices"] = [](const fake_uefi_call &) -> efi_status {
        if (g_uefi.count_of("ExitBootServices") == 1)
            g_uefi.touch_memory_map();
        return ~0ull;
    };
    ASSERT_EQ(run(), EFI_SUCCESS);
    std::vector<std::string> tail(g_uefi.calls.end() - 3, g_uefi.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"ExitBootServices", "GetMemoryMap", "ExitBootServices"}));
    EXPECT_TRUE(g_uefi.boot_services_gone);

    // Refused twice: the second refusal is the answer, no third try.
    SetUp();
    g_uefi.before["ExitBootServices"] = [](const fake_uefi_call &) -> efi_status {
        g_uefi.touch_memory_map();
        return ~0ull;
    };
    EXPECT_EQ(run(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(g_uefi.count_of("ExitBootServices"), 2u);
    EXPECT_TRUE(stub_state.exit_boot_services_called);

    // Another refusal is not retried.
    SetUp();
    g_uefi.fail_call("ExitBootServices", EFI_DEVICE_ERROR);
    EXPECT_EQ(run(), EFI_DEVICE_ERROR);
    EXPECT_EQ(g_uefi.count_of("ExitBootServices"), 1u);
}

TEST_P(ExitBoot, RowsThatWouldNotFitStopTheExitWhileTheFirmwareRemains)
{
    // The map grows by 40 unmergeable descriptors after the node was sized
    // for 100 and before the final fetch: 139 rows, room for 132.
    g_uefi.set_memory_map(with_firmware(unmergeable(98)));
    g_uefi.before["FreePool"] = [](const fake_uefi_call &) -> efi_status {
        if (g_uefi.count_of("FreePool") != 1)
            return ~0ull;
        auto m = g_uefi.memory_map();
        auto more = unmergeable(40, 3 * GiB);
        m.insert(m.end(), more.begin(), more.end());
        g_uefi.set_memory_map(m);
        return ~0ull;
    };
    EXPECT_EQ(run(), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(g_uefi.count_of("ExitBootServices"), 0u);
    EXPECT_FALSE(stub_state.exit_boot_services_called);
    EXPECT_EQ(g_uefi.config_table(STUB_MEMMAP_TABLE_GUID), 0u);
    EXPECT_TRUE(g_uefi.pool.empty());
}

TEST_P(ExitBoot, RowsThatOutgrowTheNodeOnTheRetryAreRefusedToo)
{
    // 100 descriptors when the node is sized, 110 at the final fetch, 140
    // when the refused exit is retried: the rows no longer fit.
    g_uefi.set_memory_map(with_firmware(unmergeable(98)));
    auto grow = [](unsigned n, u64 base) {
        auto m = g_uefi.memory_map();
        auto more = unmergeable(n, base);
        m.insert(m.end(), more.begin(), more.end());
        g_uefi.set_memory_map(m);
    };
    g_uefi.before["FreePool"] = [&](const fake_uefi_call &) -> efi_status {
        if (g_uefi.count_of("FreePool") == 1)
            grow(10, 3 * GiB);
        return ~0ull;
    };
    g_uefi.before["ExitBootServices"] = [&](const fake_uefi_call &) -> efi_status {
        grow(30, 4 * GiB);
        return ~0ull;
    };
    EXPECT_EQ(run(), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(g_uefi.count_of("ExitBootServices"), 1u);
    EXPECT_TRUE(stub_state.exit_boot_services_called);
    EXPECT_FALSE(g_uefi.boot_services_gone);
}

// Descriptors 44 bytes apart are unaligned for the record's u64 fields: the
// sanitizer stops on any load through one. Unaccepted memory takes every
// walk over the map: the table's bounds, the row count and the rows.
TEST_P(ExitBoot, DescriptorsAnyStrideApart)
{
    g_uefi.descriptor_size = 44;
    auto m = with_firmware({efi_desc(EFI_UNACCEPTED_MEMORY, 1 * GiB, 8 * MiB)});
    m.push_back(efi_desc(EFI_RESERVED_MEMORY, 2 * GiB, 4096));
    g_uefi.set_memory_map(m);
    accept_bitmap_table_pointer = 0;
    ASSERT_EQ(run(), EFI_SUCCESS);
    auto *t = (accept_bitmap_table *)(uintptr_t)accept_bitmap_table_pointer;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->first_unit_addr, 1 * GiB);
    EXPECT_EQ(block->efi_handoff_info.mmap_desc_size, 44u);
    ASSERT_EQ(convert_memory_map_to_mem_ranges(block, ctx.extra_rows, ctx.extra_rows_bytes), EFI_SUCCESS);
    EXPECT_EQ(rows_of(RANGE_RESERVED), (std::vector<std::pair<u64, u64>>{{2 * GiB, 4096}}));
    EXPECT_EQ(t->unaccepted_bits[0], 0xfull);
}

// After a refused exit the map is fetched again into the same record: a
// stride under the record's size then fails the exit like a failed fetch.
TEST_P(ExitBoot, RefetchWithDescriptorsSmallerThanTheRecordFails)
{
    g_uefi.before["ExitBootServices"] = [](const fake_uefi_call &) -> efi_status {
        if (g_uefi.count_of("ExitBootServices") == 1) {
            g_uefi.touch_memory_map();
            g_uefi.descriptor_size = 24;
        }
        return ~0ull;
    };
    EXPECT_EQ(run(), EFI_LOAD_ERROR);
    EXPECT_EQ(g_uefi.count_of("ExitBootServices"), 1u);
    EXPECT_FALSE(g_uefi.boot_services_gone);
}

TEST_P(ExitBoot, FailuresBeforeTheExitReleaseWhatTheyMade)
{
    struct row {
        const char *service;
        unsigned nth;
    } rows[] = {
        {"GetMemoryMap", 1},  // exit_boot's own map
        {"AllocatePool", 2},  // the extra-rows node
        {"AllocatePool", 3},  // the final map
        {"InstallConfigurationTable", 1},
        {"GetMemoryMap", 4},  // the final fetch
    };
    for (const row &r : rows) {
        SetUp();
        g_uefi.set_memory_map(with_firmware(unmergeable(100)));
        g_uefi.fail_call(r.service, EFI_DEVICE_ERROR, r.nth);
        efi_status s = run();
        EXPECT_TRUE(efi_is_error(s)) << r.service << r.nth;
        EXPECT_TRUE(g_uefi.pool.empty()) << r.service << r.nth;
        EXPECT_EQ(g_uefi.count_of("ExitBootServices"), 0u);
    }
}

TEST_P(ExitBoot, AcceptanceProtocolAndPciDma)
{
    u64 proto = g_uefi.alloc_firmware(16);
    unsigned accepted = 0;
    g_uefi.put_slot(proto, 0, 0,
                    g_uefi.function("AcceptAll", "w", [&](const fake_uefi_call &c) -> efi_status {
                        EXPECT_EQ(c.arg(0), proto);
                        accepted++;
                        return EFI_DEVICE_ERROR;
                    }));
    g_uefi.install_protocol(0, MEMORY_ACCEPTANCE_PROTOCOL_GUID, proto);
    g_platform.add_pci(0x1b36, 0x0001, 0x0604, 0, 4, 0);  // a bridge, bus mastering on
    ASSERT_EQ(scan_cmdline_for_stub_options("efi=disable_early_pci_dma"), EFI_SUCCESS);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(accepted, 1u);
    EXPECT_EQ(g_platform.command_of(0), 0x03);
    EXPECT_NE(g_uefi.console_utf8().find("EFI stub: ERROR: Memory acceptance protocol failed\r\n"),
              std::string::npos);
}

// Acceptance through the scripted TDX module, merged into ranges.
class Unaccepted : public ExitBoot {
protected:
    // Half-open [start, end) pairs in the order of acceptance. A page extends the last pair when
    // it begins where that pair ends, so 2 MiB and 4 KiB steps over one stretch appear as a single
    // range.
    std::vector<std::pair<u64, u64>> accepted;
    void SetUp() override
    {
        ExitBoot::SetUp();
        // The reset has to come first, as the CPUID answer and the TDCALL handler are installed on
        // the fake CPU below.
        fake_cpu_reset();
        accept_platform = {};
        // The signature is spread over EBX, EDX and ECX in that order, which together read
        // "IntelTDX" padded with four spaces.
        cpuid_regs sig{};
        std::memcpy(&sig.ebx, "Inte", 4);
        std::memcpy(&sig.edx, "lTDX", 4);
        std::memcpy(&sig.ecx, "    ", 4);
        g_fake_cpu.set_cpuid(TDX_CPUID_LEAF, 0, sig);
        g_fake_cpu.on_tdcall = [this](tdcall_regs *r) -> u64 {
            if (r->rax != TDG_MEM_PAGE_ACCEPT)
                return 0;
            // RCX carries the page address with the page level in its low three bits: level 1 is a
            // 2 MiB page, and any other level counts here as 4 KiB. 0x200001, for instance,
            // accepts 2-4 MiB.
            u64 a = r->rcx & ~7ull, len = (r->rcx & 7) == 1 ? 2 * MiB : 4096;
            if (!accepted.empty() && accepted.back().second == a)
                accepted.back().second += len;
            else
                accepted.push_back({a, a + len});
            return 0;
        };
    }
    accept_bitmap_table *table() const
    {
        return (accept_bitmap_table *)(uintptr_t)accept_bitmap_table_pointer;
    }
};
STUB_BOTH_WIDTHS(Unaccepted);

TEST_P(Unaccepted, TableMadeInWholeWordsAndInstalled)
{
    std::vector<efi_memory_descriptor> m = with_firmware({});
    // The unaccepted memory runs from 2 to 22 MiB and from 24 to 40 MiB above 1 GiB. In units of 2
    // MiB from the first address that is 19 bits, with bit 10 standing for the conventional gap.
    m.push_back(efi_desc(EFI_UNACCEPTED_MEMORY, 1 * GiB + 2 * MiB, 20 * MiB));
    m.push_back(efi_desc(EFI_CONVENTIONAL_MEMORY, 1 * GiB + 22 * MiB, 2 * MiB));
    m.push_back(efi_desc(EFI_UNACCEPTED_MEMORY, 1 * GiB + 24 * MiB, 16 * MiB));
    g_uefi.set_memory_map(m);
    ASSERT_EQ(run(), EFI_SUCCESS);
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(g_uefi.config_table(ACCEPT_BITMAP_TABLE_GUID), accept_bitmap_table_pointer);
    EXPECT_EQ(table()->table_version, 1u);
    EXPECT_EQ(table()->unit_bytes, 2 * MiB);
    EXPECT_EQ(table()->first_unit_addr, 1 * GiB + 2 * MiB);
    EXPECT_EQ(table()->bitmap_bytes, 3u);  // 38 MiB from the base, 16 MiB a byte
    auto pool = g_uefi.pool.at(accept_bitmap_table_pointer);
    // The 24-byte header is followed by the 3 bitmap bytes rounded up to one 64-bit word, so the
    // bitmap can be handled in whole words. The ACPI-reclaim type keeps the table out of the
    // usable rows.
    EXPECT_EQ(pool, std::make_pair(u64{24 + 8}, u32{EFI_ACPI_RECLAIM_MEMORY}));
    EXPECT_EQ(table()->unaccepted_bits[0], 0u);  // zero-filled, the padding too

    // The exit merely creates the empty bitmap; it is the conversion that marks the units, so the
    // table must exist by now.
    ASSERT_EQ(convert_memory_map_to_mem_ranges(block, ctx.extra_rows, ctx.extra_rows_bytes), EFI_SUCCESS);
    // Units 0-9 and 11-18 are marked; nothing was accepted at once.
    EXPECT_EQ(table()->unaccepted_bits[0], 0x7fbffull);
    EXPECT_TRUE(accepted.empty());
    // Unaccepted memory is reported as usable, so it merges with the conventional gap into one row
    // of 38 MiB.
    EXPECT_EQ(rows_of(RANGE_USABLE).back(), std::make_pair(1 * GiB + 2 * MiB, 38 * MiB));
}

// An exit that fails while the firmware remains leaves the bitmap table
// recorded, so that the stub's way back to the firmware takes it out.
TEST_P(Unaccepted, TableOfAFailedExitIsTakenOutOnTheWayBack)
{
    std::vector<efi_memory_descriptor> m = with_firmware({});
    m.push_back(efi_desc(EFI_UNACCEPTED_MEMORY, 1 * GiB, 20 * MiB));
    g_uefi.set_memory_map(m);
    g_uefi.fail_call("InstallConfigurationTable", EFI_OUT_OF_RESOURCES, 2);  // the final map's
    EXPECT_TRUE(efi_is_error(run()));
    EXPECT_EQ(g_uefi.count_of("ExitBootServices"), 0u);
    ASSERT_NE(g_uefi.config_table(ACCEPT_BITMAP_TABLE_GUID), 0u);
    uninstall_stub_tables();
    EXPECT_EQ(g_uefi.config_table(ACCEPT_BITMAP_TABLE_GUID), 0u);
    EXPECT_TRUE(g_uefi.pool.empty());
}

// A firmware that installs the bitmap table and answers with a warning has
// installed it: the exit goes on and leaves boot services, rather than
// handing a status that is no error back to a caller that then starts the
// kernel with boot services still running.
TEST_P(Unaccepted, AWarningFromTheTableInstallIsNoFailure)
{
    std::vector<efi_memory_descriptor> m = with_firmware({});
    m.push_back(efi_desc(EFI_UNACCEPTED_MEMORY, 1 * GiB, 20 * MiB));
    g_uefi.set_memory_map(m);
    g_uefi.before["InstallConfigurationTable"] = [](const fake_uefi_call &c) -> efi_status {
        const efi_guid *guid = c.as<const efi_guid>(0);
        if (!efi_guid_equal(*guid, ACCEPT_BITMAP_TABLE_GUID))
            return ~0ull;
        g_uefi.add_config_table(*guid, c.arg(1));
        return EFI_WARN_WRITE_FAILURE;
    };
    efi_status st = run();
    EXPECT_FALSE(efi_is_error(st));
    EXPECT_EQ(g_uefi.count_of("ExitBootServices"), 1u);
    EXPECT_TRUE(g_uefi.boot_services_gone);
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(g_uefi.config_table(ACCEPT_BITMAP_TABLE_GUID), accept_bitmap_table_pointer);
}

TEST_P(Unaccepted, AdoptedOrRefusedFirmwareTables)
{
    u64 t = g_uefi.alloc_firmware(32);
    phys_at<accept_bitmap_table>(t)->table_version = 1;
    g_uefi.add_config_table(ACCEPT_BITMAP_TABLE_GUID, t);
    memory_map_record *map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
    EXPECT_EQ(create_unaccepted_bitmap_table(2, map), EFI_SUCCESS);
    EXPECT_EQ(accept_bitmap_table_pointer, t);

    phys_at<accept_bitmap_table>(t)->table_version = 2;
    EXPECT_EQ(create_unaccepted_bitmap_table(2, map), EFI_UNSUPPORTED);
    EXPECT_NE(g_uefi.console_utf8().find("EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"),
              std::string::npos);
    efi_free_pool(map);

    // No table and no unaccepted memory: none is made.
    SetUp();
    ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
    EXPECT_EQ(create_unaccepted_bitmap_table(2, map), EFI_SUCCESS);
    EXPECT_EQ(accept_bitmap_table_pointer, 0u);
    EXPECT_EQ(g_uefi.pool.size(), 1u);
}

TEST_P(Unaccepted, RangesAreRecordedOrAcceptedAtOnce)
{
    // A header of 24 bytes and one whole word of bitmap, although the table declares a single
    // bitmap byte.
    std::vector<u8> mem(24 + 8, 0);
    accept_bitmap_table *t = (accept_bitmap_table *)mem.data();
    *t = accept_bitmap_table{1, 2 * MiB, 0, 1};
    accept_bitmap_table_pointer = (u64)(uintptr_t)t;

    record_unaccepted_range(1 * MiB, 4 * MiB);  // under two units: all at once
    EXPECT_EQ(accepted, (std::vector<std::pair<u64, u64>>{{1 * MiB, 4 * MiB}}));
    EXPECT_EQ(t->unaccepted_bits[0], 0u);

    accepted.clear();
    // The range is rounded inwards to 2-8 MiB, which is units 1 to 3, or 0xe. The partial units at
    // both ends cannot be expressed in the bitmap and are accepted at once.
    record_unaccepted_range(1 * MiB, 9 * MiB);
    EXPECT_EQ(accepted, (std::vector<std::pair<u64, u64>>{{1 * MiB, 2 * MiB}, {8 * MiB, 9 * MiB}}));
    EXPECT_EQ(t->unaccepted_bits[0], 0xeull);

    // Beyond what the bitmap covers (eight units, 16 MiB): accepted at once.
    accepted.clear();
    record_unaccepted_range(12 * MiB, 24 * MiB);
    EXPECT_EQ(accepted, (std::vector<std::pair<u64, u64>>{{16 * MiB, 24 * MiB}}));
    // 12-16 MiB are units 6 and 7, or 0xc0, added to the 0xe already there: marking keeps earlier
    // bits.
    EXPECT_EQ(t->unaccepted_bits[0], 0xceull);
}

// A firmware table whose base is no multiple of its unit: units are counted
// from the base, as the decompressor's acceptance reads them, so that every
// unaccepted byte is accepted now or lies in a marked unit.
TEST_P(Unaccepted, UnitsCountFromTheBaseOfAnAdoptedTable)
{
    using ranges = std::vector<std::pair<u64, u64>>;
    struct row {
        u64 start, end;
        ranges now;
        u64 bits;
    } rows[] = {
        {4 * MiB, 12 * MiB, {{4 * MiB, 5 * MiB}, {11 * MiB, 12 * MiB}}, 0x1c},
        {0, 12 * MiB, {{0, 1 * MiB}, {11 * MiB, 12 * MiB}}, 0x1f},
        {5 * MiB, 9 * MiB, {}, 0xc},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.start);
        std::vector<u8> mem(24 + 8, 0);
        accept_bitmap_table *t = (accept_bitmap_table *)mem.data();
        *t = accept_bitmap_table{1, 2 * MiB, 1 * MiB, 2};
        accept_bitmap_table_pointer = (u64)(uintptr_t)t;
        accepted.clear();
        record_unaccepted_range(r.start, r.end);
        EXPECT_EQ(accepted, r.now);
        EXPECT_EQ(t->unaccepted_bits[0], r.bits);
        // What the decompressor accepts later closes every gap, and no more.
        accept_range(0, 64 * MiB);
        std::sort(accepted.begin(), accepted.end());
        ranges merged;
        for (auto a : accepted)
            if (!merged.empty() && merged.back().second == a.first)
                merged.back().second = a.second;
            else
                merged.push_back(a);
        EXPECT_EQ(merged, (ranges{{r.start, r.end}}));
    }
}

TEST_P(Unaccepted, AnAdoptedTableIsNotTouchedBeyondItsEnd)
{
    // Three bitmap bytes, and not a byte more: the sanitizer sees any touch.
    u8 *mem = new u8[24 + 3]();
    accept_bitmap_table *t = (accept_bitmap_table *)mem;
    t->table_version = 1;
    t->unit_bytes = 2 * MiB;
    t->first_unit_addr = 64 * MiB;
    // Three bytes are 24 units of 2 MiB, or 48 MiB, so the table covers 64-112 MiB. Of the range
    // below, 60-64 and 112-120 MiB lie outside and are accepted at once, and the middle sets all
    // 24 bits.
    t->bitmap_bytes = 3;
    accept_bitmap_table_pointer = (u64)(uintptr_t)t;
    // Below the base, the whole bitmap, and beyond it.
    record_unaccepted_range(60 * MiB, 120 * MiB);
    EXPECT_EQ(accepted, (std::vector<std::pair<u64, u64>>{{60 * MiB, 64 * MiB}, {112 * MiB, 120 * MiB}}));
    EXPECT_EQ(mem[24], 0xff);
    EXPECT_EQ(mem[25], 0xff);
    EXPECT_EQ(mem[26], 0xff);
    delete[] mem;
}

using Bitmap = StubTest;

TEST_F(Bitmap, SetRange)
{
    struct row {
        u32 start, count;
        u64 w0, w1, w2;
    } rows[] = {
        {60, 8, 0xf000000000000000ull, 0xf, 0},
        {0, 64, ~0ull, 0, 0},
        {0, 0, 0, 0, 0},
        {1, 3, 0xe, 0, 0},
        {63, 1, 0x8000000000000000ull, 0, 0},
        {10, 150, ~0ull << 10, ~0ull, (1ull << 32) - 1},
    };
    for (const row &r : rows) {
        u64 b[3] = {0, 0, 0};
        bitmap_set_range(b, r.start, r.count);
        EXPECT_EQ(b[0], r.w0) << r.start << "+" << r.count;
        EXPECT_EQ(b[1], r.w1) << r.start << "+" << r.count;
        EXPECT_EQ(b[2], r.w2) << r.start << "+" << r.count;
    }
}

}  // namespace

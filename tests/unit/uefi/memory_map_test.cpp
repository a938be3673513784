// Fetching the memory map, the firmware's random numbers and the
// allocation at a random slot.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/fakes/efi_descriptor.h"
#include "tests/fakes/phys_mem.h"
#include "tests/fakes/uefi/stub_fixture.h"
#include "uefi_stub/memory_map.h"
#include "uefi_stub/stub_options.h"

namespace {

// The fake's own region first, so pool keeps working whatever the test map.
std::vector<efi_memory_descriptor> with_firmware(std::vector<efi_memory_descriptor> rest)
{
    // The list is taken by value, so the insertion changes only this copy. The added region covers
    // [0, FAKE_UEFI_RAM_BASE) and is not conventional memory, so it offers no slot to the
    // allocation tests.
    rest.insert(rest.begin(), efi_desc(EFI_BOOT_SERVICES_DATA, 0, FAKE_UEFI_RAM_BASE));
    return rest;
}

class MemoryMap : public StubWidthTest {};
STUB_BOTH_WIDTHS(MemoryMap);

TEST_P(MemoryMap, FetchGivesTheMapWithRoomToGrow)
{
    memory_map_record *map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
    u64 n = g_uefi.memory_map().size();
    EXPECT_EQ(map->desc_size, g_uefi.descriptor_size);
    EXPECT_EQ(map->desc_ver, EFI_MEMORY_DESCRIPTOR_VERSION);
    EXPECT_EQ(map->map_size, n * g_uefi.descriptor_size);
    EXPECT_EQ(map->buff_size, (n + MEMORY_MAP_SLACK_DESCRIPTORS) * g_uefi.descriptor_size);
    EXPECT_EQ(map->map_key, g_uefi.map_key());
    EXPECT_EQ(g_uefi.pool.at((u64)(uintptr_t)map).first, sizeof(memory_map_record) + map->buff_size);
    EXPECT_EQ(g_uefi.pool.at((u64)(uintptr_t)map).second, EFI_LOADER_DATA);
    for (u64 i = 0; i < n; i++)
        EXPECT_EQ(memory_map_entry(map, i).phys_start, g_uefi.memory_map()[i].phys_start);
    EXPECT_EQ(g_uefi.config_table(STUB_MEMMAP_TABLE_GUID), 0u);
    efi_free_pool(map);

    ASSERT_EQ(fetch_memory_map(&map, true), EFI_SUCCESS);
    EXPECT_EQ(g_uefi.config_table(STUB_MEMMAP_TABLE_GUID), (u64)(uintptr_t)map);
    EXPECT_EQ(g_uefi.pool.at((u64)(uintptr_t)map).second, EFI_ACPI_RECLAIM_MEMORY);
}

TEST_P(MemoryMap, FetchFailuresLeaveNothingBehind)
{
    memory_map_record *map = nullptr;
    // A fetch calls GetMemoryMap twice, first for the size and then for the contents. A wrong
    // answer to the first becomes EFI_LOAD_ERROR whatever its status was, while a failure of the
    // second, of the pool or of the table installation comes back unchanged.
    struct row {
        const char *service;
        unsigned nth;
        efi_status status, want;
        bool install;
    } rows[] = {
        // A size query answered with success (an empty map) is no answer.
        {"GetMemoryMap", 1, EFI_SUCCESS, EFI_LOAD_ERROR, false},
        {"GetMemoryMap", 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, false},
        {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, true},
        {"InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, true},
        {"GetMemoryMap", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true},
        {"GetMemoryMap", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false},
    };
    for (const row &r : rows) {
        g_uefi.fail_call(r.service, r.status, r.nth);
        EXPECT_EQ(fetch_memory_map(&map, r.install), r.want) << r.service << r.nth;
        // The rows share one fixture, so this also proves that the next row starts with an empty
        // pool. The table check after it matters most for the rows that ask for installation: an
        // entry left behind would point at a freed block.
        EXPECT_TRUE(g_uefi.pool.empty()) << r.service << r.nth;
        EXPECT_EQ(g_uefi.config_table(STUB_MEMMAP_TABLE_GUID), 0u) << r.service << r.nth;
    }
}

// A stride under the 40-byte record cannot be a memory map: each of its
// descriptors would be read past the next, the last past the buffer.
TEST_P(MemoryMap, DescriptorsSmallerThanTheRecordAreRefused)
{
    for (u32 size : {0u, 24u, 39u})
        for (bool install : {false, true}) {
            g_uefi.descriptor_size = size;
            memory_map_record *map = nullptr;
            EXPECT_EQ(fetch_memory_map(&map, install), EFI_LOAD_ERROR) << size << install;
            EXPECT_TRUE(g_uefi.pool.empty()) << size << install;
            EXPECT_EQ(g_uefi.config_table(STUB_MEMMAP_TABLE_GUID), 0u) << size << install;
        }
    g_uefi.descriptor_size = 40;
    memory_map_record *map = nullptr;
    EXPECT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
}

class RandomSlot : public StubWidthTest {
protected:
    // Runs one allocation with 2 MiB alignment and undoes it, so that successive picks within a
    // test see the same free memory. The size must be a multiple of the page size, since the
    // expected page count is a plain division. When a failure is wanted, the returned address
    // means nothing and callers ignore it.
    u64 pick(u64 size, u32 seed, u64 min = 16 * MiB, u64 max = ~0ull, efi_status want = EFI_SUCCESS)
    {
        u64 addr = 0;
        EXPECT_EQ(alloc_at_random_slot(size, 2 * MiB, &addr, seed, EFI_LOADER_CODE, min, max), want);
        EXPECT_TRUE(g_uefi.pool.empty()) << "the private map stays allocated";
        if (want == EFI_SUCCESS) {
            // pages is looked up by the returned address, so an address that the fake never handed
            // out fails here too.
            EXPECT_EQ(g_uefi.pages.at(addr), std::make_pair(size / EFI_PAGE_SIZE, u32{EFI_LOADER_CODE}));
            efi_free_pages(addr, size / EFI_PAGE_SIZE);
        }
        return addr;
    }
};
STUB_BOTH_WIDTHS(RandomSlot);

TEST_P(RandomSlot, TheExampleDescriptor)
{
    // [16 MiB, 76 MiB), 52 MiB: slots at 16, 18, 20, 22 and 24 MiB.
    g_uefi.set_memory_map(with_firmware({efi_desc(EFI_CONVENTIONAL_MEMORY, 16 * MiB, 60 * MiB)}));
    // The slot index is the high half of seed times slot count. With five slots, 0x33333333 * 5 =
    // 0xffffffff gives index 0, and 0x33333334 * 5 = 0x100000004 gives index 1, hence 18 MiB. The
    // pairs of neighbouring seeds sit on both sides of such a step, and the largest seed still
    // stays at index 4.
    struct row {
        u32 seed;
        u64 addr;
    } rows[] = {{0, 16 * MiB},          {0x33333333, 16 * MiB}, {0x33333334, 18 * MiB},
                {0x80000000, 20 * MiB}, {0xcccccccc, 22 * MiB}, {0xcccccccd, 24 * MiB},
                {0xffffffff, 24 * MiB}};
    for (const row &r : rows)
        EXPECT_EQ(pick(52 * MiB, r.seed), r.addr) << std::hex << r.seed;
}

TEST_P(RandomSlot, Exclusions)
{
    // The same range as in the example above, so only the hot-pluggable attribute can be what
    // leaves it without slots.
    g_uefi.set_memory_map(with_firmware(
        {efi_desc(EFI_CONVENTIONAL_MEMORY, 16 * MiB, 60 * MiB, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE)}));
    pick(52 * MiB, 0, 16 * MiB, ~0ull, EFI_OUT_OF_RESOURCES);

    // Soft-reserved memory counts only with "nosoftreserve".
    g_uefi.set_memory_map(
        with_firmware({efi_desc(EFI_CONVENTIONAL_MEMORY, 16 * MiB, 60 * MiB),
                       efi_desc(EFI_CONVENTIONAL_MEMORY, 2 * GiB, 64 * MiB, EFI_MEMORY_SP)}));
    // The largest seed takes the last slot of all. With the soft-reserved range left out, that is
    // the fifth slot of the first descriptor.
    EXPECT_EQ(pick(52 * MiB, 0xffffffff), 24 * MiB);
    ASSERT_EQ(scan_cmdline_for_stub_options("efi=nosoftreserve"), EFI_SUCCESS);
    // The second range now adds seven slots, from 2 GiB to 2 GiB + 12 MiB, since 64 - 52 = 12. Of
    // the twelve slots in all, the largest seed takes index 11, the last one.
    EXPECT_EQ(pick(52 * MiB, 0xffffffff), 2 * GiB + 12 * MiB);

    // Not conventional: no slot; too small: no slot.
    g_uefi.set_memory_map(with_firmware({efi_desc(EFI_BOOT_SERVICES_CODE, 16 * MiB, 60 * MiB),
                                         efi_desc(EFI_CONVENTIONAL_MEMORY, 100 * MiB, 50 * MiB)}));
    pick(52 * MiB, 0, 16 * MiB, ~0ull, EFI_OUT_OF_RESOURCES);
}

TEST_P(RandomSlot, MoreReliableMemoryWins)
{
    g_uefi.set_memory_map(with_firmware(
        {efi_desc(EFI_CONVENTIONAL_MEMORY, 16 * MiB, 512 * MiB),
         efi_desc(EFI_CONVENTIONAL_MEMORY, 1 * GiB, 64 * MiB, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE)}));
    // The ordinary range has (512 - 8) / 2 + 1 = 253 slots and the reliable one 29. If both were
    // counted, seed 0 would land at 16 MiB, so the range check fails as soon as ordinary memory
    // takes part.
    for (u32 seed : {0u, 0x12345678u, 0xffffffffu}) {
        u64 a = pick(8 * MiB, seed);
        EXPECT_GE(a, 1 * GiB) << seed;
        EXPECT_LE(a + 8 * MiB, 1 * GiB + 64 * MiB) << seed;
    }
}

TEST_P(RandomSlot, TheLimitCutsADescriptor)
{
    // [3.5 GiB, 5 GiB) under a 4 GiB - 1 limit: the last slot ends at 4 GiB.
    g_uefi.set_memory_map(
        with_firmware({efi_desc(EFI_CONVENTIONAL_MEMORY, 3 * GiB + 512 * MiB, 1536 * MiB)}));
    // The limit is the last usable address, not one past it: a slot whose final byte is 0xffffffff
    // is still allowed.
    EXPECT_EQ(pick(256 * MiB, 0xffffffff, 16 * MiB, 0xffffffff), 4 * GiB - 256 * MiB);
    EXPECT_EQ(pick(256 * MiB, 0, 16 * MiB, 0xffffffff), 3 * GiB + 512 * MiB);
    // Without the limit the same seed reaches the end of the descriptor, so it was the limit that
    // moved the result above.
    EXPECT_EQ(pick(256 * MiB, 0xffffffff), 5 * GiB - 256 * MiB);
    // min 0 becomes the alignment, and a size rounds up to pages.
    g_uefi.set_memory_map(with_firmware({efi_desc(EFI_CONVENTIONAL_MEMORY, 1 * MiB, 7 * MiB)}));
    u64 addr = 0;
    // Called directly because pick() expects whole pages. The range starts at 1 MiB, which is not
    // 2 MiB aligned, so the first slot is at 2 MiB, and 4097 bytes take two pages.
    ASSERT_EQ(alloc_at_random_slot(4097, 2 * MiB, &addr, 0, EFI_LOADER_DATA, 0, ~0ull), EFI_SUCCESS);
    EXPECT_EQ(addr, 2 * MiB);
    EXPECT_EQ(g_uefi.pages.at(addr).first, 2u);
}

// A stride that is no multiple of 8 leaves descriptors unaligned: the
// sanitizer stops on any u64 load or store through one.
TEST_P(RandomSlot, DescriptorsAnyStrideApart)
{
    g_uefi.descriptor_size = 44;
    g_uefi.set_memory_map(with_firmware({efi_desc(EFI_CONVENTIONAL_MEMORY, 16 * MiB, 60 * MiB)}));
    EXPECT_EQ(pick(52 * MiB, 0xffffffff), 24 * MiB);
    EXPECT_EQ(pick(52 * MiB, 0), 16 * MiB);
}

// Descriptors at the top of the address space. One whose start rounds up
// past 2^64 counted some 2^43 slots nowhere in memory; one that ends exactly
// at 2^64 keeps its seven: 5 + 7 slots in all, the seeds below prove it.
TEST_P(RandomSlot, DescriptorsAtTheTopOfTheAddressSpace)
{
    const u64 top = 0;  // 2^64, wrapped
    g_uefi.set_memory_map(with_firmware({
        efi_desc(EFI_CONVENTIONAL_MEMORY, 16 * MiB, 60 * MiB),        // slots at 16 .. 24 MiB
        efi_desc(EFI_CONVENTIONAL_MEMORY, top - 64 * MiB, 64 * MiB),  // ends at 2^64: 7 slots
        efi_desc(EFI_CONVENTIONAL_MEMORY, top - 1 * MiB, 1 * MiB),    // its start rounds past 2^64
    }));
    struct row {
        u32 seed;
        u64 addr;
    } rows[] = {{0, 16 * MiB}, {0x2aaaaaab, 20 * MiB}, {0x55555556, 24 * MiB}};
    for (const row &r : rows)
        EXPECT_EQ(pick(52 * MiB, r.seed), r.addr) << std::hex << r.seed;
}

TEST_P(RandomSlot, TheFirmwareMayRefuseTheChosenPlace)
{
    g_uefi.set_memory_map(with_firmware({efi_desc(EFI_CONVENTIONAL_MEMORY, 16 * MiB, 60 * MiB)}));
    g_uefi.fail_call("AllocatePages", EFI_NOT_FOUND);
    pick(52 * MiB, 0, 16 * MiB, ~0ull, EFI_NOT_FOUND);
    // A refusal is final: the firmware's status is returned and no second slot is tried.
    EXPECT_EQ(g_uefi.count_of("AllocatePages"), 1u);
    // A size query answered with success makes the private map fetch fail, and that status passes
    // through the allocation.
    g_uefi.fail_call("GetMemoryMap", EFI_SUCCESS);
    pick(52 * MiB, 0, 16 * MiB, ~0ull, EFI_LOAD_ERROR);
}

TEST_P(MemoryMap, FirmwareRandom)
{
    u8 out[8] = {};
    EXPECT_EQ(get_firmware_random(8, out), EFI_NOT_FOUND);

    u64 rng = g_uefi.alloc_firmware(16);
    // Starts at 1 so that the later check for 0 proves the call arrived and passed a null
    // algorithm, which asks the firmware for its default.
    u64 seen_algorithm = 1;
    // GetRNG is the second pointer of the protocol, hence offset 8 with 64-bit and 4 with 32-bit
    // firmware. Its arguments are the protocol itself, the algorithm, the length and the buffer.
    g_uefi.put_slot(rng, 8, 4, g_uefi.function("GetRNG", "wwww", [&](const fake_uefi_call &c) -> efi_status {
        EXPECT_EQ(c.arg(0), rng);
        seen_algorithm = c.arg(1);
        u8 *p = c.as<u8>(3);
        for (u64 i = 0; i < c.arg(2); i++)
            p[i] = (u8)(0xa0 + i);
        return EFI_SUCCESS;
    }));
    g_uefi.install_protocol(0, EFI_RNG_PROTOCOL_GUID, rng);
    EXPECT_EQ(get_firmware_random(8, out), EFI_SUCCESS);
    EXPECT_EQ(seen_algorithm, 0u);
    EXPECT_EQ(out[0], 0xa0);
    EXPECT_EQ(out[7], 0xa7);
    // An error from the protocol itself is handed on, unlike the EFI_NOT_FOUND above, which means
    // there is no protocol.
    g_uefi.fail_call("GetRNG", EFI_DEVICE_ERROR);
    EXPECT_EQ(get_firmware_random(8, out), EFI_DEVICE_ERROR);
}

}  // namespace

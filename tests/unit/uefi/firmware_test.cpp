// The firmware call rule in both widths and the stub's firmware primitives,
// against the fake firmware.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/phys_mem.h"
#include "tests/fakes/uefi/stub_fixture.h"
#include "uefi_stub/firmware.h"

namespace {

using StatusWidth = StubTest;

// An error status carries its flag in the top bit of its own width: bit 31 in the narrow form, bit
// 63 in the wide one. Widening moves that bit and keeps the 31 bits below it, so 0x80000005
// becomes 0x8000000000000005 and 0xffffffff becomes 0x800000007fffffff. A warning such as 5 has no
// flag and passes unchanged. Each row is checked in both directions, so the pair must lose nothing
// on a round trip.
TEST_F(StatusWidth, WideningAndNarrowing)
{
    struct row {
        u32 narrow;
        efi_status wide;
    } rows[] = {
        {0, EFI_SUCCESS},
        {5, EFI_WARN_STALE_DATA},
        {0x80000005, 0x8000000000000005ull},
        {0x80000009, EFI_OUT_OF_RESOURCES},
        {0xffffffff, 0x800000007fffffffull},
    };
    for (const row &r : rows) {
        EXPECT_EQ(efi_widen_status(r.narrow), r.wide) << std::hex << r.narrow;
        EXPECT_EQ(efi_narrow_status(r.wide), r.narrow) << std::hex << r.wide;
    }
}

// Each GUID against its registry text: the text's groups are stored with
// the first three little-endian.
using Guids = StubTest;

TEST_F(Guids, MatchTheirRegistryText)
{
    struct row {
        const efi_guid &guid;
        const char *text;
    } rows[] = {
        {EFI_LOADED_IMAGE_PROTOCOL_GUID, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
        {EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, "bc62157e-3e33-4fec-9920-2d3b36d750df"},
        {EFI_DEVICE_PATH_PROTOCOL_GUID, "09576e91-6d3f-11d2-8e39-00a0c969723b"},
        {EFI_DXE_SERVICES_TABLE_GUID, "05ad34ba-6f02-4214-952e-4da0398e2bb9"},
        {EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, "f4560cf6-40ec-4b4a-a192-bf1d57d0b189"},
        {EFI_LOAD_FILE_PROTOCOL_GUID, "56ec3091-954c-11d2-8e3f-00a0c969723b"},
        {EFI_LOAD_FILE2_PROTOCOL_GUID, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
        {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "964e5b22-6459-11d2-8e39-00a0c969723b"},
        {EFI_FILE_INFO_ID_GUID, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
        {EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042a9de-23dc-4a38-96fb-7aded080516a"},
        {EFI_PCI_IO_PROTOCOL_GUID, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"},
        {EFI_GLOBAL_VARIABLE_GUID, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
        {EFI_RNG_PROTOCOL_GUID, "3152bca5-eade-433d-862e-c01cdc291f44"},
        {EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "387477c1-69c7-11d2-8e39-00a0c969723b"},
        {EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "387477c2-69c7-11d2-8e39-00a0c969723b"},
        {STUB_MEMMAP_TABLE_GUID, "800f683f-d08b-423a-a293-965c3c6fe2b4"},
        {MEMORY_ACCEPTANCE_PROTOCOL_GUID, "c5a010fe-38a7-4531-8a4a-0500d2fd1649"},
    };
    for (const row &r : rows) {
        std::string hex;
        for (const char *c = r.text; *c; c++)
            if (*c != '-')
                hex += *c;
        // The parsing below takes two digits at 2 * i for sixteen bytes, and substr or stoi would
        // throw on a shorter text. A mistyped row therefore stops the test here, with its text in
        // the message.
        ASSERT_EQ(hex.size(), 32u) << r.text;
        u8 want[16];
        for (int i = 0; i < 16; i++)
            want[i] = (u8)std::stoi(hex.substr(2 * i, 2), nullptr, 16);
        // order[i] is the position in the text of the byte stored at i. The group 5b1b31a1 is
        // stored as a1 31 1b 5b and 9562 as 62 95, while the last eight bytes keep the order of
        // the text.
        const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(r.guid.bytes[i], want[order[i]]) << r.text << " byte " << i;
    }
}

// The suite runs against a 64-bit firmware and a 32-bit one. In the 32-bit case, mixed mode, a
// 64-bit argument travels as two 32-bit slots, and pointers and UINTNs written by the firmware are
// four bytes wide.
class CallRule : public StubWidthTest {};
STUB_BOTH_WIDTHS(CallRule);

TEST_P(CallRule, ArgumentsReachTheFirmwareInTheirSlots)
{
    std::vector<u64> seen;
    // The signature string tells the fake how to gather the slots again: w for an efi_word, q for
    // an efi_wide. It has to match the argument types of the efi_call below, or the halves would
    // be joined wrongly.
    u64 fn = g_uefi.function("probe", "wqwq", [&](const fake_uefi_call &c) -> efi_status {
        for (unsigned i = 0; i < 4; i++)
            seen.push_back(c.arg(i));
        return EFI_SUCCESS;
    });
    // Six slots in mixed mode: 1, lo, hi, 3, lo, hi; the fake refuses any
    // non-zero slot beyond them.
    EXPECT_EQ(efi_call(fn, efi_word{0x11}, efi_wide{0x1122334455667788ull}, efi_word{0x33},
                       efi_wide{0xfedcba9876543210ull}),
              EFI_SUCCESS);
    // The halves of both wide values differ, so a swapped or dropped half shows. In mixed mode
    // 0x1122334455667788 goes out as 0x55667788, then 0x11223344.
    EXPECT_EQ(seen, (std::vector<u64>{0x11, 0x1122334455667788ull, 0x33, 0xfedcba9876543210ull}));
}

TEST_P(CallRule, StatusesComeBackInTheSixtyFourBitForm)
{
    // The fake answers each status in its own width's form.
    efi_status answer = 0;
    // The lambda holds answer by reference, so one registered function serves the whole loop and
    // returns what the current pass has stored.
    u64 fn = g_uefi.function("status", "", [&](const fake_uefi_call &) -> efi_status { return answer; });
    for (efi_status s : {EFI_SUCCESS, EFI_WARN_BUFFER_TOO_SMALL, EFI_LOAD_ERROR, EFI_OUT_OF_RESOURCES,
                         EFI_BUFFER_TOO_SMALL}) {
        answer = s;
        EXPECT_EQ(efi_call(fn), s) << std::hex << s;
    }
}

TEST_P(CallRule, OutParametersLoseTheirPoisonedHighHalf)
{
    u64 iface = 0;
    u64 handle = g_uefi.install_protocol(0, EFI_RNG_PROTOCOL_GUID, 0x123450);
    // A 32-bit firmware writes four bytes of this eight-byte variable. If the wrapper did not
    // clear the upper half, the result would read 0xdeadbeef00123450 instead of 0x123450.
    void *out = (void *)0xdeadbeef00000000ull;
    EXPECT_EQ(efi_handle_protocol((efi_handle)handle, &EFI_RNG_PROTOCOL_GUID, &out), EFI_SUCCESS);
    iface = (u64)(uintptr_t)out;
    EXPECT_EQ(iface, 0x123450u);

    // An in/out UINTN keeps its low half: the map size the stub offers.
    u64 size = 0xdeadbeef00000000ull, key = 0xdeadbeef00000000ull, desc = 0xdeadbeef00000000ull;
    u32 ver = 0;
    // The low half of size is zero, so no room is offered and the null buffer is acceptable. The
    // firmware answers with the size it needs, and the key and stride are filled in by the same
    // call.
    EXPECT_EQ(efi_get_memory_map(&size, nullptr, &key, &desc, &ver), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, g_uefi.memory_map().size() * g_uefi.descriptor_size);
    EXPECT_EQ(key, g_uefi.map_key());
    EXPECT_EQ(desc, g_uefi.descriptor_size);

    void *buffer = (void *)0xdeadbeef00000000ull;
    ASSERT_EQ(efi_allocate_pool(EFI_LOADER_DATA, 24, &buffer), EFI_SUCCESS);
    EXPECT_EQ(g_uefi.pool.count((u64)(uintptr_t)buffer), 1u);
    efi_free_pool(buffer);
}

TEST_P(CallRule, PhysicalAddressesAreSixtyFourBitInBothWidths)
{
    // The address is both input and output: it goes in as the highest byte the range may use and
    // comes back as its start. Two pages ending at 0x3fffffff start at 0x40000000 - 0x2000 =
    // 0x3fffe000.
    u64 addr = 0x3fffffff;
    ASSERT_EQ(efi_allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, 2, &addr), EFI_SUCCESS);
    EXPECT_EQ(addr, 0x3fffe000u);
    EXPECT_EQ(g_uefi.pages.at(addr), std::make_pair(u64{2}, u32{EFI_LOADER_DATA}));
    // FreePages takes the address in two slots.
    EXPECT_EQ(efi_free_pages(addr, 2), EFI_SUCCESS);
    EXPECT_TRUE(g_uefi.pages.empty());
}

class Primitives : public StubWidthTest {};
STUB_BOTH_WIDTHS(Primitives);

TEST_P(Primitives, FindConfigTable)
{
    // No entries: the array is not read at all.
    g_uefi.put_slot((u64)(uintptr_t)stub_state.system_table,
                    offsetof(efi_system_table64, configuration_table),
                    offsetof(efi_system_table32, configuration_table), 0x7ff00000);
    EXPECT_EQ(find_config_table(EFI_RNG_PROTOCOL_GUID), 0u);

    // A fresh fixture drops the array pointer planted above, so the entries added next land in a
    // proper table.
    SetUp();
    g_uefi.add_config_table(EFI_DXE_SERVICES_TABLE_GUID, 0x300000);
    g_uefi.add_config_table(STUB_MEMMAP_TABLE_GUID, 0x7fffe000);
    // The wanted entry is the second one, so the search has to step past an entry that does not
    // match.
    EXPECT_EQ(find_config_table(STUB_MEMMAP_TABLE_GUID), 0x7fffe000u);
    EXPECT_EQ(find_config_table(EFI_DXE_SERVICES_TABLE_GUID), 0x300000u);
    EXPECT_EQ(find_config_table(EFI_RNG_PROTOCOL_GUID), 0u);

    // A count with bit 31 set reads as negative: nothing is found.
    g_uefi.put_slot((u64)(uintptr_t)stub_state.system_table,
                    offsetof(efi_system_table64, number_of_table_entries),
                    offsetof(efi_system_table32, number_of_table_entries), 0x80000002u);
    // Both entries are still in place. A search that took the count as unsigned would find this
    // GUID at the second entry.
    EXPECT_EQ(find_config_table(STUB_MEMMAP_TABLE_GUID), 0u);
}

// The limit names the last usable byte and is rounded down to the end of a whole page: 0x12345
// gives 0x12000 - 1 = 0x11fff, and 4095 stays 0xfff. With 4094 not even one page fits. A 32-bit
// firmware is asked for at most 0xffffffff. Sizes round up, so 8193 bytes take three pages.
TEST_P(Primitives, AllocPagesBelowAsksForTheRightLimit)
{
    struct row {
        u64 size, max;
        u64 asked64, asked32;  // AllocateMaxAddress limit; 0: no call
        u64 pages;
        efi_status status;
    } rows[] = {
        {4096, ~0ull, ~0ull, 0xffffffff, 1, EFI_SUCCESS},
        {4096, 0x7fffffff, 0x7fffffff, 0x7fffffff, 1, EFI_SUCCESS},
        {4096, 0x12345, 0x11fff, 0x11fff, 1, EFI_OUT_OF_RESOURCES},
        {1, ~0ull, ~0ull, 0xffffffff, 1, EFI_SUCCESS},
        {8193, 0x3fffffff, 0x3fffffff, 0x3fffffff, 3, EFI_SUCCESS},
        {4096, 4095, 0xfff, 0xfff, 1, EFI_OUT_OF_RESOURCES},
        // Below the first page's last byte nothing can be met: no call.
        {4096, 4094, 0, 0, 0, EFI_OUT_OF_RESOURCES},
        {4096, 0, 0, 0, 0, EFI_OUT_OF_RESOURCES},
    };
    for (const row &r : rows) {
        // The row that expects no call counts from zero, so the calls of earlier rows must go
        // first.
        g_uefi.calls.clear();
        u64 asked = 0, pages = 0, type = 0, kind = 0;
        // The hook runs before the fake's own AllocatePages and copies the limit while it is still
        // there, since a successful call overwrites it with the address. Returning ~0ull lets the
        // call go on to the fake.
        g_uefi.before["AllocatePages"] = [&](const fake_uefi_call &c) -> efi_status {
            kind = c.arg(0);
            type = c.arg(1);
            pages = c.arg(2);
            std::memcpy(&asked, c.ptr(3), 8);
            return ~0ull;
        };
        // A recognisable value, so that a refusal without a firmware call can be seen to leave the
        // caller's address alone.
        u64 addr = 0x5a5a;
        efi_status s = alloc_pages_below(r.size, &addr, r.max);
        EXPECT_EQ(s, r.status) << r.max;
        u64 want = wide() ? r.asked64 : r.asked32;
        if (want == 0) {
            EXPECT_EQ(g_uefi.count_of("AllocatePages"), 0u) << r.max;
            EXPECT_EQ(addr, 0x5a5au);
            continue;
        }
        EXPECT_EQ(asked, want) << r.max;
        EXPECT_EQ(kind, EFI_ALLOCATE_MAX_ADDRESS);
        EXPECT_EQ(type, EFI_LOADER_DATA);
        EXPECT_EQ(pages, r.pages) << r.size;
        if (s == EFI_SUCCESS) {
            // The last byte may equal the limit, hence the - 1.
            EXPECT_LE(addr + r.pages * 4096 - 1, want);
            free_pages_range(r.size, addr);
        }
    }
    EXPECT_TRUE(g_uefi.pages.empty());
}

TEST_P(Primitives, FreePagesRangeAndPoolCleanup)
{
    free_pages_range(0, 0x2000000);
    EXPECT_EQ(g_uefi.count_of("FreePages"), 0u);

    u64 addr = 0;
    // Both calls take bytes, not pages. 5000 bytes are two pages, and free_pages_range must round
    // up in the same way or a page would stay allocated.
    ASSERT_EQ(alloc_pages_below(5000, &addr, ~0ull), EFI_SUCCESS);
    EXPECT_EQ(g_uefi.pages.at(addr).first, 2u);
    free_pages_range(5000, addr);
    EXPECT_TRUE(g_uefi.pages.empty());

    void *none = nullptr;
    // The cleanup takes the address of the pointer and makes no firmware call when that pointer is
    // null.
    free_pool_cleanup(&none);
    EXPECT_EQ(g_uefi.count_of("FreePool"), 0u);
    {
        efi_pool_buffer p;
        ASSERT_EQ(efi_allocate_pool(EFI_LOADER_DATA, 100, p.out()), EFI_SUCCESS);
        EXPECT_EQ(g_uefi.pool.size(), 1u);
    }
    EXPECT_TRUE(g_uefi.pool.empty());

    // A buffer handed on outlives its owner; a failed allocation leaves the
    // owner nothing to free.
    void *kept = nullptr;
    {
        efi_pool_buffer p;
        ASSERT_EQ(efi_allocate_pool(EFI_LOADER_DATA, 100, p.out()), EFI_SUCCESS);
        // After release() the destructor frees nothing, so the test has to free the buffer itself
        // below.
        kept = p.release();
    }
    EXPECT_EQ(g_uefi.pool.count((u64)(uintptr_t)kept), 1u);
    efi_free_pool(kept);
    g_uefi.fail_call("AllocatePool", EFI_OUT_OF_RESOURCES);
    {
        efi_pool_buffer p;
        // A stale pointer is planted in the owner. If it survived the failed allocation, the
        // destructor would pass 0xdead0000 to FreePool.
        p.ptr = (void *)0xdead0000;
        EXPECT_EQ(efi_allocate_pool(EFI_LOADER_DATA, 100, p.out()), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(p.get(), nullptr);
    }
    // One call came from the first owner's destructor and one from the explicit free of kept. The
    // null cleanup, the released owner and the failed allocation add none.
    EXPECT_EQ(g_uefi.count_of("FreePool"), 2u);
}

TEST_P(Primitives, ReadFirmwareVariable)
{
    g_uefi.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {1});
    u8 data[4] = {};
    u32 attributes = 0;
    // The size goes in as the room available and comes back as the variable's length. Its low half
    // offers four bytes; the poisoned upper half must be gone when the result, 1, is read.
    u64 size = 0xdeadbeef00000000ull | sizeof data;
    EXPECT_EQ(read_firmware_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, &attributes, &size, data),
              EFI_SUCCESS);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(attributes, 6u);
    EXPECT_EQ(data[0], 1);

    size = 0;
    // With no room offered the call still reports the length needed, which lets a caller ask first
    // and allocate afterwards. The attributes may be left out with a null pointer.
    EXPECT_EQ(read_firmware_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, data),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(read_firmware_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, data),
              EFI_NOT_FOUND);
}

TEST_P(Primitives, HandleBuffersAndDevicePaths)
{
    u64 a = g_uefi.install_protocol(0, EFI_PCI_IO_PROTOCOL_GUID, 0x1230);
    u64 b = g_uefi.install_protocol(0, EFI_PCI_IO_PROTOCOL_GUID, 0x4560);
    u64 count = 0xdeadbeef00000000ull;
    void *buffer = nullptr;
    ASSERT_EQ(efi_locate_handle_buffer(EFI_BY_PROTOCOL, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &buffer),
              EFI_SUCCESS);
    ASSERT_EQ(count, 2u);
    // Handles in the buffer are as wide as the firmware's pointers, so the elements are read
    // through efi_handle_at and not by indexing an array of native pointers.
    EXPECT_EQ((u64)(uintptr_t)efi_handle_at(buffer, 0), a);
    EXPECT_EQ((u64)(uintptr_t)efi_handle_at(buffer, 1), b);
    // The handle buffer comes from the pool and belongs to the caller; after this free nothing of
    // the call remains.
    efi_free_pool(buffer);
    EXPECT_TRUE(g_uefi.pool.empty());
    EXPECT_EQ(
        efi_locate_handle_buffer(EFI_BY_PROTOCOL, &EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr, &count, &buffer),
        EFI_NOT_FOUND);

    // The handle whose path is the longest prefix wins; the path moves on.
    std::vector<u8> vendor = {4, 3, 20, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<u8> end = {0x7f, 0xff, 4, 0};
    std::vector<u8> file = {4, 4, 8, 0, 'k', 0, 0, 0};
    // Without its end node, short_path is a prefix of long_path, which has the file node in
    // between.
    std::vector<u8> short_path = vendor, long_path = vendor;
    short_path.insert(short_path.end(), end.begin(), end.end());
    long_path.insert(long_path.end(), file.begin(), file.end());
    long_path.insert(long_path.end(), end.begin(), end.end());
    u64 h_short = g_uefi.install_device_path(0, short_path);
    g_uefi.install_protocol(h_short, EFI_LOAD_FILE2_PROTOCOL_GUID, 0x7770);
    // This handle matches the whole path but lacks the protocol asked for, so the lookup must pass
    // over it and settle for the shorter match.
    u64 h_none = g_uefi.install_device_path(0, long_path);
    (void)h_none;
    u64 asked = g_uefi.alloc_firmware(long_path.size());
    std::memcpy(phys_mem_ptr(asked), long_path.data(), long_path.size());
    void *path = (void *)(uintptr_t)asked;
    efi_handle device = (efi_handle)0xdeadbeef00000000ull;
    ASSERT_EQ(efi_locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &device), EFI_SUCCESS);
    EXPECT_EQ((u64)(uintptr_t)device, h_short);
    // The path now points past the 20 matched bytes, at the file node, which is what remains for
    // the protocol's user to interpret.
    EXPECT_EQ((u64)(uintptr_t)path, asked + vendor.size());
    EXPECT_EQ(efi_locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &device), EFI_NOT_FOUND);
}

TEST_P(Primitives, TheFakeRefusesCallsOnceBootServicesAreGone)
{
    g_uefi.boot_services_gone = true;
    // The macro passes when the statement raises exactly one non-fatal failure containing this
    // text. It proves that the fake itself fails a test whose code calls a boot service too late,
    // a check the exit tests can lean on.
    EXPECT_NONFATAL_FAILURE(efi_stall(1), "after ExitBootServices");
}

}  // namespace

// The platform quirks against the fake firmware in both widths: PCI option
// ROM nodes, bus mastering stopped on bridges, Apple's device properties and
// set-OS call, the SMBIOS lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/boot_format.h"
#include "tests/fakes/phys_mem.h"
#include "tests/fakes/uefi/stub_fixture.h"
#include "uefi_stub/quirks.h"

namespace {

// Simulated physical address of the block handed to the quirks. The node that a loader chained
// earlier is placed 0x1000 above it.
constexpr u64 BLOCK = 0x30000000;

class Quirks : public StubWidthTest {
protected:
    boot_info_block *bp = nullptr;
    void SetUp() override
    {
        StubWidthTest::SetUp();
        show_information_messages();
        bp = (boot_info_block *)phys_mem_ptr(BLOCK);
        std::memset(bp, 0, sizeof *bp);
    }
    std::vector<const setup_data_node *> nodes() const
    {
        std::vector<const setup_data_node *> v;
        for (u64 at = bp->boot_header.node_list_head; at;
             at = ((const setup_data_node *)phys_mem_ptr(at))->next_node)
            v.push_back((const setup_data_node *)phys_mem_ptr(at));
        return v;
    }
};

// New nodes must be appended behind what is already chained, in the order in which the devices
// were added, and a device without a ROM must leave no gap.
TEST_P(Quirks, RomNodesInHandleOrderAfterExistingNodes)
{
    // A node a handover loader had already chained.
    auto *old = (setup_data_node *)phys_mem_ptr(BLOCK + 0x1000);
    *old = {0, 99, 0};
    bp->boot_header.node_list_head = BLOCK + 0x1000;

    std::vector<u8> rom1 = pattern(600, 1), rom2 = pattern(0x1000, 2);
    g_platform.add_pci(0x8086, 0x100e, 0x0200, 0, 3, 0, rom1);
    g_platform.add_pci(0x1234, 0x1111, 0x0300, 0, 2, 0);  // no ROM
    g_platform.add_pci(0x1af4, 0x1000, 0x0200, 1, 5, 2, rom2);
    collect_pci_option_roms(bp);

    auto n = nodes();
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0], old);
    struct want {
        u16 vendor, device;
        u64 bus, dev, fn;
        const std::vector<u8> *rom;
    } w[] = {{0x8086, 0x100e, 0, 3, 0, &rom1}, {0x1af4, 0x1000, 1, 5, 2, &rom2}};
    for (int i = 0; i < 2; i++) {
        const setup_data_node *node = n[i + 1];
        EXPECT_EQ(node->node_type, NODE_PCI_ROM);
        // The body is 48 bytes of fixed fields followed by the image, so the 600-byte ROM gives
        // 648.
        EXPECT_EQ(node->body_len, w[i].rom->size() + 48);
        const auto *body = (const pci_rom_body *)node->body;
        EXPECT_EQ(body->vendor_id, w[i].vendor);
        EXPECT_EQ(body->device_id, w[i].device);
        EXPECT_EQ(body->pad, 0u);
        EXPECT_EQ(body->rom_size, w[i].rom->size());
        EXPECT_EQ(body->pci_segment, 0u);
        EXPECT_EQ(body->pci_bus, w[i].bus);
        EXPECT_EQ(body->pci_device, w[i].dev);
        EXPECT_EQ(body->pci_function, w[i].fn);
        EXPECT_EQ(std::vector<u8>(body->rom_image, body->rom_image + body->rom_size), *w[i].rom);
        // The lookup by the node's own address shows that the node starts its pool buffer. Loader
        // data is the memory type that stays with the loaded system after boot services end.
        EXPECT_EQ(g_uefi.pool.at((u64)(uintptr_t)node).second, (u32)EFI_LOADER_DATA);
    }
    EXPECT_EQ(n[2]->next_node, 0u);
    EXPECT_EQ(pool_held(), 2u);  // the nodes; the handle buffer went back
}

// Each row starts from a fresh SetUp and records the sizes asked of AllocatePool. That separates
// images rejected by size before any node is requested from failures after the request, where the
// node must be freed again.
TEST_P(Quirks, RomSizesAndFailures)
{
    std::vector<u64> pool_asked;
    struct row {
        const char *what;
        u64 rom_size;
        const char *fail;
        bool asked;  // AllocatePool asked for a node
        // Null leaves the console unchecked, as for the 16 MiB row, where only the request itself
        // is tested.
        const char *message;
    } rows[] = {
        {"size 0", 0, nullptr, false, ""},
        {"16 MiB + 1", 0x1000001, nullptr, false, ""},
        {"exactly 16 MiB", 0x1000000, nullptr, true, nullptr},
        // (an injected failure answers before the hook sees the call)
        {"no pool", 64, "AllocatePool", false, "EFI stub: ERROR: Failed to allocate memory for 'rom'\n"},
        {"vendor read", 64, "Pci.Read", true, "EFI stub: ERROR: Failed to read rom->vendor\n"},
        {"location", 64, "GetLocation", true, ""},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        pool_asked.clear();
        g_uefi.before["AllocatePool"] = [&pool_asked](const fake_uefi_call &c) -> efi_status {
            pool_asked.push_back(c.arg(1));
            // All ones is no answer to the caller: it lets the fake carry out the allocation. The
            // vendor read row needs that, since it fails only after the node exists.
            return ~0ull;
        };
        // The image lies in simulated RAM, large enough for any size here.
        fake_pci_device &d = g_platform.add_pci(0x8086, 0x100e, 0x0200, 0, 3, 0, pattern(64, 1), r.rom_size);
        (void)d;
        if (r.fail)
            g_uefi.fail_call(r.fail, EFI_DEVICE_ERROR);
        collect_pci_option_roms(bp);
        bool asked = false;
        // Other allocations can be in the list too, so the node's is found by its size: the image
        // plus 64 bytes, that is 48 of fixed body fields and 16 of node header. A 64-byte ROM asks
        // for 128.
        for (u64 a : pool_asked)
            asked |= a == r.rom_size + 64;
        EXPECT_EQ(asked, r.asked);
        if (r.message)
            EXPECT_EQ(console(), r.message);
        if (r.rom_size != 0x1000000) {
            EXPECT_EQ(nodes().size(), r.fail || r.rom_size != 64 ? 0u : 1u);
            EXPECT_EQ(pool_held(), 0u);
        }
    }
}

// Bus mastering must end on bridges alone, while the disconnect list follows a different rule: it
// leaves out the bridge on bus 0 and the VGA device on bus 2.
TEST_P(Quirks, BridgeDmaStop)
{
    // bus 0 bridge, NIC and bridge on bus 1, VGA on bus 2.
    g_platform.add_pci(0x1b36, 0x0001, 0x0604, 0, 4, 0);
    g_platform.add_pci(0x8086, 0x100e, 0x0200, 1, 1, 0);
    g_platform.add_pci(0x1b36, 0x0001, 0x0604, 1, 2, 0);
    g_platform.add_pci(0x1234, 0x1111, 0x0300, 2, 0, 0);
    stop_pci_bridge_dma();
    const std::vector<u64> h = {g_platform.pci[1].handle, g_platform.pci[2].handle};
    EXPECT_EQ(g_platform.disconnected, h);
    // Bit 2 of the PCI command register is bus mastering. Clearing it turns 0x07 into 0x03 and
    // keeps I/O and memory decoding on; the network card and the VGA device stay at 0x07.
    EXPECT_EQ(g_platform.command_of(0), 0x03);
    EXPECT_EQ(g_platform.command_of(1), 0x07);
    EXPECT_EQ(g_platform.command_of(2), 0x03);
    EXPECT_EQ(g_platform.command_of(3), 0x07);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(pool_held(), 0u);

    SetUp();
    // One refused write must be reported without ending the loop over the bridges.
    g_platform.add_pci(0x1b36, 0x0001, 0x0604, 0, 4, 0).write_fails = true;
    g_platform.add_pci(0x1b36, 0x0001, 0x0604, 0, 5, 0);
    stop_pci_bridge_dma();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\n");
    EXPECT_EQ(g_platform.command_of(1), 0x03);  // the next bridge still done

    SetUp();
    stop_pci_bridge_dma();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to locate PCI I/O handles\n");
}

// The node may be chained only after a successful read. In every other row the buffer must be
// released and the list left empty.
TEST_P(Quirks, AppleDeviceProperties)
{
    std::vector<u8> blob = pattern(300, 6);
    struct row {
        const char *what;
        u64 version;
        efi_status fail;
        // Size the fake reports with a failing status: 100000 lies far beyond the buffer and 10
        // inside it. 300 equals the blob, so a retry on "too small" would ask for the same size
        // again and could go on forever.
        u32 report;
        bool node;
        const char *message;
    } rows[] = {
        {"delivered", 0x10000, 0, 0, true, ""},
        {"other version", 0x20000, 0, 0, false, "EFI stub: ERROR: Unsupported properties proto version\n"},
        {"failure with a size beyond the buffer", 0x10000, EFI_DEVICE_ERROR, 100000, false, nullptr},
        {"failure within the buffer", 0x10000, EFI_DEVICE_ERROR, 10, false, nullptr},
        {"too small without growing", 0x10000, EFI_BUFFER_TOO_SMALL, 300, false, nullptr},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        g_platform.install_apple_properties(blob, r.version);
        g_platform.apple_fail_status = r.fail;
        g_platform.apple_report_size = r.report;
        collect_apple_device_properties(bp);
        auto n = nodes();
        ASSERT_EQ(n.size(), r.node ? 1u : 0u);
        if (r.node) {
            EXPECT_EQ(n[0]->node_type, NODE_APPLE_PROPS);
            EXPECT_EQ(n[0]->body_len, blob.size());
            EXPECT_EQ(std::vector<u8>(n[0]->body, n[0]->body + blob.size()), blob);
        } else {
            EXPECT_EQ(pool_held(), 0u);
        }
        if (r.message)
            EXPECT_EQ(console(), r.message);
    }
    SetUp();
    collect_apple_device_properties(bp);  // no protocol
    EXPECT_TRUE(nodes().empty());
}

// Builds an SMBIOS type 1 record: type, length 8, a two-byte handle, then string numbers 1 and 2
// at offsets 4 and 5 and 0 at offset 6. The strings follow the fixed part, each with its
// terminator.
std::vector<u8> system_record(const char *product)
{
    std::vector<u8> r = {1, 8, 1, 0, 1, 2, 0, 0};
    const char maker[] = "Apple Inc.";
    r.insert(r.end(), maker, maker + sizeof maker);
    r.insert(r.end(), product, product + std::strlen(product) + 1);
    // One more zero after the last string's terminator marks the end of the string set.
    r.push_back(0);
    return r;
}

// The calls depend on both the model and the protocol version: version 2 gets vendor and version,
// version 1 the version alone, version 0 nothing. A model name must match to its last digit.
TEST_P(Quirks, AppleSetOs)
{
    struct row {
        const char *what;
        const char *product;
        u64 version;
        std::vector<std::string> calls;
    } rows[] = {
        {"listed, version 2", "MacBookPro11,3", 2, {"vendor:Apple Inc.", "version:Mac OS X 10.9"}},
        {"listed, version 1", "MacBookPro16,4", 1, {"version:Mac OS X 10.9"}},
        {"listed, version 0", "MacBookPro15,1", 0, {}},
        {"last digit differs", "MacBookPro11,4", 2, {}},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        // A record of another type first: the lookup asks for type 1.
        g_platform.install_smbios({{0, 4, 0, 0, 0, 0}, system_record(r.product)});
        g_platform.install_apple_set_os(r.version);
        apple_set_os();
        // With 32-bit firmware no call is expected, whatever the row says.
        EXPECT_EQ(g_platform.set_os_calls, wide() ? r.calls : std::vector<std::string>{});
    }
}

TEST_P(Quirks, SmbiosLookup)
{
    // Before any table is installed the lookup must return null.
    EXPECT_EQ(find_smbios_record(1), nullptr);
    g_platform.install_smbios({{0, 4, 0, 0, 0, 0}, system_record("X")});
    const auto *rec = (const u8 *)find_smbios_record(1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec[0], 1);
    // The second argument is the address of the byte holding the string number, not the number:
    // offset 5 holds 2, so the second string comes back.
    EXPECT_STREQ(smbios_record_string(rec, rec + 5), "X");
    EXPECT_STREQ(smbios_record_string(rec, rec + 4), "Apple Inc.");
    EXPECT_EQ(smbios_record_string(rec, rec + 6), nullptr);  // number 0: no string
    EXPECT_EQ(find_smbios_record(17), nullptr);
}

STUB_BOTH_WIDTHS(Quirks);

}  // namespace

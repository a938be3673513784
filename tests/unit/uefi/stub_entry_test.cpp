// The stub's main flow against the fake firmware: one row per failing step
// (status, messages, what is released), a full run into the kernel, the
// placement decisions, memory protection through the memory attribute
// protocol and the DXE services, and the paging-level switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fakes/arch_fake.h"
#include "tests/fakes/file_bytes.h"
#include "tests/fakes/phys_mem.h"
#include "tests/fakes/uefi/fake_platform.h"
#include "tests/fakes/uefi/fake_uefi.h"
#include "tests/fakes/uefi/stub_fixture.h"

#include "decompressor/confidential/sev.h"
#include "decompressor/placement/paging_switch.h"
#include "decompressor/unpack.h"
#include "image/boot_format.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/installed_tables.h"
#include "uefi_stub/memory_protection.h"
#include "uefi_stub/stub_console.h"
#include "uefi_stub/stub_entry.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/stub_state.h"

#include SAMPLE_PAYLOAD_HEADER

// Thrown in place of the jump into the kernel, carrying what the kernel would have received.
struct kernel_entered {
    u64 entry;
    boot_info_block *block;
};

// Takes the place of the real jump, which never returns. The throw keeps that promise and unwinds
// through the stub to StubEntry::run, which catches it.
extern "C" void stub_enter_kernel(u64 entry, boot_info_block *block) { throw kernel_entered{entry, block}; }

namespace {

using bytes = std::vector<u8>;

// Bit 16 of ECX in CPUID leaf 7, subleaf 0: the processor supports 57-bit linear addresses, that
// is five-level paging.
constexpr u32 CPUID_LA57 = 1u << 16;

// How a run of efi_stub_entry ended.
struct outcome {
    // At most one flag is set per run. The status means something only after an exit, and entry
    // and block only after the kernel was entered.
    bool exited = false, entered = false, halted = false;
    efi_status status = 0;
    u64 entry = 0;
    boot_info_block *block = nullptr;
};

class StubEntry : public StubTest {
public:
    // Owns the bytes that compressed_payload points to, so it must stay unchanged while the stub
    // runs.
    bytes payload;

    void SetUp() override
    {
        StubTest::SetUp();
        install_payload(file_bytes(std::string(SAMPLE_PAYLOAD_DIR) + "/payload.bin"));
    }

    // Moves the bytes into the member before taking their address, since the pointer must refer to
    // the buffer that stays. The sizes come from the sample's header, so a changed payload must
    // keep the sample's length.
    void install_payload(bytes p)
    {
        payload = std::move(p);
        compressed_payload = payload.data();
        payload_length_word = PAYLOAD_PAYLOAD_LENGTH_WORD;
        unpacked_length_word = PAYLOAD_UNPACKED_LENGTH_WORD;
        kernel_mem_bytes = PAYLOAD_KERNEL_MEM_BYTES;
        kernel_reloc_bound = PAYLOAD_KERNEL_RELOC_BOUND;
        kernel_text_bytes = PAYLOAD_KERNEL_TEXT_BYTES;
        kernel_inittext_offset = PAYLOAD_KERNEL_INITTEXT_OFFSET;
        kernel_inittext_bytes = PAYLOAD_KERNEL_INITTEXT_BYTES;
    }

    // The load options as a loader writes them, NUL included.
    void cmdline(const std::string &s) { g_uefi.set_load_options(utf16_bytes(ascii16(s) + u'\0')); }

    // The firmware's RNG protocol, handing out value.
    void offer_rng(u64 value)
    {
        // Two 8-byte slots are enough, as GetRNG is the second member: offset 8 with 64-bit
        // pointers, 4 with 32-bit ones.
        u64 iface = g_uefi.alloc_firmware(16);
        g_uefi.put_slot(iface, 8, 4, g_uefi.function("GetRNG", "wwww", [value](const fake_uefi_call &c) {
            // Argument 2 is the length wanted and argument 3 the buffer. At most the 8 bytes of
            // value are written, so a larger request leaves the rest of its buffer untouched.
            std::memcpy(c.ptr(3), &value, std::min<u64>(c.arg(2), sizeof value));
            return EFI_SUCCESS;
        }));
        g_uefi.install_protocol(0, EFI_RNG_PROTOCOL_GUID, iface);
    }

    void offer_la57()
    {
        // Leaf 0 reports the highest leaf. It must be at least 7, or the bit set in leaf 7 does
        // not count.
        g_fake_cpu.set_cpuid(0, 0, {7, 0, 0, 0});
        g_fake_cpu.set_cpuid(7, 0, {0, 0, CPUID_LA57, 0});
    }

    // Without a block this is the PE entry, and with one the handover entry. The stub does not
    // return normally, so the fakes end a run by throwing and each exception becomes one flag.
    // Should the stub return after all, all three flags stay false and the test's first assertion
    // fails.
    outcome run(boot_info_block *handed = nullptr)
    {
        outcome o;
        try {
            efi_stub_entry(g_uefi.image_handle(), g_uefi.system_table(), handed);
        } catch (const fake_uefi_exit &e) {
            o.exited = true;
            o.status = e.status;
        } catch (const kernel_entered &k) {
            o.entered = true;
            o.entry = k.entry;
            o.block = k.block;
        } catch (const fake_halted &) {
            o.halted = true;
        }
        return o;
    }
};

// ---------------------------------------------------------------------------
// One row per step that can fail.

const char *const CLOSING = "EFI stub: ERROR: efi_stub_entry() failed!";

// One way to make the stub fail, with all that must be seen from outside afterwards: the exit
// status, the exact console lines and whether memory was given back.
struct failure_row {
    const char *step;
    std::function<void(StubEntry &)> setup;
    efi_status status;
    std::vector<std::string> messages;
    bool allocations_released;  // false: what was made is kept
};

// Combines the fixture with a table row, so that each row runs as a test of its own with fresh
// fakes.
class StubEntryFailures : public StubEntry, public ::testing::WithParamInterface<failure_row> {};

TEST_P(StubEntryFailures, ExitsWithTheStepsStatusAndMessages)
{
    const failure_row &r = GetParam();
    cmdline("nokaslr root=/dev/sda1");
    r.setup(*this);
    outcome o = run();
    ASSERT_TRUE(o.exited) << r.step << (o.entered ? ": entered the kernel" : o.halted ? ": halted" : "");
    EXPECT_EQ(o.status, r.status) << r.step;
    EXPECT_EQ(lines(), r.messages) << r.step;
    EXPECT_EQ(g_uefi.exits.size(), 1u) << r.step;
    EXPECT_FALSE(g_uefi.boot_services_gone) << r.step;
    if (r.allocations_released) {
        EXPECT_TRUE(g_uefi.pages.empty()) << r.step << ": " << g_uefi.pages.size() << " page ranges left";
        EXPECT_TRUE(g_uefi.pool.empty()) << r.step << ": " << g_uefi.pool.size() << " pool buffers left";
        EXPECT_EQ(stub_state.trampoline_page, 0u) << r.step;
    } else {
        EXPECT_FALSE(g_uefi.pages.empty()) << r.step;
    }
}

// The last number given to fail_call picks which call fails. The first AllocatePages is for the
// block; the second is for the kernel, or for the trampoline if LA57 is offered. The closing line
// is expected from the trampoline step onwards; earlier failures exit without it. The status is
// not always the injected one: the command line row injects a device error and exits with out of
// resources.
const failure_row FAILURES[] = {
    {"system table signature",
     [](StubEntry &) { g_uefi.set_signature(0x5453595320494248ull); },
     EFI_INVALID_PARAMETER,
     {},
     true},
    {"loaded image",
     [](StubEntry &) { g_uefi.fail_call("HandleProtocol", EFI_UNSUPPORTED); },
     EFI_UNSUPPORTED,
     {"EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL"},
     true},
    {"block page",
     [](StubEntry &) { g_uefi.fail_call("AllocatePages", EFI_OUT_OF_RESOURCES); },
     EFI_OUT_OF_RESOURCES,
     {},
     true},
    {"command line",
     [](StubEntry &) { g_uefi.fail_call("AllocatePool", EFI_DEVICE_ERROR); },
     EFI_OUT_OF_RESOURCES,
     {},
     true},
    {"SEV-SNP features",
     [](StubEntry &) {
         // The extended maximum leaf must reach the SEV leaf before that leaf is read. Bit 3 of
         // the status register is the feature the stub does not know, so the message shows 0x8.
         g_fake_cpu.set_cpuid(CPUID_EXT_MAX_LEAF, 0, {CPUID_SEV_LEAF, 0, 0, 0});
         g_fake_cpu.set_cpuid(CPUID_SEV_LEAF, 0, {CPUID_SEV_EAX_SEV, 0, 0, 0});
         g_fake_cpu.msr[MSR_SEV_STATUS] = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SNP | (1u << 3);
     },
     EFI_UNSUPPORTED,
     {"EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x8"},
     true},
    {"trampoline pages",
     [](StubEntry &t) {
         // With LA57 on offer the trampoline is allocated before the kernel, which makes it the
         // second AllocatePages call.
         t.offer_la57();
         g_uefi.fail_call("AllocatePages", EFI_OUT_OF_RESOURCES, 2);
     },
     EFI_OUT_OF_RESOURCES,
     {"EFI stub: ERROR: efi_setup_5level_paging() failed!", CLOSING},
     true},
    {"option scan",
     [](StubEntry &) { g_uefi.fail_call("AllocatePool", EFI_OUT_OF_RESOURCES, 2); },
     EFI_OUT_OF_RESOURCES,
     {"EFI stub: ERROR: Failed to parse options", CLOSING},
     true},
    {"no slot for the kernel",
     [](StubEntry &) {
         // Room for the block and the buffers, not for the kernel's 10 MiB.
         g_uefi.set_memory_map({{EFI_CONVENTIONAL_MEMORY, 0, 0x1000000, 0, 0x800, EFI_MEMORY_WB},
                                {EFI_CONVENTIONAL_MEMORY, 0, 0x2000000, 0, 0x100, EFI_MEMORY_WB}});
     },
     EFI_OUT_OF_RESOURCES,
     {"EFI stub: ERROR: Failed to decompress kernel", CLOSING},
     true},
    {"kernel pages",
     [](StubEntry &) { g_uefi.fail_call("AllocatePages", EFI_NOT_FOUND, 2); },
     EFI_NOT_FOUND,
     {"EFI stub: ERROR: Failed to decompress kernel", CLOSING},
     true},
    {"decompression",
     [](StubEntry &t) {
         bytes p = t.payload;
         // Flips bits in 64 bytes in place, a third of the way in. The length stays as the header
         // says, so the failure comes from the decompressor and not from a size check.
         for (size_t i = p.size() / 3; i < p.size() / 3 + 64; i++)
             p[i] ^= 0x5a;
         t.install_payload(p);
     },
     EFI_LOAD_ERROR,
     {"EFI stub: WARNING: Decompression failed: ZSTD-compressed data is corrupt",
      "EFI stub: ERROR: Failed to decompress kernel", CLOSING},
     true},
    {"kernel code executable",
     [](StubEntry &) {
         // Three 8-byte members, of which only SetMemoryAttributes is filled in. It is called
         // first and refuses, so the run ends before the clearing call is needed.
         u64 iface = g_uefi.alloc_firmware(24);
         g_uefi.put_slot(iface, 8, 4,
                         g_uefi.function("SetMemoryAttributes", "wqqq",
                                         [](const fake_uefi_call &) { return EFI_ACCESS_DENIED; }));
         g_uefi.install_protocol(0, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, iface);
     },
     EFI_ACCESS_DENIED,
     {"EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute",
      "EFI stub: ERROR: Failed to decompress kernel", CLOSING},
     true},
    // The exit fails while the firmware remains (the final map's table is
    // refused): the initrd table installed before it goes with the rest.
    {"exit after the initrd",
     [](StubEntry &) {
         g_platform.install_initrd_provider(std::vector<u8>(0x3000, 0xab));
         g_uefi.fail_call("InstallConfigurationTable", EFI_OUT_OF_RESOURCES, 2);
     },
     EFI_OUT_OF_RESOURCES,
     {"EFI stub: ERROR: exit_boot() failed!", CLOSING},
     true},
    {"initrd",
     [](StubEntry &) {
         g_platform.install_initrd_provider(std::vector<u8>(0x3000, 0xab));
         // LoadFile is called first to learn the size and then to read the data; the second call
         // is the one that fails. The exit status is the stub's own load error, which is also the
         // number printed.
         g_uefi.fail_call("LoadFile", EFI_DEVICE_ERROR, 2);
     },
     EFI_LOAD_ERROR,
     {"EFI stub: ERROR: Failed to load initrd: 0x8000000000000001", CLOSING},
     true},
};

INSTANTIATE_TEST_SUITE_P(Steps, StubEntryFailures, ::testing::ValuesIn(FAILURES), [](const auto &info) {
    std::string n;
    // Test names may hold only letters, digits and underscores, so "SEV-SNP features" becomes
    // SEV_SNP_features. The cast keeps isalnum away from negative values, for which it is
    // undefined.
    for (const char *c = info.param.step; *c; c++)
        n += isalnum((unsigned char)*c) ? *c : '_';
    return n;
});

// ---------------------------------------------------------------------------
// The whole road.

TEST_F(StubEntry, PeEntryReachesTheKernelWithBootServicesGone)
{
    cmdline("nokaslr console=ttyS0");
    outcome o = run();
    ASSERT_TRUE(o.entered);
    boot_info_block *bp = o.block;
    EXPECT_TRUE(g_uefi.boot_services_gone);
    EXPECT_FALSE(g_fake_cpu.interrupts_enabled);
    // No loader handed over a block here, so these header fields are the values the stub fills in
    // itself; the handover test expects the loader's to survive.
    EXPECT_EQ(bp->boot_header.loader_id, 0x21);
    EXPECT_EQ(bp->boot_header.root_readonly, 1);
    EXPECT_EQ(bp->boot_header.video_mode_req, 0xffff);
    EXPECT_EQ(bp->boot_header.initrd_addr_limit, 0x7fffffffu);
    EXPECT_STREQ((const char *)boot_info_cmdline_addr(bp), "nokaslr console=ttyS0");
    EXPECT_EQ(bp->boot_header.load_mode_flags & LMF_RANDOMISED, 0);
    EXPECT_EQ(std::memcmp(bp->efi_handoff_info.loader_tag, "EL64", 4), 0);
    EXPECT_EQ(boot_info_efi_systab(&bp->efi_handoff_info), (u64)(uintptr_t)g_uefi.system_table());
    EXPECT_GT(bp->mem_range_count, 0);
    EXPECT_NE(bp->secure_boot_mode, SECURE_BOOT_UNSET);
    // The kernel lies in its own LoaderCode pages, entered at its entry.
    bool found = false;
    // The map goes from address to page count and memory type. The entry point must fall inside a
    // LoaderCode range, whose size in bytes is the count times 4096.
    for (const auto &[addr, info] : g_uefi.pages)
        if (info.second == EFI_LOADER_CODE && o.entry >= addr && o.entry < addr + info.first * 4096)
            found = true;
    EXPECT_TRUE(found);
    // Equal remainders mean that the kernel's base is a multiple of 2 MiB, whatever the offset of
    // its entry.
    EXPECT_EQ(o.entry % 0x200000, PAYLOAD_KERNEL_ENTRY_OFFSET % 0x200000);
    EXPECT_TRUE(g_uefi.console.empty());
}

TEST_F(StubEntry, HandoverEntryAdoptsTheLoadersBlock)
{
    u64 blk = 0x800000, line = 0x801000;
    boot_info_block *bp = phys_at<boot_info_block>(blk);
    std::memset(bp, 0, sizeof *bp);
    std::strcpy(phys_at<char>(line), "nokaslr from=loader");
    bp->boot_header.cmdline_addr = (u32)line;
    bp->boot_header.loader_id = 0x72;
    bp->boot_header.initrd_addr_limit = 0x37ffffff;
    bp->secure_boot_mode = SECURE_BOOT_DISABLED;
    outcome o = run(bp);
    ASSERT_TRUE(o.entered);
    EXPECT_EQ(o.block, bp);
    EXPECT_EQ(g_uefi.count_of("HandleProtocol"), 0u);
    EXPECT_EQ(stub_state.loaded_image, nullptr);
    EXPECT_EQ(bp->boot_header.loader_id, 0x72);
    EXPECT_EQ(bp->boot_header.initrd_addr_limit, 0x37ffffffu);
    EXPECT_EQ(bp->secure_boot_mode, SECURE_BOOT_DISABLED);
    EXPECT_EQ(bp->boot_header.load_mode_flags & LMF_RANDOMISED, 0);
}

// A failure once boot services are gone halts without a firmware call (the
// fake fails the test on any): here the rows of a map that the exit did
// not check, put in place of the final one as the exit happens.
TEST_F(StubEntry, FailureAfterTheExitHaltsWithoutTheFirmware)
{
    cmdline("nokaslr");
    g_uefi.before["ExitBootServices"] = [](const fake_uefi_call &) {
        // Rows are 48 bytes apart, more than the descriptor structure needs. A reader must step by
        // the size given in the handoff info, not by the size of the structure.
        const u64 n = 200, size = 48, map = g_uefi.alloc_firmware(n * size);
        for (u64 i = 0; i < n; i++) {
            // Alternating types stop neighbouring pages from merging, so 200 separate ranges of
            // one page each remain from 4 GiB upwards.
            auto *d = phys_at<efi_memory_descriptor>(map + i * size);
            *d = {i % 2 ? EFI_CONVENTIONAL_MEMORY : EFI_RESERVED_MEMORY,
                  0,
                  0x100000000ull + i * 0x1000,
                  0,
                  1,
                  0};
        }
        // The stub's block is reached through its global, since the hook receives only the
        // firmware call.
        efi_handoff_info &e = boot_info_ptr->efi_handoff_info;
        e.mmap_addr_low = (u32)map;
        e.mmap_addr_high = 0;
        e.mmap_desc_size = size;
        e.mmap_bytes = n * size;
        // All ones lets the fake go on with the real exit, so boot services are gone by the time
        // the stub reads this map.
        return ~0ull;
    };
    outcome o = run();
    EXPECT_TRUE(o.halted);
    EXPECT_TRUE(g_uefi.boot_services_gone);
    EXPECT_TRUE(g_uefi.exits.empty());
    EXPECT_FALSE(g_fake_cpu.interrupts_enabled);
}

// A refused ExitBootServices leaves the firmware only its memory-map and
// exit calls: the stub neither prints nor calls Exit, it halts.
TEST_F(StubEntry, RefusedExitHaltsWithoutAnotherFirmwareCall)
{
    cmdline("nokaslr");
    g_uefi.fail_call("ExitBootServices", EFI_DEVICE_ERROR);
    const size_t calls_before = g_uefi.count_of("ExitBootServices");
    outcome o = run();
    EXPECT_TRUE(o.halted);
    EXPECT_FALSE(o.exited);
    EXPECT_TRUE(g_uefi.exits.empty());
    // One attempt and no more: a device error must not lead to a retry.
    EXPECT_EQ(g_uefi.count_of("ExitBootServices"), calls_before + 1);
    EXPECT_TRUE(lines().empty());
}

// 32-bit firmware (as the later IA32 entries will reach the stub): every
// call through the 32-bit rule, the kernel below 4 GiB, "EL32" for the
// kernel, and no trampoline.
TEST_F(StubEntry, ThirtyTwoBitFirmwareRoad)
{
    start(32);
    offer_la57();
    cmdline("nokaslr");
    outcome o = run();
    firmware_is_64bit = 1;
    ASSERT_TRUE(o.entered);
    EXPECT_EQ(std::memcmp(o.block->efi_handoff_info.loader_tag, "EL32", 4), 0);
    EXPECT_LT(o.entry, 0x100000000ull);
    EXPECT_EQ(stub_state.trampoline_page, 0u);
    EXPECT_TRUE(g_fake_cpu.trampoline_calls.empty());
}

// The status handed to 32-bit firmware keeps its error bit in bit 31.
TEST_F(StubEntry, ExitStatusIsNarrowedForThirtyTwoBitFirmware)
{
    start(32);
    g_uefi.set_signature(0);
    outcome o = run();
    firmware_is_64bit = 1;
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0x80000002u);
}

// Should the firmware's Exit return, the processor halts there.
TEST_F(StubEntry, ExitThatReturnsHalts)
{
    // A bad signature is the shortest way to Exit. The hook's status is returned to the stub
    // instead of the exception that normally ends the run.
    g_uefi.set_signature(0);
    g_uefi.before["Exit"] = [](const fake_uefi_call &) { return EFI_SUCCESS; };
    outcome o = run();
    EXPECT_TRUE(o.halted);
    EXPECT_FALSE(o.entered);
}

// A DXE services table with a wrong signature is ignored with a warning.
TEST_F(StubEntry, DxeServicesWithAWrongSignatureAreIgnored)
{
    u64 t = g_uefi.alloc_firmware(24 + 18 * 8);
    phys_at<efi_table_header>(t)->signature = 0x1234;
    g_uefi.add_config_table(EFI_DXE_SERVICES_TABLE_GUID, t);
    cmdline("nokaslr");
    outcome o = run();
    ASSERT_TRUE(o.entered);
    EXPECT_EQ(stub_state.dxe_services, nullptr);
    EXPECT_EQ(lines(),
              std::vector<std::string>{"EFI stub: WARNING: Ignoring DXE services table: invalid signature"});
}

// A null or short vendor text is compared within its own terminator.
TEST_F(StubEntry, FirmwareVendorComparedBounded)
{
    g_uefi.set_vendor(u"Apple");
    // The length counts bytes with the terminator: five letters and a zero make 6 units, or 12
    // bytes. That is why "Apple Inc." fails, as it has a space where the zero should be.
    EXPECT_TRUE(firmware_vendor_is(u"Apple", 12));
    EXPECT_FALSE(firmware_vendor_is(u"American Megatrends", 40));
    g_uefi.set_vendor(u"Apple Inc.");
    EXPECT_FALSE(firmware_vendor_is(u"Apple", 12));
    g_uefi.set_vendor(u"App");
    EXPECT_FALSE(firmware_vendor_is(u"Apple", 12));
    g_uefi.set_vendor_address(0);
    EXPECT_FALSE(firmware_vendor_is(u"Apple", 12));
}

// ---------------------------------------------------------------------------
// Placement.

using KernelPlacement = StubTest;

TEST_F(KernelPlacement, VirtualOffsetSpansSixteenMibToOneGibLessTheKernel)
{
    const u64 mem = 0x2a30000;
    EXPECT_EQ(kernel_virtual_offset(0, mem), 0x1000000u);
    EXPECT_EQ(kernel_virtual_offset(0xffffffffull, mem), 0x1000000u);  // only the high half counts
    u64 top = kernel_virtual_offset(0xffffffff00000000ull, mem);
    EXPECT_EQ(top % 0x200000, 0u);
    EXPECT_LE(top, 0x40000000u - mem);
    EXPECT_GT(top, 0x40000000u - mem - 0x200000);
    // Half-way: (0x3f000000 - 2 MiB) / 2 + 16 MiB, rounded down to 2 MiB.
    EXPECT_EQ(kernel_virtual_offset(0x8000000000000000ull, 0x200000), 0x20600000u);
    // A kernel larger than the span stays at the lowest offset.
    EXPECT_EQ(kernel_virtual_offset(0xffffffff00000000ull, 0x40000000), 0x1000000u);
}

// The two flags are separate because a command line with mem= or memmap= pins the physical address
// while the virtual offset stays random, so the kernel is still marked as randomised.
struct placement_row {
    const char *name;
    const char *cmdline;
    u32 revision;
    const char16_t *vendor;
    bool randomised, physical_fixed;
    const char *message;  // printed with efi=debug, or null
};

class StubPlacement : public StubEntry, public ::testing::WithParamInterface<placement_row> {};

TEST_P(StubPlacement, DecidesWhatIsRandomised)
{
    const placement_row &r = GetParam();
    // The place of slot 0: what "nokaslr" gets.
    cmdline("nokaslr");
    // A baseline run in the same fake memory, giving the entry address that a pinned placement
    // must reproduce.
    outcome fixed = run();
    ASSERT_TRUE(fixed.entered);
    u64 slot0 = fixed.entry;

    std::vector<u64> entries;
    for (int i = 0; i < 3; i++) {
        // Clears everything the previous run left. The command line, revision, vendor and random
        // source are lost with it and must be set again afterwards.
        SetUp();
        cmdline(r.cmdline);
        g_uefi.set_revision(r.revision);
        g_uefi.set_vendor(r.vendor);
        // A different value for each pass. Two values may still fall on the same slot, so there
        // are three passes and the check below asks only that not all entries agree.
        offer_rng(0x123456789abcdef0ull * (i + 1) + 0x9e3779b97f4a7c15ull);
        outcome o = run();
        ASSERT_TRUE(o.entered) << r.name;
        EXPECT_EQ((o.block->boot_header.load_mode_flags & LMF_RANDOMISED) != 0, r.randomised) << r.name;
        entries.push_back(o.entry);
        std::vector<std::string> l = lines();
        if (r.message)
            EXPECT_EQ(l, std::vector<std::string>{std::string("EFI stub: ") + r.message}) << r.name;
        else
            EXPECT_TRUE(l.empty()) << r.name;
    }
    if (r.physical_fixed)
        for (u64 e : entries)
            EXPECT_EQ(e, slot0) << r.name;
    else
        EXPECT_TRUE(entries[0] != entries[1] || entries[1] != entries[2]) << r.name;
}

// The rows also fix the order of the checks: old AMI firmware with mem=2G reports the firmware
// alone. Revision 0x20000 is UEFI 2.0, the newest the AMI rule covers, as 0x20001 falls through to
// the mem= rule. "xmem=1" must not pass for mem=, and a vendor that merely begins with the AMI
// name must not match.
const placement_row PLACEMENTS[] = {
    {"nokaslr", "nokaslr efi=debug", 0x20046, u"EDK II", false, true, nullptr},
    {"random", "efi=debug", 0x20046, u"EDK II", true, false, nullptr},
    {"mem_after_another_word", "efi=debug xmem=1 mem=2G", 0x20046, u"EDK II", true, true,
     "mem= detected on the kernel command line - disabling physical KASLR"},
    {"memmap", "efi=debug memmap=64M$0x10000000", 0x20046, u"EDK II", true, true,
     "memmap= detected on the kernel command line - disabling physical KASLR"},
    {"old_ami", "efi=debug mem=2G", 0x20000, u"American Megatrends", true, true,
     "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR"},
    {"newer_ami", "efi=debug mem=2G", 0x20001, u"American Megatrends", true, true,
     "mem= detected on the kernel command line - disabling physical KASLR"},
    {"ami_prefix_only", "efi=debug", 0x20000, u"American Megatrends Inc.", true, false, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Rules, StubPlacement, ::testing::ValuesIn(PLACEMENTS),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Memory protection.

struct attr_call {
    // One recorded request to change attributes. The defaulted comparison lets a test check the
    // whole log, order included, in one step.
    std::string what;
    u64 base, length, attributes;
    bool operator==(const attr_call &) const = default;
};

class MemoryProtection : public StubEntry {
protected:
    std::vector<attr_call> log;
    efi_status set_status = EFI_SUCCESS, clear_status = EFI_SUCCESS;

    void install_memattr()
    {
        u64 iface = g_uefi.alloc_firmware(24);
        auto rec = [this](const char *what, efi_status *st) {
            return [this, what, st](const fake_uefi_call &c) {
                log.push_back({what, c.arg(1), c.arg(2), c.arg(3)});
                return *st;
            };
        };
        g_uefi.put_slot(iface, 8, 4, g_uefi.function("SetMemoryAttributes", "wqqq", rec("set", &set_status)));
        g_uefi.put_slot(iface, 16, 8,
                        g_uefi.function("ClearMemoryAttributes", "wqqq", rec("clear", &clear_status)));
        stub_state.memattr_protocol = (void *)(uintptr_t)iface;
    }

    // DXE services answering from spans {base, length, type, attributes}.
    std::vector<efi_gcd_memory_space_descriptor_t<u64>> spans;
    // Counts descriptor lookups. Beyond 64 the fake answers "not found", so that a walk stuck in
    // one place fails its test instead of hanging.
    unsigned lookups = 0;
    efi_status dxe_set_status = EFI_SUCCESS;

    void install_dxe()
    {
        u64 t = g_uefi.alloc_firmware(24 + 18 * 8);
        phys_at<efi_table_header>(t)->signature = EFI_DXE_SERVICES_SIGNATURE;
        g_uefi.put_slot(t, 56, 40,
                        g_uefi.function("GetMemorySpaceDescriptor", "qw", [this](const fake_uefi_call &c) {
                            if (++lookups > 64)
                                return EFI_NOT_FOUND;  // a walk that does not end
                            for (const auto &s : spans)
                                if (c.arg(0) >= s.base_address &&
                                    c.arg(0) < s.base_address + s.length + (s.length == 0)) {
                                    auto *d = c.as<efi_gcd_memory_space_descriptor_t<u64>>(1);
                                    d->base_address = s.base_address;
                                    d->length = s.length;
                                    d->attributes = s.attributes;
                                    d->gcd_memory_type = s.gcd_memory_type;
                                    return EFI_SUCCESS;
                                }
                            return EFI_NOT_FOUND;
                        }));
        g_uefi.put_slot(t, 64, 44,
                        g_uefi.function("SetMemorySpaceAttributes", "qqq", [this](const fake_uefi_call &c) {
                            log.push_back({"dxe", c.arg(0), c.arg(1), c.arg(2)});
                            return dxe_set_status;
                        }));
        stub_state.dxe_services = (void *)(uintptr_t)t;
    }

    static efi_gcd_memory_space_descriptor_t<u64> span(u64 base, u64 length, u32 type, u64 attributes)
    {
        efi_gcd_memory_space_descriptor_t<u64> d{};
        d.base_address = base;
        d.length = length;
        d.gcd_memory_type = type;
        d.attributes = attributes;
        return d;
    }
};

TEST_F(MemoryProtection, AttributeProtocolGetsTheWidenedPageRange)
{
    install_memattr();
    // The single byte at 0x1234567 widens to its page, 0x1234000 to 0x1235000. Read-only is set
    // before execution is allowed, so the page is not made writable and executable by these calls.
    EXPECT_EQ(make_range_executable(0x1234567, 1), EFI_SUCCESS);
    EXPECT_EQ(log, (std::vector<attr_call>{{"set", 0x1234000, 0x1000, EFI_MEMORY_RO},
                                           {"clear", 0x1234000, 0x1000, EFI_MEMORY_XP}}));
    log.clear();
    // The range ends at 0x1002001, one byte into a further page, so it widens to 0x1000000 up to
    // 0x1003000: three pages for a length of little more than one.
    EXPECT_EQ(make_range_executable(0x1000fff, 0x1002), EFI_SUCCESS);
    EXPECT_EQ(log[0], (attr_call{"set", 0x1000000, 0x3000, EFI_MEMORY_RO}));
}

TEST_F(MemoryProtection, AttributeProtocolFailuresAreReported)
{
    install_memattr();
    set_status = EFI_UNSUPPORTED;
    EXPECT_EQ(make_range_executable(0x2000000, 0x1000), EFI_UNSUPPORTED);
    // After a refused first step the second is not tried.
    EXPECT_EQ(log.size(), 1u);
    set_status = EFI_SUCCESS;
    clear_status = EFI_ACCESS_DENIED;
    EXPECT_EQ(make_range_executable(0x2000000, 0x1000), EFI_ACCESS_DENIED);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute",
                                        "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute"}));
}

TEST_F(MemoryProtection, DxeServicesUnprotectOnlySystemMemory)
{
    install_dxe();
    spans = {span(0x1000000, 0x400000, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY, EFI_MEMORY_XP | EFI_MEMORY_WB),
             span(0x1400000, 0x400000, EFI_GCD_MEMORY_TYPE_RESERVED, EFI_MEMORY_XP),
             span(0x1800000, 0x400000, EFI_GCD_MEMORY_TYPE_MORE_RELIABLE, EFI_MEMORY_RO),
             span(0x1c00000, 0x400000, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY, EFI_MEMORY_WB)};
    // Widened to pages this runs from 0x1200000 to 0x1c01000 and touches all four spans. The first
    // is cut to the part inside the range, the reserved one is skipped, the third loses its
    // read-only flag, and the last has nothing to remove.
    EXPECT_EQ(make_range_executable(0x1200800, 0xa00000), EFI_SUCCESS);
    EXPECT_EQ(log, (std::vector<attr_call>{{"dxe", 0x1200000, 0x200000, EFI_MEMORY_WB},
                                           {"dxe", 0x1800000, 0x400000, EFI_MEMORY_WB}}));
    EXPECT_TRUE(g_uefi.console.empty());
}

TEST_F(MemoryProtection, DxeWalkStopsOnRefusalsAndOnDescriptorsThatDoNotAdvance)
{
    install_dxe();
    spans = {span(0x1000000, 0x200000, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY, EFI_MEMORY_XP),
             span(0x1200000, 0x200000, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY, EFI_MEMORY_XP)};
    dxe_set_status = EFI_UNSUPPORTED;
    // A refusal ends the walk before the second span, which is execute-protected too. It is
    // reported as a warning only, and the caller still gets success.
    EXPECT_EQ(make_range_executable(0x1000000, 0x400000), EFI_SUCCESS);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(
        lines(),
        std::vector<std::string>{
            "EFI stub: WARNING: Unable to unprotect memory range [01000000,01200000]: 8000000000000003"});

    // A descriptor that ends where the walk already is.
    log.clear();
    lookups = 0;
    spans = {span(0x3000000, 0, EFI_GCD_MEMORY_TYPE_RESERVED, 0)};
    // The next position would be base plus length, which is again 0x3000000. The walk must notice
    // that it makes no progress and stop after one lookup.
    EXPECT_EQ(make_range_executable(0x3000000, 0x1000), EFI_SUCCESS);
    EXPECT_EQ(lookups, 1u);
}

// protect_image_regions (no caller in the stub): code read-only, then either
// the code made executable (the allocation was XP) or the data made XP.
TEST_F(MemoryProtection, ImageRegionsGetCodeAndDataAttributes)
{
    install_memattr();
    u64 current = 0;
    u64 iface = (u64)(uintptr_t)stub_state.memattr_protocol;
    g_uefi.put_slot(iface, 0, 0,
                    g_uefi.function("GetMemoryAttributes", "wqqw", [&current](const fake_uefi_call &c) {
                        c.put_u64(3, current);
                        return EFI_SUCCESS;
                    }));
    current = EFI_MEMORY_XP;
    protect_image_regions(0x2000000, 0x10000, 0x4000);
    EXPECT_EQ(log, (std::vector<attr_call>{{"set", 0x2000000, 0x4000, EFI_MEMORY_RO},
                                           {"clear", 0x2000000, 0x4000, EFI_MEMORY_XP}}));
    log.clear();
    current = 0;
    protect_image_regions(0x2000000, 0x10000, 0x4000);
    EXPECT_EQ(log, (std::vector<attr_call>{{"set", 0x2000000, 0x4000, EFI_MEMORY_RO},
                                           {"set", 0x2004000, 0xc000, EFI_MEMORY_XP}}));
    log.clear();
    set_status = EFI_UNSUPPORTED;
    protect_image_regions(0x2000000, 0x10000, 0x4000);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(lines(), std::vector<std::string>{"EFI stub: WARNING: Failed to remap code region read-only"});
}

TEST_F(MemoryProtection, WithNeitherServiceNothingIsDone)
{
    // SetUp left both service pointers null. That counts as success, since a firmware offering
    // neither gives the stub nothing to change.
    EXPECT_EQ(make_range_executable(0x1000000, 0x1000), EFI_SUCCESS);
    EXPECT_TRUE(g_uefi.calls.empty());
}

// ---------------------------------------------------------------------------
// The trampoline and the switch.

TEST_F(StubEntry, TrampolineIsCopiedBelow4GibWithItsJumpFixedUp)
{
    offer_la57();
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    ASSERT_NE(stub_state.trampoline_page, 0u);
    EXPECT_LE(stub_state.trampoline_page + TRAMPOLINE_ALLOC_BYTES - 1, 0xffffffffu);
    EXPECT_EQ(stub_state.trampoline_page % 4096, 0u);
    ASSERT_EQ(g_uefi.pages.count(stub_state.trampoline_page), 1u);
    EXPECT_EQ(g_uefi.pages[stub_state.trampoline_page].first, 2u);
    EXPECT_EQ(g_uefi.pages[stub_state.trampoline_page].second, (u32)EFI_LOADER_DATA);
    const u8 *page = phys_at<u8>(stub_state.trampoline_page);
    u16 fixup;
    std::memcpy(&fixup, paging_level_trampoline + PAGING_TRAMPOLINE_FIXUP_WORD, 2);
    u32 want, got;
    std::memcpy(&want, paging_level_trampoline + fixup, 4);
    want += (u32)stub_state.trampoline_page;
    std::memcpy(&got, page + fixup, 4);
    EXPECT_EQ(got, want);
    for (u32 i = 0; i < PAGING_TRAMPOLINE_BYTES; i++)
        if (i < fixup || i >= fixup + 4u)
            ASSERT_EQ(page[i], paging_level_trampoline[i]) << i;
    for (u32 i = PAGING_TRAMPOLINE_BYTES; i < 4096; i++)
        ASSERT_EQ(page[i], 0x90) << i;
}

TEST_F(StubEntry, NoTrampolineWithoutFiveLevelPaging)
{
    struct {
        const char *why;
        std::function<void()> setup;
    } rows[] = {
        {"no LA57",
         [] {
             g_fake_cpu.set_cpuid(0, 0, {7, 0, 0, 0});
         }},
        {"leaf 7 absent",
         [] {
             g_fake_cpu.set_cpuid(0, 0, {6, 0, 0, 0});
             g_fake_cpu.set_cpuid(7, 0, {0, 0, CPUID_LA57, 0});
         }},
        {"32-bit firmware",
         [this] {
             offer_la57();
             firmware_is_64bit = 0;
         }},
    };
    for (auto &r : rows) {
        SetUp();
        r.setup();
        EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS) << r.why;
        EXPECT_EQ(stub_state.trampoline_page, 0u) << r.why;
        EXPECT_TRUE(g_uefi.pages.empty()) << r.why;
        firmware_is_64bit = 1;
    }
}

// The starting state of one decision: the option, the current depth and whether a trampoline
// exists. The last field says whether a switch must follow.
struct switch_row {
    const char *name;
    bool no5lvl, level5_now, trampoline;
    bool second_high;  // going to 4 levels: the second-level table above 4 GiB
    bool switches;
};

class PagingSwitch : public StubEntry, public ::testing::WithParamInterface<switch_row> {};

TEST_P(PagingSwitch, SwitchesOnlyWhenTheDepthDiffers)
{
    const switch_row &r = GetParam();
    offer_la57();
    if (r.trampoline)
        ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    if (r.no5lvl)
        ASSERT_EQ(scan_cmdline_for_stub_options("no5lvl"), EFI_SUCCESS);
    // The current top at 0x3000000 (with an encryption bit that must not
    // count); in 5-level mode its entry 0 names the second level.
    // (Not with the table above 4 GiB: a host address stands in for it.)
    encryption_mask = r.second_high ? 0 : 1ull << 47;
    u64 top = 0x3000000;
    g_fake_cpu.cr3 = top | encryption_mask | 0x18;
    g_fake_cpu.cr4 = 0x20 | (r.level5_now ? CR4_LA57 : 0);
    u64 second = 0x3001000;
    phys_at<u64>(top)[0] = second | encryption_mask | 0x63;
    u64 high_copy_source = 0;
    if (r.second_high) {
        // Above 4 GiB on a real machine; the fake's memory stands in for it
        // through the first entry, read like any other.
        alignas(4096) static u8 high_table[4096];
        for (unsigned i = 0; i < 4096; i++)
            high_table[i] = (u8)(i * 7);
        high_copy_source = (u64)(uintptr_t)high_table;
        ASSERT_GT(high_copy_source, 0xffffffffull);
        phys_at<u64>(top)[0] = high_copy_source | 0x63;
    }
    g_fake_cpu.interrupts_enabled = true;
    switch_paging_levels();
    EXPECT_FALSE(g_fake_cpu.interrupts_enabled) << r.name;
    if (!r.switches) {
        EXPECT_TRUE(g_fake_cpu.trampoline_calls.empty()) << r.name;
        return;
    }
    ASSERT_EQ(g_fake_cpu.trampoline_calls.size(), 1u) << r.name;
    EXPECT_EQ(g_fake_cpu.trampoline_calls[0].first, stub_state.trampoline_page);
    EXPECT_EQ(g_fake_cpu.gdt.limit, TRAMPOLINE_GDT_LIMIT);
    const u64 *gdt = (const u64 *)(uintptr_t)g_fake_cpu.gdt.base;
    EXPECT_EQ(gdt[1], 0x00cf9b000000ffffull);
    EXPECT_EQ(gdt[2], 0x00af9b000000ffffull);
    u64 new_top = g_fake_cpu.trampoline_calls[0].second;
    const u64 *page1 = phys_at<u64>(stub_state.trampoline_page + 4096);
    if (!r.level5_now) {
        EXPECT_EQ(new_top, stub_state.trampoline_page + 4096);
        EXPECT_EQ(page1[0], top | 0x67);
        for (int i = 1; i < 512; i++)
            ASSERT_EQ(page1[i], 0u);
    } else if (!r.second_high) {
        EXPECT_EQ(new_top, second);
    } else {
        EXPECT_EQ(new_top, stub_state.trampoline_page + 4096);
        EXPECT_EQ(std::memcmp(page1, (const void *)(uintptr_t)high_copy_source, 4096), 0);
    }
}

// The depth wanted is five unless no5lvl is given. A switch follows when that differs from the
// current depth and a trampoline exists, so no5lvl on a machine already at five levels switches
// down.
const switch_row SWITCHES[] = {
    {"to_5_level", false, false, true, false, true},
    {"no5lvl_keeps_4", true, false, true, false, false},
    {"already_5_level", false, true, true, false, false},
    {"no5lvl_leaves_5_level", true, true, true, false, true},
    {"no5lvl_second_level_above_4g", true, true, true, true, true},
    {"no_trampoline", false, false, false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Decisions, PagingSwitch, ::testing::ValuesIn(SWITCHES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

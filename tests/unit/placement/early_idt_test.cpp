/*
 * Checks the early interrupt table and the handlers behind it, from raw gate bytes up to entry
 * through the stubs. The table, its descriptor and the NMI count are globals, so the fixture
 * resets them before each test. The set-up tests run the startup stage and mostly the relocated
 * one after it, looking at the gates and at what the fake CPU was told to load. Page-fault tests
 * build the identity maps first, then put an address in the fake CR2 and see whether the handler
 * maps it or halts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/fakes/page_walker.h"
#include "tests/fakes/paging_fixture.h"
#include "tests/fakes/stub_entry.h"

#include "decompressor/placement/early_idt.h"
#include "decompressor/placement/ident_map.h"

namespace {

constexpr u64 BLOCK = 0x401000;

u64 gate_target(const idt_gate &g)
{
    // The casts widen before shifting: a 16-bit middle part would otherwise be promoted to int,
    // and the upper part shifted by its full 32-bit width.
    return g.offset_low | (u64)g.offset_mid << 16 | (u64)g.offset_high << 32;
}

bool gate_empty(const idt_gate &g)
{
    static const idt_gate zero{};
    return std::memcmp(&g, &zero, sizeof g) == 0;
}

class EarlyIdtTest : public PagingFixture {
protected:
    void SetUp() override
    {
        PagingFixture::SetUp();
        std::memset(early_idt, 0, sizeof early_idt);
        early_idt_desc = {EARLY_IDT_LIMIT, 0};
        early_nmi_count = 0;
        page_fault_seen = false;
    }
    void expect_gate(int vector, void (*stub)())
    {
        const idt_gate &g = early_idt[vector];
        EXPECT_EQ(gate_target(g), (u64)(uintptr_t)stub) << "vector " << vector;
        EXPECT_EQ(g.selector, 0x10) << "vector " << vector;
        EXPECT_EQ(g.ist, 0) << "vector " << vector;
        // 0x8f is a present, ring 0, 64-bit trap gate; entry through a trap gate leaves the
        // interrupt flag as it was.
        EXPECT_EQ(g.type_attr, 0x8f) << "vector " << vector;
        EXPECT_EQ(g.reserved, 0u) << "vector " << vector;
    }
    // Works in both directions: a listed vector must have a gate and an unlisted one must be all
    // zero, so leftovers from an earlier stage show up. What a gate holds is left to expect_gate.
    void expect_only(std::initializer_list<int> vectors)
    {
        for (int v = 0; v < EARLY_IDT_GATES; v++) {
            bool listed = std::find(vectors.begin(), vectors.end(), v) != vectors.end();
            EXPECT_EQ(!gate_empty(early_idt[v]), listed) << "vector " << v;
        }
    }
    // Identity maps in place, as after the relocated head's set-up.
    void with_identity_maps()
    {
        std::memset(pgtable_area, 0, PGT_AREA_BYTES);
        g_fake_cpu.cr3 = 0x100000;
        identity_maps_init(phys_at<boot_info_block>(BLOCK));
    }
    // Runs the handler for a fault at addr; true when it halted.
    bool fault(u64 addr, u64 error_code, u64 ip = 0)
    {
        // The handler takes the faulting address from CR2, not from an argument, so it has to be
        // set before the call. A halt arrives as a fake_halted exception, which is what lets the
        // test carry on.
        g_fake_cpu.cr2 = addr;
        saved_regs r{};
        r.ip = ip;
        try {
            page_fault_handler(&r, error_code);
        } catch (const fake_halted &) {
            return true;
        }
        return false;
    }
};

TEST_F(EarlyIdtTest, StartupStageHasOnlyTheVcGate)
{
    idt_setup_startup();
    expect_gate(29, vc_entry_stub_msr);
    expect_only({29});
    EXPECT_EQ(g_fake_cpu.idt_loads, 1);
    // The limit is the table size less one: 32 gates of 16 bytes are 512 bytes, hence 0x1ff.
    EXPECT_EQ(g_fake_cpu.idt.limit, 0x1ff);
    EXPECT_EQ(g_fake_cpu.idt.base, (u64)(uintptr_t)early_idt);
}

TEST_F(EarlyIdtTest, GateBytesFollowTheLongModeLayout)
{
    idt_gate_install(5, nmi_entry_stub);
    u64 a = (u64)(uintptr_t)nmi_entry_stub;
    const u8 *b = (const u8 *)&early_idt[5];
    // Little-endian order: address bits 0-15, the selector in two bytes, the IST, the type,
    // address bits 16-31, then 32-63, and four reserved bytes.
    const u8 want[16] = {(u8)a,
                         (u8)(a >> 8),
                         0x10,
                         0x00,
                         0x00,
                         0x8f,
                         (u8)(a >> 16),
                         (u8)(a >> 24),
                         (u8)(a >> 32),
                         (u8)(a >> 40),
                         (u8)(a >> 48),
                         (u8)(a >> 56),
                         0,
                         0,
                         0,
                         0};
    EXPECT_EQ(std::memcmp(b, want, 16), 0);
}

TEST_F(EarlyIdtTest, RelocatedStageWithoutSevEsDropsTheStaleVcGate)
{
    idt_setup_startup();
    early_idt_desc.base = 0x1234;  // as copied with the image
    idt_setup_relocated();
    expect_gate(14, page_fault_entry_stub);
    expect_gate(2, nmi_entry_stub);
    // Vector 29 was filled by the startup stage, so its absence here shows that the second stage
    // clears the gate instead of leaving it alone.
    expect_only({2, 14});
    EXPECT_EQ(g_fake_cpu.idt.base, (u64)(uintptr_t)early_idt);
    EXPECT_EQ(g_fake_cpu.idt_loads, 2);
}

TEST_F(EarlyIdtTest, RelocatedStageInAnSevEsGuestUsesTheGhcbHandler)
{
    sev_status_word = 0x3;
    idt_setup_startup();
    idt_setup_relocated();
    expect_gate(29, vc_entry_stub_ghcb);
    expect_only({2, 14, 29});
}

TEST_F(EarlyIdtTest, OffLoadsAnEmptyTable)
{
    idt_setup_startup();
    idt_setup_relocated();
    exception_handling_off();
    // With limit 0 not even one 16-byte gate fits, so no vector can be delivered through this
    // table.
    EXPECT_EQ(g_fake_cpu.idt.limit, 0);
    EXPECT_EQ(g_fake_cpu.idt.base, 0u);
}

// --- page faults ----------------------------------------------------------

struct error_code_case {
    u64 error_code;
    // True when the handler must halt. In the cases below that is any code with bit 0, 2 or 3 set;
    // write (bit 1) and fetch (bit 4) alone are not fatal.
    bool fatal;
};

void PrintTo(const error_code_case &c, std::ostream *os) { *os << "error code " << c.error_code; }

class PageFaultDecisionTest : public EarlyIdtTest, public ::testing::WithParamInterface<error_code_case> {};

TEST_P(PageFaultDecisionTest, OnlyNotPresentFaultsAreMapped)
{
    with_identity_maps();
    auto c = GetParam();
    // Spreads the cases over different addresses: code 0x02 gives 0x23456789, code 0x10 gives
    // 0x103456789, above 4 GiB. The address must start out unmapped, or the lookup after the fault
    // would prove nothing.
    u64 addr = 0x3456789 + c.error_code * 0x10000000;
    page_walker w{ident_top_table, false};
    ASSERT_FALSE(w.lookup(addr));

    EXPECT_EQ(fault(addr, c.error_code), c.fatal);

    if (c.fatal) {
        EXPECT_NE(console().find("Unexpected page-fault:"), std::string::npos) << console();
        EXPECT_FALSE(w.lookup(addr));
    } else {
        auto l = w.lookup(addr);
        ASSERT_TRUE(l);
        // The whole 2 MiB page around the address is mapped: for code 0, 0x3456789 rounds down to
        // 0x3400000.
        EXPECT_EQ(l->virt, addr & ~0x1fffffull);
        EXPECT_EQ(l->phys, l->virt);
        EXPECT_EQ(l->size, 0x200000u);
        EXPECT_EQ(console(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(ErrorCodes, PageFaultDecisionTest,
                         ::testing::Values(error_code_case{0x00, false},  // read
                                           error_code_case{0x02, false},  // write
                                           error_code_case{0x10, false},  // fetch
                                           error_code_case{0x01, true},   // protection
                                           error_code_case{0x03, true},   // write, read-only
                                           error_code_case{0x04, true},   // user mode
                                           error_code_case{0x08, true},   // reserved bit
                                           error_code_case{0x09, true}));

TEST_F(EarlyIdtTest, UnexpectedFaultReportNamesCodeAddressAndOffset)
{
    with_identity_maps();
    // The report prints the instruction pointer less _head, so the expected text holds wherever
    // the test binary is loaded.
    u64 ip = (u64)(uintptr_t)_head + 0x1234;
    ASSERT_TRUE(fault(0xdead000, 0x3, ip));
    EXPECT_EQ(console(), "Unexpected page-fault:\nError Code: 0000000000000003\nCR2: 0x000000000dead000\n"
                         "RIP relative to _head: 0x0000000000001234\n\n\nStopping.\n\n\n -- System halted");
}

TEST_F(EarlyIdtTest, FaultOnTheGhcbPageIsFatal)
{
    with_identity_maps();
    u64 page = (u64)(uintptr_t)stub_ghcb_page;
    // First and last byte of the page; the address just past it, tried after the loop, must be
    // mapped like any other.
    for (u64 addr : {page, page + 4095}) {
        // The check below wants the report at the very start of the console, so the previous
        // round's output has to go.
        uart.sent.clear();
        ASSERT_TRUE(fault(addr, 0)) << std::hex << addr;
        EXPECT_EQ(console().rfind("Page-fault on GHCB page:\nError Code: 0000000000000000", 0), 0u)
            << console();
    }
    EXPECT_FALSE(fault(page + 4096, 0));
}

TEST_F(EarlyIdtTest, SecondFaultAtTheSameAddressIsFatal)
{
    with_identity_maps();
    u64 addr = 0x12345678;
    EXPECT_FALSE(fault(addr, 0));
    // 0x12345680 lies in the same 2 MiB page as the first address and still passes, so the repeat
    // check compares exact addresses, not pages.
    EXPECT_FALSE(fault(addr + 8, 0));  // another address: fine
    ASSERT_TRUE(fault(addr + 8, 0));
    EXPECT_EQ(console().rfind("Page-fault again after mapping:\nError Code: ", 0), 0u) << console();
    EXPECT_NE(console().find("CR2: 0x0000000012345680\n"), std::string::npos);
}

// --- NMIs -----------------------------------------------------------------

TEST_F(EarlyIdtTest, NmisAreCountedAndReportedOnce)
{
    saved_regs r{};
    // With a count of zero the report prints nothing; the handler itself stays silent too and only
    // counts.
    early_nmi_report();
    EXPECT_EQ(console(), "");
    for (int i = 0; i < 3; i++)
        nmi_count_handler(&r, 0);
    EXPECT_EQ(early_nmi_count, 3);
    EXPECT_EQ(console(), "");
    early_nmi_report();
    EXPECT_EQ(console(), "Spurious early NMIs ignored: 3\n");
}

// --- the entry code, entered for real ------------------------------------

struct stub_run {
    // Fifteen general registers go in; the sixteenth value coming out is the stack pointer after
    // the return.
    u64 in[15], out[16];
};

stub_run run_stub(void (*stub)(), u64 error_code)
{
    stub_run r;
    // Gives each register its own non-zero pattern, so a swapped, lost or unsaved one shows up as
    // a mismatch.
    for (int i = 0; i < 15; i++)
        r.in[i] = 0x1111111111111111ull * (i + 1) ^ 0x0123456789abcdefull;
    std::memset(r.out, 0, sizeof r.out);
    enter_through_stub(stub, error_code, r.in, r.out);
    return r;
}

TEST_F(EarlyIdtTest, NmiEntryResumesWithEveryRegisterAndTheFramesStack)
{
    stub_run r = run_stub(nmi_entry_stub, NO_ERROR_CODE);
    EXPECT_EQ(early_nmi_count, 1);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(r.out[i], r.in[i]) << "register " << i;
    EXPECT_EQ(r.out[15] % 16, 0u);  // the stack pointer the frame named
}

TEST_F(EarlyIdtTest, PageFaultEntryHandsTheErrorCodeAndResumes)
{
    with_identity_maps();
    u64 addr = 0x2345678;
    // Set by hand, since the stub is entered directly and not through fault(). Code 0x2 is a write
    // to an absent page, which the handler maps and returns from.
    g_fake_cpu.cr2 = addr;
    stub_run r = run_stub(page_fault_entry_stub, 0x2);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(r.out[i], r.in[i]) << "register " << i;
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_TRUE((page_walker{ident_top_table, false}.lookup(addr)));
    EXPECT_EQ(console(), "");
}

}  // namespace

// TDX port hypercalls and acceptance of unaccepted memory, against the
// scripted processor and its TDX module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decompressor/confidential/sev.h"
#include "decompressor/confidential/tdx.h"
#include "decompressor/console.h"
#include "image/boot_format.h"
#include "tests/fakes/boot_fixture.h"

namespace {

// Splits twelve characters over ebx, edx and ecx, in that order, as CPUID returns identification
// strings. "IntelTDX" followed by four spaces gives "Inte" in ebx, "lTDX" in edx and the spaces in
// ecx.
cpuid_regs signature(const char *twelve)
{
    cpuid_regs r{};
    std::memcpy(&r.ebx, twelve, 4);
    std::memcpy(&r.edx, twelve + 4, 4);
    std::memcpy(&r.ecx, twelve + 8, 4);
    return r;
}

// One successful page acceptance, decoded from rcx. Level 0 is 4 KiB, 1 is 2 MiB and 2 is 1 GiB.
struct accept_call {
    u64 address, level;
};

// The scripted module logs each TDCALL in calls and each granted acceptance in accepts. The
// processor does not identify itself as a TDX guest until a test calls as_tdx.
class TdxTest : public boot_test {
protected:
    std::vector<tdcall_regs> calls;
    std::vector<accept_call> accepts;
    // Levels the module refuses to accept at.
    std::vector<u64> refused_levels;

    void SetUp() override
    {
        rig_up(RIG_PLAIN);
        // The table pointer and the platform are globals, so they are reset to keep one test's
        // answer from reaching the next.
        accept_bitmap_table_pointer = 0;
        accept_platform = {};
        g_fake_cpu.on_tdcall = [this](tdcall_regs *r) -> u64 {
            // Logged before the handler answers, so calls holds the registers as the caller passed
            // them.
            calls.push_back(*r);
            if (r->rax == TDG_MEM_PAGE_ACCEPT) {
                // The low three bits of rcx hold the level and the rest the page address:
                // 0x40000001 is the 2 MiB page at 0x40000000.
                u64 level = r->rcx & 7;
                for (u64 l : refused_levels)
                    if (l == level)
                        return 1;
                // A refused attempt returns above, so it appears in calls but not here.
                accepts.push_back({r->rcx & ~7ull, level});
            }
            return 0;
        };
    }

    void as_tdx() { g_fake_cpu.set_cpuid(TDX_CPUID_LEAF, 0, signature("IntelTDX    ")); }
};

TEST_F(TdxTest, OnlyTheExactSignatureRebindsThePortHooks)
{
    // The first eight characters match and the difference lies in the last four, so a comparison
    // that left out ecx would wrongly accept this.
    g_fake_cpu.set_cpuid(TDX_CPUID_LEAF, 0, signature("IntelTDX  X "));
    tdx_detect_hook_ports();
    EXPECT_EQ(port_io_hooks.in_byte, port_in_byte);
    as_tdx();
    tdx_detect_hook_ports();
    EXPECT_EQ(port_io_hooks.in_byte, tdx_port_read8);
    EXPECT_EQ(port_io_hooks.out_byte, tdx_port_write8);
    EXPECT_EQ(port_io_hooks.out_word, tdx_port_write16);
}

TEST_F(TdxTest, PortHypercalls)
{
    g_fake_cpu.on_tdcall = [this](tdcall_regs *r) -> u64 {
        calls.push_back(*r);
        // r10 carries the hypervisor's answer, while the returned value is the status of the
        // TDCALL itself. The two fail separately: a refusal in r10 is survivable, a failed TDCALL
        // is not.
        r->r10 = r->r14 == 0x3f9 ? 1 : 0;  // the hypervisor refuses port 0x3f9
        r->r11 = 0x5a;
        return 0;
    };
    EXPECT_EQ(tdx_port_read8(0x3f8), 0x5a);
    // A refused read gives all ones, as a port with no device behind it does, and not the 0x5a
    // left in r11.
    EXPECT_EQ(tdx_port_read8(0x3f9), 0xff);
    // The value comes first and the port second.
    tdx_port_write16(0x1234, 0x3d4);
    ASSERT_EQ(calls.size(), 3u);
    // The request, not the reply: r11 still holds the I/O function code here because the entry was
    // logged before 0x5a was stored.
    const tdcall_regs &w = calls[2];
    EXPECT_EQ(w.rax, TDG_VP_VMCALL);
    EXPECT_EQ(w.rcx, TDX_VMCALL_EXPOSED);
    EXPECT_EQ(w.r11, TDX_VMCALL_IO);
    // r12 is the width in bytes, r13 is 1 for a write and 0 for a read, r14 is the port and r15
    // the value written.
    EXPECT_EQ(w.r12, 2u);
    EXPECT_EQ(w.r13, 1u);
    EXPECT_EQ(w.r14, 0x3d4u);
    EXPECT_EQ(w.r15, 0x1234u);
    EXPECT_EQ(calls[0].r13, 0u);
    EXPECT_EQ(calls[0].r12, 1u);
    // A failing TDCALL itself is fatal.
    g_fake_cpu.on_tdcall = [](tdcall_regs *) -> u64 { return 0x8000000000000000ull; };
    EXPECT_THROW(tdx_port_write8(1, 0x80), fake_halted);
}

// The report of a failed TDCALL goes out through the very hooks that
// failed: it must be written once, to the screen, and halt.
TEST_F(TdxTest, FailedTdcallReportsOnceAndHalts)
{
    static boot_info_block block;
    std::memset(&block, 0, sizeof block);
    boot_info_ptr = &block;
    // 80 by 25 cells of two bytes each, the character first and its attribute second.
    static u8 screen[80 * 25 * 2];
    std::memset(screen, 0, sizeof screen);
    screen_buffer = screen;
    screen_cols = 80;
    screen_lines = 25;
    crtc_index_port = 0x3d4;
    // With a serial port set as well as a screen, the report has a way back into the failing hook,
    // which is the case under test.
    serial_console_port = 0x3f8;
    as_tdx();
    tdx_detect_hook_ports();
    g_fake_cpu.on_tdcall = [this](tdcall_regs *r) -> u64 {
        calls.push_back(*r);
        return 0x8000000000000000ull;
    };
    EXPECT_THROW(tdx_port_write8('x', 0x3f8), fake_halted);
    // Just the original write: reporting the failure made no second TDCALL.
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(g_fake_cpu.halt_forever_count, 1);
    std::string text;
    // Steps over the attribute bytes and turns empty cells into spaces, so that the screen can be
    // searched as one string.
    for (size_t i = 0; i < sizeof screen; i += 2)
        text += screen[i] ? (char)screen[i] : ' ';
    const std::string msg = "TDVMCALL failed. TDX module bug?";
    size_t at = text.find(msg);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(msg, at + 1), std::string::npos) << text;
    // These globals point at this test's buffers and would send later console output there.
    screen_cols = screen_lines = 0;
    screen_buffer = nullptr;
    serial_console_port = 0;
    boot_info_ptr = nullptr;
}

TEST_F(TdxTest, AcceptRangePicksTheLargestLevelThatFitsAndFallsBack)
{
    // The start is aligned to 1 GiB but the range is too short for that level. One 2 MiB page is
    // taken, then the remaining 4 KiB at 0x40200000 as a small page.
    EXPECT_TRUE(tdx_accept_range(0x40000000, 0x40000000 + 0x200000 + 0x1000));
    ASSERT_EQ(accepts.size(), 2u);
    EXPECT_EQ(accepts[0].address, 0x40000000u);
    EXPECT_EQ(accepts[0].level, 1u);
    EXPECT_EQ(accepts[1].address, 0x40200000u);
    EXPECT_EQ(accepts[1].level, 0u);

    accepts.clear();
    calls.clear();
    // An empty range succeeds without a TDCALL.
    EXPECT_TRUE(tdx_accept_range(0x1000, 0x1000));
    EXPECT_TRUE(calls.empty());
    // 0x1800 is not on a 4 KiB boundary, so the range is refused.
    EXPECT_FALSE(tdx_accept_range(0x1800, 0x3000));

    // 1 GiB refused: 2 MiB steps until the next 1 GiB boundary.
    accepts.clear();
    refused_levels = {2};
    EXPECT_TRUE(tdx_accept_range(0x40000000, 0x80000000));
    // 1 GiB in pieces of 2 MiB. The refused attempt at level 2 is not counted in accepts.
    ASSERT_EQ(accepts.size(), 512u);
    EXPECT_EQ(accepts[0].level, 1u);
}

// Puts an acceptance table in simulated RAM. Its 8 bitmap bytes describe 64 units of 2 MiB, so it
// covers 128 MiB from 0x40000000 up to 0x48000000.
class AcceptTableTest : public TdxTest {
protected:
    static constexpr u64 TABLE = 0x100000;
    static constexpr u64 UNIT = 0x200000;
    static constexpr u64 FIRST = 0x40000000;

    // Writes the table and makes it the current one. Bit i stands for the unit at FIRST + i *
    // UNIT, and a set bit means not yet accepted: {3, 4, 5} gives 0x38. A test of the locating
    // code has to clear the pointer again afterwards.
    accept_bitmap_table *table(std::initializer_list<int> marked)
    {
        auto *t = phys_at<accept_bitmap_table>(TABLE);
        t->table_version = 1;
        t->unit_bytes = UNIT;
        t->first_unit_addr = FIRST;
        t->bitmap_bytes = 8;
        u64 bits = 0;
        for (int i : marked)
            bits |= 1ull << i;
        // The bitmap starts 24 bytes into the table, right after the header fields.
        std::memcpy((u8 *)t + 24, &bits, 8);
        accept_bitmap_table_pointer = TABLE;
        return t;
    }
    u64 bits(accept_bitmap_table *t)
    {
        u64 b;
        std::memcpy(&b, (u8 *)t + 24, 8);
        return b;
    }
};

TEST_F(AcceptTableTest, RunsOfMarkedUnitsAreAcceptedAndCleared)
{
    as_tdx();
    accept_bitmap_table *t = table({3, 4, 5, 9, 20});
    // The second argument is a size, so the range ends at FIRST + 10 * UNIT. It starts one page
    // below the table, and that page has no bit and is passed over.
    accept_range(FIRST - 0x1000, 10 * UNIT + 0x1000);
    // Two runs, [3, 6) and [9, 10), in 2 MiB pieces; unit 20 is outside.
    ASSERT_EQ(accepts.size(), 4u);
    EXPECT_EQ(accepts[0].address, FIRST + 3 * UNIT);
    EXPECT_EQ(accepts[3].address, FIRST + 9 * UNIT);
    // The bits of accepted units are cleared, so a later request does not accept them twice.
    EXPECT_EQ(bits(t), 1ull << 20);
    // One byte inside a marked unit accepts the whole unit.
    accepts.clear();
    // The start is rounded down and the end up to whole units, since a bit cannot record a partly
    // accepted unit.
    accept_range(FIRST + 20 * UNIT + 5, 1);
    ASSERT_EQ(accepts.size(), 1u);
    EXPECT_EQ(bits(t), 0u);
}

TEST_F(AcceptTableTest, NothingOutsideTheTableOrWithoutOne)
{
    as_tdx();
    table({0});
    // Ends one byte below the first unit, although unit 0 is marked.
    accept_range(0, FIRST - 1);
    EXPECT_TRUE(accepts.empty());
    accept_bitmap_table_pointer = 0;
    // With no table the call returns without accepting, even for a range whose unit is marked.
    accept_range(FIRST, UNIT);
    EXPECT_TRUE(accepts.empty());
}

// The processor is neither a TDX nor an SNP guest here, so there is no way to accept the marked
// unit, and the call halts.
TEST_F(AcceptTableTest, UnknownPlatformIsFatal)
{
    table({0});
    EXPECT_THROW(accept_range(FIRST, UNIT), fake_halted);
}

TEST_F(AcceptTableTest, NoUefiFirmwareMeansNoTable)
{
    static boot_info_block block;
    std::memset(&block, 0, sizeof block);
    // The zeroed block carries no firmware loader tag, so the search ends before it looks for a
    // system table.
    boot_info_ptr = &block;
    EXPECT_FALSE(accept_bitmap_table_locate());
    EXPECT_EQ(accept_bitmap_table_pointer, 0u);
}

// A block tagged by 64-bit firmware whose system table lists one table
// under the acceptance GUID.
TEST_F(AcceptTableTest, LocateFindsTheFirmwareTableAndRefusesOtherVersions)
{
    constexpr u64 BLOCK = 0x80000, SYSTAB = 0x200000, CONFIG = 0x201000;
    std::string serial;
    port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
    serial_port_program(0x3f8, 115200);
    // Installed after the port has been programmed, so the setup bytes do not end up in serial.
    g_fake_cpu.port_out = [&](u16 port, int, u32 v) {
        if (port == 0x3f8)
            serial += (char)v;
    };
    auto *bp = phys_at<boot_info_block>(BLOCK);
    boot_info_ptr = bp;
    std::memcpy(bp->efi_handoff_info.loader_tag, EFI_LOADER_TAG_64, 4);

    // Tagged, but no system table: a warning and no table.
    EXPECT_FALSE(accept_bitmap_table_locate());
    EXPECT_NE(serial.find("EFI config table not found."), std::string::npos) << serial;
    EXPECT_EQ(accept_bitmap_table_pointer, 0u);

    // The low half of the address is enough because the table lies below 4 GiB.
    bp->efi_handoff_info.systab_low = (u32)SYSTAB;
    *phys_at<u32>(SYSTAB + EFI_SYSTAB64_TABLE_COUNT) = 1;
    *phys_at<u64>(SYSTAB + EFI_SYSTAB64_TABLES) = CONFIG;
    std::memcpy(phys_at<u8>(CONFIG), ACCEPT_BITMAP_TABLE_GUID.bytes, 16);
    *phys_at<u64>(CONFIG + EFI_CONFIG_ENTRY_TABLE) = TABLE;
    accept_bitmap_table *t = table({});
    // table() has already set the pointer. It is cleared so that the check below proves the search
    // found the table.
    accept_bitmap_table_pointer = 0;
    EXPECT_TRUE(accept_bitmap_table_locate());
    EXPECT_EQ(accept_bitmap_table_pointer, TABLE);

    accept_bitmap_table_pointer = 0;
    t->table_version = 2;
    serial.clear();
    EXPECT_THROW(accept_bitmap_table_locate(), fake_halted);
    EXPECT_NE(serial.find("Unknown version of unaccepted memory table\r\n"), std::string::npos) << serial;
    // The version is checked before the pointer is published, so a refused table is not left in
    // use.
    EXPECT_EQ(accept_bitmap_table_pointer, 0u);
}

TEST_F(AcceptTableTest, LocateRefusesUnusableUnitsAndSpans)
{
    constexpr u64 BLOCK = 0x80000, SYSTAB = 0x200000, CONFIG = 0x201000;
    auto *bp = phys_at<boot_info_block>(BLOCK);
    boot_info_ptr = bp;
    std::memcpy(bp->efi_handoff_info.loader_tag, EFI_LOADER_TAG_64, 4);
    bp->efi_handoff_info.systab_low = (u32)SYSTAB;
    *phys_at<u32>(SYSTAB + EFI_SYSTAB64_TABLE_COUNT) = 1;
    *phys_at<u64>(SYSTAB + EFI_SYSTAB64_TABLES) = CONFIG;
    std::memcpy(phys_at<u8>(CONFIG), ACCEPT_BITMAP_TABLE_GUID.bytes, 16);
    *phys_at<u64>(CONFIG + EFI_CONFIG_ENTRY_TABLE) = TABLE;
    // The unit size must be a non-zero multiple of 4 KiB, and the span must fit in 64 bits. The
    // second row spans 2^33 units of 2^21 bytes, 2^54 in all, and fits. A bitmap of 2^60 bytes has
    // 2^63 units, whose span of 2^84 does not.
    struct row {
        u32 unit;
        u64 first, bytes;
        bool accepted;
    } rows[] = {
        {0x1000, FIRST, 8, true},
        {0x200000, 0, 1ull << 30, true},
        {0, FIRST, 8, false},
        {0x1800, FIRST, 8, false},
        {0x200001, FIRST, 8, false},
        {0x200000, FIRST, 1ull << 60, false},    // the span's product wraps
        {0x200000, ~0ull - 0x100000, 8, false},  // its end wraps
    };
    for (const row &r : rows) {
        // Rebuilds a valid table for each row, then overwrites the three fields under test.
        accept_bitmap_table *t = table({});
        t->unit_bytes = r.unit;
        t->first_unit_addr = r.first;
        t->bitmap_bytes = r.bytes;
        accept_bitmap_table_pointer = 0;
        if (r.accepted) {
            EXPECT_TRUE(accept_bitmap_table_locate()) << r.unit << " " << r.bytes;
        } else {
            EXPECT_THROW(accept_bitmap_table_locate(), fake_halted) << r.unit << " " << r.bytes;
            EXPECT_EQ(accept_bitmap_table_pointer, 0u);
        }
    }
}

// The SNP road of the dispatcher: each page made private and validated.
TEST_F(AcceptTableTest, SnpGuestAcceptsThroughPageStateChanges)
{
    // Detection caches its answer here, so it is cleared to make the dispatcher read the processor
    // values set below.
    snp_detected = 0;
    svsm_vmpl = 0;
    std::vector<std::string> steps;
    cpuid_regs ext{0x80000021, 0, 0, 0}, sev{2, 51, 0, 0};
    g_fake_cpu.set_cpuid(0x80000000, 0, ext);
    g_fake_cpu.set_cpuid(0x8000001f, 0, sev);
    g_fake_cpu.msr[0xc0010131] = 7;
    g_fake_cpu.on_vmgexit = [&] {
        u64 req = g_fake_cpu.msr[0xc0010130];
        // The page number sits in 40 bits from bit 12 of the request, so address 0x100000 is
        // logged as 256.
        steps.push_back("psc " + std::to_string(req >> 12 & 0xffffffffffull));
        // The reply replaces the request in the same MSR, with no error in its upper half.
        g_fake_cpu.msr[0xc0010130] = 0x015;
    };
    g_fake_cpu.on_pvalidate = [&](u64 vaddr, bool, bool validate, bool *) -> int {
        steps.push_back("pvalidate " + std::to_string(vaddr >> 12) + (validate ? " 1" : " 0"));
        return 0;
    };
    accept_memory_dispatch(0x100000, 0x102000);
    // A page must be private before it can be validated, so the two steps alternate page by page.
    // The end address is exclusive: 0x102000 gives pages 256 and 257.
    EXPECT_EQ(steps, (std::vector<std::string>{"psc 256", "pvalidate 256 1", "psc 257", "pvalidate 257 1"}));
    snp_detected = 0;  // the cached answer would outlive the test
}

TEST(TdxBitmapTest, ClearAndSearchAcrossWords)
{
    u64 map[3] = {~0ull, ~0ull, ~0ull};
    bitmap_clear_range(map, 60, 70);  // bits 60..129
    // The range starts and ends inside a word: bits 0 to 59 of the first word survive, the second
    // is emptied, and the third loses just bits 0 and 1.
    EXPECT_EQ(map[0], (1ull << 60) - 1);
    EXPECT_EQ(map[1], 0u);
    EXPECT_EQ(map[2], ~0ull << 2);
    EXPECT_EQ(next_clear_bit(map, 192, 0), 60u);
    EXPECT_EQ(next_set_bit(map, 192, 60), 130u);
    EXPECT_EQ(next_set_bit(map, 100, 60), 100u);  // capped at size
    // Starting at the size itself returns the size, the same answer as when nothing is found.
    EXPECT_EQ(next_set_bit(map, 192, 192), 192u);
    u64 empty[2] = {0, 0};
    EXPECT_EQ(next_set_bit(empty, 128, 0), 128u);
}

// The bitmap routines against a plain vector of bits, over ranges that stay
// in one word, end on a word boundary or cross several.
TEST(TdxBitmapTest, AgreeWithAReference)
{
    // A fixed seed, so a failing round comes up again on the next run.
    std::mt19937_64 rng(15);
    for (int round = 0; round < 400; round++) {
        u64 map[4];
        std::vector<bool> ref(256);
        for (u64 &w : map)
            w = rng();
        for (int i = 0; i < 256; i++)
            ref[i] = map[i / 64] >> (i % 64) & 1;
        u32 start = (u32)(rng() % 256);
        // In turn an empty range, one that ends on a word boundary (70 gives 128), and one of
        // random length that stops at 256 at the latest.
        u32 ends[] = {start, (start | 63) + 1, (u32)(start + rng() % (257 - start))};
        u32 end = std::min<u32>(ends[round % 3], 256);
        bitmap_clear_range(map, start, end - start);
        for (u32 i = start; i < end; i++)
            ref[i] = false;
        for (int i = 0; i < 256; i++)
            ASSERT_EQ(map[i / 64] >> (i % 64) & 1, (u64)ref[i]) << start << ".." << end << " bit " << i;
        // from can reach 259, past both the size and the map. The expected answer is then the
        // size.
        u64 size = 1 + rng() % 256, from = rng() % 260;
        u64 want_set = size, want_clear = size;
        for (u64 i = from; i < size; i++)
            if (ref[i]) {
                want_set = i;
                break;
            }
        for (u64 i = from; i < size; i++)
            if (!ref[i]) {
                want_clear = i;
                break;
            }
        EXPECT_EQ(next_set_bit(map, size, from), want_set) << size << " " << from;
        EXPECT_EQ(next_clear_bit(map, size, from), want_clear) << size << " " << from;
    }
}

// accept_range against a model of the table: every marked unit that
// overlaps the request is accepted whole, in maximal runs, and only those.
TEST_F(AcceptTableTest, AcceptRangeAgreesWithAReference)
{
    as_tdx();
    std::mt19937_64 rng(108);
    for (int round = 0; round < 200; round++) {
        // Combining two random words leaves about a quarter of the bits set, which gives short
        // runs with gaps between them.
        u64 bits = rng() & rng();
        accept_bitmap_table *t = table({});
        std::memcpy((u8 *)t + 24, &bits, 8);
        // From three units below the table to almost three past its end, at byte granularity, so
        // both ends of the table get crossed.
        u64 start = FIRST - 3 * UNIT + rng() % (70 * UNIT);
        u64 size = 1 + rng() % (20 * UNIT);
        std::vector<std::pair<u64, u64>> want;
        u64 left = bits;
        for (u64 i = 0; i < 64; i++) {
            u64 lo = FIRST + i * UNIT, hi = lo + UNIT;
            // Both ranges are half-open, so merely touching a unit's edge does not count as
            // overlap.
            bool overlaps = start < hi && start + size > lo;
            if (!(bits >> i & 1) || !overlaps)
                continue;
            left &= ~(1ull << i);
            // A unit that begins where the last range ended extends it: units 3 and 4 become one
            // range.
            if (!want.empty() && want.back().second == lo)
                want.back().second = hi;
            else
                want.push_back({lo, hi});
        }
        std::vector<std::pair<u64, u64>> got;
        // A run_end of zero means no run has begun. That cannot be mistaken for a real end, as the
        // accepted addresses start at FIRST.
        u64 run_start = 0, run_end = 0;
        accepts.clear();
        accept_range(start, size);
        for (const accept_call &a : accepts) {
            u64 bytes = a.level == 0 ? 0x1000 : a.level == 1 ? 0x200000 : 0x40000000;
            // Joins adjoining pieces, so the comparison does not depend on the page sizes chosen
            // for a run.
            if (run_end == a.address) {
                run_end += bytes;
            } else {
                if (run_end)
                    got.push_back({run_start, run_end});
                run_start = a.address;
                run_end = a.address + bytes;
            }
        }
        // The last run has no successor to close it, so it is added here.
        if (run_end)
            got.push_back({run_start, run_end});
        EXPECT_EQ(got, want) << std::hex << start << " + " << size << " bits " << bits;
        // The local variable bits hides the method of that name, hence the explicit this.
        EXPECT_EQ(this->bits(t), left);
    }
}

}  // namespace

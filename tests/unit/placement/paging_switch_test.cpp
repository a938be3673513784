/*
 * Runs the switch between four- and five-level paging against a fake CPU and fake physical memory.
 * The fixture builds a boot block, a BIOS data area and patterned low memory; tests then check the
 * depth decision, the choice of a two-page work area below 640 KiB, and the switch itself. A hook
 * on the fake trampoline call copies the work area while it is in use, because low memory must be
 * back to its old bytes once the switch returns. The last tests examine the trampoline's machine
 * code, with a disassembler if PAGING_TEST_CAPSTONE is defined.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#ifdef PAGING_TEST_CAPSTONE
#include <capstone/capstone.h>
#endif

#include "tests/fakes/paging_fixture.h"

#include "decompressor/placement/paging_switch.h"

namespace {

// These physical addresses all lie above LOW_END, so neither the pattern written by SetUp nor the
// low-memory comparison touches the boot block, the command line or the old tables.
constexpr u64 BLOCK = 0x401000;
constexpr u64 CMDLINE = 0x402000;
constexpr u64 OLD_TOP = 0x300000;
constexpr u64 OLD_P4D = 0x301000;
// Sits above the address bits of the tables used here, so OR-ing it in never changes an address
// and a missing mask shows up as a wrong value.
constexpr u64 ENC = 1ull << 47;
constexpr u64 LOW_END = 0xa0000;

class PagingSwitchTest : public PagingFixture {
protected:
    boot_info_block *bp = nullptr;
    // One page of 512 eight-byte entries, page aligned because CR3 holds the address of a page.
    // The switch leaves the final top-level table here.
    alignas(4096) u64 spare[512] = {};
    std::vector<u8> low_before;

    void SetUp() override
    {
        PagingFixture::SetUp();
        bp = phys_at<boot_info_block>(BLOCK);
        // The save area and the trampoline address are globals that outlive a test, so they are
        // cleared here to keep one test's result from satisfying the next.
        std::memset(trampoline_save_area, 0, sizeof trampoline_save_area);
        trampoline_address = 0;
        cmdline("quiet");
        bios_data_area(639, 0x9fc0);
        // This is already row 0 of the memory map. Tests that need their own map set
        // mem_range_count back to 0 before adding rows.
        usable(0, 0x9fc00);
        // Something the BIOS or firmware keeps in low memory.
        for (u64 a = 0x1000; a < LOW_END; a++)
            *phys_at<u8>(a) = (u8)(a * 7 + (a >> 8));
        // The old top-level table; tests that must not switch check that CR3 still holds this
        // value.
        g_fake_cpu.cr3 = OLD_TOP;
    }
    void cmdline(const char *text)
    {
        bp->boot_header.cmdline_addr = (u32)CMDLINE;
        std::strcpy(phys_at<char>(CMDLINE), text);
    }
    // Stores both words low byte first, as the BIOS data area has them: 639 KiB is 0x27f, giving
    // 0x7f at 0x413 and 0x02 at 0x414. The pattern in SetUp starts at 0x1000 and so leaves these
    // bytes alone.
    void bios_data_area(u16 base_kib, u16 ebda_segment)
    {
        auto *b = (u8 *)arch_phys_ptr(0);
        b[0x413] = (u8)base_kib;
        b[0x414] = (u8)(base_kib >> 8);
        b[0x40e] = (u8)ebda_segment;
        b[0x40f] = (u8)(ebda_segment >> 8);
    }
    // Appends a row at the current count, so the order of calls is the order of the map, which
    // matters to the placement rule. The caller must keep within the table's 128 rows.
    void usable(u64 start, u64 length, u32 kind = RANGE_USABLE)
    {
        bp->mem_ranges[bp->mem_range_count++] = {start, length, kind};
    }
    // Leaf 0 reports 7 as the highest leaf, which makes leaf 7 valid to read; five-level support
    // is bit 16 of its ECX, the third value.
    void cpu_with_la57(bool la57)
    {
        g_fake_cpu.set_cpuid(0, 0, {7, 0, 0, 0});
        g_fake_cpu.set_cpuid(7, 0, {0, 0, la57 ? 1u << 16 : 0u, 0});
    }
    void snapshot_low() { low_before.assign(phys_at<u8>(0x1000), phys_at<u8>(LOW_END)); }
    // Call snapshot_low before the switch: the length compared comes from low_before, so an empty
    // snapshot compares nothing. Page 0 is outside the range.
    void expect_low_unchanged()
    {
        ASSERT_EQ(std::memcmp(low_before.data(), phys_at<u8>(0x1000), low_before.size()), 0);
    }
};

// --- the decision -----------------------------------------------------------

struct decision_case {
    const char *name;
    u32 max_leaf;
    bool la57;
    const char *cmdline;  // nullptr: no command line
    bool want;
};

// GoogleTest finds this by argument type and prints the case name; otherwise it would dump the
// struct's raw bytes, pointers included.
void PrintTo(const decision_case &c, std::ostream *os) { *os << c.name; }

class DepthDecisionTest : public PagingSwitchTest, public ::testing::WithParamInterface<decision_case> {};

TEST_P(DepthDecisionTest, FiveLevelsWhenTheCpuHasThemAndNo5lvlIsAbsent)
{
    auto c = GetParam();
    g_fake_cpu.set_cpuid(0, 0, {c.max_leaf, 0, 0, 0});
    g_fake_cpu.set_cpuid(7, 0, {0, 0, c.la57 ? 1u << 16 : 0u, 0});
    if (c.cmdline)
        cmdline(c.cmdline);
    else
        bp->boot_header.cmdline_addr = 0;
    // paging_want_level5 takes no argument, so the block has to be published through this global
    // before the call.
    boot_info_ptr = bp;
    EXPECT_EQ(paging_want_level5(), c.want);
}

// In leaf7_missing the feature bit is set but the highest leaf is 6, so the bit must not count.
// The no5lvlx case requires a whole-word match, and a missing command line counts as no option
// given.
INSTANTIATE_TEST_SUITE_P(Cases, DepthDecisionTest,
                         ::testing::Values(decision_case{"cpu_has_it", 7, true, "quiet", true},
                                           decision_case{"no_cpu_support", 7, false, "quiet", false},
                                           decision_case{"leaf7_missing", 6, true, "quiet", false},
                                           decision_case{"no5lvl", 0xd, true, "quiet no5lvl", false},
                                           decision_case{"no5lvl_as_part_of_a_word", 7, true, "no5lvlx",
                                                         true},
                                           decision_case{"no_command_line", 7, true, nullptr, true}),
                         [](const auto &i) { return std::string(i.param.name); });

// The CPU lacks the feature and four levels are already on, so no trampoline call may happen. The
// geometry globals and boot_info_ptr must still be set, since they are needed whether or not the
// depth changes.
TEST_F(PagingSwitchTest, SameDepthSwitchesNothingAndTouchesNoLowMemory)
{
    cpu_with_la57(false);
    snapshot_low();
    paging_mode_switch(bp, spare);
    EXPECT_EQ(paging_level5, 0u);
    EXPECT_EQ(top_level_shift, 39u);
    EXPECT_EQ(pml4_entries, 1u);
    EXPECT_TRUE(g_fake_cpu.trampoline_calls.empty());
    EXPECT_EQ(g_fake_cpu.cr3, OLD_TOP);
    EXPECT_EQ(boot_info_ptr, bp);
    expect_low_unchanged();
}

TEST_F(PagingSwitchTest, AlreadyFiveLevelsSetsTheGeometryOnly)
{
    cpu_with_la57(true);
    // Current and wanted depth now agree at five levels. The top level then starts at address bit
    // 48 instead of 39.
    g_fake_cpu.cr4 |= CR4_LA57;
    paging_mode_switch(bp, spare);
    EXPECT_EQ(paging_level5, 1u);
    EXPECT_EQ(top_level_shift, 48u);
    EXPECT_EQ(pml4_entries, 512u);
    EXPECT_TRUE(g_fake_cpu.trampoline_calls.empty());
}

// A nonzero sentinel marks fields the loader did not clear. Stray values such as rsdp_phys must be
// zeroed, while the boot header, with its command line address, must survive.
TEST_F(PagingSwitchTest, UncleanBlockIsSanitisedFirst)
{
    cpu_with_la57(false);
    bp->loader_sentinel = 0xff;
    bp->rsdp_phys = 0x1234;
    bp->kbd_shift_flags = 3;
    paging_mode_switch(bp, spare);
    EXPECT_EQ(bp->loader_sentinel, 0);
    EXPECT_EQ(bp->rsdp_phys, 0u);
    EXPECT_EQ(bp->kbd_shift_flags, 0);
    EXPECT_EQ(bp->boot_header.cmdline_addr, CMDLINE);
    EXPECT_EQ(boot_info_ptr, bp);
}

// --- where the work area goes ---------------------------------------------

struct bound_case {
    const char *name;
    u16 base_kib;
    u16 ebda_segment;
    const char *tag;
    u64 bound;
};

void PrintTo(const bound_case &c, std::ostream *os) { *os << c.name; }

class AreaBoundTest : public PagingSwitchTest, public ::testing::WithParamInterface<bound_case> {};

TEST_P(AreaBoundTest, FromTheBiosDataAreaUnlessUefiLoadedUs)
{
    auto c = GetParam();
    bios_data_area(c.base_kib, c.ebda_segment);
    // Copies exactly four bytes because the tag is not a terminated string and may consist of
    // zeros.
    std::memcpy(bp->efi_handoff_info.loader_tag, c.tag, 4);
    EXPECT_EQ(trampoline_area_bound(bp), c.bound);
}

// The bound is the lower of base memory (KiB times 1024) and the EBDA (segment times 16), rounded
// down to 4 KiB: segment 0x8123 gives 0x81230, then 0x81000. Implausible values are dropped: with
// 500 KiB and segment 0x2000, the EBDA at 0x20000 is ignored and 500 KiB gives 0x7d000. The EL64
// and EL32 tags bypass the BIOS values and give 0x9f000.
INSTANTIATE_TEST_SUITE_P(
    Cases, AreaBoundTest,
    ::testing::Values(bound_case{"ebda_just_below_640k", 639, 0x9fc0, "\0\0\0\0", 0x9f000},
                      bound_case{"base_memory_64k", 64, 0, "\0\0\0\0", 0x9f000},
                      bound_case{"base_memory_above_640k", 700, 0, "\0\0\0\0", 0x9f000},
                      bound_case{"ebda_lower_than_base_memory", 639, 0x8000, "\0\0\0\0", 0x80000},
                      bound_case{"ebda_unaligned", 639, 0x8123, "\0\0\0\0", 0x81000},
                      bound_case{"ebda_too_low_is_ignored", 500, 0x2000, "\0\0\0\0", 0x7d000},
                      bound_case{"uefi_64", 64, 0x3000, "EL64", 0x9f000},
                      bound_case{"uefi_32", 200, 0x3000, "EL32", 0x9f000},
                      bound_case{"other_tag_uses_the_bios", 200, 0, "EL16", 0x32000}),
    [](const auto &i) { return std::string(i.param.name); });

struct place_case {
    const char *name;
    std::vector<mem_range> rows;
    u64 t;
};

void PrintTo(const place_case &c, std::ostream *os) { *os << c.name; }

class AreaPlaceTest : public PagingSwitchTest, public ::testing::WithParamInterface<place_case> {};

// The bound is passed in as a constant, so these cases depend on the rows alone and not on the
// BIOS data area.
TEST_P(AreaPlaceTest, LastQualifyingUsableRowBelowTheBound)
{
    auto c = GetParam();
    bp->mem_range_count = 0;
    for (const auto &r : c.rows)
        usable(r.range_start, r.range_length, r.range_kind);
    EXPECT_EQ(trampoline_area_place(bp, 0x9f000), c.t);
}

// The result is the row's end, capped at the bound and rounded down to a page, minus 0x2000:
// 0x10000 + 0x20800 is 0x30800, then 0x30000, then 0x2e000. With no fitting row the answer is
// bound minus 0x2000, 0x9d000. A length of 0x1fff is one byte short of the two pages. In the huge
// row, start plus length would wrap to 0x3fff.
INSTANTIATE_TEST_SUITE_P(
    Cases, AreaPlaceTest,
    ::testing::Values(
        place_case{"bios_low_memory", {{0, 0x9fc00, RANGE_USABLE}}, 0x9d000},
        place_case{"no_rows", {}, 0x9d000},
        place_case{"later_row_wins_though_lower",
                   {{0x60000, 0x3f000, RANGE_USABLE}, {0x10000, 0x40000, RANGE_USABLE}},
                   0x4e000},
        place_case{"reserved_rows_skipped",
                   {{0x10000, 0x40000, RANGE_USABLE}, {0x60000, 0x3f000, RANGE_RESERVED}},
                   0x4e000},
        place_case{
            "row_too_small", {{0x10000, 0x40000, RANGE_USABLE}, {0x70000, 0x1fff, RANGE_USABLE}}, 0x4e000},
        place_case{"row_above_bound", {{0x100000, 0x7ff00000, RANGE_USABLE}}, 0x9d000},
        place_case{"unaligned_end", {{0x10000, 0x20800, RANGE_USABLE}}, 0x2e000},
        place_case{"row_below_8k_does_not_wrap", {{0, 0x1000, RANGE_USABLE}}, 0x9d000},
        place_case{"huge_row_does_not_wrap", {{0x8000, ~0ull - 0x4000, RANGE_USABLE}}, 0x9d000}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(PagingSwitchTest, RowCountAboveTheTableIsCut)
{
    bp->mem_range_count = 0;
    for (int i = 0; i < 128; i++)
        usable(0x10000 + 0x100 * i, 0x100, RANGE_USABLE);  // all too small
    // Row 0 becomes the only one large enough, ending at 0x50000, so the expected place is 0x50000
    // - 0x2000 = 0x4e000.
    bp->mem_ranges[0] = {0x10000, 0x40000, RANGE_USABLE};
    bp->mem_range_count = 200;
    // The bytes after the table (beyond row 127) are not read as rows.
    EXPECT_EQ(trampoline_area_place(bp, 0x9f000), 0x4e000u);
}

// --- the switch itself ------------------------------------------------------

// What the fake trampoline call saw in the work area.
struct seen_area {
    // Copies taken during the call, not pointers, since the pages they come from are restored
    // before the switch returns.
    std::vector<u8> top, code;
    u64 code_addr = 0, cr3 = 0;
};

// The hook keeps a reference to s, so s has to stay alive for as long as trampoline calls can
// occur.
void watch_trampoline(seen_area &s)
{
    g_fake_cpu.on_trampoline = [&s](u64 code, u64 cr3) {
        s.code_addr = code;
        s.cr3 = cr3;
        s.top.assign(phys_at<u8>(cr3), phys_at<u8>(cr3) + 4096);
        s.code.assign(phys_at<u8>(code), phys_at<u8>(code) + 4096);
    };
}

// Follows two steps: the fixup word gives the position of the far jump's 32-bit offset within the
// block, and that offset is then read. memcpy is used because neither position need be aligned.
u32 fixed_offset_in(const std::vector<u8> &code)
{
    u16 at;
    std::memcpy(&at, &code[PAGING_TRAMPOLINE_FIXUP_WORD], 2);
    u32 v;
    std::memcpy(&v, &code[at], 4);
    return v;
}

TEST_F(PagingSwitchTest, ToFiveLevelsNewTopPointsAtTheOldOne)
{
    cpu_with_la57(true);
    seen_area seen;
    watch_trampoline(seen);
    snapshot_low();

    paging_mode_switch(bp, spare);

    const u64 t = 0x9d000;
    // The bound is 0x9f000, from 639 KiB rounded down, and the area takes the two pages below it:
    // the table at 0x9d000 and the code at 0x9e000.
    EXPECT_EQ(trampoline_address, t);
    ASSERT_EQ(g_fake_cpu.trampoline_calls.size(), 1u);
    EXPECT_EQ(seen.code_addr, t + 0x1000);
    EXPECT_EQ(seen.cr3, t);
    // The new top: one entry, naming the old top.
    u64 e[512];
    std::memcpy(e, seen.top.data(), 4096);
    EXPECT_EQ(e[0], OLD_TOP | 0x67);
    for (int i = 1; i < 512; i++)
        ASSERT_EQ(e[i], 0u) << i;
    // The copy, relocated; the rest of the page cleared.
    std::vector<u8> image(paging_level_trampoline, paging_level_trampoline + PAGING_TRAMPOLINE_BYTES);
    // In the image the jump offset counts from the start of the block; the copy must hold an
    // absolute address, so it grows by the code page's address, 0x9e000 here.
    EXPECT_EQ(fixed_offset_in(seen.code), fixed_offset_in(image) + t + 0x1000);
    for (size_t i = PAGING_TRAMPOLINE_BYTES; i < 4096; i++)
        ASSERT_EQ(seen.code[i], 0) << i;

    // The table built in low memory is overwritten by the restore, so it must be copied to spare
    // and CR3 moved there beforehand.
    EXPECT_EQ(std::memcmp(spare, seen.top.data(), 4096), 0);
    EXPECT_EQ(g_fake_cpu.cr3, (u64)(uintptr_t)spare);
    EXPECT_EQ(paging_level5, 1u);
    expect_low_unchanged();
}

// Going down a level, the table under entry 0 becomes the new top. Both CR3 and that entry carry
// the encryption bit, and the entry also has low flag bits, so they must be masked off to reach
// 0x301000. The copied entries themselves keep their encryption bit.
TEST_F(PagingSwitchTest, ToFourLevelsCopiesTheTableUnderEntryZeroWithoutTheEncryptionBit)
{
    cpu_with_la57(true);
    cmdline("root=/dev/sda no5lvl");
    g_fake_cpu.cr4 |= CR4_LA57;
    encryption_mask = ENC;
    g_fake_cpu.cr3 = OLD_TOP | ENC;
    phys_at<u64>(OLD_TOP)[0] = OLD_P4D | ENC | 0x63;
    for (int i = 0; i < 512; i++)
        phys_at<u64>(OLD_P4D)[i] = 0x1000000ull * (i + 1) | ENC | 0x63;
    seen_area seen;
    watch_trampoline(seen);
    snapshot_low();

    paging_mode_switch(bp, spare);

    ASSERT_EQ(g_fake_cpu.trampoline_calls.size(), 1u);
    EXPECT_EQ(std::memcmp(seen.top.data(), phys_at<u8>(OLD_P4D), 4096), 0);
    EXPECT_EQ(std::memcmp(spare, phys_at<u8>(OLD_P4D), 4096), 0);
    EXPECT_EQ(g_fake_cpu.cr3, (u64)(uintptr_t)spare);
    EXPECT_EQ(g_fake_cpu.cr4 & CR4_LA57, 0u);
    EXPECT_EQ(paging_level5, 0u);
    EXPECT_EQ(top_level_shift, 39u);
    expect_low_unchanged();
}

TEST_F(PagingSwitchTest, ToFiveLevelsKeepsTheEncryptionBitOutOfTheNewEntry)
{
    cpu_with_la57(true);
    encryption_mask = ENC;
    g_fake_cpu.cr3 = OLD_TOP | ENC;
    paging_mode_switch(bp, spare);
    // The old top is read from a CR3 value with the encryption bit set, yet the entry must be
    // exactly 0x300067.
    EXPECT_EQ(spare[0], OLD_TOP | 0x67);
}

TEST_F(PagingSwitchTest, WorkAreaBelowTheEbdaIsRestoredByteForByte)
{
    cpu_with_la57(true);
    // Segment 0x8000 puts the EBDA at 0x80000, which lowers the bound; two pages below it gives
    // 0x7e000, away from the usual place.
    bios_data_area(639, 0x8000);
    bp->mem_range_count = 0;
    usable(0, 0x9fc00);
    snapshot_low();
    paging_mode_switch(bp, spare);
    EXPECT_EQ(trampoline_address, 0x7e000u);
    expect_low_unchanged();
}

// --- the assembled code -----------------------------------------------------

TEST(PagingTrampolineBytes, LayoutOfTheBlock)
{
    const u8 *b = paging_level_trampoline;
    u16 fix;
    std::memcpy(&fix, b + PAGING_TRAMPOLINE_FIXUP_WORD, 2);
    // The far jump's opcode, then its offset (the one word to relocate) and
    // the 64-bit selector.
    ASSERT_GE(fix, 1);
    // The jump's four-byte offset and two-byte selector must end before the fixup word, so that
    // relocating the offset cannot overwrite the word that locates it.
    ASSERT_LE(fix + 6u, (u32)PAGING_TRAMPOLINE_FIXUP_WORD);
    EXPECT_EQ(b[fix - 1], 0xea);
    u16 sel;
    std::memcpy(&sel, b + fix + 4, 2);
    EXPECT_EQ(sel, PAGING_TRAMPOLINE_CS64);
    for (int i = PAGING_TRAMPOLINE_FIXUP_WORD + 2; i < PAGING_TRAMPOLINE_BYTES; i++)
        EXPECT_EQ(b[i], 0) << i;
}

#ifdef PAGING_TEST_CAPSTONE

struct insn {
    u64 addr;
    std::string mnemonic, ops;
};

// Returns an empty list if the disassembler cannot open, which the callers' assertions turn into a
// failure. Text is copied into insn so that the library's buffer can be freed here.
std::vector<insn> disassemble(const u8 *code, size_t size, u64 addr, cs_mode mode)
{
    csh h;
    std::vector<insn> out;
    if (cs_open(CS_ARCH_X86, mode, &h) != CS_ERR_OK)
        return out;
    cs_insn *all;
    size_t n = cs_disasm(h, code, size, addr, 0, &all);
    for (size_t i = 0; i < n; i++)
        out.push_back({all[i].address, all[i].mnemonic, all[i].op_str});
    cs_free(all, n);
    cs_close(&h);
    return out;
}

// Matches the way Capstone writes addresses in operand text, so results can be compared as
// strings.
std::string hex(u64 v)
{
    char s[32];
    std::snprintf(s, sizeof s, "0x%llx", (unsigned long long)v);
    return s;
}

// The copy as the switch leaves it at t + 4 KiB, decoded the way the
// processor runs it: 64-bit entry, 32-bit middle, far jump back to the
// 64-bit exit of the copy.
TEST_F(PagingSwitchTest, RelocatedCopyRunsThroughBothModesAndBack)
{
    const u64 t = 0x9d000, c = t + 0x1000;
    // Only the preparation step runs, so the relocated copy stays in low memory to be decoded.
    trampoline_area_prepare(t);
    const u8 *code = phys_at<u8>(c);
    u16 fix;
    std::memcpy(&fix, code + PAGING_TRAMPOLINE_FIXUP_WORD, 2);

    // 64-bit entry: the pushes, then a far return to 0x08 at the 32-bit part.
    auto entry = disassemble(code, PAGING_TRAMPOLINE_FIXUP_WORD, c, CS_MODE_64);
    size_t i = 0;
    u64 code32 = 0, exit64 = 0;
    // The whole block is decoded as 64-bit code, but only the part up to the first far return is
    // meant to be; the loop stops there.
    for (; i < entry.size() && entry[i].mnemonic.rfind("retf", 0) != 0 && entry[i].mnemonic != "lret"; i++) {
        if (entry[i].mnemonic == "lea") {
            auto at = entry[i].ops.find("[rip + ");
            ASSERT_NE(at, std::string::npos) << entry[i].ops;
            // A RIP-relative operand counts from the next instruction, hence entry[i + 1]. The 7
            // skips the text "[rip + ", and base 0 lets stoull read both decimal and 0x forms.
            code32 = entry[i + 1].addr + std::stoull(entry[i].ops.substr(at + 7), nullptr, 0);
        }
        // A far return pops the offset first and then the selector, so the selector must be pushed
        // before the target is computed and pushed.
        if (entry[i].mnemonic == "push" && entry[i].ops == "8") {
            EXPECT_EQ(code32, 0u) << "selector pushed before the target";
        }
    }
    ASSERT_LT(i, entry.size()) << "no far return";
    EXPECT_EQ(entry[i].ops, "");
    // The 64-bit far return is two bytes, a prefix and an opcode, and the exit code follows it
    // directly.
    exit64 = entry[i].addr + 2;
    ASSERT_NE(code32, 0u);

    // 64-bit exit: ends in a near return.
    auto back = disassemble(code + (exit64 - c), code32 - exit64, exit64, CS_MODE_64);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.back().mnemonic, "ret");
    // A near return is one byte, so this shows that the exit code fills the gap exactly up to the
    // 32-bit part.
    EXPECT_EQ(back.back().addr + 1, code32);

    // 32-bit part: paging off, CR3 from edi, CR4 toggled, paging on, and a far
    // jump whose target is the relocated exit.
    auto mid =
        disassemble(code + (code32 - c), PAGING_TRAMPOLINE_FIXUP_WORD - (code32 - c), code32, CS_MODE_32);
    ASSERT_FALSE(mid.empty());
    std::string text;
    for (const auto &m : mid)
        text += m.mnemonic + " " + m.ops + "; ";
    EXPECT_NE(text.find("mov cr3, edi"), std::string::npos) << text;
    // Bit 12 of CR4 selects five-level paging. Toggling it lets the same code serve both
    // directions, so it must run only if the depth really has to change.
    EXPECT_NE(text.find("btc eax, 0xc"), std::string::npos) << text;
    EXPECT_NE(text.find("rdmsr"), std::string::npos) << text;
    EXPECT_EQ(mid.back().mnemonic, "ljmp") << text;
    EXPECT_EQ(mid.back().ops, "0x10:" + hex(exit64)) << text;
    // The far jump is seven bytes: opcode, four-byte offset and two-byte selector. It must end
    // right where the fixup word begins.
    EXPECT_EQ(mid.back().addr + 7, c + PAGING_TRAMPOLINE_FIXUP_WORD);
}

#endif

}  // namespace

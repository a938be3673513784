/*
 * Checks how the boot code picks random physical and virtual load addresses, using faked memory,
 * CPU, serial port and heap. Part of the tests drive the slot table directly and compare it with a
 * slow brute-force model over randomly generated memory layouts. The rest fill in the boot
 * information block and call choose_load_addresses, then inspect the chosen addresses, the global
 * tables it left behind and the text it printed. Those globals outlive a call, so each fixture
 * SetUp clears them, and tests that try several cases call SetUp again between cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "arch/efi/efi_memory.h"
#include "arch/sizes.h"
#include "decompressor/confidential/firmware_tables.h"
#include "decompressor/console.h"
#include "decompressor/cpu_features.h"
#include "decompressor/heap.h"
#include "decompressor/placement/kaslr.h"
#include "decompressor/placement/paging_switch.h"
#include "image/boot_format.h"
#include "tests/fakes/acpi_builder.h"
#include "tests/fakes/boot_fixture.h"

namespace {

constexpr u64 MiB = 1ull << 20, GiB = 1ull << 30;
constexpr u64 SLOT = PAGE_SIZE_2M;
// These structures sit 0x10000 apart below 1 MiB, under the 16 MiB minimum that the Choose tests
// expect. A chain of 0x100-byte node steps can hold 256 nodes before it reaches the EFI map.
constexpr u64 BLOCK_PHYS = 0x10000;
constexpr u64 CMDLINE_PHYS = 0x20000;
constexpr u64 NODES_PHYS = 0x30000;
constexpr u64 EFI_MAP_PHYS = 0x40000;

// Saturating end of a range. A sum that wraps comes out smaller than start, so it is replaced by
// the highest address: 1 GiB plus ~0 would wrap to 1 GiB - 1.
u64 end_of(u64 start, u64 size) { return start + size < start ? ~0ull : start + size; }

// The placement state is global and carries over from one run to the next, so leftover areas,
// limits or reserved regions would distort the following case. The limit becomes 0 here, so tests
// that call memory_region_consider directly must set usable_memory_limit after this, not before.
void reset_placement()
{
    std::memset(avoid_ranges, 0, sizeof avoid_ranges);
    memmap_region_count = 0;
    memmap_overflow = false;
    usable_memory_limit = 0;
    gb_pagesize_selected = false;
    gb_pages_to_skip = 0;
    fixed_range_count = 0;
    std::memset(placement_areas, 0, sizeof placement_areas);
    placement_area_count = 0;
    placement_slot_total = 0;
    std::memset(fixed_memory_ranges, 0, sizeof fixed_memory_ranges);
}

// Every slot the area table offers, with how often it is offered.
std::map<u64, int> area_slots()
{
    // Counting instead of collecting lets a slot covered by two overlapping areas show up with a
    // count of 2.
    std::map<u64, int> s;
    for (int i = 0; i < placement_area_count; i++)
        for (u64 k = 0; k < placement_areas[i].slot_count; k++)
            s[placement_areas[i].start + k * SLOT]++;
    return s;
}

class Placement : public boot_test {
protected:
    // Address for the next chain node. It advances by 0x100 per node whatever body length the node
    // declares, so the bytes really written, header included, must fit in 0x100.
    u64 next_node = NODES_PHYS;

    void SetUp() override
    {
        rig_up(RIG_CONSOLE | RIG_BLOCK, BLOCK_PHYS);
        reset_placement();
        features_loaded = 0;
        cpu_feature_words = {};
        // A time-stamp counter only: the random values are fixed per run.
        g_fake_cpu.set_cpuid(0, 0, {1, 0, 0, 0});
        // Leaf 0 gives 1 as the highest leaf, and leaf 1 sets only EDX bit 4, the TSC flag, so no
        // hardware random instruction is reported.
        g_fake_cpu.set_cpuid(1, 0, {0, 0, 0, 1u << 4});
        g_fake_cpu.tsc = 0x243f6a8885a308d3ull;
        g_fake_cpu.tsc_step = 0x9e3779b97f4a7c15ull;
        heap_start = stub_heap;
        heap_end = stub_heap + STUB_HEAP_BYTES;
        heap_cursor = nullptr;
        heap_live_count = 0;
        paging_level5 = 0;
        next_node = NODES_PHYS;
    }

    // Copies the terminator too, since the reader finds the length by scanning. Tests that want no
    // command line simply leave this call out.
    void cmdline(const char *text)
    {
        std::memcpy(phys_at<char>(CMDLINE_PHYS), text, std::strlen(text) + 1);
        bp->boot_header.cmdline_addr = (u32)CMDLINE_PHYS;
    }

    // Appends a row, so rows are met in the order the test adds them. Despite the name, kind may
    // be a type that must not be used.
    void usable_row(u64 start, u64 length, u32 kind = RANGE_USABLE)
    {
        bp->mem_ranges[bp->mem_range_count++] = {start, length, kind};
    }

    // A node of the block's chain, linked at the tail.
    u64 add_node(u32 type, u32 body_len, const void *body = nullptr, size_t body_bytes = 0)
    {
        // Node layout: next pointer at 0, type at 8, body length at 12, body at 16. The declared
        // body_len is independent of body_bytes, so a node can claim 32 MiB while a few bytes are
        // written.
        u64 at = next_node;
        next_node += 0x100;
        phys_write_u64(at, 0);
        phys_write_u32(at + 8, type);
        phys_write_u32(at + 12, body_len);
        if (body)
            phys_write(at + 16, body, body_bytes);
        if (!bp->boot_header.node_list_head) {
            bp->boot_header.node_list_head = at;
        } else {
            // Follows the links until one is 0. On a chain closed into a loop this would not end,
            // so a test that wants a loop must close it after its last add_node.
            u64 tail = bp->boot_header.node_list_head;
            while (*phys_at<u64>(tail))
                tail = *phys_at<u64>(tail);
            phys_write_u64(tail, at);
        }
        return at;
    }

    // The serial output carries a carriage return before each newline, so the expected text is
    // converted the same way before the search.
    bool printed(const std::string &text) const
    {
        std::string crlf;
        for (char c : text) {
            if (c == '\n')
                crlf += '\r';
            crlf += c;
        }
        return uart.sent.find(crlf) != std::string::npos;
    }
};

// ---------------------------------------------------------------------------
// Slot areas against a brute-force list of valid slots

struct world {
    // The regions are offered to the placement code in this order. An empty fixed list means no
    // restriction, not that nothing is allowed.
    std::vector<memory_region> regions;
    std::vector<memory_region> avoided;  // every range the image must keep clear of
    std::vector<memory_region> fixed;
    u64 minimum, image, limit;
};

// Reference model: tries each aligned address in each region and keeps those where the whole image
// fits and touches no avoided range. It shares no logic with the area table, so a mistake there is
// not repeated here.
std::set<u64> brute_force_slots(const world &w)
{
    std::set<u64> slots;
    for (const memory_region &r : w.regions) {
        std::vector<memory_region> parts;
        if (w.fixed.empty()) {
            parts.push_back(r);
        } else {
            for (const memory_region &f : w.fixed) {
                // Intersection of region and fixed range. Ranges that merely touch give s == e and
                // are dropped, so no empty part is added.
                u64 s = std::max(r.start, f.start),
                    e = std::min(end_of(r.start, r.size), end_of(f.start, f.size));
                if (s < e)
                    parts.push_back({s, e - s});
            }
        }
        for (const memory_region &p : parts) {
            u64 top = std::min(end_of(p.start, p.size), w.limit);
            // Rounds up to a slot boundary: a part starting at 3 MiB with minimum 0 gives (3 + 2 -
            // 1) / 2 * 2 = 4 MiB. The loop then accepts a slot whose image ends exactly at top.
            u64 first = (std::max(p.start, w.minimum) + SLOT - 1) / SLOT * SLOT;
            for (u64 at = first; at + w.image <= top; at += SLOT) {
                bool clear = true;
                // Ranges are half-open, so an image may end right where an avoided range starts.
                // Unused table entries of {0, 0} block nothing, as no slot lies below 0; a
                // zero-size range strictly inside the image does count as an overlap.
                for (const memory_region &a : w.avoided)
                    if (a.start < at + w.image && at < end_of(a.start, a.size))
                        clear = false;
                if (clear)
                    slots.insert(at);
            }
        }
    }
    return slots;
}

// Builds random layouts twice over, once in the globals the placement code reads and once in a
// world for the brute-force model. Both must describe the same layout or the comparison means
// nothing.
class PlacementWorlds : public Placement {
protected:
    // The fixed seed makes a failing iteration reproducible with the same standard library. SetUp
    // does not reseed it, so successive worlds in a test differ.
    std::mt19937_64 rng{20261221};

    u64 pick(u64 lo, u64 hi) { return std::uniform_int_distribution<u64>(lo, hi)(rng); }
    bool chance(int percent) { return pick(0, 99) < (u64)percent; }

    // Non-overlapping ranges in [0, span), in address order.
    std::vector<memory_region> disjoint(int n, u64 span, u64 grain, u64 max_size)
    {
        // The gap between ranges may be 0, so neighbours can touch but not overlap. Fewer than n
        // ranges come out once the position passes span, and the last one may extend beyond it.
        std::vector<memory_region> out;
        u64 at = pick(0, span / 8 / grain) * grain;
        for (int i = 0; i < n && at < span; i++) {
            u64 size = pick(1, max_size / grain) * grain;
            out.push_back({at, size});
            at += size + pick(0, span / 8 / grain) * grain;
        }
        return out;
    }

    world make_world()
    {
        // Each world needs clean globals and an empty node chain. This must come before anything
        // below is written, as it would wipe the avoided ranges and the limit.
        SetUp();
        world w;
        // Image sizes run from 2 to 48 MiB in whole slots, and minimums from 0 to 512 MiB.
        w.image = pick(1, 24) * SLOT;
        w.minimum = pick(0, 256) * SLOT;
        w.limit = chance(50) ? PLACEMENT_LIMIT_4LEVEL : pick(GiB, 5 * GiB);
        w.regions = disjoint((int)pick(1, 6), 6 * GiB, 0x1000, GiB);
        if (chance(30))
            w.fixed = disjoint((int)pick(1, 4), 6 * GiB, 0x100000, 2 * GiB);

        // A skipped index stays {0, 0}, so the table has holes between its used entries as well as
        // at the end.
        for (int i = 0; i < AVOID_RANGE_COUNT; i++) {
            if (!chance(60))
                continue;
            memory_region a{pick(0, 6 * GiB / 0x10000) * 0x10000, pick(0, 4096) * 0x10000};
            // Two ranges with the same start but different sizes test the search for the lowest
            // overlap when there is a tie. The copied entry may be a skipped one, in which case
            // the start becomes 0.
            if (i > 0 && chance(20))
                a.start = avoid_ranges[pick(0, i - 1)].start;  // equal starts
            avoid_ranges[i] = a;
            w.avoided.push_back(a);
        }
        for (int n = (int)pick(0, 3); n > 0; n--) {
            u32 body_len = (u32)pick(24, 32 * MiB);
            if (chance(40)) {
                // A target that is itself marked NODE_INDIRECT stands for no target, so its
                // address range is not avoided, while the node holding it still is.
                indirect_ref ref{chance(25) ? NODE_INDIRECT : NODE_PCI_ROM, 0, pick(0, 256) * MiB,
                                 pick(0, 6 * GiB / MiB) * MiB};
                u64 at = add_node(NODE_INDIRECT, body_len, &ref, sizeof ref);
                if (ref.target_type != NODE_INDIRECT)
                    w.avoided.push_back({ref.target_addr, ref.target_len});
                // The node occupies its 16-byte header plus the declared body, not just the bytes
                // written.
                w.avoided.push_back({at, 16 + (u64)body_len});
            } else {
                u64 at = add_node(NODE_EFI_SETUP, body_len);
                w.avoided.push_back({at, 16 + (u64)body_len});
            }
        }
        // Set directly because these tests bypass choose_load_addresses and its option parsing.
        usable_memory_limit = w.limit;
        fixed_range_count = (int)w.fixed.size();
        for (size_t i = 0; i < w.fixed.size(); i++)
            fixed_memory_ranges[i] = w.fixed[i];
        return w;
    }

    // A true result means the area table is full and slots were left out, which would make the
    // comparison with the model fail for the wrong reason. These assertions leave only this
    // helper, not the calling test.
    void walk(const world &w)
    {
        for (const memory_region &r : w.regions)
            ASSERT_FALSE(memory_region_consider(&r, w.minimum, w.image));
        ASSERT_LT(placement_area_count, PLACEMENT_AREAS_MAX);
    }
};

TEST_F(PlacementWorlds, AreasHoldExactlyTheValidSlots)
{
    // Two empty sets compare equal, so worlds without any slot prove little; the final check
    // demands that more than half of the 400 have some.
    int worlds_with_slots = 0;
    for (int iteration = 0; iteration < 400; iteration++) {
        world w = make_world();
        SCOPED_TRACE("world " + std::to_string(iteration));
        walk(w);
        std::set<u64> expected = brute_force_slots(w);
        std::map<u64, int> offered = area_slots();
        std::set<u64> got;
        for (auto [slot, times] : offered) {
            // A slot offered twice would be picked twice as often as the others, which the set
            // comparison below could not show.
            EXPECT_EQ(times, 1) << std::hex << slot;
            got.insert(slot);
        }
        ASSERT_EQ(got, expected);
        ASSERT_EQ(placement_slot_total, expected.size());
        worlds_with_slots += !expected.empty();
    }
    EXPECT_GT(worlds_with_slots, 200);  // the generator must not starve the check
}

// Feeding in 0 to total - 1 must reach each valid slot exactly once. Together with the reduction
// modulo the total, this means the mapping itself favours no slot beyond the bias of the modulo.
TEST_F(PlacementWorlds, EveryResidueHitsEverySlotOnce)
{
    for (int iteration = 0; iteration < 100; iteration++) {
        world w = make_world();
        SCOPED_TRACE("world " + std::to_string(iteration));
        walk(w);
        std::set<u64> expected = brute_force_slots(w);
        std::map<u64, int> hits;
        for (u64 r = 0; r < placement_slot_total; r++) {
            u64 a = placement_slot_address(r);
            hits[a]++;
            // Only the residue counts.
            ASSERT_EQ(placement_slot_address(r + placement_slot_total), a);
        }
        ASSERT_EQ(hits.size(), expected.size());
        for (u64 slot : expected)
            ASSERT_EQ(hits[slot], 1) << std::hex << slot;
        // The largest random value checks the reduction at the top of the range. With no slots the
        // result must be 0, without dividing by the zero total.
        if (placement_slot_total)
            EXPECT_EQ(placement_slot_address(~0ull), placement_slot_address(~0ull % placement_slot_total));
        else
            EXPECT_EQ(placement_slot_address(12345), 0u);
    }
}

TEST(VirtualChoice, EveryResidueHitsEveryStepOnce)
{
    for (u64 image : std::initializer_list<u64>{SLOT, 0x3400000ull, 0x20000000ull, PLACEMENT_VIRT_SPAN - SLOT,
                                                PLACEMENT_VIRT_SPAN}) {
        SCOPED_TRACE(image);
        // Number of aligned positions, counting both ends. An image as large as the whole span
        // leaves one position, so each residue must then give the same address.
        u64 steps = (PLACEMENT_VIRT_SPAN - image) / SLOT + 1;
        std::set<u64> seen;
        for (u64 r = 0; r < steps; r++) {
            u64 v = placement_virtual_address(r, image);
            EXPECT_EQ(v % SLOT, 0u);
            EXPECT_GE(v, 16 * MiB);
            EXPECT_LE(v + image, GiB);
            EXPECT_EQ(placement_virtual_address(r + steps, image), v);
            seen.insert(v);
        }
        EXPECT_EQ(seen.size(), steps);
    }
    // Worked case for a 52 MiB image: the span is 1008 MiB, so (1008 - 52) / 2 + 1 = 479
    // positions. The last is 16 + 478 * 2 = 972 MiB, where the image ends exactly at 1 GiB.
    u64 steps = (PLACEMENT_VIRT_SPAN - 0x3400000) / SLOT + 1;
    EXPECT_EQ(steps, 479u);
    EXPECT_EQ(placement_virtual_address(0, 0x3400000), 16 * MiB);
    EXPECT_EQ(placement_virtual_address(478, 0x3400000), 972 * MiB);
}

// ---------------------------------------------------------------------------
// Area table details

TEST_F(Placement, WholeGigabyteBlocksAreSkipped)
{
    usable_memory_limit = PLACEMENT_LIMIT_4LEVEL;
    gb_pages_to_skip = 2;
    // The region runs from 960 MiB to 4 GiB and holds three aligned gigabytes. Skipping two leaves
    // the 64 MiB head, with 1 + 32 / 2 = 17 slots, and the gigabyte at 3 GiB, with 1 + 992 / 2 =
    // 497.
    memory_region r{GiB - 64 * MiB, 3 * GiB + 64 * MiB};
    placement_area_add(&r, 32 * MiB);
    ASSERT_EQ(placement_area_count, 2);
    EXPECT_EQ(placement_areas[0].start, GiB - 64 * MiB);
    EXPECT_EQ(placement_areas[0].slot_count, 1 + 32 * MiB / SLOT);
    EXPECT_EQ(placement_areas[1].start, 3 * GiB);
    EXPECT_EQ(placement_areas[1].slot_count, 1 + (GiB - 32 * MiB) / SLOT);
    EXPECT_EQ(gb_pages_to_skip, 0u);

    // More blocks to skip than the region holds: all skipped, the rest owed.
    reset_placement();
    // Three of the five are found here, so two stay owed to later regions. The head in front of
    // the first whole gigabyte is still offered.
    gb_pages_to_skip = 5;
    memory_region r2{GiB - 64 * MiB, 3 * GiB + 64 * MiB};
    placement_area_add(&r2, 32 * MiB);
    ASSERT_EQ(placement_area_count, 1);
    EXPECT_EQ(placement_areas[0].start, GiB - 64 * MiB);
    EXPECT_EQ(gb_pages_to_skip, 2u);

    // A region without a whole block is taken as it is.
    reset_placement();
    gb_pages_to_skip = 1;
    // From 1026 to 1538 MiB no aligned gigabyte fits, so nothing is deducted from the count and
    // the region gives 1 + 480 / 2 = 241 slots.
    memory_region r3{GiB + 2 * MiB, 512 * MiB};
    placement_area_add(&r3, 32 * MiB);
    ASSERT_EQ(placement_area_count, 1);
    EXPECT_EQ(placement_areas[0].slot_count, 1 + (512 - 32) * MiB / SLOT);
    EXPECT_EQ(gb_pages_to_skip, 1u);
}

TEST_F(Placement, TableFullStopsTheWalk)
{
    usable_memory_limit = PLACEMENT_LIMIT_4LEVEL;
    int calls = 0;
    bool full = false;
    // Regions of 4 MiB with 4 MiB gaps give one area of two slots each. The call that fills the
    // last entry must itself report full; the bound of 200 ends the loop if that never happens.
    for (u64 at = 64 * MiB; !full && calls < 200; at += 8 * MiB, calls++) {
        memory_region r{at, 4 * MiB};
        full = memory_region_consider(&r, 0, 2 * MiB);
    }
    EXPECT_TRUE(full);
    EXPECT_EQ(calls, PLACEMENT_AREAS_MAX);
    EXPECT_EQ(placement_area_count, PLACEMENT_AREAS_MAX);
    memory_region later{8 * GiB, GiB};
    // Adding to a full table must change nothing, although this region has room for many slots, so
    // the total stays at two per area.
    region_add_placement_areas(later.start, later.size, 0, 2 * MiB);
    EXPECT_EQ(placement_slot_total, 2u * PLACEMENT_AREAS_MAX);
}

// Start plus size past 2^64 ends at the top of the address space, for a
// memory region as for an avoided range.
TEST_F(Placement, WrappingRangesEndAtTheTop)
{
    usable_memory_limit = PLACEMENT_LIMIT_4LEVEL;
    // The sum wraps to 1 GiB - 1. Taken literally, the region would end before it starts and yield
    // nothing; clamped, it reaches up to the limit.
    memory_region r{GiB, ~0ull};
    EXPECT_FALSE(memory_region_consider(&r, 0, 2 * MiB));
    ASSERT_EQ(placement_area_count, 1);
    EXPECT_EQ(placement_areas[0].start, GiB);
    EXPECT_EQ(placement_areas[0].slot_count, (PLACEMENT_LIMIT_4LEVEL - GiB) / SLOT);

    reset_placement();
    usable_memory_limit = PLACEMENT_LIMIT_4LEVEL;
    // The sum wraps to 1 GiB - 1 here too, which would make the range seem to lie below the
    // region. Clamped, it blocks everything from 2 GiB up and leaves the 512 slots between 1 and 2
    // GiB.
    avoid_ranges[5] = {2 * GiB, ~0ull - GiB};
    memory_region r2{GiB, 3 * GiB};
    memory_region_consider(&r2, 0, 2 * MiB);
    ASSERT_EQ(placement_area_count, 1);
    EXPECT_EQ(placement_areas[0].start, GiB);
    EXPECT_EQ(placement_areas[0].slot_count, GiB / SLOT);
}

// ---------------------------------------------------------------------------
// The whole choice

struct choice {
    u64 output, virt;
};

class Choose : public Placement {
protected:
    // Used both as the address handed in, which must survive when no physical choice is made, and
    // as the lowest address the tests accept.
    static constexpr u64 HEAD_OUTPUT = 16 * MiB;
    static constexpr u64 IMAGE = 0x3400000;

    void SetUp() override
    {
        Placement::SetUp();
        // 64 MiB, more than the image, so the avoided payload range runs from the input address at
        // 24 MiB to 16 + 64 = 80 MiB.
        bp->boot_header.init_bytes = 0x4000000;
    }

    // The addresses are preset to the fallback values. A test can thus recognise a choice that was
    // not made by finding them unchanged.
    choice run(u64 input = HEAD_OUTPUT + 8 * MiB)
    {
        choice c{HEAD_OUTPUT, PLACEMENT_VIRT_BASE};
        choose_load_addresses(input, &c.output, IMAGE, &c.virt);
        return c;
    }
};

TEST_F(Choose, RandomisesWithinUsableMemory)
{
    bp->boot_header.initrd_addr = 0x70000000;
    // Supplies the upper 32 bits of the initrd address, so 1 and 0x70000000 must combine to
    // 0x170000000.
    bp->initrd_addr_high = 1;
    bp->boot_header.initrd_size = 0x800000;
    usable_row(0, 0x9fc00);
    usable_row(MiB, 4 * GiB);
    usable_row(8 * GiB, 2 * GiB, RANGE_RESERVED);
    cmdline("  console=ttyS0   quiet");
    choice c = run();

    EXPECT_TRUE(bp->boot_header.load_mode_flags & LMF_RANDOMISED);
    EXPECT_EQ(usable_memory_limit, PLACEMENT_LIMIT_4LEVEL);
    EXPECT_EQ(avoid_ranges[AVOID_PAYLOAD].start, HEAD_OUTPUT + 8 * MiB);
    EXPECT_EQ(end_of(avoid_ranges[AVOID_PAYLOAD].start, avoid_ranges[AVOID_PAYLOAD].size),
              HEAD_OUTPUT + 0x4000000);
    EXPECT_EQ(avoid_ranges[AVOID_INITRD].start, 0x170000000u);
    EXPECT_EQ(avoid_ranges[AVOID_INITRD].size, 0x800000u);
    EXPECT_EQ(avoid_ranges[AVOID_CMDLINE].start, CMDLINE_PHYS);
    EXPECT_EQ(avoid_ranges[AVOID_CMDLINE].size, std::strlen("  console=ttyS0   quiet") + 1);
    EXPECT_EQ(avoid_ranges[AVOID_BOOT_INFO].start, BLOCK_PHYS);
    EXPECT_EQ(avoid_ranges[AVOID_BOOT_INFO].size, BOOT_INFO_SIZE);

    // Only the 4 GiB row enters the model: the first row ends below the 16 MiB minimum and the
    // last one is reserved. The avoided ranges are taken from the table run() filled, after the
    // entries were checked above.
    world w{{{MiB, 4 * GiB}}, {}, {}, HEAD_OUTPUT, IMAGE, PLACEMENT_LIMIT_4LEVEL};
    for (auto &a : avoid_ranges)
        w.avoided.push_back(a);
    std::set<u64> valid = brute_force_slots(w);
    EXPECT_EQ(placement_slot_total, valid.size());
    EXPECT_TRUE(valid.count(c.output)) << std::hex << c.output;
    EXPECT_EQ(c.virt % SLOT, 0u);
    EXPECT_LE(c.virt + IMAGE, GiB);
    EXPECT_FALSE(printed("KASLR disabled"));
    EXPECT_EQ(heap_live_count, 0);  // the command-line copy went back
}

TEST_F(Choose, CommandLineLengthIsBounded)
{
    // Longer than the cap, so the length scan must stop there; the recorded size is the cap plus
    // one byte for the terminator.
    std::string long_line(3000, 'x');
    cmdline(long_line.c_str());
    usable_row(MiB, 4 * GiB);
    run();
    EXPECT_EQ(avoid_ranges[AVOID_CMDLINE].size, PLACEMENT_CMDLINE_MAX + 1);
}

TEST_F(Choose, NokaslrLeavesEverythingAlone)
{
    usable_row(MiB, 4 * GiB);
    cmdline("quiet nokaslr");
    choice c = run();
    EXPECT_EQ(c.output, HEAD_OUTPUT);
    EXPECT_EQ(c.virt, PLACEMENT_VIRT_BASE);
    EXPECT_FALSE(bp->boot_header.load_mode_flags & LMF_RANDOMISED);
    EXPECT_TRUE(printed("\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n"));
    EXPECT_EQ(placement_area_count, 0);

    // Only the whole word counts.
    SetUp();
    usable_row(MiB, 4 * GiB);
    // One word is longer than the option and the other carries a value, so neither may switch
    // randomisation off.
    cmdline("nokaslrx nokaslr=1");
    run();
    EXPECT_TRUE(bp->boot_header.load_mode_flags & LMF_RANDOMISED);
}

TEST_F(Choose, NoCommandLine)
{
    usable_row(MiB, 4 * GiB);
    choice c = run();
    EXPECT_TRUE(bp->boot_header.load_mode_flags & LMF_RANDOMISED);
    EXPECT_EQ(avoid_ranges[AVOID_CMDLINE].start, 0u);
    EXPECT_EQ(avoid_ranges[AVOID_CMDLINE].size, 0u);
    EXPECT_TRUE(area_slots().count(c.output)) << std::hex << c.output;
    EXPECT_EQ(heap_cursor, nullptr);  // no option scan, no copy
}

TEST_F(Choose, FiveLevelPagingRaisesTheLimit)
{
    paging_level5 = 1;
    usable_row(MiB, 4 * GiB);
    run();
    EXPECT_EQ(usable_memory_limit, PLACEMENT_LIMIT_5LEVEL);
}

// One command line with the state expected after parsing it. The limit is the highest usable
// address, and reserved lists the regions in the order they appear on the line.
struct option_row {
    const char *cmdline;
    u64 limit;
    std::vector<memory_region> reserved;
    bool overflow;
    bool gb_selected;
    u64 gb_skip;
};

TEST_F(Choose, OptionTable)
{
    const u64 L = PLACEMENT_LIMIT_4LEVEL;
    // An entry that does not parse, such as exactmap or zz, ends its memmap word. A size without a
    // start, or with start 0, lowers the limit instead of reserving a region, and the lowest limit
    // wins: 1G, 512M, 2G leaves 512 MiB. A bare "--" ends the options. Four regions can be stored;
    // a fifth sets the overflow flag.
    const option_row rows[] = {
        {"memmap=exactmap,64M$0x10000000", L, {}, false, false, 0},
        {"memmap=64M$256M,32M#1G,16M!2G,8M$3G,4M$4G",
         L,
         {{256 * MiB, 64 * MiB}, {GiB, 32 * MiB}, {2 * GiB, 16 * MiB}, {3 * GiB, 8 * MiB}},
         true,
         false,
         0},
        {"memmap=64M$256M,32M#1G,16M!2G,8M$3G",
         L,
         {{256 * MiB, 64 * MiB}, {GiB, 32 * MiB}, {2 * GiB, 16 * MiB}, {3 * GiB, 8 * MiB}},
         false,
         false,
         0},
        // A fifth region in a word of its own overflows just the same.
        {"memmap=64M$256M,32M#1G memmap=16M!2G,8M$3G memmap=4M$4G",
         L,
         {{256 * MiB, 64 * MiB}, {GiB, 32 * MiB}, {2 * GiB, 16 * MiB}, {3 * GiB, 8 * MiB}},
         true,
         false,
         0},
        {"memmap=512M", 512 * MiB, {}, false, false, 0},
        {"memmap=64M@16M", L, {}, false, false, 0},
        {"memmap=64M$0", 64 * MiB, {}, false, false, 0},
        {"memmap=64M$256M,zz,32M$1G", L, {{256 * MiB, 64 * MiB}}, false, false, 0},
        {"memmap=\"64M$256M\"", L, {{256 * MiB, 64 * MiB}}, false, false, 0},
        // "mem" with a size of 0 or no digits is skipped; later words still count.
        {"mem=0 memmap=64M$256M", L, {{256 * MiB, 64 * MiB}}, false, false, 0},
        {"mem=lots memmap=64M$256M", L, {{256 * MiB, 64 * MiB}}, false, false, 0},
        {"mem=nopentium", L, {}, false, false, 0},
        {"mem=1G", GiB, {}, false, false, 0},
        {"mem=1G memmap=512M mem=2G", 512 * MiB, {}, false, false, 0},
        {"hugepages=4 hugepagesz=1G", L, {}, false, true, 0},
        {"hugepagesz=1G hugepages=4", L, {}, false, true, 4},
        {"hugepagesz=1G hugepages=4 hugepages=0x2", L, {}, false, true, 2},
        {"hugepagesz=2M hugepages=4", L, {}, false, false, 0},
        {"hugepagesz=1G hugepagesz=2M hugepages=4", L, {}, false, false, 0},
        {"default_hugepagesz=1G nohugepages=3", L, {}, false, false, 0},
        {"-- memmap=64M$256M mem=1G", L, {}, false, false, 0},
        {"--=x memmap=64M$256M", L, {{256 * MiB, 64 * MiB}}, false, false, 0},
        {"memmap mem hugepagesz", L, {}, false, false, 0},
    };
    for (const option_row &r : rows) {
        SCOPED_TRACE(r.cmdline);
        // Parsed options add up in the globals, so each row starts from a fresh state.
        SetUp();
        usable_row(MiB, 8 * GiB);
        cmdline(r.cmdline);
        choice c = run();
        EXPECT_EQ(usable_memory_limit, r.limit);
        ASSERT_EQ(memmap_region_count, (int)r.reserved.size());
        for (size_t i = 0; i < r.reserved.size(); i++) {
            EXPECT_EQ(avoid_ranges[AVOID_MEMMAP_FIRST + i].start, r.reserved[i].start);
            EXPECT_EQ(avoid_ranges[AVOID_MEMMAP_FIRST + i].size, r.reserved[i].size);
        }
        EXPECT_EQ(memmap_overflow, r.overflow);
        EXPECT_EQ(gb_pagesize_selected, r.gb_selected);
        // After an overflow not every reserved region is known, so no physical address may be
        // chosen. The same holds when the limit is below 16 + 52 = 68 MiB, as with memmap=64M$0,
        // where the image cannot fit.
        if (r.overflow || r.limit < HEAD_OUTPUT + IMAGE) {
            // The physical choice is off, the virtual one still made.
            EXPECT_EQ(c.output, HEAD_OUTPUT);
            EXPECT_EQ(placement_area_count, 0);
            EXPECT_TRUE(printed("\n\nPhysical KASLR disabled: no suitable memory region!\n\n"));
        } else {
            EXPECT_FALSE(printed("Physical KASLR disabled"));
            EXPECT_GE(c.output, HEAD_OUTPUT);
            EXPECT_LE(c.output + IMAGE, r.limit);
            for (const memory_region &m : r.reserved)
                EXPECT_TRUE(c.output + IMAGE <= m.start || c.output >= m.start + m.size);
        }
        EXPECT_GE(c.virt, PLACEMENT_VIRT_BASE);
        EXPECT_EQ(heap_live_count, 0);
    }
}

TEST_F(Choose, RepeatedGigabytePageSizeWarns)
{
    usable_row(MiB, 8 * GiB);
    // The repetition only triggers a warning; the page size stays selected.
    cmdline("hugepagesz=1G hugepagesz=1G");
    run();
    EXPECT_TRUE(printed("\n\nRepeatedly set hugeTLB page size of 1G!\n\n\n"));
    EXPECT_TRUE(gb_pagesize_selected);
}

// The blocks to skip are the lowest whole gigabytes met in walk order.
TEST_F(Choose, HugepagesKeepGigabytesFree)
{
    // The region spans 1 MiB to 3 GiB. The first gigabyte is not whole because of its missing
    // start, so the two to be skipped are those at 1 and 2 GiB, and slots remain only below 1 GiB.
    usable_row(MiB, 3 * GiB - MiB);
    cmdline("hugepagesz=1G hugepages=2");
    run();
    EXPECT_EQ(gb_pages_to_skip, 0u);
    for (auto [slot, n] : area_slots())
        EXPECT_TRUE(slot + IMAGE <= GiB || slot >= 3 * GiB) << std::hex << slot;
}

TEST_F(Choose, NoRoomFallsBackToTheHeadsAddress)
{
    // Here the walk takes place but finds no slot, so both messages appear. The virtual address is
    // chosen separately, which is why the randomised flag is still set.
    usable_row(MiB, 32 * MiB);  // smaller than the image
    cmdline("quiet");
    choice c = run();
    EXPECT_EQ(c.output, HEAD_OUTPUT);
    EXPECT_TRUE(printed("\n\nInvalid physical address chosen!\n\n\n"));
    EXPECT_TRUE(printed("\n\nPhysical KASLR disabled: no suitable memory region!\n\n"));
    EXPECT_TRUE(bp->boot_header.load_mode_flags & LMF_RANDOMISED);
    EXPECT_NE(c.virt, 0u);

    // A limit below minimum + image skips the walk altogether.
    SetUp();
    usable_row(MiB, 4 * GiB);
    cmdline("mem=32M");
    c = run();
    EXPECT_EQ(c.output, HEAD_OUTPUT);
    EXPECT_EQ(placement_area_count, 0);
    EXPECT_FALSE(printed("Invalid physical address chosen!"));
    EXPECT_TRUE(printed("Physical KASLR disabled: no suitable memory region!"));
}

TEST_F(Choose, HeapExhaustedIsFatal)
{
    usable_row(MiB, 4 * GiB);
    cmdline("quiet");
    // The copy of "quiet" needs 6 bytes with its terminator, so 4 bytes of heap make the
    // allocation fail. The fake turns the halt into an exception.
    heap_end = heap_start + 4;
    EXPECT_THROW(run(), fake_halted);
    EXPECT_TRUE(printed("\n\nFailed to allocate space for tmp_cmdline\n\n -- System halted"));
}

// Rows past the 128 the block holds are not read, whatever the count says.
TEST_F(Choose, MemRangeCountAbove128)
{
    for (int i = 0; i < 128; i++)
        bp->mem_ranges[i] = {(u64)i * 64 * MiB, 32 * MiB, RANGE_RESERVED};
    // The last readable row is the usable one, so stopping a row too early would fail the test
    // just as reading too far would.
    bp->mem_ranges[127] = {16 * GiB, GiB, RANGE_USABLE};
    // What a 129th row would be: it lies over the bytes after the table.
    mem_range beyond{32 * GiB, 4 * GiB, RANGE_USABLE};
    std::memcpy(bp->unused_cd0, &beyond, sizeof beyond);
    bp->mem_range_count = 200;
    choice c = run();
    ASSERT_EQ(placement_area_count, 1);
    EXPECT_EQ(placement_areas[0].start, 16 * GiB);
    EXPECT_GE(c.output, 16 * GiB);
    EXPECT_LT(c.output, 17 * GiB);
}

TEST_F(Choose, OnlyUsableRowsCount)
{
    // These rows come first and lie lower, so wrongly accepting one would add an area ahead of the
    // one at 20 GiB.
    usable_row(MiB, 4 * GiB, RANGE_ACPI_RECLAIM);
    usable_row(8 * GiB, GiB, RANGE_SOFT_RESERVED);
    usable_row(12 * GiB, GiB, RANGE_PERSISTENT);
    usable_row(20 * GiB, GiB);
    choice c = run();
    ASSERT_EQ(placement_area_count, 1);
    EXPECT_EQ(placement_areas[0].start, 20 * GiB);
    EXPECT_GE(c.output, 20 * GiB);
}

// Nodes of the chain and the targets of indirect nodes are kept clear.
TEST_F(Choose, NodeChainIsAvoided)
{
    usable_row(MiB, 4 * GiB);
    indirect_ref to_data{NODE_PCI_ROM, 0, 64 * MiB, 2 * GiB};
    // The type says there is no target, so the range at 3 GiB must stay available; the last check
    // looks for a slot exactly there.
    indirect_ref no_target{NODE_INDIRECT, 0, 64 * MiB, 3 * GiB};
    u64 n1 = add_node(NODE_INDIRECT, sizeof to_data, &to_data, sizeof to_data);
    add_node(NODE_INDIRECT, sizeof no_target, &no_target, sizeof no_target);
    run();
    auto slots = area_slots();
    for (auto [slot, times] : slots) {
        EXPECT_FALSE(slot < 2 * GiB + 64 * MiB && 2 * GiB < slot + IMAGE) << std::hex << slot;
        EXPECT_FALSE(slot <= n1 && n1 < slot + IMAGE) << std::hex << slot;
    }
    EXPECT_TRUE(slots.count(3 * GiB));
}

TEST_F(Choose, NodeChainLoopEnds)
{
    usable_row(MiB, 4 * GiB);
    u64 a = add_node(NODE_EFI_SETUP, 8);
    u64 b = add_node(NODE_EFI_SETUP, 8);
    // With the link closed there is no terminating 0, so the walk over the chain needs its own
    // bound. That run() returns at all is the main check.
    phys_write_u64(b, a);  // b links back to a
    run();
    for (auto [slot, times] : area_slots())
        EXPECT_FALSE(slot <= b && a < slot + IMAGE);
}

// ---------------------------------------------------------------------------
// The firmware memory map

class FirmwareMap : public Choose {
protected:
    // Distance between descriptors, larger than the 40-byte structure. Readers must step by this
    // value, not by sizeof.
    u32 stride = 48;
    // SetUp does not reset this, so after a repeated SetUp new descriptors are placed behind the
    // earlier ones and the map size covers them too.
    int count = 0;

    void SetUp() override
    {
        Choose::SetUp();
        // The tag is four characters without a terminator, hence the fixed length.
        std::memcpy(bp->efi_handoff_info.loader_tag, "EL64", 4);
        bp->efi_handoff_info.systab_low = 0x50000;
        bp->efi_handoff_info.mmap_addr_low = (u32)EFI_MAP_PHYS;
        // A memory map row that the firmware map must win over.
        usable_row(40 * GiB, GiB);
    }

    void descriptor(u32 type, u64 start, u64 pages, u64 attr)
    {
        u64 at = EFI_MAP_PHYS + (u64)count++ * stride;
        efi_memory_descriptor d{};
        d.type = type;
        d.phys_start = start;
        // Differs from the physical start, so reading the wrong field would show up in the area
        // starts.
        d.virt_start = 0xdead0000;
        d.pages = pages;
        d.attribute = attr;
        phys_write(at, &d, sizeof d);
        // Size and length are rewritten on each call, so a test that wants invalid values must set
        // them after its last descriptor.
        bp->efi_handoff_info.mmap_desc_size = stride;
        bp->efi_handoff_info.mmap_bytes = count * stride;
    }

    std::vector<u64> area_starts()
    {
        std::vector<u64> s;
        for (int i = 0; i < placement_area_count; i++)
            s.push_back(placement_areas[i].start);
        return s;
    }
};

TEST_F(FirmwareMap, ConventionalAndUnacceptedMemoryIsUsed)
{
    descriptor(EFI_CONVENTIONAL_MEMORY, 4 * GiB, GiB / 4096, 0xf);
    descriptor(2, 6 * GiB, GiB / 4096, 0xf);  // loader data
    descriptor(EFI_UNACCEPTED_MEMORY, 8 * GiB, GiB / 4096, 0xf);
    // The special-purpose attribute excludes memory even though its type is conventional, whereas
    // the region at 12 GiB shows that no attribute is required.
    descriptor(EFI_CONVENTIONAL_MEMORY, 10 * GiB, GiB / 4096, EFI_MEMORY_SP);
    descriptor(EFI_CONVENTIONAL_MEMORY, 12 * GiB, GiB / 4096, 0);
    run();
    EXPECT_EQ(area_starts(), (std::vector<u64>{4 * GiB, 8 * GiB, 12 * GiB}));

    // The same under the 32-bit tag.
    std::vector<u64> before = area_starts();
    // Clears the results but leaves the boot block and descriptors in place, so the second run
    // differs only in the tag.
    reset_placement();
    std::memcpy(bp->efi_handoff_info.loader_tag, "EL32", 4);
    run();
    EXPECT_EQ(area_starts(), before);
}

TEST_F(FirmwareMap, MirroredMapUsesOnlyReliableMemory)
{
    descriptor(EFI_CONVENTIONAL_MEMORY, 4 * GiB, GiB / 4096, 0xf);
    // One such descriptor changes the rule for the whole map: even the region at 4 GiB, listed
    // before it, must be dropped. The map therefore has to be searched for the attribute before
    // regions are taken from it.
    descriptor(EFI_CONVENTIONAL_MEMORY, 8 * GiB, GiB / 4096, 0xf | EFI_MEMORY_MORE_RELIABLE);
    descriptor(EFI_CONVENTIONAL_MEMORY, 12 * GiB, GiB / 4096, 0xf);
    run();
    EXPECT_EQ(area_starts(), (std::vector<u64>{8 * GiB}));
}

TEST_F(FirmwareMap, LargerDescriptorStride)
{
    // Must be set before the first descriptor is written, since it determines where the later ones
    // go.
    stride = 64;
    descriptor(EFI_CONVENTIONAL_MEMORY, 4 * GiB, GiB / 4096, 0);
    descriptor(EFI_CONVENTIONAL_MEMORY, 8 * GiB, GiB / 4096, 0);
    run();
    EXPECT_EQ(area_starts(), (std::vector<u64>{4 * GiB, 8 * GiB}));
}

// A descriptor size below the descriptor's own fields (0 included) means no
// descriptors at all; the choice falls back.
TEST_F(FirmwareMap, ShortDescriptorSizeMeansNoMap)
{
    for (u32 size : {0u, 8u, (u32)sizeof(efi_memory_descriptor) - 1}) {
        SCOPED_TRACE(size);
        SetUp();
        descriptor(EFI_CONVENTIONAL_MEMORY, 4 * GiB, GiB / 4096, 0);
        bp->efi_handoff_info.mmap_desc_size = size;
        bp->efi_handoff_info.mmap_bytes = 4096;
        choice c = run();
        // The usable row at 40 GiB is not used either: an EFI map without valid descriptors still
        // takes the place of the memory map rows.
        EXPECT_EQ(placement_area_count, 0);
        EXPECT_EQ(c.output, HEAD_OUTPUT);
    }
    SetUp();
    descriptor(EFI_CONVENTIONAL_MEMORY, 4 * GiB, GiB / 4096, 0);
    // One byte short of a full descriptor, so the number of whole entries rounds down to 0.
    bp->efi_handoff_info.mmap_bytes = stride - 1;
    run();
    EXPECT_EQ(placement_area_count, 0);
}

TEST_F(FirmwareMap, HugePageCountEndsAtTheTop)
{
    // Multiplying 2^63 - 1 pages by 4096 overflows 64 bits, and adding the start wraps as well.
    // The region must nevertheless reach up to the limit.
    descriptor(EFI_CONVENTIONAL_MEMORY, 4 * GiB, ~0ull / 2, 0);
    run();
    ASSERT_EQ(placement_area_count, 1);
    EXPECT_EQ(placement_areas[0].start, 4 * GiB);
    EXPECT_EQ(placement_areas[0].slot_count, 1 + (PLACEMENT_LIMIT_4LEVEL - 4 * GiB - IMAGE) / SLOT);
}

// ---------------------------------------------------------------------------
// Fixed memory from the SRAT

TEST_F(Choose, SratRestrictsPlacement)
{
    constexpr u64 RSDP = 0x60000, RSDT = 0x61000, SRAT = 0x62000;
    acpi_put_rsdp(RSDP, 0, RSDT, 0);
    acpi_put_rsdt(RSDT, {(u32)SRAT});
    srat_subtables st;
    st.memory(0, 2 * GiB, SRAT_MEM_ENABLED);
    // Hot-pluggable memory could be removed later, so it does not count as fixed. That leaves 0 to
    // 2 GiB and 6 to 7 GiB, and the image must fit entirely within one of them although the usable
    // row covers the gap.
    st.memory(2 * GiB, 2 * GiB, SRAT_MEM_ENABLED | SRAT_MEM_HOT_PLUGGABLE);
    st.memory(6 * GiB, GiB, SRAT_MEM_ENABLED);
    acpi_put_srat(SRAT, st);
    bp->rsdp_phys = RSDP;
    usable_row(MiB, 8 * GiB);
    choice c = run();
    EXPECT_EQ(fixed_range_count, 2);
    for (auto [slot, n] : area_slots())
        EXPECT_TRUE((slot + IMAGE <= 2 * GiB) || (slot >= 6 * GiB && slot + IMAGE <= 7 * GiB))
            << std::hex << slot;
    EXPECT_TRUE(c.output + IMAGE <= 2 * GiB || c.output >= 6 * GiB);
}

}  // namespace

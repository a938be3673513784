#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/page_walker.h"
#include "tests/fakes/paging_fixture.h"

#include "decompressor/placement/early_idt.h"
#include "decompressor/placement/ident_map.h"

namespace {

constexpr u64 MB2 = 0x200000;
constexpr u64 GB = 0x40000000;
constexpr u64 BLOCK = 0x401000;  // boot_info_block
constexpr u64 CMDLINE = 0xa00100;
constexpr u64 LOADER_TOP = 0x100000;  // a loader's (empty) top table
constexpr u64 ENC = 1ull << 47;

u64 down2m(u64 a) { return a & ~(MB2 - 1); }
u64 up2m(u64 a) { return (a + MB2 - 1) & ~(MB2 - 1); }
u64 area() { return (u64)(uintptr_t)pgtable_area; }

class IdentMapTest : public PagingFixture {
protected:
    boot_info_block *bp = nullptr;

    void SetUp() override
    {
        PagingFixture::SetUp();
        std::memset(pgtable_area, 0, PGT_AREA_BYTES);
        bp = phys_at<boot_info_block>(BLOCK);
        set_cmdline(CMDLINE, "quiet");
        g_fake_cpu.cr3 = LOADER_TOP;
        page_fault_seen = false;
    }
    void set_cmdline(u64 at, const char *text)
    {
        bp->boot_header.cmdline_addr = (u32)at;
        bp->cmdline_addr_high = (u32)(at >> 32);
        if (at)
            std::strcpy(phys_at<char>(at), text);
    }
    // A node at `at` with body_len bytes, linked after `prev` (0: the head).
    void add_node(u64 prev, u64 at, u32 body_len)
    {
        auto *n = phys_at<setup_data_node>(at);
        n->next_node = 0;
        n->node_type = NODE_EFI_SETUP;
        n->body_len = body_len;
        if (prev)
            phys_at<setup_data_node>(prev)->next_node = at;
        else
            bp->boot_header.node_list_head = at;
    }
    // The head's early tables: 4 GiB in 2 MiB leaves, flags 0x183.
    void build_early_tables()
    {
        u64 *t = (u64 *)pgtable_area;
        t[0] = (area() + 0x1000) | 7;
        for (int i = 0; i < 4; i++)
            t[512 + i] = (area() + 0x2000 + 0x1000 * i) | 7;
        for (u64 i = 0; i < 2048; i++)
            t[1024 + i] = i * MB2 | 0x183;
        g_fake_cpu.cr3 = area();
    }
    page_walker walker() const { return {ident_top_table, paging_level5 != 0}; }
    // The 2 MiB blocks of [start, end) as the mapper must widen it.
    static void add_blocks(std::set<u64> &s, u64 start, u64 end)
    {
        for (u64 a = down2m(start); a < up2m(end); a += MB2)
            s.insert(a);
    }
    std::set<u64> image_blocks() const
    {
        std::set<u64> s;
        add_blocks(s, (u64)(uintptr_t)_head, (u64)(uintptr_t)spare_top_page + 4096);
        return s;
    }
    void fatal(const std::function<void()> &f, const char *msg)
    {
        EXPECT_THROW(f(), fake_halted);
        EXPECT_NE(console().find(msg), std::string::npos) << console();
    }
};

// Every mapping is one to one, in 2 MiB leaves with the configured flags,
// and the tables above them carry the table flags (bit 58 in the two upper
// levels only).
void expect_identity_leaves(const page_walker &w, const std::set<u64> &want, u64 enc)
{
    std::set<u64> got;
    for (const auto &l : w.leaves()) {
        EXPECT_EQ(l.size, MB2) << std::hex << l.virt;
        EXPECT_EQ(l.phys, l.virt) << std::hex << l.virt;
        EXPECT_EQ(l.entry & ~w.addr_mask & ~enc, 0x1e3u) << std::hex << l.virt;
        EXPECT_EQ(l.entry & enc, enc) << std::hex << l.virt;
        got.insert(l.virt);
        auto path = w.path(l.virt);
        for (size_t i = 0; i + 1 < path.size(); i++) {
            u64 flags = path[i] & ~w.addr_mask & ~enc & ~(1ull << 58);
            EXPECT_EQ(flags, 0x63u) << "level " << i << " of " << std::hex << l.virt;
            bool upper = i + 2 < path.size();  // not the directory-pointer entry
            EXPECT_EQ((path[i] >> 58) & 1, upper ? 1u : 0u) << "level " << i;
            EXPECT_EQ(path[i] & enc, enc);
        }
    }
    EXPECT_EQ(got, want);
}

TEST_F(IdentMapTest, FreshTablesMapExactlyTheListedRangesWidenedTo2M)
{
    // A node whose end lies on a 2 MiB boundary takes no further block; one
    // that straddles a boundary takes both.
    add_node(0, 0x1000000, (u32)(MB2 - 16));
    add_node(0x1000000, 0x3ff000, 0x2000);

    identity_maps_init(bp);

    EXPECT_EQ(ident_top_table, area());
    EXPECT_EQ(g_fake_cpu.cr3, area());
    EXPECT_EQ(ident_pgt_pool.base, area());
    EXPECT_EQ(ident_pgt_pool.size, 0x20000u);
    EXPECT_EQ(boot_info_ptr, bp);
    std::set<u64> want = image_blocks();
    for (u64 b : {(u64)0x400000, (u64)0xa00000, (u64)0x1000000, (u64)0x200000})
        want.insert(b);
    expect_identity_leaves(walker(), want, 0);
    // The loader's tables were not touched.
    EXPECT_EQ(phys_at<u64>(LOADER_TOP)[0], 0u);
}

TEST_F(IdentMapTest, CommandLineAtZeroMapsTheFirstBlock)
{
    set_cmdline(0, "");
    identity_maps_init(bp);
    std::set<u64> want = image_blocks();
    want.insert(0x400000);
    want.insert(0);
    expect_identity_leaves(walker(), want, 0);
}

TEST_F(IdentMapTest, EncryptionBitGoesIntoEveryEntryAndOutOfTheAddressMask)
{
    encryption_mask = ENC;
    identity_maps_init(bp);
    EXPECT_EQ(pte_phys_mask, ((1ull << 52) - 1) & ~ENC);
    page_walker w = walker();
    w.addr_mask &= ~ENC;
    std::set<u64> want = image_blocks();
    want.insert(0x400000);
    want.insert(0xa00000);
    expect_identity_leaves(w, want, ENC);
}

TEST_F(IdentMapTest, EarlyTablesStayInUseAndKeepTheirLeaves)
{
    build_early_tables();
    identity_maps_init(bp);

    EXPECT_EQ(ident_top_table, area());
    EXPECT_EQ(ident_pgt_pool.base, area() + 0x6000);
    EXPECT_EQ(ident_pgt_pool.size, 0x1a000u);
    // Below 4 GiB everything was mapped already: the leaves are the head's.
    for (u64 a : {(u64)0, BLOCK, CMDLINE, (u64)0xffe00000}) {
        auto l = walker().lookup(a);
        ASSERT_TRUE(l) << std::hex << a;
        EXPECT_EQ(l->entry, down2m(a) | 0x183) << std::hex << a;
    }
    // The image (host addresses lie above 4 GiB) came from the pool, whose
    // pages are handed out in order from the seventh page of the area.
    for (u64 b : image_blocks()) {
        auto l = walker().lookup(b);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->entry, b | 0x1e3);
    }
    EXPECT_GT(ident_pgt_pool.used, 0u);
    EXPECT_EQ(walker().path((u64)(uintptr_t)_head)[0] & 0x000ffffffffff000ull, area() + 0x6000);
}

TEST_F(IdentMapTest, EarlyTablesAreRecognisedUnderAFifthLevelTop)
{
    build_early_tables();
    set_level5();
    u64 top5 = 0x120000;
    phys_at<u64>(top5)[0] = area() | 0x67;
    g_fake_cpu.cr3 = top5;

    identity_maps_init(bp);

    EXPECT_EQ(ident_top_table, top5);
    EXPECT_EQ(ident_pgt_pool.base, area() + 0x6000);
    EXPECT_EQ(g_fake_cpu.cr3, top5);
    auto l = walker().lookup(BLOCK);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->entry, 0x400000u | 0x183);
    for (u64 b : image_blocks())
        EXPECT_TRUE(walker().lookup(b)) << std::hex << b;
}

TEST_F(IdentMapTest, FreshTablesUnderFiveLevels)
{
    set_level5();
    identity_maps_init(bp);
    std::set<u64> want = image_blocks();
    want.insert(0x400000);
    want.insert(0xa00000);
    expect_identity_leaves(walker(), want, 0);
    EXPECT_EQ(walker().path(BLOCK).size(), 4u);  // five-level top, three tables, leaf
}

TEST_F(IdentMapTest, MappingPresentDirectoryEntriesUsesNoPageAndChangesNothing)
{
    identity_maps_init(bp);
    auto before = walker().leaves();
    u64 used = ident_pgt_pool.used;
    identity_map_range(BLOCK, BLOCK + 10);
    identity_map_range(0x400000, 0x600000);
    EXPECT_EQ(ident_pgt_pool.used, used);
    auto after = walker().leaves();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++)
        EXPECT_EQ(after[i].entry, before[i].entry);
}

TEST_F(IdentMapTest, EmptyRangeMapsNothing)
{
    identity_maps_init(bp);
    u64 used = ident_pgt_pool.used;
    size_t leaves = walker().leaves().size();
    identity_map_range(0x800000, 0x800000);
    EXPECT_EQ(ident_pgt_pool.used, used);
    EXPECT_EQ(walker().leaves().size(), leaves);
}

TEST_F(IdentMapTest, PoolGivesThirtyTwoPagesThenNone)
{
    pgt_pool p{area(), PGT_AREA_BYTES, 0};
    for (u64 i = 0; i < PGT_AREA_PAGES; i++)
        EXPECT_EQ(pool_page_take(&p), (void *)(uintptr_t)(area() + i * 4096));
    EXPECT_EQ(pool_page_take(&p), nullptr);
    EXPECT_EQ(p.used, PGT_AREA_BYTES);
}

TEST_F(IdentMapTest, ExhaustedPoolIsFatalAndKeepsWhatWasMapped)
{
    identity_maps_init(bp);
    // Each further gigabyte below 512 GiB costs exactly one directory page.
    u64 left = (ident_pgt_pool.size - ident_pgt_pool.used) / 4096;
    u64 gb = 8;
    for (u64 i = 0; i < left; i++, gb++)
        identity_map_range(gb * GB, gb * GB + 1);
    EXPECT_EQ(ident_pgt_pool.used, ident_pgt_pool.size);
    EXPECT_TRUE(walker().lookup((gb - 1) * GB));
    fatal([&] { identity_map_range(gb * GB, gb * GB + 1); }, "Error: kernel_ident_mapping_init() failed\n");
    EXPECT_FALSE(walker().lookup(gb * GB));
    EXPECT_EQ(kernel_ident_mapping_init(&ident_map_settings, (u64 *)ident_top_table, (gb + 1) * GB,
                                        (gb + 1) * GB + MB2),
              IDENT_ENOMEM);
}

TEST_F(IdentMapTest, AddressBeyondTheTopTablesReachIsRefused)
{
    identity_maps_init(bp);
    fatal([&] { identity_map_range(1ull << 48, (1ull << 48) + 1); }, "beyond the identity map's reach");
}

TEST_F(IdentMapTest, LoopingNodeChainIsFatal)
{
    add_node(0, 0x1000000, 8);
    add_node(0x1000000, 0x1200000, 8);
    add_node(0x1200000, 0x1400000, 8);
    phys_at<setup_data_node>(0x1400000)->next_node = 0x1200000;
    fatal([&] { identity_maps_init(bp); }, "Error: the setup_data node chain loops\n");
}

// --- single pages ---------------------------------------------------------

TEST_F(IdentMapTest, DecryptingAPageSplitsItsLeafAndClearsOnlyThatEntry)
{
    encryption_mask = ENC;
    identity_maps_init(bp);
    u64 used = ident_pgt_pool.used;
    int flushes = g_fake_cpu.tlb_flushes;
    u64 page = 0x4a3000;

    ASSERT_EQ(page_mark_decrypted(page + 0x123), 0);

    EXPECT_EQ(ident_pgt_pool.used, used + 4096);
    page_walker w = walker();
    w.addr_mask &= ~ENC;
    auto path = w.path(page);
    ASSERT_EQ(path.size(), 4u);
    EXPECT_EQ(path[2] & ~w.addr_mask, 0x63u | ENC);  // directory entry -> new table
    u64 *pt = phys_at<u64>(path[2] & w.addr_mask);
    for (int i = 0; i < 512; i++) {
        u64 want = (0x400000 + (u64)i * 4096) | 0x163;
        if (0x400000 + (u64)i * 4096 != page)
            want |= ENC;
        EXPECT_EQ(pt[i], want) << i;
    }
    // Every line of the page was flushed, once.
    std::vector<u64> lines;
    for (u64 l = 0; l < 4096; l += 64)
        lines.push_back(page + l);
    EXPECT_EQ(g_fake_cpu.clflushed, lines);
    EXPECT_GT(g_fake_cpu.tlb_flushes, flushes);

    // Back again: no new page, the bit returns.
    ASSERT_EQ(page_mark_encrypted(page), 0);
    EXPECT_EQ(ident_pgt_pool.used, used + 4096);
    EXPECT_EQ(pt[(page >> 12) & 511], page | 0x163 | ENC);
}

TEST_F(IdentMapTest, MarkingNotPresentFlushesNothing)
{
    encryption_mask = ENC;
    identity_maps_init(bp);
    ASSERT_EQ(page_mark_not_present(BLOCK), 0);
    EXPECT_TRUE(g_fake_cpu.clflushed.empty());
    page_walker w = walker();
    w.addr_mask &= ~ENC;
    EXPECT_FALSE(w.lookup(BLOCK));
    auto l = w.lookup(BLOCK + 4096);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->size, 4096u);
}

TEST_F(IdentMapTest, PageAbove512GFindsItsOwnFourthLevelEntry)
{
    identity_maps_init(bp);
    // The image's host addresses lie far above 512 GiB.
    u64 page = (u64)(uintptr_t)spare_top_page;
    ASSERT_GE(page, 512 * GB);
    ASSERT_EQ(page_mark_not_present(page), 0);
    EXPECT_FALSE(walker().lookup(page));
    EXPECT_TRUE(walker().lookup(page ^ 0x1000));
    EXPECT_TRUE(walker().lookup(BLOCK));
}

TEST_F(IdentMapTest, SplitWithoutAPoolPageFailsAndLeavesTheLeaf)
{
    identity_maps_init(bp);
    ident_pgt_pool.used = ident_pgt_pool.size;
    auto before = walker().lookup(BLOCK);
    EXPECT_EQ(page_mark_not_present(BLOCK), IDENT_ENOMEM);
    auto after = walker().lookup(BLOCK);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->entry, before->entry);
    EXPECT_EQ(after->size, MB2);
}

// --- faults while the new tables are not live yet -------------------------

// The state inside identity_maps_init with fresh tables, before CR3 is
// loaded: the new tree exists, the loader's is the one in use.
TEST_F(IdentMapTest, FaultBeforeTheNewTopIsLoadedIsMappedIntoTheLiveTablesToo)
{
    identity_maps_init(bp);
    g_fake_cpu.cr3 = LOADER_TOP;
    u64 addr = 0x5432100;
    g_fake_cpu.cr2 = addr;
    saved_regs r{};

    page_fault_handler(&r, 0);

    for (u64 top : {ident_top_table, LOADER_TOP}) {
        auto l = page_walker{top, false}.lookup(addr);
        ASSERT_TRUE(l) << std::hex << top;
        EXPECT_EQ(l->virt, down2m(addr));
        EXPECT_EQ(l->phys, down2m(addr));
    }
}

TEST_F(IdentMapTest, FaultAfterTheNewTopIsLoadedTouchesOnlyThatTree)
{
    identity_maps_init(bp);
    u64 addr = 0x6543200;
    g_fake_cpu.cr2 = addr;
    saved_regs r{};
    page_fault_handler(&r, 0x2);
    EXPECT_TRUE(walker().lookup(addr));
    EXPECT_EQ(phys_at<u64>(LOADER_TOP)[0], 0u);
}

// A loader's 4 KiB table under the address: the block cannot be mapped over
// it, so the access faults again, which must stop with a report instead of
// faulting for ever.
TEST_F(IdentMapTest, FaultThatMappingCannotCureStopsOnItsSecondTime)
{
    identity_maps_init(bp);
    u64 addr = 0x7654300;
    // Point the directory entry of addr at an empty page table.
    u64 *pd = phys_at<u64>(walker().path(BLOCK)[1] & 0x000ffffffffff000ull);
    pd[(addr >> 21) & 511] = 0x300000 | 0x63;
    g_fake_cpu.cr2 = addr;
    saved_regs r{};
    page_fault_handler(&r, 0);
    EXPECT_FALSE(walker().lookup(addr));
    fatal([&] { page_fault_handler(&r, 0); }, "Page-fault again after mapping:");
}

// --- faults taken inside identity_maps_init, through a simulated MMU -------

// A 2 MiB block of simulated RAM that the host makes inaccessible: an access
// raises SIGSEGV, which plays the page fault. The fault is "cured" only when
// the tables in CR3 (the fake's) now map the address, as the processor
// would see it on the retried access.
struct fault_sim {
    static inline u64 block;
    static inline volatile int faults;
    static inline sigjmp_buf halted;
    struct sigaction old {};

    static void on_segv(int, siginfo_t *si, void *)
    {
        u64 a = (u64)(uintptr_t)si->si_addr;
        if (a < block || a >= block + MB2)
            std::abort();
        faults = faults + 1;
        g_fake_cpu.cr2 = a;
        saved_regs r{};
        try {
            page_fault_handler(&r, 0);
        } catch (const fake_halted &) {
            siglongjmp(halted, 1);
        }
        page_walker live{g_fake_cpu.cr3 & 0x000ffffffffff000ull, paging_level5 != 0};
        if (live.lookup(a))
            mprotect((void *)(uintptr_t)block, MB2, PROT_READ | PROT_WRITE);
    }
    explicit fault_sim(u64 b)
    {
        block = b;
        faults = 0;
        struct sigaction sa {};
        sa.sa_sigaction = on_segv;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigaction(SIGSEGV, &sa, &old);
        mprotect((void *)(uintptr_t)block, MB2, PROT_NONE);
    }
    ~fault_sim()
    {
        mprotect((void *)(uintptr_t)block, MB2, PROT_READ | PROT_WRITE);
        sigaction(SIGSEGV, &old, nullptr);
    }
};

TEST_F(IdentMapTest, NodeOutsideTheLoadersMapIsReachedWithFreshTables)
{
    const u64 node = 0x3000040;
    add_node(0, node, 0x100);
    add_node(node, 0x1000000, 0x10);
    fault_sim sim(down2m(node));
    if (sigsetjmp(fault_sim::halted, 1)) {
        ADD_FAILURE() << "halted: " << console();
        return;
    }
    identity_maps_init(bp);

    EXPECT_EQ(fault_sim::faults, 1);
    EXPECT_EQ(g_fake_cpu.cr3, area());
    std::set<u64> want = image_blocks();
    for (u64 b : {(u64)0x400000, (u64)0xa00000, down2m(node), (u64)0x1000000})
        want.insert(b);
    expect_identity_leaves(walker(), want, 0);
}

TEST_F(IdentMapTest, FaultTheMappingCannotCureStopsInsteadOfLooping)
{
    const u64 node = 0x3000040;
    add_node(0, node, 0x100);
    // The loader's tables hold a 4 KiB table (all absent) for that block.
    u64 *l4 = phys_at<u64>(LOADER_TOP);
    l4[0] = 0x110000 | 0x63;
    phys_at<u64>(0x110000)[0] = 0x111000 | 0x63;
    phys_at<u64>(0x111000)[down2m(node) >> 21] = 0x112000 | 0x63;
    fault_sim sim(down2m(node));
    if (sigsetjmp(fault_sim::halted, 1) == 0) {
        identity_maps_init(bp);
        ADD_FAILURE() << "returned";
    }
    EXPECT_EQ(fault_sim::faults, 2);
    EXPECT_EQ(console().rfind("Page-fault again after mapping:\nError Code: 0000000000000000\n"
                              "CR2: 0x000000000300004c\n",
                              0),
              0u)
        << console();
}

// --- the SEV entry points on a processor without SEV ------------------------

class SevWithoutSevTest : public IdentMapTest {};

TEST_F(SevWithoutSevTest, SetUpClearsTheBlobAddressAndChangesNothingElse)
{
    for (u32 max_ext : {0u, 0x8000001eu}) {
        g_fake_cpu.set_cpuid(0x80000000, 0, {max_ext, 0, 0, 0});
        g_fake_cpu.set_cpuid(0x8000001f, 0, {0x2, 51, 0, 0});  // not reachable: below the maximum
        bp->cc_blob_phys = 0x1234;
        sev_detect_and_prepare(bp);
        EXPECT_EQ(bp->cc_blob_phys, 0u);
        EXPECT_EQ(sev_status_word, 0u);
        EXPECT_EQ(encryption_mask, 0u);
    }
    g_fake_cpu.set_cpuid(0x80000000, 0, {0x8000001f, 0, 0, 0});
    g_fake_cpu.set_cpuid(0x8000001f, 0, {0x1, 51, 0, 0});  // SME only, no SEV
    sev_detect_and_prepare(bp);
    EXPECT_EQ(encryption_mask, 0u);
    EXPECT_TRUE(g_fake_cpu.msr_writes.empty());
    EXPECT_EQ(g_fake_cpu.vmgexit_count, 0);
}

// A plain SEV guest (no SEV-ES) needs no hypervisor request: only the
// encryption bit.
TEST_F(SevWithoutSevTest, AnSevGuestBootsWithItsEncryptionBit)
{
    g_fake_cpu.set_cpuid(0x80000000, 0, {0x8000001f, 0, 0, 0});
    g_fake_cpu.set_cpuid(0x8000001f, 0, {0x2, 51, 0, 0});
    g_fake_cpu.msr[MSR_SEV_STATUS] = SEV_STATUS_SEV;
    sev_detect_and_prepare(bp);
    EXPECT_EQ(sev_status_word, SEV_STATUS_SEV);
    EXPECT_EQ(encryption_mask, 1ull << 51);
    EXPECT_EQ(g_fake_cpu.vmgexit_count, 0);
    EXPECT_EQ(console(), "");
    sev_status_word = 0;
    encryption_mask = 0;
}

// A host processor with SEV (bare metal, or a guest that is not encrypted)
// reports it in CPUID too; only the status MSR shows a guest.
TEST_F(SevWithoutSevTest, AnSevCapableHostBootsOn)
{
    g_fake_cpu.set_cpuid(0x80000000, 0, {0x8000001f, 0, 0, 0});
    g_fake_cpu.set_cpuid(0x8000001f, 0, {0x2, 51, 0, 0});
    bp->cc_blob_phys = 0x1234;
    sev_detect_and_prepare(bp);
    EXPECT_EQ(bp->cc_blob_phys, 0u);
    EXPECT_EQ(sev_status_word, 0u);
    EXPECT_EQ(encryption_mask, 0u);
    EXPECT_EQ(g_fake_cpu.vmgexit_count, 0);
}

TEST_F(SevWithoutSevTest, PageTableHooksDoNothing)
{
    EXPECT_EQ(sev_map_cc_blob_pages(0x5000), 0x5000u);
    EXPECT_EQ(cbit_integrity_check(0x6000), 0x6000u);
    snp_refuse_unsupported_features();
    snp_page_to_shared(0x400000);
    snp_page_to_private(0x400000);
    stub_ghcb_release();
    EXPECT_EQ(g_fake_cpu.vmgexit_count, 0);
    EXPECT_TRUE(g_fake_cpu.msr_writes.empty());
    EXPECT_EQ(g_fake_cpu.tlb_flushes, 0);
    EXPECT_EQ(console(), "");
}

TEST_F(SevWithoutSevTest, GhcbPageTestCoversExactlyThePage)
{
    u64 p = (u64)(uintptr_t)stub_ghcb_page;
    EXPECT_FALSE(on_stub_ghcb_page(p - 1));
    EXPECT_TRUE(on_stub_ghcb_page(p));
    EXPECT_TRUE(on_stub_ghcb_page(p + 4095));
    EXPECT_FALSE(on_stub_ghcb_page(p + 4096));
}

TEST_F(SevWithoutSevTest, VcExceptionsEndInATerminationRequest)
{
    // An exit code no handler takes ends the guest before any instruction
    // byte is read.
    saved_regs r{};
    stub_ghcb = stub_ghcb_page;
    for (auto handler : {vc_handler_msr_protocol, vc_boot_handler}) {
        fake_cpu_reset();
        EXPECT_THROW(handler(&r, 0x41), fake_halted);
        ASSERT_EQ(g_fake_cpu.msr_writes.size(), 1u);
        EXPECT_EQ(g_fake_cpu.msr_writes[0], (std::pair<u32, u64>{0xc0010130, 0x100}));
        EXPECT_EQ(g_fake_cpu.vmgexit_count, 1);
    }
    stub_ghcb = nullptr;
    fake_cpu_reset();
    EXPECT_THROW(ghcb_msr_terminate(1, 0x45), fake_halted);
    EXPECT_EQ(g_fake_cpu.msr_writes[0].second, 0x100u | 1u << 12 | 0x45u << 16);
}

}  // namespace

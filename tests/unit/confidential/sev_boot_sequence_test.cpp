// The confidential-computing steps of each road, run in their order against
// the simulated SNP platform: what the hypervisor and the ownership model
// see, in sequence.
#include "tests/unit/confidential/sev_fixture.h"

#include <algorithm>
#include <random>
#include <vector>

#include "tests/fakes/page_walker.h"

#include "decompressor/confidential/tdx.h"
#include "decompressor/cpu_features.h"
#include "decompressor/placement/early_idt.h"
#include "decompressor/placement/ident_map.h"
#include "decompressor/placement/paging_switch.h"

namespace {

constexpr u64 LOADER_TOP = 0x100000, CMDLINE = 0x98000, ACCEPT = 0x600000;

class SevBootSequenceTest : public SevFixture {
protected:
    void SetUp() override
    {
        SevFixture::SetUp();
        paging_level5 = 0;
        top_level_shift = 39;
        pml4_entries = 1;
        pte_phys_mask = (1ull << 52) - 1;
        std::memset(pgtable_area, 0, PGT_AREA_BYTES);
        page_fault_seen = false;
        accept_platform = {};
        g_fake_cpu.cr3 = LOADER_TOP;
        bp->boot_header.cmdline_addr = (u32)CMDLINE;
        std::strcpy(phys_at<char>(CMDLINE), "console=ttyS0");
        // RDRAND, which the release of the GHCB page requires.
        g_fake_cpu.set_cpuid(0, 0, {1, 0, 0, 0});
        g_fake_cpu.set_cpuid(1, 0, {0, 0, 1u << 30, 0});
        g_fake_cpu.rdrand = {0x1234, 0x5678};
        cpu_features_probe();
        build_cpuid_table(CPUID_TABLE, {cpuid_entry(0, 0, 0xd), cpuid_entry(CPUID_SEV_LEAF, 0, 0x1b, 51),
                                        cpuid_entry(CPUID_EXT_MAX_LEAF, 0, 0x80000021)});
        build_secrets_page(SECRETS, 0x100000, CALLING_AREA, 2);
        build_cc_blob(BLOB, SECRETS, 4096, CPUID_TABLE, 4096);
        add_cc_blob_node(bp, NODE, (u32)BLOB);
        hv.page(ACCEPT).private_page = false;  // not yet accepted
        hv.page(ACCEPT + 4096).private_page = false;
    }
    void TearDown() override
    {
        ident_top_table = 0;
        SevFixture::TearDown();
    }
    // The platform's log without the MSR codes of the requests that log
    // themselves (and the CPUID questions).
    std::vector<std::string> sequence() const
    {
        std::vector<std::string> s;
        for (const auto &e : hv.log)
            if (e != "msr 0x4" && e != "msr 0x12" && e != "msr 0x14" && e != "msr 0x16")
                s.push_back(e);
        return s;
    }
    static std::string at(const char *what, u64 a)
    {
        char b[64];
        std::snprintf(b, sizeof b, "%s %#llx", what, (unsigned long long)a);
        return b;
    }
};

u8 out_dx_al[16] = {0xee};

TEST_F(SevBootSequenceTest, HeadRoad)
{
    // The CPUID table in a block of its own, which only the blob's mapping
    // brings into the new tables.
    constexpr u64 FAR_TABLE = 0x3a00000;
    std::memcpy(phys_at<u8>(FAR_TABLE), phys_at<u8>(CPUID_TABLE), 4096);
    phys_at<cc_blob>(BLOB)->cpuid_table_addr = FAR_TABLE;
    install();
    const u64 ghcb = (u64)(uintptr_t)stub_ghcb_page;

    try {
        idt_setup_startup();
        sev_detect_and_prepare(bp);
        paging_mode_switch(bp, (u64 *)spare_top_page);
        idt_setup_relocated();
        identity_maps_init(bp);
        // The image's own pages, the GHCB page among them, are mapped like the
        // rest of the image.
        identity_map_range(ghcb, ghcb + 4096);
        // The first port access of the console raises #VC.
        saved_regs r{};
        r.ip = (u64)(uintptr_t)out_dx_al;
        r.rax = 'A';
        r.rdx = 0x3f8;
        vc_boot_handler(&r, SVM_EXIT_IOIO);
        accept_memory_dispatch(ACCEPT, ACCEPT + 8192);
        exception_handling_off();
    } catch (const fake_halted &) {
        FAIL() << console() << ::testing::PrintToString(hv.log);
    }

    EXPECT_FALSE(hv.terminated);
    EXPECT_EQ(sequence(), (std::vector<std::string>{
                              at("rmpadjust", ghcb), "msr 0x2", "msr 0x80",
                              // stub_ghcb_setup: rescinded, shared, registered
                              at("pvalidate", ghcb) + " 0", at("psc shared", ghcb), at("register", ghcb),
                              "ghcb 0x7b", at("psc private", ACCEPT), at("pvalidate", ACCEPT) + " 1",
                              at("psc private", ACCEPT + 4096), at("pvalidate", ACCEPT + 4096) + " 1",
                              // stub_ghcb_release: private and validated again
                              at("psc private", ghcb), at("pvalidate", ghcb) + " 1"}));
    // The encryption bit was checked through the new tables.
    ASSERT_EQ(g_fake_cpu.reads_through_cr3.size(), 1u);
    EXPECT_EQ(g_fake_cpu.reads_through_cr3[0].first, ident_top_table);
    EXPECT_EQ(early_idt[VECTOR_VC].offset_low, (u16)(uintptr_t)vc_entry_stub_ghcb);
    EXPECT_EQ(hv.ports, (std::vector<port_access>{{true, 1, 0x3f8, 'A'}}));
    EXPECT_EQ(stub_ghcb, nullptr);
    EXPECT_TRUE(hv.page(ghcb).private_page && hv.page(ghcb).validated);
    EXPECT_EQ(bp->cc_blob_phys, BLOB);
    page_walker w{ident_top_table, false};
    w.addr_mask &= ~(1ull << 51);
    EXPECT_TRUE(w.lookup(FAR_TABLE));
    EXPECT_TRUE(w.lookup(BLOB));
}

TEST_F(SevBootSequenceTest, UefiRoad)
{
    // A service module named only by its MSR until the set-up reads the
    // secrets page.
    hv.guest_vmpl = 2;
    hv.svsm_cpuid_bit = true;
    hv.svsm_caa_msr = CALLING_AREA;
    install();

    u64 status = sev_status_for_stub();
    EXPECT_EQ(snp_status_unsupported_bits(status), 0u);
    accept_memory_dispatch(ACCEPT, ACCEPT + 4096);
    EXPECT_EQ(svsm_vmpl, 0xff);
    sev_detect_and_prepare(bp);

    EXPECT_FALSE(hv.terminated);
    EXPECT_EQ(sequence(), (std::vector<std::string>{
                              at("psc private", ACCEPT), "svsm 0x1", at("svsm-pvalidate", ACCEPT) + " 1",
                              at("rmpadjust", (u64)(uintptr_t)stub_ghcb_page), "msr 0x2", "msr 0x80"}));
    EXPECT_EQ(svsm_vmpl, 2);
    EXPECT_EQ(svsm_calling_area, CALLING_AREA);
    EXPECT_TRUE(hv.page(ACCEPT).validated);
}

// A hostile hypervisor: any of its answers may be anything. The head road
// then either completes or stops with one of the listed termination
// requests or a fatal message, never reading or writing where it should
// not (the sanitiser watches) and never looping without end.
TEST_F(SevBootSequenceTest, HostileAnswersEndInATerminationOrNothing)
{
    const std::vector<term_pair> listed = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 3},
                                           {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}};
    int completed = 0, terminated = 0;
    for (u64 seed = 1; seed <= 300; seed++) {
        SetUp();
        std::mt19937_64 rng(seed);
        hv.tamper_msr = [&rng](u64, u64 answer) -> u64 {
            switch (rng() % 8) {
            case 0:
                return rng();
            case 1:
                return answer ^ 1ull << (rng() % 64);
            default:
                return answer;
            }
        };
        hv.tamper_ghcb = [&rng](ghcb_page *g, u64) {
            if (rng() % 4 == 0)
                g->exit_info_1 = rng() % 2 ? rng() : 0;
            if (rng() % 4 == 0)
                g->valid_bits[rng() % 16] ^= (u8)(1u << (rng() % 8));
            if (rng() % 4 == 0)
                g->ghcb_rax = rng();
        };
        install();
        const u64 ghcb = (u64)(uintptr_t)stub_ghcb_page;
        try {
            sev_detect_and_prepare(bp);
            identity_maps_init(bp);
            identity_map_range(ghcb, ghcb + 4096);
            saved_regs r{};
            r.ip = (u64)(uintptr_t)out_dx_al;
            r.rdx = 0x3f8;
            vc_boot_handler(&r, SVM_EXIT_IOIO);
            accept_memory_dispatch(ACCEPT, ACCEPT + 8192);
            exception_handling_off();
            completed++;
        } catch (const fake_halted &) {
            if (hv.terminated) {
                terminated++;
                EXPECT_NE(std::find(listed.begin(), listed.end(), *hv.terminated), listed.end())
                    << "seed " << seed;
            } else {
                EXPECT_NE(console().find("System halted"), std::string::npos) << "seed " << seed;
            }
        }
        ident_top_table = 0;
    }
    EXPECT_GT(completed, 0);
    EXPECT_GT(terminated, 0);
}

}  // namespace

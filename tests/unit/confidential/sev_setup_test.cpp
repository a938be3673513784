// SEV detection and set-up, the GHCB MSR protocol, the encryption-bit check
// and the SNP feature filter, against the simulated platform.
#include "tests/unit/confidential/sev_fixture.h"

#include <sys/mman.h>

#include <functional>
#include <vector>

namespace {

// Builds a small SEV or SNP guest in fake physical memory, runs the set-up code on it, and checks
// the globals it leaves and the requests it sends. A test shapes hv, the simulated hypervisor, and
// writes the blob, CPUID table and secrets page, then calls install() and then the code under
// test. A refusal is caught by termination_of, which hands back the (set, reason) pair, while a
// plain halt shows up as a fake_halted exception. Tests that walk through rows call SetUp() again
// for each row, because the globals and hv carry over from one run to the next.
constexpr u64 SYSTAB = 0x200000, CONFIG = 0x201000;

class SevSetupTest : public SevFixture {
protected:
    // The added offset has zeros in its low 32 bits, so cutting this address to 32 bits gives BLOB
    // again.
    static constexpr u64 HIGH_BLOB = 0x200000000000ull + BLOB;
    // One page of host memory at HIGH_BLOB, standing in for RAM above 4 GiB
    // (lower addresses above 4 GiB hold the sanitiser's shadow).
    static void *high_page()
    {
        // The static makes the mapping once per process. A second attempt would fail, since
        // MAP_FIXED_NOREPLACE refuses an address range that is already in use.
        static void *p = mmap((void *)HIGH_BLOB, 4096, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // One comparison covers both failures: MAP_FAILED, and a kernel that takes the address as
        // a mere hint and maps elsewhere. It runs on each call, so a later user of the page sees
        // the failure too.
        if (p != (void *)HIGH_BLOB)
            ADD_FAILURE() << "cannot map a page at " << std::hex << HIGH_BLOB;
        return p;
    }
    // A complete SNP platform: blob, a CPUID table, a secrets page.
    void snp_platform(u32 vmpl = 0)
    {
        // Zero is the most privileged level. The tests that pass or set another one are those that
        // need the secrets page to be read.
        hv.guest_vmpl = vmpl;
        build_cpuid_table(CPUID_TABLE, {cpuid_entry(0, 0, 0xd), cpuid_entry(CPUID_SEV_LEAF, 0, 0x1b),
                                        cpuid_entry(CPUID_EXT_MAX_LEAF, 0, 0x80000021)});
        build_secrets_page(SECRETS, 0x100000, CALLING_AREA, 2);
        // Both lengths are the smallest the set-up accepts. Later tests shorten one or the other
        // to 4095 and get a termination.
        build_cc_blob(BLOB, SECRETS, 4096, CPUID_TABLE, 4096);
        // The node holds a 32-bit address, so a blob above 4 GiB can reach the set-up through the
        // firmware's table but not this way.
        add_cc_blob_node(bp, NODE, (u32)BLOB);
    }
    // 64-bit firmware whose configuration table lists guid at table.
    void efi_table(const efi_guid &guid, u64 table)
    {
        std::memcpy(bp->efi_handoff_info.loader_tag, EFI_LOADER_TAG_64, 4);
        // SYSTAB lies below 4 GiB, so the low half is enough. The high half is not written here.
        bp->efi_handoff_info.systab_low = (u32)SYSTAB;
        *phys_at<u32>(SYSTAB + EFI_SYSTAB64_TABLE_COUNT) = 1;
        *phys_at<u64>(SYSTAB + EFI_SYSTAB64_TABLES) = CONFIG;
        // The list has a single entry, so a second call replaces the first entry in place.
        // BlobChoice relies on this to swap the GUID between two runs.
        std::memcpy(phys_at<u8>(CONFIG), guid.bytes, 16);
        *phys_at<u64>(CONFIG + EFI_CONFIG_ENTRY_TABLE) = table;
    }
};

TEST_F(SevSetupTest, NoSevLeavesEverythingButTheBlobField)
{
    // This is one below 0x8000001f, the function that reports SEV, so detection must stop before
    // it looks at the status MSR.
    hv.ext_max_leaf = 0x8000001e;
    install();
    // The three starting values are non-zero so that a cleared field can be told from one left
    // alone: the blob field must become 0, the other two must keep 7 and bit 47.
    bp->cc_blob_phys = 0x1234;
    sev_status_word = 7;
    encryption_mask = 1ull << 47;
    sev_detect_and_prepare(bp);
    EXPECT_EQ(bp->cc_blob_phys, 0u);
    EXPECT_EQ(sev_status_word, 7u);
    EXPECT_EQ(encryption_mask, 1ull << 47);
    EXPECT_TRUE(hv.log.empty());
    // The stub's filter does not see the status MSR either.
    EXPECT_EQ(sev_status_for_stub(), 0u);
}

// Plain SEV has no GHCB protocol to negotiate, so the version stays 0 and the log stays empty, yet
// the encryption mask must still be set from the reported bit position: 47 gives 1 << 47.
TEST_F(SevSetupTest, SevWithoutEsMakesNoRequest)
{
    hv.status = SEV_STATUS_SEV;
    hv.cbit = 47;
    hv.cache_coherent = false;
    install();
    sev_detect_and_prepare(bp);
    EXPECT_TRUE(hv.log.empty());
    EXPECT_EQ(encryption_mask, 1ull << 47);
    EXPECT_EQ(sev_status_word, SEV_STATUS_SEV);
    // This follows from cache_coherent being false above.
    EXPECT_EQ(cache_eviction_needed, 1);
    EXPECT_EQ(ghcb_protocol_version, 0);
}

TEST_F(SevSetupTest, SnpAtVmpl0TakesTheTableAndNeverReadsTheSecrets)
{
    snp_platform(0);
    // A zero address is harmless at VMPL 0 because the page is not needed there. The same address
    // at VMPL 1 ends the guest with (1, 6) in TerminationsOfTheSetUp.
    phys_at<cc_blob>(BLOB)->secrets_addr = 0;
    // Two entries for function 0: the later one sets the maximum.
    build_cpuid_table(CPUID_TABLE, {cpuid_entry(0, 0, 0x10), cpuid_entry(CPUID_SEV_LEAF, 0, 0x1b),
                                    cpuid_entry(0, 0, 0x16)});
    install();
    sev_detect_and_prepare(bp);
    EXPECT_FALSE(hv.terminated);
    EXPECT_EQ(bp->cc_blob_phys, BLOB);
    // The count is copied as given, so the duplicate is counted too.
    EXPECT_EQ(snp_cpuid_copy.cpuid_entry_count, 3u);
    // Index 2 holds the maximum for the range starting at function 0, taken from that entry's eax:
    // 0x10 first, then 0x16.
    EXPECT_EQ(cpuid_table_max_leaves[2], 0x16u);
    EXPECT_EQ(svsm_vmpl, 0);
    EXPECT_EQ(snp_cpuid_copy.entries[1].out_eax, 0x1bu);  // no service-module bit
    EXPECT_EQ(ghcb_protocol_version, 2);
    EXPECT_EQ(encryption_mask, 1ull << 51);
    // Negotiation (0x2) has to come before the features request (0x80), because hv_features_query
    // sends nothing while the version is still 0.
    EXPECT_EQ(hv.events("msr"), (std::vector<std::string>{"msr 0x2", "msr 0x80"}));
}

TEST_F(SevSetupTest, UnderAServiceModuleTheLevelAndAreaComeFromTheSecretsPage)
{
    snp_platform(2);
    // A function-0x8000001f entry beyond the count stays as it is.
    build_cpuid_table(CPUID_TABLE,
                      {cpuid_entry(CPUID_SEV_LEAF, 0, 0x1b), cpuid_entry(CPUID_SEV_LEAF, 0, 0x1b)}, 1);
    install();
    sev_detect_and_prepare(bp);
    EXPECT_FALSE(hv.terminated);
    EXPECT_EQ(svsm_vmpl, 2);
    EXPECT_EQ(svsm_calling_area, CALLING_AREA);
    // The bit is added to the guest's own copy of the table, so that later CPUID answers report
    // the service module.
    EXPECT_EQ(snp_cpuid_copy.entries[0].out_eax, 0x1bu | CPUID_SEV_EAX_SVSM);
    // This entry was copied although the count is 1, but the walk that adds the bit stops at the
    // count.
    EXPECT_EQ(snp_cpuid_copy.entries[1].out_eax, 0x1bu);
}

TEST_F(SevSetupTest, BlobChoice)
{
    // The node's blob when the firmware's tables hold no blob entry.
    snp_platform();
    // This GUID does not match the blob's, so the search goes through the firmware's table without
    // success and falls back to the node.
    efi_table(make_efi_guid(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11), 0x300000);
    install();
    sev_detect_and_prepare(bp);
    EXPECT_EQ(bp->cc_blob_phys, BLOB);

    // The firmware's entry wins over a node.
    build_cc_blob(0x300000, SECRETS, 4096, CPUID_TABLE, 4096);
    // The node from snp_platform still names the valid blob at BLOB, so getting 0x300000 proves
    // the order of the two searches.
    efi_table(CC_BLOB_TABLE_GUID, 0x300000);
    sev_detect_and_prepare(bp);
    EXPECT_EQ(bp->cc_blob_phys, 0x300000u);

    // Of two nodes only the first counts, even when it names no blob.
    SetUp();
    // The search ends at this node although its address is 0. The second node names a blob that
    // would end the guest, so going on to it would show.
    add_cc_blob_node(bp, NODE, 0);
    add_cc_blob_node(bp, NODE + 0x100, (u32)BLOB);
    build_cc_blob(BLOB, SECRETS, 4096, CPUID_TABLE, 4096, 0);  // would be refused if read
    install();
    sev_detect_and_prepare(bp);
    EXPECT_FALSE(hv.terminated);
    EXPECT_EQ(bp->cc_blob_phys, 0u);
    EXPECT_EQ(snp_cpuid_copy.cpuid_entry_count, 0u);
}

TEST_F(SevSetupTest, SnpWithoutBlobSucceedsWithAnEmptyTable)
{
    install();
    sev_detect_and_prepare(bp);
    // A missing blob is tolerated, unlike a damaged one, which ends the guest with (0, 2).
    EXPECT_FALSE(hv.terminated);
    EXPECT_EQ(snp_cpuid_copy.cpuid_entry_count, 0u);
    EXPECT_EQ(encryption_mask, 1ull << 51);
}

TEST_F(SevSetupTest, CpuidTableBounds)
{
    // The rows sit on the limits: counts 1 and 64 pass while 0 and 65 fail, and a length of 4096
    // or more passes while 4095 fails.
    struct row {
        u32 count, length;
        bool accepted;
    } rows[] = {{0, 4096, false},  {1, 4096, true},  {64, 4096, true},
                {65, 4096, false}, {1, 4095, false}, {64, 8192, true}};
    for (const row &r : rows) {
        SetUp();
        snp_platform();
        // The count and length are changed after snp_platform has written a valid table, so they
        // are the only difference from a platform that works.
        phys_at<guest_cpuid_table>(CPUID_TABLE)->cpuid_entry_count = r.count;
        phys_at<cc_blob>(BLOB)->cpuid_table_len = r.length;
        install();
        if (r.accepted) {
            sev_detect_and_prepare(bp);
            EXPECT_EQ(snp_cpuid_copy.cpuid_entry_count, r.count);
        } else {
            EXPECT_EQ(termination_of(hv, [&] { sev_detect_and_prepare(bp); }), term_pair(1, 4))
                << r.count << " " << r.length;
        }
    }
}

TEST_F(SevSetupTest, NegotiationRanges)
{
    // The guest speaks versions 1 and 2 and takes the highest that both sides know. An offer of 1
    // to 5 gives 2 and an offer of 1 to 1 gives 1, while 3 to 5 and 0 to 0 have nothing in common
    // with it.
    struct row {
        u16 lo, hi;
        int version;  // 0: negotiation fails
    } rows[] = {{1, 5, 2}, {1, 1, 1}, {2, 2, 2}, {1, 2, 2}, {3, 5, 0}, {0, 0, 0}};
    for (const row &r : rows) {
        SetUp();
        // SNP is left out because it insists on version 2: with it, the {1, 1} row would end with
        // (0, 2) instead of settling on version 1.
        hv.status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
        hv.proto_min = r.lo;
        hv.proto_max = r.hi;
        install();
        if (r.version) {
            sev_detect_and_prepare(bp);
            EXPECT_EQ(ghcb_protocol_version, r.version) << r.lo << ".." << r.hi;
        } else {
            EXPECT_EQ(termination_of(hv, [&] { sev_detect_and_prepare(bp); }), term_pair(0, 1))
                << r.lo << ".." << r.hi;
            // A failed negotiation must not leave a version behind, since other code takes a
            // non-zero value as permission to send requests.
            EXPECT_EQ(ghcb_protocol_version, 0);
        }
    }
}

// Every termination of the set-up, reached by its condition.
TEST_F(SevSetupTest, TerminationsOfTheSetUp)
{
    struct row {
        const char *name;
        // Runs on a complete platform and before install(), so that a row spoils one condition and
        // the remaining checks would pass.
        std::function<void()> arrange;
        term_pair expected;
    } rows[] = {
        {"magic", [this] { phys_at<cc_blob>(BLOB)->blob_magic = 0x45444d42; }, {0, 2}},
        {"table address 0", [this] { phys_at<cc_blob>(BLOB)->cpuid_table_addr = 0; }, {1, 4}},
        {"secrets address 0",
         [this] {
             // At VMPL 0 the secrets page goes unread, so a row about that page has to raise the
             // level for its change to be noticed.
             hv.guest_vmpl = 1;
             phys_at<cc_blob>(BLOB)->secrets_addr = 0;
         },
         {1, 6}},
        {"secrets length",
         [this] {
             hv.guest_vmpl = 1;
             phys_at<cc_blob>(BLOB)->secrets_len = 4095;
         },
         {1, 6}},
        {"no service module",
         [this] {
             hv.guest_vmpl = 1;
             phys_at<guest_secrets_page>(SECRETS)->svsm_bytes = 0;
         },
         {1, 7}},
        {"level 0 under a module",
         [this] {
             hv.guest_vmpl = 1;
             // The page claims level 0 while the guest runs at level 1, and the two cannot both
             // hold.
             phys_at<guest_secrets_page>(SECRETS)->guest_vmpl_level = 0;
         },
         {1, 8}},
        {"calling area alignment",
         [this] {
             hv.guest_vmpl = 1;
             // The address is still a multiple of 8, which is not enough. The death test has an
             // offset of 0x800 refused as well, so the required alignment is above 2 KiB.
             phys_at<guest_secrets_page>(SECRETS)->calling_area_addr = CALLING_AREA + 8;
         },
         {1, 9}},
        {"no multiple VMPLs",
         [this] {
             hv.guest_vmpl = 1;
             // The SNP feature stays on, so the check for it passes and the missing multiple-VMPL
             // feature is what ends the guest.
             hv.hv_features = HV_FEATURE_SNP;
         },
         {1, 3}},
        {"version below 2", [this] { hv.proto_max = 1; }, {0, 2}},
        {"no SNP feature", [this] { hv.hv_features = HV_FEATURE_MULTI_VMPL; }, {0, 2}},
        {"feature response code",
         [this] { hv.tamper_msr = [](u64 req, u64 ans) { return (req & 0xfff) == 0x80 ? ans + 1 : ans; }; },
         {0, 2}},
        {"blob above 4 GiB",
         [this] {
             // A valid blob there, whose low 32 bits name another one.
             bp->boot_header.node_list_head = 0;
             // The copy is byte for byte valid, which leaves its address as the one reason to
             // refuse it.
             std::memcpy(high_page(), phys_at<cc_blob>(BLOB), sizeof(cc_blob));
             efi_table(CC_BLOB_TABLE_GUID, HIGH_BLOB);
         },
         {0, 2}},
    };
    for (const row &r : rows) {
        SetUp();
        snp_platform();
        r.arrange();
        // This comes after arrange(), which changes the hv fields that the simulated platform is
        // installed from.
        install();
        auto got = termination_of(hv, [&] { sev_detect_and_prepare(bp); });
        EXPECT_EQ(got, r.expected) << r.name;
    }
}

TEST_F(SevSetupTest, BlobAndProcessorDisagree)
{
    // SNP in the blob, SEV-ES only in the status MSR.
    snp_platform();
    hv.status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    install();
    // This case ends with a message on the console and a halt, not with a termination request,
    // hence the exception here and the check of hv.terminated below.
    EXPECT_THROW(sev_detect_and_prepare(bp), fake_halted);
    EXPECT_NE(console().find("SEV-SNP supported indicated by CC blob, but not SEV status MSR."),
              std::string::npos)
        << console();
    EXPECT_FALSE(hv.terminated);
}

TEST_F(SevSetupTest, RegistrationChecksTheEchoedFrame)
{
    install();
    ghcb_register_with_hypervisor(0x123456789);
    // The low 12 bits of the request carry its code, so the address is cut to its page:
    // 0x123456789 becomes 0x123456000.
    EXPECT_EQ(hv.events("register"), std::vector<std::string>{"register 0x123456000"});
    // Adding 0x1000 moves the echoed frame on by one page and leaves the response code in the low
    // 12 bits intact. The second hook, which adds 1, does the reverse.
    hv.tamper_msr = [](u64, u64 ans) { return ans + 0x1000; };
    EXPECT_EQ(termination_of(hv, [] { ghcb_register_with_hypervisor(0x200000); }), term_pair(1, 0));
    hv.tamper_msr = [](u64, u64 ans) { return ans + 1; };
    EXPECT_EQ(termination_of(hv, [] { ghcb_register_with_hypervisor(0x200000); }), term_pair(1, 0));
}

TEST_F(SevSetupTest, FeaturesQuery)
{
    hv.hv_features = 0x21;
    install();
    EXPECT_EQ(hv_features_query(), 0u);  // before negotiation: no request
    EXPECT_TRUE(hv.log.empty());
    ghcb_protocol_version = 2;
    EXPECT_EQ(hv_features_query(), 0x21u);
    // The answer carries the request's own code in place of a response code. The query reports
    // that as no features at all and does not terminate; its caller then finds SNP missing.
    hv.tamper_msr = [](u64, u64) { return 0x80ull; };
    EXPECT_EQ(hv_features_query(), 0u);
}

TEST_F(SevSetupTest, FeatureFilterOfTheBootRoad)
{
    install();
    sev_status_word = hv.status | 1ull << 23 | 1ull << 17;
    // The set-up is not run in this test, so the status word and the version are put in place by
    // hand.
    ghcb_protocol_version = 2;
    snp_refuse_unsupported_features();  // supported bits only
    EXPECT_EQ(hv.ghcb_requests, 0);

    // Bit 3: the GHCB termination with the bits, whatever the page held.
    sev_status_word |= 1ull << 3;
    ghcb_page *g = ghcb_in_use();
    g->usage_word = 0xdead;
    g->version_word = 7;
    EXPECT_EQ(termination_of(hv, [] { snp_refuse_unsupported_features(); }), term_pair(0, 2));
    // Bit 3 has the value 8, so the request passes on the refused bits themselves.
    EXPECT_EQ(hv.terminate_info, 8u);
    EXPECT_EQ(hv.dropped_ghcb_requests, 0);

    // Below version 2 the MSR form.
    hv.terminated.reset();
    ghcb_protocol_version = 1;
    EXPECT_EQ(termination_of(hv, [] { snp_refuse_unsupported_features(); }), term_pair(0, 2));
    // The count is still 1 from the first termination, which shows that the second did not go
    // through the GHCB.
    EXPECT_EQ(hv.ghcb_requests, 1);
}

TEST_F(SevSetupTest, FeatureFilterOfTheStub)
{
    // Without the SNP bit nothing is filtered, so bit 3 passes here although it is refused two
    // lines further down.
    EXPECT_EQ(snp_status_unsupported_bits(SEV_STATUS_SEV | SEV_STATUS_SEV_ES | 1ull << 3), 0u);
    EXPECT_EQ(snp_status_unsupported_bits(hv.status | 1ull << 23), 0u);
    EXPECT_EQ(snp_status_unsupported_bits(hv.status | 1ull << 3 | 1ull << 40), 1ull << 3 | 1ull << 40);
    hv.status |= 1ull << 3;
    install();
    // The stub receives the raw status, refused bit 3 included. Filtering is a separate step.
    EXPECT_EQ(sev_status_for_stub(), hv.status);
}

TEST_F(SevSetupTest, CachedSnpTestFindsAServiceModuleThroughItsMsr)
{
    hv.svsm_cpuid_bit = true;
    hv.svsm_caa_msr = CALLING_AREA;
    install();
    EXPECT_TRUE(snp_guest_detect_cached());
    // This test builds no secrets page to take a level from, so 0xff marks a module as present
    // without naming its level.
    EXPECT_EQ(svsm_vmpl, 0xff);
    EXPECT_EQ(svsm_calling_area, CALLING_AREA);
    // Cached: a processor that no longer reports SNP changes nothing.
    g_fake_cpu.msr[MSR_SEV_STATUS] = 0;
    EXPECT_TRUE(snp_guest_detect_cached());

    SetUp();
    // The fresh SetUp() above matters: the cached positive answer would otherwise hide the changed
    // status.
    hv.status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    install();
    EXPECT_FALSE(snp_guest_detect_cached());
    EXPECT_EQ(snp_detected, 0);
}

TEST_F(SevSetupTest, EncryptionBitCheck)
{
    install();
    constexpr u64 NEW_TOP = 0x500000;
    // Without SEV nothing is checked.
    EXPECT_EQ(cbit_integrity_check(NEW_TOP), NEW_TOP);
    EXPECT_TRUE(g_fake_cpu.reads_through_cr3.empty());

    sev_status_word = hv.status;
    encryption_mask = 1ull << 51;
    // The global-page bit must be back once the check is over, which the last comparison of this
    // part verifies.
    g_fake_cpu.cr4 = 0xa0;  // PAE and global pages
    // The first RDRAND attempt yields nothing, so the check has to try again to obtain its value.
    g_fake_cpu.rdrand = {std::nullopt, 0x1122334455667788ull};
    EXPECT_EQ(cbit_integrity_check(NEW_TOP), NEW_TOP);
    ASSERT_EQ(g_fake_cpu.reads_through_cr3.size(), 1u);
    // The pair is the page-table root and the address read. The word must be read once through the
    // new tables before they are trusted with anything else.
    EXPECT_EQ(g_fake_cpu.reads_through_cr3[0], std::make_pair(NEW_TOP, (u64)(uintptr_t)&cbit_check_word));
    EXPECT_EQ(cbit_check_word, 0x1122334455667788ull);
    EXPECT_EQ(g_fake_cpu.cr4, 0xa0u);

    // Other bytes through the new tables: halt with no stack.
    g_fake_cpu.rdrand = {5};
    g_fake_cpu.cr3_read_differs = true;
    EXPECT_THROW(cbit_integrity_check(NEW_TOP), fake_halted);
    EXPECT_EQ(g_fake_cpu.halt_without_stack_count, 1);
}

TEST_F(SevSetupTest, RdrandRequirement)
{
    install();
    // Nothing in this test gives the fake processor RDRAND, so the requirement fails as it stands.
    EXPECT_THROW(sev_require_rdrand(), fake_halted);
    EXPECT_NE(console().find("RDRAND instruction not supported - no trusted source of randomness "
                             "available\n"),
              std::string::npos)
        << console();
}

}  // namespace

// Every (set, reason) pair of the termination table, each reached by its
// condition, in a guest that really stops there: the simulated hypervisor
// ends the process at the request.
#include "tests/unit/confidential/sev_fixture.h"

#include <functional>

#include "decompressor/placement/early_idt.h"

namespace {

// Pairs each termination code with a closure that brings it about, and checks that the process
// really ends there with the matching message. platform() builds a working SNP guest and tells hv
// to exit on a termination request, so the closures run inside the child process of EXPECT_EXIT.
// Where a closure changes hv or the tables, it does so before install() and then calls the code
// that must refuse. Those changes die with the child.
class SevTerminationDeathTest : public SevFixture {
protected:
    // An SNP platform with a blob, a table and a secrets page, at VMPL 0.
    void platform()
    {
        build_cpuid_table(CPUID_TABLE, {cpuid_entry(CPUID_SEV_LEAF, 0, 0x1b)});
        build_secrets_page(SECRETS, 0x100000, CALLING_AREA, 2);
        build_cc_blob(BLOB, SECRETS, 4096, CPUID_TABLE, 4096);
        add_cc_blob_node(bp, NODE, (u32)BLOB);
        // Without this a termination would not end the process, and EXPECT_EXIT needs an exit.
        hv.exit_on_termination = true;
    }
    // Makes the set-up read the secrets page and ask for the multiple-VMPL feature, both of which
    // it skips at VMPL 0.
    void under_module() { hv.guest_vmpl = 2; }
    static u64 tamper_code(u64 code, u64 req, u64 answer)
    {
        // Answers to other requests pass unchanged. For the chosen one, bit 12 alters the frame
        // that a registration echoes (0x200000 comes back with 0x1000 flipped) and bit 32 makes
        // the upper half, where a page-state change reports its error, non-zero. The response code
        // in the low 12 bits stays correct.
        return (req & 0xfff) == code ? answer ^ 0x1000 ^ (1ull << 32) : answer;
    }
};

TEST_F(SevTerminationDeathTest, EveryPairByItsCondition)
{
    struct row {
        u32 set, reason;
        const char *condition;
        std::function<void()> run;
    } rows[] = {
        {0, 0, "unhandled exit code",
         [this] {
             install();
             saved_regs r{};
             vc_handler_msr_protocol(&r, 0x41);
         }},
        {0, 1, "no common protocol version",
         [this] {
             hv.status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
             // The guest knows versions up to 2, so an offer starting at 3 leaves nothing in
             // common.
             hv.proto_min = 3;
             hv.proto_max = 5;
             install();
             sev_detect_and_prepare(bp);
         }},
        {0, 2, "blob magic",
         [this] {
             phys_at<cc_blob>(BLOB)->blob_magic = 0;
             install();
             sev_detect_and_prepare(bp);
         }},
        {1, 0, "registration echo",
         [this] {
             hv.tamper_msr = [](u64 req, u64 a) { return tamper_code(0x12, req, a); };
             install();
             ghcb_register_with_hypervisor(0x200000);
         }},
        {1, 1, "page-state change refused",
         [this] {
             hv.tamper_msr = [](u64 req, u64 a) { return tamper_code(0x14, req, a); };
             install();
             // The set-up is not run in this row, so the status is supplied by hand.
             sev_status_word = hv.status;
             snp_page_to_private(0x400000);
         }},
        {1, 2, "validation without change",
         [this] {
             install();
             validate_one_page(0x400000, 0x400000, true, 0, 0);
         }},
        {1, 3, "module without multiple VMPLs",
         [this] {
             under_module();
             hv.hv_features = HV_FEATURE_SNP;
             install();
             sev_detect_and_prepare(bp);
         }},
        {1, 4, "CPUID table count",
         [this] {
             // One more than the 64 entries the set-up accepts.
             phys_at<guest_cpuid_table>(CPUID_TABLE)->cpuid_entry_count = 65;
             install();
             sev_detect_and_prepare(bp);
         }},
        {1, 5, "CPUID question unanswered",
         [this] {
             // Flipping bit 0 spoils the response code of CPUID answers alone.
             hv.tamper_msr = [](u64 req, u64 a) { return (req & 0xfff) == 0x04 ? a ^ 1 : a; };
             install();
             cpuid_query_record q{1, 0};
             msr_cpuid_callback(nullptr, &q);
         }},
        {1, 6, "secrets page length",
         [this] {
             under_module();
             phys_at<cc_blob>(BLOB)->secrets_len = 0;
             install();
             sev_detect_and_prepare(bp);
         }},
        {1, 7, "no module in the secrets page",
         [this] {
             under_module();
             phys_at<guest_secrets_page>(SECRETS)->svsm_bytes = 0;
             install();
             sev_detect_and_prepare(bp);
         }},
        {1, 8, "VMPL 0 under a module",
         [this] {
             under_module();
             phys_at<guest_secrets_page>(SECRETS)->guest_vmpl_level = 0;
             install();
             sev_detect_and_prepare(bp);
         }},
        {1, 9, "calling area alignment",
         [this] {
             under_module();
             phys_at<guest_secrets_page>(SECRETS)->calling_area_addr = CALLING_AREA | 0x800;
             install();
             sev_detect_and_prepare(bp);
         }},
    };
    for (const row &r : rows) {
        // Each row starts from a complete platform again, so the child it forks inherits no change
        // from an earlier row.
        SetUp();
        platform();
        // The newline closes the number, so an expected reason 1 cannot match a longer number that
        // begins with 1.
        std::string said =
            "guest terminated: set " + std::to_string(r.set) + " reason " + std::to_string(r.reason) + "\n";
        // A closure that returns instead of ending the process fails the test, as does a wrong
        // exit code or message.
        EXPECT_EXIT(r.run(), ::testing::ExitedWithCode(SEV_PLATFORM_TERMINATED_EXIT), said) << r.condition;
    }
}

}  // namespace

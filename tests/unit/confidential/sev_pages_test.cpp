// Page-state changes and validation against the platform's ownership model,
// directly at VMPL 0 and through the service module.
#include "tests/unit/confidential/sev_fixture.h"

#include <vector>

namespace {

// Aligned to 4096, so the low 12 bits of the address are free for request fields, as in PAGE | 4
// further down.
constexpr u64 PAGE = 0x400000;

class SevPagesTest : public SevFixture {
protected:
    void SetUp() override
    {
        SevFixture::SetUp();
        install();
        // No detection step runs in these tests, so the status is copied by hand. Without its SNP
        // bit the page functions would send nothing and the logs would stay empty.
        sev_status_word = hv.status;
    }
    // Moves the guest's own globals and the simulated platform to VMPL 2 together; the two must
    // agree. It has to follow SetUp, which resets both sides.
    void under_service_module()
    {
        svsm_vmpl = 2;
        svsm_calling_area = CALLING_AREA;
        hv.guest_vmpl = 2;
    }
    std::vector<std::string> steps() const
    {
        std::vector<std::string> s;
        // rfind at position 0 is a prefix test. It drops the raw "msr" entries and keeps both
        // "svsm" and "svsm-pvalidate" ones.
        for (const auto &e : hv.log)
            if (e.rfind("psc", 0) == 0 || e.rfind("pvalidate", 0) == 0 || e.rfind("svsm", 0) == 0)
                s.push_back(e);
        return s;
    }
};

TEST_F(SevPagesTest, WithoutSnpNoRequest)
{
    sev_status_word = SEV_STATUS_SEV | SEV_STATUS_SEV_ES;
    snp_page_to_shared(PAGE);
    snp_page_to_private(PAGE);
    EXPECT_TRUE(hv.log.empty());
}

TEST_F(SevPagesTest, SharedAndBackInTheRightOrder)
{
    // Requests of the MSR protocol go through the same register that holds the GHCB address, so
    // each change has to save the old value and put it back.
    g_fake_cpu.msr[MSR_GHCB] = 0x7000;  // a GHCB address in use stays
    snp_page_to_shared(PAGE);
    // Validation is rescinded while the page is still private. The way back is the mirror image,
    // because PVALIDATE fails on a page that is not private.
    EXPECT_EQ(steps(), (std::vector<std::string>{"pvalidate 0x400000 0", "psc shared 0x400000"}));
    EXPECT_FALSE(hv.page(PAGE).private_page);
    EXPECT_EQ(g_fake_cpu.msr[MSR_GHCB], 0x7000u);
    hv.log.clear();
    snp_page_to_private(PAGE);
    EXPECT_EQ(steps(), (std::vector<std::string>{"psc private 0x400000", "pvalidate 0x400000 1"}));
    EXPECT_TRUE(hv.page(PAGE).private_page);
    EXPECT_TRUE(hv.page(PAGE).validated);
    EXPECT_EQ(g_fake_cpu.msr[MSR_GHCB], 0x7000u);
}

TEST_F(SevPagesTest, AcceptRangeAlternatesChangeAndValidation)
{
    hv.page(PAGE).private_page = false;
    hv.page(PAGE + 4096).private_page = false;
    // The end is exclusive: PAGE + 8192 covers 0x400000 and 0x401000, and an equal start and end
    // sends nothing.
    snp_accept_range(PAGE, PAGE + 8192);
    EXPECT_EQ(steps(), (std::vector<std::string>{"psc private 0x400000", "pvalidate 0x400000 1",
                                                 "psc private 0x401000", "pvalidate 0x401000 1"}));
    EXPECT_TRUE(hv.page(PAGE + 4096).validated);
    hv.log.clear();
    snp_accept_range(PAGE, PAGE);
    EXPECT_TRUE(hv.log.empty());
}

TEST_F(SevPagesTest, Refusals)
{
    struct row {
        const char *name;
        std::function<void()> arrange;
        std::function<void()> act;
        // {1, 1} stands for a failed page-state change, {1, 2} for a failed validation, whether
        // PVALIDATE or the service module reported it.
        term_pair expected;
    } rows[] = {
        // PVALIDATE that changes nothing: the page was validated already.
        {"no change", [] {}, [] { validate_one_page(PAGE, PAGE, true, 0, 0); }, {1, 2}},
        {"PVALIDATE error",
         [this] { hv.page(PAGE).private_page = false; },
         [] { validate_one_page(PAGE, PAGE, false, 0, 0); },
         {1, 2}},
        {"change refused",
         [this] {
             // The low 12 bits of a request hold its code, 0x14 being the page-state change.
             // Setting bit 32 of the answer keeps the response code valid but makes the error
             // field in the upper half non-zero.
             hv.tamper_msr = [](u64 req, u64 a) { return (req & 0xfff) == 0x14 ? a | 1ull << 32 : a; };
         },
         [] { snp_page_to_private(PAGE); },
         {1, 1}},
        {"change answered wrongly",
         [this] { hv.tamper_msr = [](u64 req, u64 a) { return (req & 0xfff) == 0x14 ? 0x13 : a; }; },
         [] { snp_page_to_shared(PAGE); },
         {1, 1}},
        {"module refuses",
         [this] {
             under_service_module();
             // Neither of the two retryable codes, so the call must end in termination rather than
             // be repeated.
             hv.svsm_answers = {0x80001003};
         },
         [] { snp_page_to_shared(PAGE); },
         {1, 2}},
        {"module leaves the call pending",
         [this] {
             under_service_module();
             hv.svsm_leaves_pending = true;
         },
         [] { snp_page_to_shared(PAGE); },
         {1, 2}},
        {"module answer code",
         [this] {
             under_service_module();
             hv.tamper_msr = [](u64 req, u64 a) { return (req & 0xfff) == 0x16 ? a | 1ull << 32 : a; };
         },
         [] { snp_page_to_shared(PAGE); },
         {1, 2}},
    };
    for (const row &r : rows) {
        // A fresh platform for each row, so that tampering or scripted answers do not leak into
        // the next. It must come before arrange, whose changes it would wipe out.
        SetUp();
        r.arrange();
        EXPECT_EQ(termination_of(hv, r.act), r.expected) << r.name;
    }
}

TEST_F(SevPagesTest, ServiceModuleRetriesAndItsRequest)
{
    under_service_module();
    // Two retryable answers and then success, which gives exactly three calls in the log.
    hv.svsm_answers = {SVSM_ERR_BUSY, SVSM_ERR_INCOMPLETE, 0};
    g_fake_cpu.interrupts_enabled = true;
    // The offset 0x123 must be dropped: the entry in the calling area is expected to be PAGE
    // exactly.
    snp_page_to_shared(PAGE + 0x123);
    EXPECT_EQ(hv.events("svsm "), (std::vector<std::string>(3, "svsm 0x1")));
    EXPECT_FALSE(hv.page(PAGE).validated);
    EXPECT_EQ(*phys_at<u32>(CALLING_AREA + 8), 1u);
    EXPECT_EQ(*phys_at<u64>(CALLING_AREA + 0x10), PAGE);  // rescind: action bit clear
    EXPECT_EQ(phys_at<u8>(CALLING_AREA)[0], 0);
    EXPECT_TRUE(g_fake_cpu.interrupts_enabled);
    EXPECT_FALSE(hv.events("pvalidate").size());

    g_fake_cpu.interrupts_enabled = false;
    snp_page_to_private(PAGE);
    // Bit 2 is the action bit, set to validate: 0x400000 becomes 0x400004.
    EXPECT_EQ(*phys_at<u64>(CALLING_AREA + 0x10), PAGE | 4);
    EXPECT_TRUE(hv.page(PAGE).validated);
    // Run with interrupts on and then off, this shows that the caller's state is restored and not
    // simply switched on.
    EXPECT_FALSE(g_fake_cpu.interrupts_enabled);
}

TEST_F(SevPagesTest, ServiceModuleCallResults)
{
    under_service_module();
    struct row {
        u64 answer;
        int result;
    } rows[] = {{0, 0},
                {SVSM_ERR_BUSY, SEV_EAGAIN},
                {SVSM_ERR_INCOMPLETE, SEV_EAGAIN},
                {0x80001003, SEV_EINVAL},
                {1, SEV_EINVAL}};
    for (const row &r : rows) {
        svsm_request c{};
        c.calling_area = CALLING_AREA;
        c.in_rax = 0x100;  // a call the module answers only as scripted
        c.in_rcx = CALLING_AREA + 8;
        hv.svsm_answers = {r.answer};
        EXPECT_EQ(svsm_call_msr(&c), r.result) << std::hex << r.answer;
        // The raw answer stays available to the caller even when the call is reported as an error.
        EXPECT_EQ(c.out_rax, r.answer);
        EXPECT_EQ(svsm_result_code(&c), r.result);
    }
}

// The register-level call: the pending byte is set for the call and then
// exchanged with the caller's byte, which receives what the module left.
TEST_F(SevPagesTest, ServiceModuleCallIssueExchangesThePendingByteWithTheCallersByte)
{
    under_service_module();
    struct row {
        bool module_leaves_pending;
        u8 given;
        u8 byte_after, pending_after;
    } rows[] = {{false, 0x5a, 0x5a, 0}, {false, 0, 0, 0}, {true, 0, 0, 1}, {true, 0xa5, 0xa5, 1}};
    for (const row &r : rows) {
        hv.svsm_leaves_pending = r.module_leaves_pending;
        u8 *pending_byte = phys_at<u8>(CALLING_AREA + SVSM_CAA_PENDING);
        *pending_byte = 0x77;
        u8 seen_in_call = 0;
        // The platform's own hook is kept and called from the wrapper, so the module still
        // answers. It is put back after the call, since the wrapper refers to locals of this loop
        // pass.
        auto vmgexit = g_fake_cpu.on_vmgexit;
        g_fake_cpu.on_vmgexit = [&] {
            seen_in_call = *pending_byte;
            vmgexit();
        };
        // svsm_call_issue is called directly here, so the test places the request code in the MSR
        // itself before the exit.
        arch_wrmsr(MSR_GHCB, GHCB_MSR_SVSM_REQ);
        svsm_request c{};
        c.calling_area = CALLING_AREA;
        c.in_rax = 0x100;
        c.in_rcx = CALLING_AREA + 8;
        u8 pending = r.given;
        svsm_call_issue(&c, &pending);
        g_fake_cpu.on_vmgexit = vmgexit;
        // The byte held 0x77 beforehand, so a 1 seen during the exit was written by the call.
        EXPECT_EQ(seen_in_call, 1) << "row given " << (int)r.given;
        EXPECT_EQ(*pending_byte, r.byte_after) << "row given " << (int)r.given;
        EXPECT_EQ(pending, r.pending_after) << "row given " << (int)r.given;
    }
}

TEST_F(SevPagesTest, GhcbPageReleaseWithoutOneDoesNothing)
{
    // No RDRAND here: the check would be fatal if it ran.
    stub_ghcb_release();
    EXPECT_TRUE(hv.log.empty());
    EXPECT_EQ(console(), "");
    u64 p = (u64)(uintptr_t)stub_ghcb_page;
    // The check goes by address alone and holds with no GHCB page in use; 4095 is the last offset
    // inside the page.
    EXPECT_TRUE(on_stub_ghcb_page(p + 4095));
    EXPECT_FALSE(on_stub_ghcb_page(p + 4096));
}

}  // namespace

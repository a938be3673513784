// The SNP CPUID table lookup with its fix-ups, CPUID through the MSR
// protocol, and the #VC handler that needs no GHCB page.
#include "tests/unit/confidential/sev_fixture.h"

#include <vector>

#include "decompressor/placement/early_idt.h"

namespace {

class SevCpuidTest : public SevFixture {
protected:
    std::vector<cpuid_query_record> asked;
    cpuid_regs hv_answer{0x11, 0xaa000000, 0x33, 0x200};

    void table(const std::vector<guest_cpuid_entry> &entries)
    {
        std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
        snp_cpuid_copy.cpuid_entry_count = (u32)entries.size();
        for (size_t i = 0; i < entries.size(); i++) {
            snp_cpuid_copy.entries[i] = entries[i];
            if (entries[i].leaf_in == 0)
                cpuid_table_max_leaves[2] = entries[i].out_eax;
            if (entries[i].leaf_in == 0x80000000)
                cpuid_table_max_leaves[0] = entries[i].out_eax;
        }
    }
    static void record(void *self, cpuid_query_record *q)
    {
        auto *t = (SevCpuidTest *)self;
        t->asked.push_back(*q);
        q->eax = t->hv_answer.eax;
        q->ebx = t->hv_answer.ebx;
        q->ecx = t->hv_answer.ecx;
        q->edx = t->hv_answer.edx;
    }
    cpuid_query_record lookup(u32 fn, u32 sub, int expected = 0)
    {
        cpuid_query_record q{fn, sub, 0xdead, 0xdead, 0xdead, 0xdead};
        EXPECT_EQ(snp_cpuid_lookup(record, this, &q), expected) << std::hex << fn << "." << sub;
        return q;
    }
};

TEST_F(SevCpuidTest, EmptyTableIsNotSupported)
{
    lookup(1, 0, SEV_EOPNOTSUPP);
    EXPECT_TRUE(asked.empty());
}

TEST_F(SevCpuidTest, MatchingBySubFunction)
{
    table({cpuid_entry(0, 0, 0x20), cpuid_entry(4, 1, 0x41), cpuid_entry(4, 3, 0x43), cpuid_entry(2, 0, 0x22),
           cpuid_entry(0x80000000, 0, 0x80000021), cpuid_entry(0x8000001d, 1, 0x61),
           cpuid_entry(0x8000001d, 2, 0x62)});
    struct row {
        u32 fn, sub, eax;
    } rows[] = {{4, 3, 0x43}, {4, 1, 0x41},          {4, 2, 0},
                {2, 5, 0x22}, {0x8000001d, 2, 0x62}, {0x8000001d, 3, 0}};
    for (const row &r : rows)
        EXPECT_EQ(lookup(r.fn, r.sub).eax, r.eax) << std::hex << r.fn << "." << r.sub;
    EXPECT_TRUE(asked.empty());
}

TEST_F(SevCpuidTest, AbsentFunctionsByClass)
{
    table({cpuid_entry(0, 0, 0x10), cpuid_entry(0x80000000, 0, 0x80000008)});
    // At or below the standard maximum: zeros, then function 1's fix-ups.
    g_fake_cpu.cr4 = CR4_OSXSAVE;
    cpuid_query_record q = lookup(1, 0);
    EXPECT_EQ(q.eax, 0u);
    EXPECT_EQ(q.ebx, 0xaa000000u);
    EXPECT_EQ(q.ecx, 1u << 27);
    EXPECT_EQ(q.edx, 0x200u);
    ASSERT_EQ(asked.size(), 1u);
    asked.clear();
    // Above the maxima, and the hypervisor class: zeros, no question.
    for (u32 fn : {0x11u, 0x40000001u, 0x80000009u, 0x8000001eu}) {
        q = lookup(fn, 0);
        EXPECT_EQ(q.eax | q.ebx | q.ecx | q.edx, 0u) << std::hex << fn;
    }
    EXPECT_TRUE(asked.empty());
}

TEST_F(SevCpuidTest, FixUps)
{
    table({cpuid_entry(0, 0, 0x20), cpuid_entry(1, 0, 0x800f12, 0x00ff0800, 0x7ed8320b, 0x178bf9ff),
           cpuid_entry(7, 0, 0, 0, 0x10, 0), cpuid_entry(7, 1, 0, 0, 0, 0),
           cpuid_entry(0xb, 1, 1, 2, 0x201, 5), cpuid_entry(0x80000000, 0, 0x80000021),
           cpuid_entry(0x8000001e, 0, 9, 0x1f0f, 0x3f03, 7)});
    // Function 1: APIC id and edx bit 9 from the hypervisor; OSXSAVE only set.
    cpuid_query_record q = lookup(1, 0);
    EXPECT_EQ(q.ebx, 0xaaff0800u);
    EXPECT_EQ(q.edx, 0x178bfbffu);  // bit 9 from the hypervisor
    EXPECT_EQ(q.ecx, 0x7ed8320bu);  // bit 27 neither set nor cleared without OSXSAVE
    // Function 7: ecx bit 4 follows CR4.PKE, both ways, without a question.
    asked.clear();
    g_fake_cpu.cr4 = 0;
    EXPECT_EQ(lookup(7, 0).ecx & 0x10, 0u);
    g_fake_cpu.cr4 = CR4_PKE;
    EXPECT_EQ(lookup(7, 1).ecx & 0x10, 0x10u);
    EXPECT_TRUE(asked.empty());
    // 0xb: the hypervisor is asked for sub-function 0; only edx changes.
    q = lookup(0xb, 1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].sub_function, 0u);
    EXPECT_EQ(q.eax, 1u);
    EXPECT_EQ(q.edx, 0x200u);
    // 0x8000001e: eax whole, the low bytes of ebx and ecx.
    q = lookup(0x8000001e, 0);
    EXPECT_EQ(q.eax, 0x11u);
    EXPECT_EQ(q.ebx, 0x1f00u);
    EXPECT_EQ(q.ecx, 0x3f33u);
    EXPECT_EQ(q.edx, 7u);
}

TEST_F(SevCpuidTest, XsaveAreaSize)
{
    g_fake_cpu.cr4 = CR4_OSXSAVE;
    g_fake_cpu.xcr[0] = 7;
    auto base = [] {
        return std::vector<guest_cpuid_entry>{cpuid_entry(0, 0, 0x20), cpuid_entry(0xd, 0, 7, 0, 0x340, 0, 1),
                                              cpuid_entry(0xd, 1, 0xf, 0, 0, 0, 1)};
    };
    auto t = base();
    t.push_back(cpuid_entry(0xd, 2, 256, 576));
    t.push_back(cpuid_entry(0xd, 2, 999, 999));  // a second entry for 2: not counted
    table(t);
    EXPECT_EQ(lookup(0xd, 0).ebx, 832u);
    EXPECT_EQ(lookup(0xd, 1).ebx, 576u + 256u);  // compacted
    // An XSS component without an entry: the size cannot be known.
    g_fake_cpu.msr[MSR_XSS] = 1ull << 8;
    lookup(0xd, 1, SEV_EINVAL);
    g_fake_cpu.msr[MSR_XSS] = 0;
    // A component enabled in XCR0 with no entry.
    table(base());
    lookup(0xd, 0, SEV_EINVAL);
    // Sub-function 1 without compacted-format support.
    t = base();
    t[2].out_eax = 1;
    t.push_back(cpuid_entry(0xd, 2, 256, 576));
    table(t);
    lookup(0xd, 1, SEV_EINVAL);
    // An entry for sub-function 0 computed for other features is passed
    // over; the size comes from the components alone.
    t = base();
    t[1].xcr0_cond = 7;
    t.push_back(cpuid_entry(0xd, 2, 256, 576));
    table(t);
    cpuid_query_record q = lookup(0xd, 0);
    EXPECT_EQ(q.eax, 0u);
    EXPECT_EQ(q.ebx, 832u);
}

TEST_F(SevCpuidTest, MsrProtocolCpuid)
{
    hv.hv_cpuid_any[0x80000000] = {0x80000021, 1, 2, 3};
    install();
    cpuid_query_record q{0x80000000, 0};
    EXPECT_EQ(ghcb_msr_cpuid(&q), 0);
    EXPECT_EQ(q.eax, 0x80000021u);
    EXPECT_EQ(q.edx, 3u);
    std::vector<u64> requests;
    for (auto [msr, v] : g_fake_cpu.msr_writes)
        requests.push_back(v);
    EXPECT_EQ(requests, (std::vector<u64>{0x8000000000000004ull, 0x8000000040000004ull, 0x8000000080000004ull,
                                          0x80000000c0000004ull}));
    // A sub-function the protocol cannot carry.
    g_fake_cpu.msr_writes.clear();
    q = {0xb, 1};
    EXPECT_EQ(ghcb_msr_cpuid(&q), SEV_EINVAL);
    EXPECT_TRUE(g_fake_cpu.msr_writes.empty());
    q = {0x2, 1};  // not indexed: the sub-function is ignored
    EXPECT_EQ(ghcb_msr_cpuid(&q), 0);
    // A wrong response code stops at once.
    hv.tamper_msr = [](u64, u64 a) { return a ^ 1; };
    g_fake_cpu.msr_writes.clear();
    EXPECT_EQ(ghcb_msr_cpuid(&q), SEV_EIO);
    EXPECT_EQ(g_fake_cpu.msr_writes.size(), 1u);
}

// The handler before relocation, with real CPUID bytes at the saved ip.
class MsrHandlerTest : public SevCpuidTest {
protected:
    u8 code[16] = {0x0f, 0xa2, 0x90};
    saved_regs r{};

    void SetUp() override
    {
        SevCpuidTest::SetUp();
        hv.hv_cpuid_any[0x80000000] = {0x80000021, 0, 0, 0};
        hv.hv_cpuid_any[CPUID_SEV_LEAF] = {0x1b, 51, 0, 0};
        hv.hv_cpuid_any[0xb] = {1, 2, 3, 4};
        install();
        r = {};
        r.ip = (u64)(uintptr_t)code;
    }
    std::optional<term_pair> handle(u32 fn, u32 sub, u64 exit_code = SVM_EXIT_CPUID)
    {
        r.ip = (u64)(uintptr_t)code;
        r.rax = 0xffffffff00000000ull | fn;
        r.rcx = 0xffffffff00000000ull | sub;
        try {
            vc_handler_msr_protocol(&r, exit_code);
        } catch (const fake_halted &) {
            return hv.terminated;
        }
        return std::nullopt;
    }
};

TEST_F(MsrHandlerTest, AnswersFromTheHypervisorWithoutATable)
{
    EXPECT_EQ(handle(CPUID_SEV_LEAF, 0), std::nullopt);
    EXPECT_EQ(r.rax, 0x1bu);  // zero-extended
    EXPECT_EQ(r.rbx, 51u);
    EXPECT_EQ(r.rcx, 0u);
    EXPECT_EQ(r.ip, (u64)(uintptr_t)code + 2);
}

TEST_F(MsrHandlerTest, AnswersFromTheTable)
{
    table({cpuid_entry(0, 0, 0x20), cpuid_entry(0x80000000, 0, 0x80000021),
           cpuid_entry(CPUID_SEV_LEAF, 0, 0x1b, 47)});
    EXPECT_EQ(handle(CPUID_SEV_LEAF, 0), std::nullopt);
    EXPECT_EQ(r.rbx, 47u);
    EXPECT_TRUE(hv.events("msr").empty());
    // A fix-up question the hypervisor cannot answer: (1, 5).
    hv.tamper_msr = [](u64, u64) { return 0; };
    EXPECT_EQ(handle(1, 0), term_pair(1, 5));
}

TEST_F(MsrHandlerTest, Terminations)
{
    struct row {
        const char *name;
        u32 fn, sub;
        u64 exit_code;
        u8 byte1;
        cpuid_regs sev, ext;
    } rows[] = {
        {"exit code", CPUID_SEV_LEAF, 0, 0x41, 0xa2, {0x1b, 51, 0, 0}, {0x80000021, 0, 0, 0}},
        {"not CPUID", CPUID_SEV_LEAF, 0, 0x72, 0x0b, {0x1b, 51, 0, 0}, {0x80000021, 0, 0, 0}},
        {"no SEV bit", CPUID_SEV_LEAF, 0, 0x72, 0xa2, {0x19, 51, 0, 0}, {0x80000021, 0, 0, 0}},
        {"maximum too low", 0x80000000, 0, 0x72, 0xa2, {0x1b, 51, 0, 0}, {0x8000001e, 0, 0, 0}},
        {"sub-function over MSR", 0xb, 1, 0x72, 0xa2, {0x1b, 51, 0, 0}, {0x80000021, 0, 0, 0}},
    };
    for (const row &c : rows) {
        SetUp();
        hv.hv_cpuid_any[CPUID_SEV_LEAF] = c.sev;
        hv.hv_cpuid_any[0x80000000] = c.ext;
        code[1] = c.byte1;
        EXPECT_EQ(handle(c.fn, c.sub, c.exit_code), term_pair(0, 0)) << c.name;
        EXPECT_EQ(r.ip, (u64)(uintptr_t)code) << c.name;
    }
}

}  // namespace

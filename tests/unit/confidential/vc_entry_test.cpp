// The #VC entry code of both early exception tables, entered for real with
// the frame the processor builds, in front of a real CPUID: the handler must
// answer it from the simulated platform and step over it (the processor's
// own CPUID would give other values), and every other register comes back.
#include "tests/fakes/stub_entry.h"
#include "tests/unit/confidential/sev_fixture.h"

#include "decompressor/placement/early_idt.h"

namespace {

class VcEntryTest : public SevFixture {
protected:
    u64 in[15], out[16];

    void SetUp() override
    {
        SevFixture::SetUp();
        hv.hv_cpuid_any[0x80000000] = {0x8000abcd, 0x11, 0x22, 0x33};
        install();
        sev_status_word = hv.status;
        ghcb_protocol_version = 2;
        for (int i = 0; i < 15; i++)
            in[i] = 0x1111111111111111ull * (i + 1) ^ 0x0123456789abcdefull;
        in[0] = 0xffffffff80000000ull;  // CPUID function 0x80000000
        in[2] = 0;                      // sub-function 0
        std::memset(out, 0, sizeof out);
    }
    void expect_answered()
    {
        EXPECT_EQ(out[0], 0x8000abcdu);
        EXPECT_EQ(out[1], 0x11u);
        EXPECT_EQ(out[2], 0x22u);
        EXPECT_EQ(out[3], 0x33u);
        for (int i = 4; i < 15; i++)
            EXPECT_EQ(out[i], in[i]) << "register " << i;
        EXPECT_EQ(out[15] % 16, 0u);
        EXPECT_FALSE(hv.terminated);
    }
};

TEST_F(VcEntryTest, BeforeRelocationThroughTheMsrProtocol)
{
    enter_through_stub(vc_entry_stub_msr, SVM_EXIT_CPUID, in, out, true);
    expect_answered();
    EXPECT_EQ(hv.events("msr 0x4").size(), 4u);
}

TEST_F(VcEntryTest, AfterRelocationThroughTheGhcb)
{
    ghcb_in_use();
    enter_through_stub(vc_entry_stub_ghcb, SVM_EXIT_CPUID, in, out, true);
    expect_answered();
    EXPECT_EQ(hv.events("ghcb 0x72").size(), 1u);
}

}  // namespace

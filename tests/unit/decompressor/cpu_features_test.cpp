/*
 * Runs the CPU feature probe against a scripted fake processor and checks the global record it
 * fills. A test scripts CPUID and CR0, then calls the probe directly or reaches it through the
 * load and query functions, which probe only while features_loaded is 0. The record outlives each
 * test and the probe leaves alone the words it has no leaf for, so repeated cases must reset
 * first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/fakes/arch_fake.h"

#include "decompressor/cpu_features.h"

namespace {

// "GenuineIntel" as CPUID leaf 0 gives it: EBX, EDX, ECX.
constexpr cpuid_regs INTEL_LEAF0_MAX(u32 max) { return {max, 0x756e6547, 0x6c65746e, 0x49656e69}; }

class CpuFeaturesTest : public ::testing::Test {
protected:
    // Also called by hand between cases: clearing features_loaded lets the next query probe again,
    // and clearing the words keeps one case's bits out of the next. Callers script the CPU after
    // it.
    void SetUp() override
    {
        fake_cpu_reset();
        cpu_feature_words = {};
        std::memset(vendor_words, 0, sizeof vendor_words);
        features_loaded = 0;
    }
    // A processor that answers every leaf the probe may ask, so that a leaf
    // read when it should not be shows in the words.
    void script_full(u32 max, u32 max_ext)
    {
        g_fake_cpu.set_cpuid(0, 0, INTEL_LEAF0_MAX(max));
        // EDX has bit 0 clear while the FPU probe sets that bit in word 0, so the result tells
        // whether leaf 1 replaced the word or was merged into it.
        g_fake_cpu.set_cpuid(1, 0, {0x000906ea, 0, 0x7ffafbff, 0xbfebfbfe});
        g_fake_cpu.set_cpuid(7, 0, {0, 0, 0x00400004, 0});
        g_fake_cpu.set_cpuid(0x80000000, 0, {max_ext, 0, 0, 0});
        g_fake_cpu.set_cpuid(0x80000001, 0, {0, 0, 0x00000121, 0x2c100800});
    }
    const u32 *words() { return cpu_feature_words.feature_words; }
};

TEST_F(CpuFeaturesTest, FillsTheWordLayoutFromEveryLeaf)
{
    script_full(0x16, 0x80000008);
    cpu_features_probe();
    EXPECT_EQ(features_loaded, 1);
    EXPECT_EQ(std::string((const char *)vendor_words, 12), "GenuineIntel");
    EXPECT_EQ(words()[0], 0xbfebfbfeu);  // leaf 1 EDX replaces the FPU bit
    EXPECT_EQ(words()[1], 0x2c100800u);
    EXPECT_EQ(words()[4], 0x7ffafbffu);
    EXPECT_EQ(words()[6], 0x00000121u);
    EXPECT_EQ(words()[16], 0x00400004u);
    for (int w : {2, 3, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21})
        EXPECT_EQ(words()[w], 0u) << "word " << w;
    // Signature 0x000906ea: bits 11:8 give family 6; extended bits 19:16 (9) and bits 7:4 (0xe)
    // join into model 0x9e.
    EXPECT_EQ(cpu_feature_words.cpu_family, 6u);
    EXPECT_EQ(cpu_feature_words.cpu_level, 6u);
    EXPECT_EQ(cpu_feature_words.cpu_model, 0x9eu);
}

struct model_case {
    u32 eax, family, model;
};

class CpuModelTest : public CpuFeaturesTest, public ::testing::WithParamInterface<model_case> {};

TEST_P(CpuModelTest, FamilyAndModel)
{
    g_fake_cpu.set_cpuid(0, 0, INTEL_LEAF0_MAX(1));
    g_fake_cpu.set_cpuid(1, 0, {GetParam().eax, 0, 0, 0});
    cpu_features_probe();
    EXPECT_EQ(cpu_feature_words.cpu_family, GetParam().family);
    EXPECT_EQ(cpu_feature_words.cpu_level, GetParam().family);
    EXPECT_EQ(cpu_feature_words.cpu_model, GetParam().model);
}

// In 0x00a50f12 extended model 5 and model 1 make 0x51, and the 0xa above them is ignored.
// 0x0ff00000 has only extended family bits, so both results are 0.
INSTANTIATE_TEST_SUITE_P(Signatures, CpuModelTest,
                         ::testing::Values(model_case{0x000906ea, 6, 0x9e},
                                           // Family 5: the extended model bits do not count.
                                           model_case{0x000f0543, 5, 0x4},
                                           // Family 15: the extended family is not added.
                                           model_case{0x00a50f12, 0xf, 0x51}, model_case{0x0ff00000, 0, 0}));

TEST_F(CpuFeaturesTest, NoStandardLeavesLeaveOnlyTheFpuBit)
{
    script_full(0, 0);
    cpu_features_probe();
    EXPECT_EQ(words()[0], 1u);
    EXPECT_EQ(words()[4], 0u);
    EXPECT_EQ(words()[16], 0u);
    EXPECT_EQ(cpu_feature_words.cpu_family, 0u);
    EXPECT_EQ(cpu_feature_words.cpu_model, 0u);
    EXPECT_EQ(std::string((const char *)vendor_words, 12), "GenuineIntel");

    SetUp();
    script_full(0, 0);
    g_fake_cpu.fpu = false;
    cpu_features_probe();
    EXPECT_EQ(words()[0], 0u);
}

TEST_F(CpuFeaturesTest, LeavesOutsideTheReportedRangesAreNotRead)
{
    // The rows sit on both sides of each limit: leaf 1 needs max from 1 to 0xffff, leaf 7 a max of
    // at least 7, and 0x80000001 a max_ext from 0x80000001 to 0x8000ffff.
    struct {
        u32 max, max_ext;
        bool leaf1, leaf7, ext;
    } cases[] = {
        {6, 0x80000001, true, false, true},
        {7, 0x80000000, true, true, false},
        // A "maximum" that is no leaf number skips leaf 1 only.
        {0x10000, 0x8000ffff, false, true, true},
        {0xffff, 0x80010000, true, true, false},
        {0x0d, 0x7fffffff, true, true, false},
    };
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.max << " " << c.max_ext);
        SetUp();
        script_full(c.max, c.max_ext);
        // Otherwise the FPU bit alone would make word 0 non-zero and hide a skipped leaf 1.
        g_fake_cpu.fpu = false;
        cpu_features_probe();
        EXPECT_EQ(words()[0] != 0, c.leaf1);
        EXPECT_EQ(words()[4] != 0, c.leaf1);
        EXPECT_EQ(words()[16] != 0, c.leaf7);
        EXPECT_EQ(words()[1] != 0, c.ext);
        EXPECT_EQ(words()[6] != 0, c.ext);
    }
}

TEST_F(CpuFeaturesTest, WordsTheProbeDoesNotReachKeepTheirValues)
{
    script_full(1, 0);
    // No leaf feeds word 2, and max 1 with max_ext 0 rules out the leaves behind words 16 and 6. A
    // probe that cleared the record first would fail here.
    cpu_feature_words.feature_words[2] = 0xdead;
    cpu_feature_words.feature_words[16] = 0xbeef;
    cpu_feature_words.feature_words[6] = 0xf00d;
    cpu_features_probe();
    EXPECT_EQ(words()[2], 0xdeadu);
    EXPECT_EQ(words()[16], 0xbeefu);
    EXPECT_EQ(words()[6], 0xf00du);
}

TEST_F(CpuFeaturesTest, FpuProbeClearsEmulationAndTaskSwitchedFirst)
{
    script_full(0, 0);
    // EM is bit 2 and TS bit 3, so CR0 starts as 0x8000001d. The second round has other low bits
    // set, which must stay.
    g_fake_cpu.cr0 = 0x80000011 | CR0_EM | CR0_TS;
    cpu_features_probe();
    EXPECT_EQ(g_fake_cpu.cr0, 0x80000011u);

    g_fake_cpu.cr0 = 0x80000033 | CR0_TS;
    cpu_features_probe();
    EXPECT_EQ(g_fake_cpu.cr0, 0x80000033u);
}

TEST_F(CpuFeaturesTest, FirstQueryProbesAndLaterOnesOnlyTestBits)
{
    script_full(1, 0);
    g_fake_cpu.set_cpuid(1, 0, {0x000906ea, 0, 1u << 30, 1u << 4});
    EXPECT_EQ(features_loaded, 0);
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
    EXPECT_EQ(features_loaded, 1);
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_TSC));
    // A feature number is 32 * word + bit: RDRAND is 4 * 32 + 30 = 158, and 157 asks for bit 29,
    // clear here.
    EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_RDRAND - 1));

    // A processor that changed its answers is not asked again.
    g_fake_cpu.set_cpuid(1, 0, {0x000906ea, 0, 0, 0});
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
    cpu_features_load();
    EXPECT_TRUE(cpu_feature_present(CPU_FEATURE_RDRAND));
    // A direct probe ignores features_loaded, reads leaf 1 again and loses the bit.
    cpu_features_probe();
    EXPECT_FALSE(cpu_feature_present(CPU_FEATURE_RDRAND));
}

TEST_F(CpuFeaturesTest, RdrandFollowsLeafOneEcxBitThirty)
{
    for (u32 ecx : {0u, 1u << 30, ~(1u << 30), ~0u}) {
        SetUp();
        g_fake_cpu.set_cpuid(0, 0, INTEL_LEAF0_MAX(1));
        g_fake_cpu.set_cpuid(1, 0, {0, 0, ecx, 0});
        EXPECT_EQ(cpu_feature_present(CPU_FEATURE_RDRAND), (ecx >> 30 & 1) != 0) << ecx;
    }
}

TEST_F(CpuFeaturesTest, LoadProbesOnlyOnce)
{
    script_full(1, 0);
    cpu_features_load();
    EXPECT_EQ(features_loaded, 1);
    g_fake_cpu.set_cpuid(1, 0, {0, 0, 0, 0});
    cpu_features_load();
    EXPECT_EQ(words()[0], 0xbfebfbfeu);
}

TEST_F(CpuFeaturesTest, FeatureNumbersOutsideTheRecordAreAbsent)
{
    script_full(0x16, 0x80000008);
    // The first query's probe leaves this word alone. Its bit 31 is the highest valid number;
    // those refused below would index outside the array.
    cpu_feature_words.feature_words[CPU_FEATURE_WORD_COUNT - 1] = 0x80000000u;
    EXPECT_TRUE(cpu_feature_present(32 * CPU_FEATURE_WORD_COUNT - 1));
    EXPECT_FALSE(cpu_feature_present(32 * CPU_FEATURE_WORD_COUNT));
    EXPECT_FALSE(cpu_feature_present(-1));
    EXPECT_FALSE(cpu_feature_present(1 << 30));
}

TEST_F(CpuFeaturesTest, RawQueryPassesLeafAndSubleaf)
{
    g_fake_cpu.set_cpuid(0x21, 0, {0, 0x65746e49, 0x20202020, 0x5844546c});
    g_fake_cpu.set_cpuid(7, 1, {1, 2, 3, 4});
    u32 r[4] = {9, 9, 9, 9};
    // Outputs are EAX, EBX, ECX, EDX. Sending ECX to r[3] and EDX to r[2] puts the twelve bytes in
    // string order.
    cpuid_query(0x21, 0, &r[0], &r[1], &r[3], &r[2]);
    EXPECT_EQ(std::string((const char *)&r[1], 12), "IntelTDX    ");
    EXPECT_EQ(r[0], 0u);
    cpuid_query(7, 1, &r[0], &r[1], &r[2], &r[3]);
    EXPECT_EQ(r[0], 1u);
    EXPECT_EQ(r[1], 2u);
    EXPECT_EQ(r[2], 3u);
    EXPECT_EQ(r[3], 4u);
    cpuid_query(7, 1, nullptr, nullptr, &r[0], nullptr);
    EXPECT_EQ(r[0], 3u);
}

}  // namespace

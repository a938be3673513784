// The decoder against Capstone and GNU libopcodes on a deterministic sample
// of the sweep: every difference must belong to a class listed, with its
// reason, in insn_known_differences.txt. The full sweep: insn_sweep.
#include <gtest/gtest.h>

#include "decompressor/confidential/insn.h"
#include "tests/unit/confidential/insn_oracle.h"

namespace {

TEST(InsnDifferential, SampleHasOnlyKnownDifferences)
{
    auto known = insn_oracle::load_known_classes(INSN_KNOWN_DIFFERENCES);
    ASSERT_FALSE(known.empty()) << "cannot read " << INSN_KNOWN_DIFFERENCES;
    insn_oracle::sweep_totals t;
    insn_oracle::run(false, 20000, &t, 5);
    EXPECT_GT(t.inputs, 100000u);
    for (const auto &[klass, count] : t.by_class) {
        if (!klass.empty() && known.count(klass))
            continue;
        std::string examples;
        for (const auto &e : t.examples[klass])
            examples += "\n  " + e;
        ADD_FAILURE() << count << " differences of class '" << (klass.empty() ? "(unexplained)" : klass)
                      << "', which the known list does not explain:" << examples;
    }
}

// The oracles themselves: a few encodings every decoder must agree on, so a
// broken oracle binding cannot pass the sample by finding nothing.
TEST(InsnDifferential, OraclesAgreeOnPlainEncodings)
{
    const uint8_t cases[][insn_oracle::WINDOW] = {
        {0x48, 0x8b, 0x84, 0x24, 0x10, 0x01, 0x00, 0x00},  // mov rax, [rsp+0x110]
        {0x66, 0x68, 0x34, 0x12},                          // push word 0x1234
        {0xc4, 0xe2, 0x79, 0x18, 0x05, 1, 2, 3, 4},        // vbroadcastss xmm0, [rip+...]
        {0x62, 0xf1, 0x7c, 0x48, 0x10, 0x44, 0x24, 0x01},  // vmovups zmm0, [rsp+0x40]
        {0x0f, 0x01, 0xd9},                                // vmmcall
    };
    const int lengths[] = {8, 4, 9, 8, 3};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        auto ours = insn_oracle::decode_ours(cases[i], 1);
        auto cs = insn_oracle::decode_capstone(cases[i], 1);
        auto op = insn_oracle::decode_opcodes(cases[i], 1);
        EXPECT_TRUE(ours.valid && cs.valid && op.valid) << i;
        EXPECT_EQ(ours.length, lengths[i]) << i;
        EXPECT_EQ(cs.length, lengths[i]) << i << " " << cs.text;
        EXPECT_EQ(op.length, lengths[i]) << i << " " << op.text;
        for (const auto &d : insn_oracle::compare(cases[i], 1))
            EXPECT_FALSE(d.klass.empty()) << i << " " << d.what << ": " << d.detail;
    }
}

}  // namespace

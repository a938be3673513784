// Before the pointer arrays are bound only the primary table answers. A
// program of its own: nothing here may call opcode_tables_bind.
#include <gtest/gtest.h>

#include "decompressor/confidential/insn.h"

TEST(OpcodeTablesUnbound, OnlyThePrimaryLookupAnswers)
{
    EXPECT_EQ(opcode_attr_lookup(0x80), 0x9080u);
    EXPECT_EQ(escape_map_attr_lookup(0x10, 0, opcode_attr_lookup(0x0f)), 0u);
    EXPECT_EQ(group_attr_lookup(0xc0, 0, opcode_attr_lookup(0xf6)), 0x8000u);
    EXPECT_EQ(vex_map_attr_lookup(0x10, 1, 0), 0u);
    EXPECT_EQ(xop_map_attr_lookup(0xa2, 8), 0u);
    // The decoder still runs: a VEX instruction is refused, 0F A2 has no
    // attributes to read.
    insn_state s;
    const u8 vex[] = {0xc5, 0xf8, 0x10, 0xc1};
    EXPECT_EQ(insn_decode_checked(&s, vex, sizeof vex, 1), -22);
    const u8 cpuid[] = {0x0f, 0xa2};
    EXPECT_EQ(insn_decode_checked(&s, cpuid, sizeof cpuid, 1), 0);
    EXPECT_EQ(s.length, 2);
}

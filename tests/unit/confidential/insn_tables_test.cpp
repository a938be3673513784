// The attribute tables against the published rows, and the lookups' rules.
#include <gtest/gtest.h>

#include "decompressor/confidential/opcode_tables.h"

namespace {

// Binds the tables before each test, because the lookups and the direct checks both read the
// pointer arrays. SetUp runs again for every test, so binding must be repeatable.
class OpcodeTables : public ::testing::Test {
protected:
    void SetUp() override { opcode_tables_bind(); }
};

// Selects the lookup function that PublishedRows calls for a row.
enum table_kind { PRIMARY, ESCAPE1, ESCAPE1_VARIANT, GROUP, XOP };

struct row {
    table_kind kind;
    int group_opcode_or_map;  // GROUP: primary opcode; ESCAPE1_VARIANT: variant; XOP: map
    int modrm;                // GROUP only
    u8 opcode;
    // The complete attribute word, compared bit for bit.
    opcode_attr expected;
    const char *what;
};

// The group number sits from bit 7 up: 0x8480 for opcode 0xff holds 9 << 7 = 0x480, which is group
// 9. Rows of kind GROUP expect the member's attribute with that number gone, so 0x9080 for opcode
// 0x80 becomes 0x9000.
const row rows[] = {
    {PRIMARY, 0, 0, 0x00, 0x8000, "ADD Eb, Gb"},
    {PRIMARY, 0, 0, 0x04, 0x1000, "ADD AL, Ib"},
    {PRIMARY, 0, 0, 0x05, 0x6000, "ADD eAX, Iz"},
    {PRIMARY, 0, 0, 0x06, 0x4000000, "PUSH ES"},
    {PRIMARY, 0, 0, 0x0f, 0x20, "two-byte escape"},
    {PRIMARY, 0, 0, 0x26, 0x7, "ES prefix"},
    {PRIMARY, 0, 0, 0x40, 0xc, "REX"},
    {PRIMARY, 0, 0, 0x50, 0x10000, "PUSH rAX"},
    {PRIMARY, 0, 0, 0x62, 0x800f, "EVEX / BOUND"},
    {PRIMARY, 0, 0, 0x6a, 0x11000, "PUSH Ib"},
    {PRIMARY, 0, 0, 0x70, 0x801000, "JO Jb"},
    {PRIMARY, 0, 0, 0x80, 0x9080, "group 1 Eb, Ib"},
    {PRIMARY, 0, 0, 0x8f, 0x18111, "XOP / group 2"},
    {PRIMARY, 0, 0, 0x9a, 0x4005000, "CALL Ap"},
    {PRIMARY, 0, 0, 0xa0, 0x840000, "MOV AL, Ob"},
    {PRIMARY, 0, 0, 0xb8, 0x7000, "MOV rAX, Iv"},
    {PRIMARY, 0, 0, 0xc4, 0x800e, "VEX3 / LES"},
    {PRIMARY, 0, 0, 0xc5, 0x800d, "VEX2 / LDS"},
    {PRIMARY, 0, 0, 0xc8, 0x22000, "ENTER Iw, Ib"},
    {PRIMARY, 0, 0, 0xd5, 0x1010, "REX2 / AAD Ib"},
    {PRIMARY, 0, 0, 0xea, 0x4805000, "JMP Ap"},
    {PRIMARY, 0, 0, 0xf6, 0x8300, "group 6"},
    {PRIMARY, 0, 0, 0xff, 0x8480, "group 9"},
    {PRIMARY, 0, 0, 0x90, 0, "NOP"},
    {PRIMARY, 0, 0, 0xcc, 0, "INT3"},
    {GROUP, 0xf6, 0xc0, 0, 0x9000, "TEST Eb, Ib"},
    {GROUP, 0xf6, 0xd0, 0, 0x8000, "NOT Eb"},
    {GROUP, 0x80, 0xc0, 0, 0x9000, "group 1: no member tables"},
    {GROUP, 0xff, 0x10, 0, 0x18000, "CALL Ev"},
    {ESCAPE1, 0, 0, 0x10, 0x188000, "MOVUPS"},
    {ESCAPE1_VARIANT, 2, 0, 0x10, 0x108000, "MOVSS"},
    {ESCAPE1, 0, 0, 0x38, 0x40, "three-byte escape"},
    {ESCAPE1, 0, 0, 0x80, 0x816000, "JO Jz"},
    {ESCAPE1, 0, 0, 0xa2, 0, "CPUID"},
    {ESCAPE1_VARIANT, 1, 0, 0x78, 0x508000, "EVEX-only form"},
    {XOP, 8, 0, 0xa2, 0x109000, "VPCMOV"},
};

TEST_F(OpcodeTables, PublishedRows)
{
    for (const row &r : rows) {
        opcode_attr got = 0;
        switch (r.kind) {
        case PRIMARY:
            got = opcode_attr_lookup(r.opcode);
            break;
        case ESCAPE1:
            // The last argument is the attribute of the escape byte 0x0f, which tells the lookup
            // which map to read. Prefix class 0 asks for the master row.
            got = escape_map_attr_lookup(r.opcode, 0, opcode_attr_lookup(0x0f));
            break;
        case ESCAPE1_VARIANT:
            got = escape_map_attr_lookup(r.opcode, r.group_opcode_or_map, opcode_attr_lookup(0x0f));
            break;
        case GROUP:
            // The reg field of the ModRM byte picks the member. For opcode 0xf6, 0xc0 gives reg 0,
            // TEST with an immediate, and 0xd0 gives reg 2, NOT without one.
            got = group_attr_lookup((u8)r.modrm, 0, opcode_attr_lookup((u8)r.group_opcode_or_map));
            break;
        case XOP:
            got = xop_map_attr_lookup(r.opcode, (u8)r.group_opcode_or_map);
            break;
        }
        EXPECT_EQ(got, r.expected) << r.what << std::hex << " got 0x" << got;
    }
}

// The class is the second index of the table arrays. It has the same order as the pp field of VEX
// and EVEX, 1 for 66, 2 for F3 and 3 for F2, so one index serves both. Other prefixes, REX and
// plain opcodes give 0.
TEST_F(OpcodeTables, LastPrefixClass)
{
    const struct {
        u8 b;
        int cls;
    } cases[] = {
        {0x66, 1}, {0xf3, 2}, {0xf2, 3}, {0xf0, 0}, {0x67, 0}, {0x2e, 0}, {0x90, 0}, {0x48, 0},
    };
    for (auto c : cases)
        EXPECT_EQ(last_prefix_class(c.b), c.cls) << std::hex << int(c.b);
}

TEST_F(OpcodeTables, VexAndXopLookupLimits)
{
    EXPECT_EQ(vex_map_attr_lookup(0x10, 1, 2), 0x108000u);
    // The master row also carries the by-prefix flag: 0x188000 in the MOVUPS row less 0x80000
    // leaves 0x108000.
    EXPECT_EQ(vex_map_attr_lookup(0x10, 1, 0) & ~OPATTR_BY_PREFIX, 0x108000u);
    // 32 maps and 4 prefix classes are the array bounds, so 32 and 4 are the first values outside.
    // The lookup must answer 0 and not read past the array.
    EXPECT_EQ(vex_map_attr_lookup(0x10, 32, 0), 0u);
    EXPECT_EQ(vex_map_attr_lookup(0x10, 1, 4), 0u);
    EXPECT_EQ(vex_map_attr_lookup(0xf6, 7, 1), 0u) << "map 7 has no 0x66 variant";
    EXPECT_NE(vex_map_attr_lookup(0xf6, 7, 2), 0u);
    EXPECT_EQ(vex_map_attr_lookup(0x58, 0, 0), 0u) << "no VEX map 0";
    // Map 7 lies just below the XOP maps, which start at 8, and 32 does not fit the five-bit map
    // field.
    EXPECT_EQ(xop_map_attr_lookup(0xa2, 7), 0u);
    EXPECT_EQ(xop_map_attr_lookup(0xa2, 32), 0u);
    EXPECT_EQ(xop_map_attr_lookup(0xa2, 31), 0u) << "no table for map 31";
    // Maps 1-3 serve the escapes and the VEX maps from the same tables.
    for (int m = 1; m <= 3; m++)
        for (int v = 0; v < 4; v++)
            EXPECT_EQ(vex_map_tables[m][v], escape_tables[m][v]);
}

// The counts catch a table left unbound or one bound too many. A table in the wrong slot would
// keep the count, so a few slots are also checked by themselves.
TEST_F(OpcodeTables, PointerArraysHoldEveryTable)
{
    int maps = 0, groups = 0;
    for (int e = 0; e < 4; e++)
        for (int v = 0; v < 4; v++)
            maps += escape_tables[e][v] != nullptr;
    // 12 of the 16 slots are filled; map 0 without a prefix is the primary map and has no escape
    // table.
    EXPECT_EQ(maps, 12);
    EXPECT_EQ(escape_tables[0][0], nullptr);
    maps = 0;
    for (int m = 0; m < 32; m++)
        for (int v = 0; v < 4; v++)
            maps += vex_map_tables[m][v] != nullptr;
    EXPECT_EQ(maps, 27);
    EXPECT_EQ(vex_map_tables[7][1], nullptr);
    maps = 0;
    for (auto *t : xop_map_tables)
        maps += t != nullptr;
    EXPECT_EQ(maps, 3);
    for (int g = 0; g < 32; g++)
        for (int v = 0; v < 4; v++)
            groups += group_tables[g][v] != nullptr;
    EXPECT_EQ(groups, 36);
    // Groups 1-3 have no member tables; group 21 has all four variants.
    for (int g = 1; g <= 3; g++)
        EXPECT_EQ(group_tables[g][0], nullptr);
    for (int v = 0; v < 4; v++)
        EXPECT_NE(group_tables[21][v], nullptr);
    // Binding again changes nothing.
    const opcode_attr *before = group_tables[9][0];
    // SetUp has already bound the tables once, so this is a second call in the same test.
    opcode_tables_bind();
    EXPECT_EQ(group_tables[9][0], before);
}

TEST_F(OpcodeTables, GroupVariantsFollowThePrefix)
{
    opcode_attr g16 = escape_map_attr_lookup(0x71, 1, opcode_attr_lookup(0x0f));
    // An assertion, since the checks below mean nothing if the opcode leads to another group.
    ASSERT_EQ(opattr_group_id(g16), 16);
    // 66 0F 71 /2 ib (PSRLW xmm) is valid with VEX; the MMX form is not.
    EXPECT_TRUE(group_attr_lookup(0xd0, 1, g16) & OPATTR_VEX_ALLOWED);
    // Same ModRM byte, reg 2, but prefix class 0 picks the MMX row. It loses the VEX flag and
    // keeps its one-byte immediate.
    EXPECT_FALSE(group_attr_lookup(0xd0, 0, g16) & OPATTR_VEX_ALLOWED);
    EXPECT_EQ(opattr_imm_code(group_attr_lookup(0xd0, 0, g16)), OPATTR_IMM_BYTE);
    // A variant the group lacks gives the group opcode's own attribute.
    opcode_attr g10 = escape_map_attr_lookup(0x00, 0, opcode_attr_lookup(0x0f));
    ASSERT_EQ(opattr_group_id(g10), 10);
    // 0xf0 selects member 6 under class 1, for which group 10 has no table. The answer is the
    // opcode's own attribute with the group number masked off.
    EXPECT_EQ(group_attr_lookup(0xf0, 1, g10), g10 & ~OPATTR_GROUP_MASK);
}

TEST_F(OpcodeTables, EscapeVariantsOnlyWithByPrefix)
{
    opcode_attr esc = opcode_attr_lookup(0x0f);
    // IMUL Gv, Ev does not change with 0x66: the master row answers.
    EXPECT_EQ(escape_map_attr_lookup(0xaf, 1, esc), escape_map_attr_lookup(0xaf, 0, esc));
    // An undefined slot is refused by every encoding.
    opcode_attr hole = escape_map_attr_lookup(0x04, 0, esc);
    // VEX required shuts out the legacy encoding, and the missing VEX allowed flag shuts out VEX,
    // so the two together leave no valid form.
    EXPECT_TRUE(hole & OPATTR_VEX_REQUIRED);
    EXPECT_FALSE(hole & OPATTR_VEX_ALLOWED);
    // Out-of-range classes fall back to the master row.
    EXPECT_EQ(escape_map_attr_lookup(0x10, 7, esc), escape_map_attr_lookup(0x10, 0, esc));
}

}  // namespace

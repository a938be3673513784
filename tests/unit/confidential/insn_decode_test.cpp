// The decoder's stages on hand-picked encodings, its window limits and its
// behaviour at a guard page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "decompressor/confidential/insn.h"

namespace {

// Marks an expectation that is not checked. It is far from any size or count in the table, so it
// cannot be taken for one.
constexpr int ANY = -1000;

// One row of the table, filled by position. Columns left off at the end fall back to ANY, so
// {0x40} with a single 4 checks the operand size and nothing after it. The columns from length on
// count only when rc is 0.
struct decode_case {
    const char *what;
    std::vector<u8> bytes;
    int long_mode;
    int rc;
    int length;
    int operand_size = ANY;
    int address_size = ANY;
    int modrm = ANY;  // count
    int sib = ANY;
    int disp = ANY;
    int imm = ANY;
    // The second part of an immediate that the decoder splits: the level byte of ENTER, the
    // selector of a far pointer, or the upper half of a 64-bit value.
    int imm2 = ANY;
};

class InsnDecode : public ::testing::Test {
protected:
    // Runs before each test, so the tables are bound before anything is decoded or looked up
    // directly.
    void SetUp() override { opcode_tables_bind(); }
};

// In these rows -61 is the answer when the window ends before the instruction does, and -22 when
// the encoding is refused. Some rows carry spare bytes after the instruction, so that the length
// shows where decoding stopped: 9A in long mode gets seven bytes and must use one. Lengths add up
// from the parts: 67 8B 06 disp16 is prefix 1, opcode 1, ModRM 1 and displacement 2, which makes
// 5.
const decode_case cases[] = {
    {"empty window", {}, 1, -61, 0},
    {"48 89 C8: REX.W mov", {0x48, 0x89, 0xc8}, 1, 0, 3, 8, 8, 1, 0, 0, 0},
    {"40 in 32-bit mode is INC", {0x40}, 0, 0, 1, 4},
    {"C5 00 in 32-bit mode is LDS", {0xc5, 0x00, 0x90}, 0, 0, 2, ANY, ANY, 1, 0, 0},
    {"62 with two more bytes", {0x62, 0xf1, 0x7c}, 1, -61, 0},
    {"8F C0: POP, not XOP", {0x8f, 0xc0}, 1, 0, 2, 8, ANY, 1},
    {"06 in long mode", {0x06, 0x01, 0x02}, 1, 0, 1},
    {"06 in 32-bit mode", {0x06}, 0, 0, 1},
    {"8B 04 25 disp32", {0x8b, 0x04, 0x25, 1, 2, 3, 4}, 1, 0, 7, ANY, ANY, 1, 1, 4},
    {"8B 44 24 08 disp8", {0x8b, 0x44, 0x24, 0x08}, 1, 0, 4, ANY, ANY, 1, 1, 1},
    {"8B 80 disp32", {0x8b, 0x80, 1, 2, 3, 4}, 0, 0, 6, ANY, ANY, 1, 0, 4},
    {"67 8B 06 disp16 (32-bit)", {0x67, 0x8b, 0x06, 1, 2}, 0, 0, 5, ANY, 2, 1, 0, 2},
    {"67 8B 04 no SIB in 16-bit addressing", {0x67, 0x8b, 0x04}, 0, 0, 3, ANY, 2, 1, 0, 0},
    {"C8 10 00 01 ENTER", {0xc8, 0x10, 0x00, 0x01}, 1, 0, 4, ANY, ANY, 0, 0, 0, 2, 1},
    {"A1 moffs64", {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 9, ANY, 8, 0, 0, 0, 4, 4},
    {"67 A1 moffs32", {0x67, 0xa1, 1, 2, 3, 4}, 1, 0, 6, ANY, 4},
    {"67 A1 moffs16 in 32-bit", {0x67, 0xa1, 1, 2}, 0, 0, 4, ANY, 2},
    {"48 B8 imm64", {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 10, 8, ANY, 0, 0, 0, 4, 4},
    {"66 B8 imm16", {0x66, 0xb8, 1, 2}, 1, 0, 4, 2},
    {"48 81 C0 imm32", {0x48, 0x81, 0xc0, 1, 2, 3, 4}, 1, 0, 7, 8, ANY, 1, 0, 0, 4},
    {"66 81 C0 imm16", {0x66, 0x81, 0xc0, 1, 2}, 1, 0, 5, 2},
    {"F6 C0 ib: TEST", {0xf6, 0xc0, 0x12}, 1, 0, 3, ANY, ANY, 1, 0, 0, 1},
    {"F6 D0: NOT, no immediate", {0xf6, 0xd0, 0x12}, 1, 0, 2},
    {"F7 C0 iz: TEST", {0xf7, 0xc0, 1, 2, 3, 4}, 1, 0, 6},
    {"9A far call in 32-bit", {0x9a, 1, 2, 3, 4, 5, 6}, 0, 0, 7, 4, ANY, 0, 0, 0, 4, 2},
    {"66 9A far call in 32-bit", {0x66, 0x9a, 1, 2, 3, 4}, 0, 0, 6, 2},
    {"9A in long mode", {0x9a, 1, 2, 3, 4, 5, 6}, 1, 0, 1},
    {"FF 15 call [rip]", {0xff, 0x15, 1, 2, 3, 4}, 1, 0, 6, 8},
    {"0F 0B xen 0F A2", {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x0f, 0xa2}, 1, 0, 7},
    {"0F 0B kvm 90", {0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0x90}, 0, 0, 6},
    {"UD2 alone", {0x0f, 0x0b, 0x78, 0x65}, 1, 0, 2},
    {"C5 F8 10 C1 vmovups", {0xc5, 0xf8, 0x10, 0xc1}, 1, 0, 4, ANY, ANY, 1},
    {"C5 F8 10 in 32-bit", {0xc5, 0xf8, 0x10, 0xc1}, 0, 0, 4},
    {"C4 E3 79 0F C1 ib", {0xc4, 0xe3, 0x79, 0x0f, 0xc1, 0x08}, 1, 0, 6, ANY, ANY, 1, 0, 0, 1},
    {"C4 E2 F8 F2: ANDN W1", {0xc4, 0xe2, 0xf8, 0xf2, 0xc1}, 1, 0, 5, 8},
    {"VEX map 1 opcode C0 is invalid", {0xc5, 0xf8, 0xc0, 0xc1}, 1, -22, 0},
    {"VEX3 map 0 is invalid", {0xc4, 0xe0, 0x78, 0x10, 0xc1}, 1, -22, 0},
    {"VEX-only 0F 38 18 without VEX", {0x66, 0x0f, 0x38, 0x18, 0xc1}, 1, -22, 0},
    {"EVEX-only form with VEX", {0xc5, 0xf9, 0x78, 0xc1}, 1, -22, 0},
    {"EVEX 66 0F 78", {0x62, 0xf1, 0xfd, 0x48, 0x78, 0xc1}, 1, 0, 6, 8},
    {"EVEX W0 leaves operand size 4", {0x62, 0xf1, 0x7c, 0xc8, 0x10, 0xc1}, 1, 0, 6, 4},
    {"EVEX map 4 66 81 /0 iw", {0x62, 0xf4, 0x7d, 0x18, 0x81, 0xc0, 1, 2}, 1, 0, 8, 2},
    {"EVEX map 4 81 /0 id", {0x62, 0xf4, 0x7c, 0x18, 0x81, 0xc0, 1, 2, 3, 4}, 1, 0, 10, 4},
    {"VEX group member not allowed", {0xc5, 0xf8, 0x71, 0xd0, 0x01}, 1, -22, 0},
    {"VEX 66 0F 71 /2 ib", {0xc5, 0xf9, 0x71, 0xd0, 0x01}, 1, 0, 5},
    {"XOP 8F E8 78 A2 vpcmov", {0x8f, 0xe8, 0x78, 0xa2, 0xc1, 0x10}, 1, 0, 6, ANY, ANY, 1, 0, 0, 1},
    {"XOP 8F EA 78 10 bextr id", {0x8f, 0xea, 0x78, 0x10, 0xc1, 1, 2, 3, 4}, 1, 0, 9},
    // The XOP opcode step asks the group opcode itself for VEX_ALLOWED.
    {"XOP map 9 group, any member", {0x8f, 0xe9, 0x78, 0x01, 0xc1}, 1, 0, 5},
    {"XOP unknown opcode", {0x8f, 0xe8, 0x78, 0x00, 0xc1}, 1, -22, 0},
    {"REX2 map 0 mov", {0xd5, 0x48, 0x89, 0xc8}, 1, 0, 4, 8},
    {"REX2 map 1 imul", {0xd5, 0x80, 0xaf, 0xc1}, 1, 0, 4, 4, ANY, 1},
    {"D5 in 32-bit mode is AAD", {0xd5, 0x0a}, 0, 0, 2},
    // The mended default-64 rule: 0x66 selects the 16-bit form.
    {"66 68 iw", {0x66, 0x68, 0x34, 0x12, 0x90, 0x90}, 1, 0, 4, 2, ANY, 0, 0, 0, 2},
    {"68 id", {0x68, 1, 2, 3, 4}, 1, 0, 5, 8},
    {"66 48 68: REX.W wins", {0x66, 0x48, 0x68, 1, 2, 3, 4}, 1, 0, 7, 8},
    {"66 50 push ax", {0x66, 0x50}, 1, 0, 2, 2},
    {"50 push rax", {0x50}, 1, 0, 1, 8},
    {"66 E8 rel16", {0x66, 0xe8, 1, 2}, 1, 0, 4, 2},
    {"0F 80 rel32", {0x0f, 0x80, 1, 2, 3, 4}, 1, 0, 6, 8},
    // MOV to/from CR/DR names registers whatever ModRM.mod says.
    {"0F 23 3D: mov dr7, ebp with mod 0", {0x0f, 0x23, 0x3d, 1, 2, 3, 4}, 1, 0, 3, ANY, ANY, 1, 0, 0},
    {"0F 22 04: mov cr0 with mod 0 rm 4", {0x0f, 0x22, 0x04, 0x25, 1, 2, 3, 4}, 1, 0, 3, 8, ANY, 1, 0, 0},
    {"0F 20 44: mov from cr0 with mod 1", {0x0f, 0x20, 0x44, 0x24, 0x08}, 0, 0, 3, ANY, ANY, 1, 0, 0},
    {"67 0F 21 86: mov from dr0 with mod 2", {0x67, 0x0f, 0x21, 0x86, 1, 2}, 0, 0, 4, ANY, 2, 1, 0, 0},
    {"44 0F 22 C0: mov cr8, rax", {0x44, 0x0f, 0x22, 0xc0}, 1, 0, 4},
    {"REX2 map 1 22 with mod 0", {0xd5, 0x80, 0x22, 0x05, 1, 2, 3, 4}, 1, 0, 4, ANY, ANY, 1, 0, 0},
    {"0F 24 is undefined", {0x0f, 0x24, 0xc0}, 0, -22, 0},
    // A REX that does not come last is dropped, as the processor does.
    {"48 66 89 C8", {0x48, 0x66, 0x89, 0xc8}, 1, 0, 4, 2},
    {"41 48 89 C8", {0x41, 0x48, 0x89, 0xc8}, 1, 0, 4, 8},
    {"48 at the end of the window", {0x48}, 1, -61, 0},
    // Five distinct prefixes: the fifth is decoded as the opcode.
    {"five prefixes", {0x66, 0x67, 0xf3, 0x2e, 0x3e, 0x90}, 1, 0, 5},
    {"repeated prefixes", {0x66, 0x66, 0x66, 0x66, 0x66, 0x90}, 1, 0, 6, 2},
    {"prefixes up to the end", {0x66, 0x67}, 1, -61, 0},
    {"ModRM missing", {0x89}, 1, -61, 0},
    {"SIB missing", {0x89, 0x04}, 1, -61, 0},
    {"displacement cut", {0x89, 0x80, 1, 2, 3}, 1, -61, 0},
    {"immediate cut", {0xb8, 1, 2, 3}, 1, -61, 0},
    {"escape cut", {0x0f}, 1, -61, 0},
    {"escape 0F 38 cut", {0x0f, 0x38}, 1, -61, 0},
};

TEST_F(InsnDecode, Cases)
{
    for (const decode_case &c : cases) {
        insn_state s;
        int rc = insn_decode_checked(&s, c.bytes.data(), (int)c.bytes.size(), c.long_mode);
        // Adds the row's label to each failure message below, since all rows share the same lines.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rc, c.rc);
        // After a failure the remaining fields are not compared; the 0 in the length column of
        // such rows is only a filler.
        if (rc)
            continue;
        EXPECT_EQ(s.length, c.length);
        if (c.operand_size != ANY) {
            EXPECT_EQ(s.operand_size, c.operand_size);
        }
        if (c.address_size != ANY) {
            EXPECT_EQ(s.address_size, c.address_size);
        }
        if (c.modrm != ANY) {
            EXPECT_EQ(s.modrm.count, c.modrm);
        }
        if (c.sib != ANY) {
            EXPECT_EQ(s.sib.count, c.sib);
        }
        if (c.disp != ANY) {
            EXPECT_EQ(s.displacement.count, c.disp);
        }
        if (c.imm != ANY) {
            EXPECT_EQ(s.immediate.count, c.imm);
        }
        if (c.imm2 != ANY) {
            EXPECT_EQ(s.immediate2.count, c.imm2);
        }
    }
}

// Checks the four prefix bytes. Distinct prefixes are kept in the order in which they came, and
// byte 3 holds the last one read, whether or not it also has a slot of its own.
TEST_F(InsnDecode, PrefixBookkeeping)
{
    insn_state s;
    const u8 twice[] = {0x66, 0x66, 0x90};
    ASSERT_EQ(insn_decode_checked(&s, twice, sizeof twice, 1), 0);
    // The count includes repeats, so that it gives the number of bytes consumed, although 66 takes
    // up only one of the ordinary slots.
    EXPECT_EQ(s.prefixes.count, 2);
    const u8 want[4] = {0x66, 0, 0, 0x66};
    EXPECT_EQ(memcmp(s.prefixes.bytes, want, 4), 0);
    EXPECT_EQ(s.operand_size, 2);
    EXPECT_EQ(s.opcode.bytes[0], 0x90);
    EXPECT_EQ(s.length, 3);

    const u8 movss[] = {0xf3, 0x66, 0x0f, 0x10, 0xc1};
    ASSERT_EQ(insn_decode_checked(&s, movss, sizeof movss, 0), 0);
    const u8 want2[4] = {0xf3, 0x66, 0, 0x66};
    EXPECT_EQ(memcmp(s.prefixes.bytes, want2, 4), 0);
    // 66 comes after F3 and wins, so the attributes must be those of class 1. The F3 is still
    // recorded, which is why the rep query below is true.
    EXPECT_EQ(insn_last_prefix_class(&s), 1);
    EXPECT_EQ(s.attr, escape_map_attr_lookup(0x10, 1, opcode_attr_lookup(0x0f)));
    EXPECT_TRUE(insn_rep_prefix_present(&s));
    EXPECT_EQ(s.length, 5);

    // The last prefix repeats an earlier one: it moves to byte 3.
    const u8 swap[] = {0xf2, 0x2e, 0x3e, 0x66, 0x2e, 0x90};
    ASSERT_EQ(insn_decode_checked(&s, swap, sizeof swap, 1), 0);
    // After four distinct prefixes the slots are F2 2E 3E 66. The second 2E makes 2E the last one,
    // so it changes places with the 66 in byte 3, and no prefix is lost.
    const u8 want3[4] = {0xf2, 0x66, 0x3e, 0x2e};
    EXPECT_EQ(memcmp(s.prefixes.bytes, want3, 4), 0);
    EXPECT_EQ(s.prefixes.count, 5);
    EXPECT_TRUE(insn_rep_prefix_present(&s));

    // A dropped REX leaves the bookkeeping as if it were not there.
    const u8 rex_between[] = {0xf3, 0x48, 0x66, 0x0f, 0x10, 0xc1};
    ASSERT_EQ(insn_decode_checked(&s, rex_between, sizeof rex_between, 1), 0);
    EXPECT_EQ(memcmp(s.prefixes.bytes, want2, 4), 0);
    // The 66 after it cancels the REX, so the operand size is 2 and not 8. The dropped byte still
    // counts in the length of 6.
    EXPECT_EQ(s.rex.count, 0);
    EXPECT_EQ(s.operand_size, 2);
    EXPECT_EQ(s.length, 6);

    const u8 five[] = {0x66, 0x67, 0xf0, 0x2e, 0x3e, 0x90};
    ASSERT_EQ(insn_decode_checked(&s, five, sizeof five, 1), 0);
    // Four distinct prefixes fill the slots, so the 3E becomes the opcode byte. F0 is among the
    // four but does not count as a rep prefix.
    EXPECT_EQ(s.opcode.bytes[0], 0x3e);
    EXPECT_EQ(s.prefixes.count, 4);
    EXPECT_FALSE(insn_rep_prefix_present(&s));
}

// Checks the values that the fields hold, where the table above checks mostly their sizes.
TEST_F(InsnDecode, FieldValues)
{
    insn_state s;
    const u8 enter[] = {0xc8, 0x10, 0x00, 0x01};
    ASSERT_EQ(insn_decode_checked(&s, enter, sizeof enter, 1), 0);
    // The bytes 10 00 are little-endian 0x0010, which is 16; the last byte is the second
    // immediate.
    EXPECT_EQ(s.immediate.value, 16);
    EXPECT_EQ(s.immediate2.value, 1);

    const u8 neg[] = {0x83, 0x40, 0xf0, 0xff};
    ASSERT_EQ(insn_decode_checked(&s, neg, sizeof neg, 1), 0);
    // One-byte fields are sign-extended: F0 is 240 - 256 = -16 and FF is -1.
    EXPECT_EQ(s.displacement.value, -16);
    EXPECT_EQ(s.immediate.value, -1);

    const u8 moffs[] = {0xa1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    ASSERT_EQ(insn_decode_checked(&s, moffs, sizeof moffs, 1), 0);
    // The eight address bytes are split four and four, with the low half first: 88 77 66 55 reads
    // as 0x55667788.
    EXPECT_EQ((u32)s.immediate.value, 0x55667788u);
    EXPECT_EQ((u32)s.immediate2.value, 0x11223344u);

    const u8 vex2[] = {0xc5, 0xf9, 0x10, 0xc1};
    ASSERT_EQ(insn_decode_checked(&s, vex2, sizeof vex2, 1), 0);
    EXPECT_EQ(s.vex.count, 2);
    // The two-byte prefix is also laid out like the three-byte one. Bit 7 of F9 is the inverted R
    // but would be read as W in the third byte, so it is cleared: F9 & 7F = 79. The count stays 2,
    // the number of bytes really read.
    EXPECT_EQ(s.vex.bytes[2], 0x79);

    const u8 rex2[] = {0xd5, 0x19, 0x01, 0xc8};
    ASSERT_EQ(insn_decode_checked(&s, rex2, sizeof rex2, 1), 0);
    EXPECT_EQ(s.rex.count, 2);
    EXPECT_EQ(s.rex.bytes[0], 0xd5);
    EXPECT_EQ(s.rex.bytes[1], 0x19);
    // The payload 19 has bit 3 set, which is W in REX2 as it is in REX.
    EXPECT_EQ(s.operand_size, 8);
}

// An opcode that long mode does not have is still decoded with success. It is marked by its
// attribute, and only the opcode byte is consumed.
TEST_F(InsnDecode, NotIn64IsNotAnError)
{
    insn_state s;
    const u8 push_es[] = {0x06, 0x8b, 0x04};
    ASSERT_EQ(insn_decode_checked(&s, push_es, sizeof push_es, 1), 0);
    EXPECT_EQ(s.attr, OPATTR_NOT_IN_64);
    EXPECT_EQ(s.length, 1);
    EXPECT_EQ(s.modrm.count, 0);
}

// Bit 7 is W in the third EVEX byte but zeroing in the fourth. All four combinations are tried,
// and only the third byte may change the operand size.
TEST_F(InsnDecode, EvexWOnlyFromThirdByte)
{
    for (u8 p2 : {0x7c, 0xfc})
        for (u8 p3 : {0x48, 0xc8}) {
            const u8 b[] = {0x62, 0xf1, p2, p3, 0x10, 0xc1};
            insn_state s;
            ASSERT_EQ(insn_decode_checked(&s, b, sizeof b, 1), 0);
            EXPECT_EQ(s.operand_size, (p2 & 0x80) ? 8 : 4) << int(p2) << " " << int(p3);
        }
}

// Only insn_state_reset() is called before each query, so insn_uses_rip_base() has to run the
// stages it needs by itself.
TEST_F(InsnDecode, RipRelative)
{
    insn_state s;
    const u8 rip[] = {0x8b, 0x05, 1, 2, 3, 4};
    insn_state_reset(&s, rip, sizeof rip, 1);
    // ModRM 05 is mod 0 with rm 5, which long mode reads as an offset from the next instruction.
    // The same bytes give an absolute address in 32-bit mode.
    EXPECT_TRUE(insn_uses_rip_base(&s));
    insn_state_reset(&s, rip, sizeof rip, 0);
    EXPECT_FALSE(insn_uses_rip_base(&s)) << "absolute disp32 outside long mode";
    const u8 sib[] = {0x8b, 0x04, 0x25, 1, 2, 3, 4};
    insn_state_reset(&s, sib, sizeof sib, 1);
    // rm 4 brings in a SIB byte, and 25 there has no base and no index: this is how long mode
    // writes an absolute address.
    EXPECT_FALSE(insn_uses_rip_base(&s));
    const u8 cr[] = {0x0f, 0x22, 0x05, 1, 2, 3, 4};
    insn_state_reset(&s, cr, sizeof cr, 1);
    EXPECT_FALSE(insn_uses_rip_base(&s)) << "mov cr0 has no memory operand";
    const u8 none[] = {0x90};
    insn_state_reset(&s, none, sizeof none, 1);
    EXPECT_FALSE(insn_uses_rip_base(&s));
}

TEST_F(InsnDecode, WindowIsAtMost15Bytes)
{
    u8 bytes[20];
    memset(bytes, 0x66, sizeof bytes);
    insn_state s;
    insn_state_reset(&s, bytes, sizeof bytes, 1);
    EXPECT_EQ(s.end - s.start, 15);
    // All 15 bytes are prefixes, so the window runs out before an opcode is found.
    EXPECT_EQ(insn_read_immediates(&s), -61);
    // 16 bytes do not fit; a 15-byte instruction does.
    u8 longest[15] = {0x66, 0x66, 0x66, 0x2e, 0x48, 0x81, 0x84, 0x80, 1, 2, 3, 4, 5, 6, 7};
    // The instruction needs 4 prefix bytes, 4 from opcode to SIB... counted with REX that is 8,
    // then 4 of displacement and 4 of immediate, 16 in all. The size given is 20, while the array
    // has 15 bytes, so the call relies on the cap to stay inside it.
    ASSERT_EQ(insn_decode_checked(&s, longest, 20, 1), -61);
    u8 fits[15] = {0x66, 0x66, 0x2e, 0x48, 0x81, 0x84, 0x80, 1, 2, 3, 4, 5, 6, 7, 8};
    // With one 66 fewer the sum is 7 + 4 + 4 = 15, which just fits.
    ASSERT_EQ(insn_decode_checked(&s, fits, 20, 1), 0);
    EXPECT_EQ(s.length, 15);
    // A negative size counts as an empty window, so end must not come before start.
    insn_state_reset(&s, bytes, -3, 1);
    EXPECT_EQ(s.end, s.start);
    EXPECT_EQ(insn_read_prefixes(&s), -61);
}

TEST_F(InsnDecode, StagesRunTheirPredecessorsOnce)
{
    const u8 b[] = {0x48, 0x8b, 0x44, 0x24, 0x08, 0x90};
    insn_state s;
    insn_state_reset(&s, b, sizeof b, 1);
    // Asking for the displacement runs the earlier stages first but must not run ahead into the
    // immediate.
    ASSERT_EQ(insn_read_displacement(&s), 0);
    EXPECT_TRUE(s.prefixes.got && s.opcode.got && s.modrm.got && s.sib.got);
    EXPECT_FALSE(s.immediate.got);
    const u8 *cursor = s.cursor;
    EXPECT_EQ(insn_read_modrm(&s), 0);
    // A stage that is already done returns success without moving the cursor; otherwise the ModRM
    // byte would be consumed twice.
    EXPECT_EQ(s.cursor, cursor);
    EXPECT_EQ(insn_measure_length(&s), 0);
    // REX, opcode, ModRM, SIB and one displacement byte make 5; the 90 behind them is not part of
    // the instruction.
    EXPECT_EQ(s.length, 5);
    // A failed stage can be asked again and fails the same way.
    const u8 bad[] = {0xc5, 0xf8, 0xc0, 0xc1};
    insn_state_reset(&s, bad, sizeof bad, 1);
    // The opcode stage is the one that fails, and the ModRM stage passes its error on. The opcode
    // is not marked as read and its attributes are 0, so the second request meets the same
    // failure.
    EXPECT_EQ(insn_read_modrm(&s), -22);
    EXPECT_EQ(s.attr, 0u);
    EXPECT_FALSE(s.opcode.got);
    EXPECT_EQ(insn_read_modrm(&s), -22);
    // Without 66 this group member is refused under VEX, while the table has C5 F9 71 D0 as valid.
    // The error has to reach the immediate stage, on the first request and on the next.
    const u8 grp[] = {0xc5, 0xf8, 0x71, 0xd0, 0x01};
    insn_state_reset(&s, grp, sizeof grp, 1);
    EXPECT_EQ(insn_read_immediates(&s), -22);
    EXPECT_EQ(insn_read_immediates(&s), -22);
}

// Every prefix of a valid instruction, placed so that its last byte is the
// last one before a PROT_NONE page: the decoder must stop with -61 (or decode
// a shorter instruction) without touching the page.
TEST_F(InsnDecode, NeverReadsPastTheEndAtAGuardPage)
{
    long page = sysconf(_SC_PAGESIZE);
    u8 *area = (u8 *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    // From here on a read beyond the first page kills the process with a signal, so an overrun
    // cannot go unnoticed as a mere wrong value.
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    u8 *guard = area + page;
    // The samples cover VEX, EVEX, XOP and REX2 and end in different fields: displacements,
    // immediates, a memory offset, a far pointer and the two operands of ENTER.
    const std::vector<u8> samples[] = {
        {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x66, 0x2e, 0x48, 0x81, 0x84, 0x80, 1, 2, 3, 4},
        {0x62, 0xf1, 0x7c, 0x48, 0x10, 0x84, 0x24, 1, 2, 3, 4},
        {0xc4, 0xe3, 0x79, 0x0f, 0x84, 0x24, 1, 2, 3, 4, 5},
        {0x8f, 0xea, 0x78, 0x10, 0xc1, 1, 2, 3, 4},
        {0xd5, 0x48, 0xc7, 0x80, 1, 2, 3, 4, 5, 6, 7, 8},
        {0x48, 0xa1, 1, 2, 3, 4, 5, 6, 7, 8},
        {0x66, 0x9a, 1, 2, 3, 4},
        {0xc8, 1, 2, 3},
        {0x67, 0x66, 0x8b, 0x86, 1, 2},
        {0x48, 0x66, 0xf3, 0x0f, 0x38, 0xf6, 0x04, 0x25, 1, 2, 3, 4},
    };
    for (const auto &sample : samples) {
        for (int mode = 0; mode <= 1; mode++) {
            insn_state full;
            // Decoded once from ordinary memory, as the reference for the complete sample below.
            int full_rc = insn_decode_checked(&full, sample.data(), (int)sample.size(), mode);
            for (size_t n = 0; n <= sample.size(); n++) {
                // Places the n bytes directly in front of the guard page. With n 0 the window
                // starts on the page itself, so not even the first byte may be read.
                u8 *p = guard - n;
                memcpy(p, sample.data(), n);
                insn_state s;
                insn_state_reset(&s, p, (int)n, mode);
                int rc = insn_measure_length(&s);
                SCOPED_TRACE(testing::Message() << "mode " << mode << " bytes " << n);
                // The cursor may point at the guard page, which is one past the last byte, but not
                // beyond it.
                EXPECT_LE(s.cursor, guard);
                if (rc == 0) {
                    // A shortened window can hold a complete instruction: the first sample cut to
                    // 0F 0B 78 65 is a plain UD2 of 2 bytes in long mode.
                    EXPECT_LE(s.length, n);
                } else {
                    // -22 is accepted too, since each sample also runs in the other mode, where
                    // its bytes can mean something else.
                    EXPECT_TRUE(rc == -61 || rc == -22);
                }
                // Only the complete sample is compared with the reference, and only if that one
                // decoded; the other cases rest on the weaker checks above.
                if (n == sample.size() && full_rc == 0) {
                    EXPECT_EQ(rc, 0);
                    EXPECT_EQ(s.length, full.length);
                }
            }
        }
    }
    munmap(area, 2 * page);
}

}  // namespace

// Opcode attributes: one 32-bit word per opcode slot tells the instruction
// decoder what follows the opcode byte. The constant tables are generated
// from opcode_map.txt; the pointer arrays that reach them are filled at run
// time by opcode_tables_bind, since the image carries no tables of pointers.
#pragma once

#include "arch/types.h"

typedef u32 opcode_attr;

// Bits 0-4: prefix id.
constexpr opcode_attr OPATTR_PREFIX_MASK = 0x1f;
constexpr int OPATTR_PREFIX_OPSIZE = 1;     // 0x66
constexpr int OPATTR_PREFIX_REP = 2;        // 0xF3
constexpr int OPATTR_PREFIX_REPNE = 3;      // 0xF2
constexpr int OPATTR_PREFIX_LOCK = 4;       // 0xF0
constexpr int OPATTR_PREFIX_ADDRSIZE = 11;  // 0x67
constexpr int OPATTR_PREFIX_LAST_LEGACY = 11;
constexpr int OPATTR_PREFIX_REX = 12;
constexpr int OPATTR_PREFIX_VEX2 = 13;
constexpr int OPATTR_PREFIX_VEX3 = 14;
constexpr int OPATTR_PREFIX_EVEX = 15;
constexpr int OPATTR_PREFIX_REX2 = 16;
constexpr int OPATTR_PREFIX_XOP = 17;

// Bits 5-6: escape id; 7-11: group id; 12-14: immediate size code.
constexpr int OPATTR_ESCAPE_SHIFT = 5;
constexpr opcode_attr OPATTR_ESCAPE_MASK = 0x3 << OPATTR_ESCAPE_SHIFT;
constexpr int OPATTR_GROUP_SHIFT = 7;
constexpr opcode_attr OPATTR_GROUP_MASK = 0x1f << OPATTR_GROUP_SHIFT;
constexpr int OPATTR_IMM_SHIFT = 12;
constexpr opcode_attr OPATTR_IMM_MASK = 0x7 << OPATTR_IMM_SHIFT;

enum opattr_imm_code {
    OPATTR_IMM_NONE = 0,
    OPATTR_IMM_BYTE = 1,
    OPATTR_IMM_WORD = 2,
    OPATTR_IMM_DWORD = 3,
    OPATTR_IMM_QWORD = 4,       // two 32-bit halves
    OPATTR_IMM_FAR_PTR = 5,     // offset of the operand size, then a selector
    OPATTR_IMM_WORD_DWORD = 6,  // four bytes also when the operand size is 8
    OPATTR_IMM_FULL = 7,        // two, four or eight bytes by operand size
};

constexpr opcode_attr OPATTR_HAS_MODRM = 1u << 15;
constexpr opcode_attr OPATTR_DEFAULT_64 = 1u << 16;
constexpr opcode_attr OPATTR_SECOND_IMM8 = 1u << 17;
constexpr opcode_attr OPATTR_MEM_OFFSET = 1u << 18;
constexpr opcode_attr OPATTR_BY_PREFIX = 1u << 19;
constexpr opcode_attr OPATTR_VEX_ALLOWED = 1u << 20;
constexpr opcode_attr OPATTR_VEX_REQUIRED = 1u << 21;
constexpr opcode_attr OPATTR_EVEX_REQUIRED = 1u << 22;
// Rows Intel's APX document keeps out of REX2 encoding; informational only.
constexpr opcode_attr OPATTR_NO_REX2 = 1u << 23;
constexpr opcode_attr OPATTR_SIZE_FROM_PP = 1u << 25;
constexpr opcode_attr OPATTR_NOT_IN_64 = 1u << 26;

inline int opattr_prefix_id(opcode_attr a) { return a & OPATTR_PREFIX_MASK; }
inline int opattr_escape_id(opcode_attr a) { return (a & OPATTR_ESCAPE_MASK) >> OPATTR_ESCAPE_SHIFT; }
inline int opattr_group_id(opcode_attr a) { return (a & OPATTR_GROUP_MASK) >> OPATTR_GROUP_SHIFT; }
inline int opattr_imm_code(opcode_attr a) { return (a & OPATTR_IMM_MASK) >> OPATTR_IMM_SHIFT; }
inline bool opattr_is_legacy_prefix(opcode_attr a)
{
    int id = opattr_prefix_id(a);
    return id >= 1 && id <= OPATTR_PREFIX_LAST_LEGACY;
}

// [escape id][variant], [map][variant], [map - 8], [group id][variant];
// variant 0 no last prefix, 1 0x66, 2 0xF3, 3 0xF2. Null: no such table.
extern const opcode_attr *escape_tables[4][4];
extern const opcode_attr *vex_map_tables[32][4];
extern const opcode_attr *xop_map_tables[24];
extern const opcode_attr *group_tables[32][4];

void opcode_tables_bind();

opcode_attr opcode_attr_lookup(u8 opcode);
int last_prefix_class(u8 prefix);
opcode_attr escape_map_attr_lookup(u8 opcode, int last_prefix, opcode_attr escape);
opcode_attr group_attr_lookup(u8 modrm, int last_prefix, opcode_attr group);
opcode_attr vex_map_attr_lookup(u8 opcode, u8 map, u8 pp);
opcode_attr xop_map_attr_lookup(u8 opcode, u8 map);

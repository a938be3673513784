// The host unwinder's record format. Modules carry a hash of this very
// definition in .orc_header, so a host only accepts records it can read.
#pragma once

#include "arch/types.h"

// The definition is a macro so that the same tokens serve as code and as text; renaming a field or
// changing a value therefore changes the text, and with it a hash taken over it. The bit-fields
// add up to 4 + 4 + 3 + 1 + 4 = 16 bits, which with the two offsets makes 6 bytes. Register
// numbers up to 9 fit the 4-bit fields and types up to 4 fit the 3-bit one; a new value must fit
// too.
#define ORC_FORMAT_DEFINITION                                                                                \
    struct [[gnu::packed]] orc_entry {                                                                       \
        s16 sp_offset;                                                                                       \
        s16 bp_offset;                                                                                       \
        u16 sp_reg : 4;                                                                                      \
        u16 bp_reg : 4;                                                                                      \
        u16 type : 3;                                                                                        \
        u16 signal : 1;                                                                                      \
        u16 unused : 4;                                                                                      \
    };                                                                                                       \
    enum orc_reg : u8 {                                                                                      \
        ORC_REG_UNDEFINED = 0,                                                                               \
        ORC_REG_PREV_SP = 1,                                                                                 \
        ORC_REG_DX = 2,                                                                                      \
        ORC_REG_DI = 3,                                                                                      \
        ORC_REG_BP = 4,                                                                                      \
        ORC_REG_SP = 5,                                                                                      \
        ORC_REG_R10 = 6,                                                                                     \
        ORC_REG_R13 = 7,                                                                                     \
        ORC_REG_BP_INDIRECT = 8,                                                                             \
        ORC_REG_SP_INDIRECT = 9                                                                              \
    };                                                                                                       \
    enum orc_type : u8 {                                                                                     \
        ORC_TYPE_UNDEFINED = 0,                                                                              \
        ORC_TYPE_END_OF_STACK = 1,                                                                           \
        ORC_TYPE_CALL = 2,                                                                                   \
        ORC_TYPE_REGS = 3,                                                                                   \
        ORC_TYPE_REGS_PARTIAL = 4                                                                            \
    };

// Expanded as code, the definition declares orc_entry, orc_reg and orc_type as ordinary types.
ORC_FORMAT_DEFINITION
static_assert(sizeof(orc_entry) == 6);

// The # operator quotes its argument unexpanded, so the outer macro is needed to expand
// ORC_FORMAT_DEFINITION first; used directly, this one would yield just that name. It is variadic
// because the expanded enums contain commas, which split the text into several arguments.
#define ORC_STRINGIFY_(...) #__VA_ARGS__
#define ORC_STRINGIFY(...) ORC_STRINGIFY_(__VA_ARGS__)
// Runs of white space between tokens become one space, so realigning the backslashes leaves the
// text as it is. The array also holds the closing NUL, so sizeof is one more than the text length.
inline constexpr char orc_format_text[] = ORC_STRINGIFY(ORC_FORMAT_DEFINITION);

inline constexpr u64 ORC_HEADER_SIZE = 20;  // SHA-1 of orc_format_text

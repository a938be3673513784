// x86 instruction decoder for 32-bit and 64-bit code: prefixes, opcode,
// ModRM, SIB, displacement and immediates of one instruction, read in place
// from a window of at most 15 bytes. Opcodes are known only through the
// attribute tables of opcode_tables.h, which must be bound first.
#pragma once

#include "arch/types.h"
#include "decompressor/confidential/opcode_tables.h"

constexpr int INSN_MAX_LENGTH = 15;
constexpr int INSN_ERR_NO_DATA = -61;
constexpr int INSN_ERR_INVALID = -22;
constexpr int INSN_EMULATE_PREFIX_SIZE = 5;

// One decoded part. got: the stage that fills it has run; count: bytes taken.
struct insn_field {
    union {
        s32 value;
        u8 bytes[4];
    };
    u8 got;
    u8 count;
};

struct insn_state {
    insn_field prefixes;  // distinct legacy prefixes, byte 3 the last one;
                          // count: every prefix byte, ignored REX included
    insn_field rex;       // REX byte, or 0xD5 and the REX2 payload
    insn_field vex;       // VEX/EVEX/XOP bytes (VEX2: byte 2 made up)
    insn_field opcode;
    insn_field modrm;
    insn_field sib;
    insn_field displacement;
    insn_field immediate;
    insn_field immediate2;
    int emulate_prefix_size;  // 5 when a forced-emulation marker was skipped
    opcode_attr attr;
    u8 operand_size;
    u8 address_size;
    u8 length;
    u8 long_mode;
    const u8 *start;
    const u8 *end;
    const u8 *cursor;
};

void insn_state_reset(insn_state *s, const u8 *bytes, int length, int long_mode);
int insn_read_prefixes(insn_state *s);
int insn_read_opcode(insn_state *s);
int insn_read_modrm(insn_state *s);
int insn_read_sib(insn_state *s);
int insn_read_displacement(insn_state *s);
int insn_read_immediates(insn_state *s);
int insn_measure_length(insn_state *s);
// mode 0: 32-bit code; 1 and 2: long mode.
int insn_decode_checked(insn_state *s, const u8 *bytes, int length, int mode);
bool insn_rep_prefix_present(insn_state *s);
bool insn_uses_rip_base(insn_state *s);

// The last prefix class (0 none, 1 0x66, 2 0xF3, 3 0xF2): the pp field of a
// VEX, EVEX or XOP prefix, else the class of the last legacy prefix.
int insn_last_prefix_class(const insn_state *s);

inline int insn_modrm_mod(const insn_state *s) { return s->modrm.bytes[0] >> 6; }
inline int insn_modrm_reg(const insn_state *s) { return (s->modrm.bytes[0] >> 3) & 7; }
inline int insn_modrm_rm(const insn_state *s) { return s->modrm.bytes[0] & 7; }

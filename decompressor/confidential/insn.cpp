/*
 * Decodes one x86 instruction into its fields and measures its length. insn_state_reset sets the
 * byte window; then the stages run in encoding order: prefixes, opcode, ModRM, SIB, displacement,
 * immediates. Each stage first runs the one before it if needed and sets a got flag when done, so
 * any stage can be asked for directly and a repeated call changes nothing. They share the state
 * record: cursor is the next unread byte, attr holds the opcode's table attributes, and the
 * operand and address sizes fixed early decide how many bytes later stages take. A stage returns
 * 0, INSN_ERR_NO_DATA when the window is too short, or INSN_ERR_INVALID for a rejected opcode.
 */
#include "decompressor/confidential/insn.h"

// UD2 followed by "xen" or "kvm": hypervisors' forced-emulation markers.
static const u8 emulate_marker_xen[INSN_EMULATE_PREFIX_SIZE] = {0x0f, 0x0b, 0x78, 0x65, 0x6e};
static const u8 emulate_marker_kvm[INSN_EMULATE_PREFIX_SIZE] = {0x0f, 0x0b, 0x6b, 0x76, 0x6d};

static const insn_field empty_field = {};

// The take_ helpers do not check the window themselves, so each use needs this test first. A
// request for 0 bytes always fits.
static bool available(const insn_state *s, long n) { return s->end - s->cursor >= n; }

static u8 take_u8(insn_state *s) { return *s->cursor++; }

static u16 take_u16(insn_state *s)
{
    u16 v = (u16)(s->cursor[0] | s->cursor[1] << 8);
    s->cursor += 2;
    return v;
}

static u32 take_u32(insn_state *s)
{
    // Widened to u32 before shifting, since a top byte of 0x80 or more would overflow a signed
    // int.
    u32 v = (u32)s->cursor[0] | (u32)s->cursor[1] << 8 | (u32)s->cursor[2] << 16 | (u32)s->cursor[3] << 24;
    s->cursor += 4;
    return v;
}

// Only pointers into bytes are kept, so the buffer must outlive the use of s.
void insn_state_reset(insn_state *s, const u8 *bytes, int length, int long_mode)
{
    // Member by member: a whole-record clear could become a library call.
    s->prefixes = s->rex = s->vex = s->opcode = s->modrm = s->sib = empty_field;
    s->displacement = s->immediate = s->immediate2 = empty_field;
    s->emulate_prefix_size = 0;
    s->attr = 0;
    s->length = 0;
    // A negative length gives an empty window rather than one that ends
    // before it starts.
    if (length < 0)
        length = 0;
    // Bytes past the longest instruction are never looked at, however large the buffer is.
    if (length > INSN_MAX_LENGTH)
        length = INSN_MAX_LENGTH;
    s->start = s->cursor = bytes;
    s->end = bytes + length;
    s->long_mode = long_mode ? 1 : 0;
    // Four bytes is the default in both modes; 8 comes only from a W bit or a default-64 opcode.
    s->operand_size = 4;
    s->address_size = long_mode ? 8 : 4;
}

// Gives the mandatory-prefix class that selects between opcode table variants. Legacy prefixes
// count only through byte 3, which record_last_prefix fills at the end of the prefix stage.
int insn_last_prefix_class(const insn_state *s)
{
    // The C5 form keeps its pp bits in the second byte, the longer forms in the third: c5 f9 gives
    // 0xf9 & 3 = 1, the 0x66 class.
    if (s->vex.count)
        return s->vex.bytes[0] == 0xc5 ? s->vex.bytes[1] & 3 : s->vex.bytes[2] & 3;
    return s->prefixes.bytes[3] ? last_prefix_class(s->prefixes.bytes[3]) : 0;
}

// The caller must have checked that a whole marker's worth of bytes is available.
static bool emulate_marker_at(const insn_state *s, const u8 *marker)
{
    for (int i = 0; i < INSN_EMULATE_PREFIX_SIZE; i++)
        if (s->cursor[i] != marker[i])
            return false;
    return true;
}

// Back to the state of a fresh reset, so that a failed prefix stage can run
// again with the same result.
static int prefix_stage_failed(insn_state *s)
{
    s->prefixes = empty_field;
    s->rex = empty_field;
    s->vex = empty_field;
    s->emulate_prefix_size = 0;
    s->operand_size = 4;
    s->address_size = s->long_mode ? 8 : 4;
    s->cursor = s->start;
    return INSN_ERR_NO_DATA;
}

static bool prefix_recorded(const insn_state *s, int distinct, u8 b)
{
    for (int i = 0; i < distinct; i++)
        if (s->prefixes.bytes[i] == b)
            return true;
    return false;
}

// Legacy prefixes; returns false when the window ends after one. *last is
// the last prefix taken, kept across a dropped REX.
static bool take_legacy_prefixes(insn_state *s, int *distinct, u8 *last)
{
    // Needs at least one available byte on entry.
    u8 b = *s->cursor;
    opcode_attr a = opcode_attr_lookup(b);
    while (opattr_is_legacy_prefix(a)) {
        // A repeated prefix is counted and skipped but does not toggle a size again, so 66 66
        // still means 16-bit operands.
        if (!prefix_recorded(s, *distinct, b)) {
            // A fifth distinct prefix has no slot; it ends the run and is left for the code that
            // follows.
            if (*distinct == 4)
                break;
            s->prefixes.bytes[(*distinct)++] = b;
            if (opattr_prefix_id(a) == OPATTR_PREFIX_ADDRSIZE) {
                if (s->long_mode)
                    s->address_size = s->address_size == 8 ? 4 : 8;
                else
                    s->address_size = s->address_size == 4 ? 2 : 4;
            } else if (opattr_prefix_id(a) == OPATTR_PREFIX_OPSIZE) {
                s->operand_size = s->operand_size == 4 ? 2 : 4;
            }
        }
        // Repeats count too, so that the count matches the bytes consumed.
        s->prefixes.count++;
        s->cursor++;
        *last = b;
        if (!available(s, 1))
            return false;
        b = *s->cursor;
        a = opcode_attr_lookup(b);
    }
    return true;
}

// Byte 3 holds the last legacy prefix; the byte it displaces takes the
// place where the last prefix was recorded.
static void record_last_prefix(insn_state *s, u8 last)
{
    // With 66 f2 f0 2e 66 the slots hold 66 f2 f0 2e and the last prefix is 66: slot 0 becomes 2e
    // and byte 3 becomes 66. With fewer than four distinct prefixes byte 3 is still 0, and the
    // last prefix then stands in two slots.
    if (last && last != s->prefixes.bytes[3]) {
        u8 old = s->prefixes.bytes[3];
        if (old)
            for (int i = 0; i < 3; i++)
                if (s->prefixes.bytes[i] == last)
                    s->prefixes.bytes[i] = old;
        s->prefixes.bytes[3] = last;
    }
}

int insn_read_prefixes(insn_state *s)
{
    if (s->prefixes.got)
        return 0;
    // A marker moves the cursor but not start, so its bytes are part of the measured length. In a
    // window shorter than a marker, the bytes are decoded as ordinary ones.
    if (available(s, INSN_EMULATE_PREFIX_SIZE) &&
        (emulate_marker_at(s, emulate_marker_xen) || emulate_marker_at(s, emulate_marker_kvm))) {
        s->cursor += INSN_EMULATE_PREFIX_SIZE;
        s->emulate_prefix_size = INSN_EMULATE_PREFIX_SIZE;
    }
    if (!available(s, 1))
        return prefix_stage_failed(s);

    int distinct = 0;
    u8 b, last = 0;
    int id;
    // One round per dropped REX. For 48 66 90 the 48 sets the operand size to 8, the 66 after it
    // drops the REX and puts the size back to 4, and the next round takes 66 and makes it 2.
    for (;;) {
        if (!take_legacy_prefixes(s, &distinct, &last))
            return prefix_stage_failed(s);
        b = *s->cursor;
        id = opattr_prefix_id(opcode_attr_lookup(b));
        if (!s->long_mode || id != OPATTR_PREFIX_REX)
            break;
        s->rex.bytes[0] = b;
        s->rex.count = 1;
        s->cursor++;
        // REX.W beats an operand-size prefix: 66 48 gives 8, not 2.
        if (b & 0x08)
            s->operand_size = 8;
        if (!available(s, 1))
            return prefix_stage_failed(s);
        // The processor ignores a REX that does not come last: drop it and
        // go on with the prefixes that follow.
        int next = opattr_prefix_id(opcode_attr_lookup(*s->cursor));
        // An id outside this range means that the REX stands and that the byte at the cursor is
        // the opcode.
        if (next < 1 || next > OPATTR_PREFIX_REX)
            goto done;
        // Counted with the prefixes so that the counts still add up to the
        // opcode's offset.
        s->rex = empty_field;
        s->prefixes.count++;
        s->operand_size = prefix_recorded(s, distinct, 0x66) ? 2 : 4;
    }

    // The second byte carries W in bit 3 as REX does, and bit 7 selects the opcode map, which the
    // opcode stage reads.
    if (s->long_mode && id == OPATTR_PREFIX_REX2) {
        if (!available(s, 2))
            return prefix_stage_failed(s);
        s->rex.bytes[0] = b;
        s->rex.bytes[1] = s->cursor[1];
        s->rex.count = 2;
        s->cursor += 2;
        if (s->rex.bytes[1] & 0x08)
            s->operand_size = 8;
        goto done;
    }

    if (id == OPATTR_PREFIX_VEX2 || id == OPATTR_PREFIX_VEX3 || id == OPATTR_PREFIX_EVEX) {
        if (!available(s, 2))
            return prefix_stage_failed(s);
        // Outside long mode these are LDS, LES and BOUND unless the next
        // byte would be a register-form ModRM.
        if (!s->long_mode && (s->cursor[1] & 0xc0) != 0xc0)
            goto done;
        s->vex.bytes[0] = b;
        s->vex.bytes[1] = s->cursor[1];
        if (id == OPATTR_PREFIX_EVEX) {
            if (!available(s, 4))
                return prefix_stage_failed(s);
            s->vex.bytes[2] = s->cursor[2];
            s->vex.bytes[3] = s->cursor[3];
            s->vex.count = 4;
        } else if (id == OPATTR_PREFIX_VEX3) {
            if (!available(s, 3))
                return prefix_stage_failed(s);
            s->vex.bytes[2] = s->cursor[2];
            s->vex.count = 3;
        } else {
            // The two-byte form has no third byte; a copy without the top bit puts pp where the
            // longer forms have it and leaves W clear, so c5 f9 stores 0x79.
            s->vex.bytes[2] = s->vex.bytes[1] & 0x7f;
            s->vex.count = 2;
        }
        s->cursor += s->vex.count;
        // W is bit 7 of the third byte and widens operands only in long mode.
        if (s->long_mode && s->vex.count > 2 && (s->vex.bytes[2] & 0x80))
            s->operand_size = 8;
        goto done;
    }

    if (id == OPATTR_PREFIX_XOP) {
        if (!available(s, 2))
            return prefix_stage_failed(s);
        // XOP shares its first byte 8F with POP: in 8f c0 the masked bits are 0 and it stays POP,
        // in 8f e8 they are 0x28 and the XOP checks go on.
        u8 b1 = s->cursor[1];
        // A map field below 8 leaves POP Ev.
        if ((b1 & 0x38) == 0)
            goto done;
        if (!s->long_mode && (b1 & 0xc0) != 0xc0)
            goto done;
        if (!available(s, 3))
            return prefix_stage_failed(s);
        s->vex.bytes[0] = b;
        s->vex.bytes[1] = b1;
        s->vex.bytes[2] = s->cursor[2];
        s->vex.count = 3;
        s->cursor += 3;
        if (s->long_mode && (s->vex.bytes[2] & 0x80))
            s->operand_size = 8;
    }

done:
    // Also reached when a byte that looked like a VEX or XOP prefix proved to be an opcode; the
    // cursor then still points at it.
    record_last_prefix(s, last);
    s->rex.got = 1;
    s->vex.got = 1;
    s->prefixes.got = 1;
    return 0;
}

// Rewinds to the first opcode byte so that the stage can be run again. Clearing the field also
// clears its got flag.
static int opcode_stage_failed(insn_state *s, const u8 *opcode_start, int err)
{
    s->cursor = opcode_start;
    s->opcode = empty_field;
    if (err == INSN_ERR_INVALID)
        s->attr = 0;
    return err;
}

int insn_read_opcode(insn_state *s)
{
    if (s->opcode.got)
        return 0;
    // The prefix stage fails only for lack of data, so returning this constant loses nothing.
    if (!s->prefixes.got && insn_read_prefixes(s))
        return INSN_ERR_NO_DATA;
    if (!available(s, 1))
        return INSN_ERR_NO_DATA;
    const u8 *opcode_start = s->cursor;
    u8 op = take_u8(s);
    s->opcode.bytes[0] = op;
    s->opcode.count = 1;
    opcode_attr a;

    if (s->vex.count) {
        if (s->vex.bytes[0] == 0x8f) {
            a = s->vex.count > 2 ? xop_map_attr_lookup(op, s->vex.bytes[1] & 0x1f) : 0;
            if (!(a & OPATTR_VEX_ALLOWED))
                return opcode_stage_failed(s, opcode_start, INSN_ERR_INVALID);
        } else {
            u8 map, pp;
            bool w = false;
            // The two-byte VEX form has no map field and implies map 1, the 0F opcodes.
            if (s->vex.bytes[0] == 0xc5) {
                map = 1;
                pp = s->vex.bytes[1] & 3;
            } else {
                map = s->vex.bytes[0] == 0x62 ? s->vex.bytes[1] & 0x07 : s->vex.bytes[1] & 0x1f;
                pp = s->vex.bytes[2] & 3;
                w = s->vex.bytes[2] & 0x80;
            }
            a = vex_map_attr_lookup(op, map, pp);
            if ((a & OPATTR_EVEX_REQUIRED) && s->vex.bytes[0] != 0x62)
                return opcode_stage_failed(s, opcode_start, INSN_ERR_INVALID);
            // A group entry passes without the VEX flag because its final attributes depend on
            // ModRM; insn_read_modrm makes that check.
            if (!(a & OPATTR_VEX_ALLOWED) && !opattr_group_id(a))
                return opcode_stage_failed(s, opcode_start, INSN_ERR_INVALID);
            // pp 1 stands for the 0x66 prefix, which selects 16-bit operands here unless W is set.
            if ((a & OPATTR_SIZE_FROM_PP) && pp == 1 && !w)
                s->operand_size = 2;
        }
    } else if (s->rex.count == 2) {
        // REX2 names map 0 or map 1 itself: no escape bytes follow.
        if (s->rex.bytes[1] & 0x80)
            a = escape_map_attr_lookup(op, insn_last_prefix_class(s), 1 << OPATTR_ESCAPE_SHIFT);
        else
            a = opcode_attr_lookup(op);
    } else {
        a = opcode_attr_lookup(op);
        // An opcode undefined in 64-bit mode still returns 0 with attr cut down to this one flag,
        // so a caller has to look at attr to notice it.
        if (s->long_mode && (a & OPATTR_NOT_IN_64)) {
            s->attr = OPATTR_NOT_IN_64;
            s->opcode.got = 1;
            return 0;
        }
        // Each escape leads to another opcode byte and table: 0f 38 f0 goes through two escapes
        // and ends with a count of 3.
        while (opattr_escape_id(a)) {
            if (!available(s, 1))
                return opcode_stage_failed(s, opcode_start, INSN_ERR_NO_DATA);
            op = take_u8(s);
            s->opcode.bytes[s->opcode.count++] = op;
            a = escape_map_attr_lookup(op, insn_last_prefix_class(s), a);
        }
        // Such entries exist only in VEX or EVEX form, and no such prefix was found.
        if (a & (OPATTR_VEX_REQUIRED | OPATTR_EVEX_REQUIRED))
            return opcode_stage_failed(s, opcode_start, INSN_ERR_INVALID);
    }
    s->attr = a;
    s->opcode.got = 1;
    return 0;
}

int insn_read_modrm(insn_state *s)
{
    if (s->modrm.got)
        return 0;
    if (!s->opcode.got) {
        int r = insn_read_opcode(s);
        if (r)
            return r;
    }
    if (s->attr & OPATTR_HAS_MODRM) {
        if (!available(s, 1))
            return INSN_ERR_NO_DATA;
        // Peeked at rather than taken, so that a rejected group leaves the cursor right after the
        // opcode.
        u8 m = *s->cursor;
        if (opattr_group_id(s->attr)) {
            // In an opcode group ModRM helps choose the actual instruction, as with ff /2 (CALL)
            // and ff /6 (PUSH), so its attributes replace the group's.
            opcode_attr a = group_attr_lookup(m, insn_last_prefix_class(s), s->attr);
            if (s->vex.count && !(a & OPATTR_VEX_ALLOWED)) {
                s->attr = 0;
                // Without attributes the opcode stage must judge again.
                s->opcode.got = 0;
                // ModRM has not been consumed, so going back by the opcode count lands on the
                // first opcode byte.
                s->cursor -= s->opcode.count;
                s->opcode = empty_field;
                return INSN_ERR_INVALID;
            }
            s->attr = a;
        }
        s->cursor++;
        s->modrm.bytes[0] = m;
        s->modrm.count = 1;
    }
    // A 0x66 prefix still selects the 16-bit form of a default-64 opcode.
    if (s->long_mode && (s->attr & OPATTR_DEFAULT_64) && s->operand_size != 2)
        s->operand_size = 8;
    // Set also for opcodes without ModRM; a count of 0 tells the two cases apart.
    s->modrm.got = 1;
    return 0;
}

// MOV to or from a control or debug register (map 1, 0F 20-23) names two
// registers whatever ModRM.mod says: the processor reads no SIB and no
// displacement, and the #VC handler must step over DR7 writes exactly.
static bool modrm_register_form(const insn_state *s)
{
    if (insn_modrm_mod(s) == 3)
        return true;
    // Under VEX, EVEX or XOP the same opcode numbers name other instructions.
    if (s->vex.count)
        return false;
    u8 op;
    // REX2 selects map 1 by a payload bit, so no 0F byte is stored and the opcode is byte 0
    // instead of byte 1.
    if (s->rex.count == 2) {
        if (!(s->rex.bytes[1] & 0x80))
            return false;
        op = s->opcode.bytes[0];
    } else {
        if (s->opcode.count != 2 || s->opcode.bytes[0] != 0x0f)
            return false;
        op = s->opcode.bytes[1];
    }
    return op >= 0x20 && op <= 0x23;
}

int insn_read_sib(insn_state *s)
{
    if (s->sib.got)
        return 0;
    if (!s->modrm.got) {
        int r = insn_read_modrm(s);
        if (r)
            return r;
    }
    // An rm of 4 announces a SIB byte in 32- and 64-bit addressing only: 8b 04 24 has ModRM 04, so
    // 24 is the SIB. With 16-bit addressing rm 4 is a plain base register.
    if (s->modrm.count && s->address_size != 2 && !modrm_register_form(s) && insn_modrm_rm(s) == 4) {
        if (!available(s, 1))
            return INSN_ERR_NO_DATA;
        s->sib.bytes[0] = take_u8(s);
        s->sib.count = 1;
    }
    s->sib.got = 1;
    return 0;
}

int insn_read_displacement(insn_state *s)
{
    if (s->displacement.got)
        return 0;
    if (!s->sib.got) {
        int r = insn_read_sib(s);
        if (r)
            return r;
    }
    if (s->modrm.count && !modrm_register_form(s)) {
        int mod = insn_modrm_mod(s), rm = insn_modrm_rm(s);
        // Mod 1 takes one byte, and mod 2 takes two or four by address size. Mod 0 normally takes
        // none, except for rm 6 in 16-bit addressing, and for rm 5 or a SIB base of 5 otherwise,
        // where a full displacement replaces the base register.
        int n = 0;
        if (mod == 1)
            n = 1;
        else if (s->address_size == 2)
            n = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
        else if (mod == 2 || (mod == 0 && rm == 5) ||
                 (mod == 0 && s->sib.count && (s->sib.bytes[0] & 7) == 5))
            n = 4;
        if (!available(s, n))
            return INSN_ERR_NO_DATA;
        // The signed casts extend the value: a byte f8 becomes -8.
        if (n == 1)
            s->displacement.value = (s8)take_u8(s);
        else if (n == 2)
            s->displacement.value = (s16)take_u16(s);
        else if (n == 4)
            s->displacement.value = (s32)take_u32(s);
        s->displacement.count = (u8)n;
    }
    s->displacement.got = 1;
    return 0;
}

// Reads n (1, 2 or 4) bytes into the field, sign-extended.
static void take_field(insn_state *s, insn_field *f, int n)
{
    // The caller checks the window. Any size other than 1 or 2 is read as 4 bytes, so an 8-byte
    // value must be split first.
    if (n == 1)
        f->value = (s8)take_u8(s);
    else if (n == 2)
        f->value = (s16)take_u16(s);
    else
        f->value = (s32)take_u32(s);
    f->count = (u8)n;
    f->got = 1;
}

int insn_read_immediates(insn_state *s)
{
    if (s->immediate.got)
        return 0;
    if (!s->displacement.got) {
        int r = insn_read_displacement(s);
        if (r)
            return r;
    }
    // Sizes of the first and second immediate; 8 means two 4-byte halves.
    int first = 0, second = 0;
    // These MOV forms carry a bare address where an immediate would be, so the address size sets
    // its width: 8 in long mode, 4 with a 67 prefix.
    if (s->attr & OPATTR_MEM_OFFSET) {
        first = s->address_size;
    } else {
        switch (opattr_imm_code(s->attr)) {
        case OPATTR_IMM_BYTE:
            first = 1;
            break;
        case OPATTR_IMM_WORD:
            first = 2;
            break;
        case OPATTR_IMM_DWORD:
            first = 4;
            break;
        case OPATTR_IMM_QWORD:
            first = 8;
            break;
        case OPATTR_IMM_FAR_PTR:
            // A far pointer is an offset of 2 or 4 bytes followed by a 2-byte selector; an 8-byte
            // offset is refused.
            if (s->operand_size != 2 && s->operand_size != 4)
                return INSN_ERR_NO_DATA;
            first = s->operand_size;
            second = 2;
            break;
        case OPATTR_IMM_WORD_DWORD:
            // Stays at 4 bytes even for 64-bit operands.
            first = s->operand_size == 2 ? 2 : 4;
            break;
        case OPATTR_IMM_FULL:
            // Follows the operand size up to 8, as in MOV of a 64-bit constant to a register.
            first = s->operand_size;
            break;
        default:
            break;
        }
        // ENTER is such a case: a 2-byte frame size, then a 1-byte nesting level.
        if (s->attr & OPATTR_SECOND_IMM8)
            second = 1;
    }
    // Both sizes are tested together, so a window too short for the second leaves the first unread
    // as well.
    if (!available(s, first + second))
        return INSN_ERR_NO_DATA;
    // The low half goes to immediate and the high half to immediate2. Each is sign-extended by
    // itself, so joining them must treat the low half as unsigned.
    if (first == 8) {
        take_field(s, &s->immediate, 4);
        take_field(s, &s->immediate2, 4);
    } else if (first) {
        take_field(s, &s->immediate, first);
    }
    if (second)
        take_field(s, &s->immediate2, second);
    s->immediate.got = 1;
    return 0;
}

int insn_measure_length(insn_state *s)
{
    // Zero means not measured yet; a decoded instruction has at least an opcode byte.
    if (s->length)
        return 0;
    int r = insn_read_immediates(s);
    if (r)
        return r;
    // Counted from start, so prefixes and an emulation marker are included.
    s->length = (u8)(s->cursor - s->start);
    return 0;
}

// Resets s itself, so no earlier setup is needed; a mode other than 0 means long mode.
int insn_decode_checked(insn_state *s, const u8 *bytes, int length, int mode)
{
    insn_state_reset(s, bytes, length, mode != 0);
    int r = insn_read_immediates(s);
    if (r)
        return r;
    r = insn_measure_length(s);
    if (r)
        return r;
    // Success is reported only when every stage from the opcode on has finished.
    if (!s->opcode.got || !s->modrm.got || !s->sib.got || !s->displacement.got || !s->immediate.got)
        return INSN_ERR_INVALID;
    return 0;
}

bool insn_rep_prefix_present(insn_state *s)
{
    // The result can be ignored because a failed prefix stage leaves the slots zero, and the
    // answer is then false.
    insn_read_prefixes(s);
    // Slots fill from index 0, and a byte 3 set after a gap repeats an earlier slot, so stopping
    // at the first zero misses nothing.
    for (int i = 0; i < 4 && s->prefixes.bytes[i]; i++)
        if (s->prefixes.bytes[i] == 0xf2 || s->prefixes.bytes[i] == 0xf3)
            return true;
    return false;
}

bool insn_uses_rip_base(insn_state *s)
{
    // In long mode, mod 0 with rm 5 means a displacement from the next instruction, as in 48 8b
    // 05. A failed decode answers false, and control and debug register moves are excluded because
    // their ModRM names registers.
    return s->long_mode && insn_read_modrm(s) == 0 && s->modrm.count && insn_modrm_mod(s) == 0 &&
           insn_modrm_rm(s) == 5 && !modrm_register_form(s);
}

/*
 * Names the known reason, if there is one, why the decoder and an oracle (Capstone or libopcodes)
 * disagree on one window of bytes. classify() looks the leading bytes up in a cache and on a miss
 * calls classify_uncached(), which splits them with parse() and walks an ordered list of tests,
 * where the first match gives the class. Several tests work by experiment: they alter a copy of
 * the window, decode it again and accept the class if the two sides now agree. Some tests overlap,
 * so moving one can change the class of differences that both would match.
 */
#include "tests/unit/confidential/insn_classify.h"

#include "decompressor/confidential/opcode_tables.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace insn_oracle {
namespace {

// The encoding as the processor's prefix rules see it.
struct encoding {
    int legacy_end = 0;  // first byte after the legacy prefixes
    int lead = 0;        // first byte after legacy prefixes and REX
    bool has_66 = false, has_f2 = false, has_f3 = false, has_f0 = false;
    int last_rep = 0;  // position of the last 66/F2/F3, -1 none
    bool rex_seen = false;
    enum { LEGACY, VEX2, VEX3, EVEX, XOP, REX2 } kind = LEGACY;
    // For legacy encodings map is 0 for one-byte opcodes, 1 after 0F, 2 after 0F 38 and 3 after 0F
    // 3A; VEX3, EVEX and XOP store their own map field. pp stays 0 for LEGACY and REX2, whose
    // mandatory prefixes show up in the has_ flags instead.
    int map = 0, pp = 0;
    int opcode_pos = 0;
    int opcode = 0;
};

// REX is left out because it is a prefix in long mode only; parse() tests for it separately.
bool is_legacy_prefix(uint8_t b)
{
    switch (b) {
    case 0x66:
    case 0x67:
    case 0xf2:
    case 0xf3:
    case 0xf0:
    case 0x2e:
    case 0x36:
    case 0x3e:
    case 0x26:
    case 0x64:
    case 0x65:
        return true;
    default:
        return false;
    }
}

// ModRM bytes of the other operand forms: mod flipped between register and
// memory, rm 0, a SIB (for VSIB operands), and reg 0.
std::vector<uint8_t> other_forms(uint8_t m)
{
    // For 0xd1 (mod 3, reg 2, rm 1) reg is 0x10 and the list is 10, 10, 14, 00, c0, 04, f9. The
    // list has seven entries in a fixed order, and canonical_vex_agrees() indexes it with flip_mod
    // - 1, so its loop bound of 8 must grow with the list.
    uint8_t reg = m & 0x38;
    bool is_reg = (m >> 6) == 3;
    return {is_reg ? reg : (uint8_t)(m | 0xc0),
            is_reg ? reg : (uint8_t)(reg | 0xc0),
            (uint8_t)(reg | 0x04),
            0x00,
            0xc0,
            0x04,
            0xf9};
}

// Splits the window by form alone and never fails: an undefined opcode still gets a kind, map and
// position. Callers decide what the result means.
encoding parse(const uint8_t *b, int long_mode)
{
    encoding e;
    e.last_rep = -1;
    int i = 0;
    // Outside long mode 0x40 to 0x4f are INC and DEC opcodes, so they end the prefix run there.
    while (i < WINDOW - 4 && (is_legacy_prefix(b[i]) || (long_mode && (b[i] & 0xf0) == 0x40))) {
        if ((b[i] & 0xf0) == 0x40 && long_mode)
            e.rex_seen = true;
        // Each later 66, F2 or F3 overwrites the position, while the has_ flags keep a record of
        // all of them.
        if (b[i] == 0x66 || b[i] == 0xf2 || b[i] == 0xf3)
            e.last_rep = i;
        e.has_66 |= b[i] == 0x66;
        e.has_f2 |= b[i] == 0xf2;
        e.has_f3 |= b[i] == 0xf3;
        e.has_f0 |= b[i] == 0xf0;
        i++;
    }
    // The loop takes REX bytes along with the legacy prefixes, so both positions come out the
    // same, and a scan up to legacy_end also meets REX bytes.
    e.lead = i;
    e.legacy_end = i;
    uint8_t c = b[i], n1 = b[i + 1];
    // Outside long mode C4, C5, 62 and 8F are also LES, LDS, BOUND and POP, of which the first
    // three take only memory operands. A next byte with its top two bits set would be a register
    // form, which marks a vector prefix: C5 F8 is VEX, C5 00 is LDS.
    bool vex_ok = long_mode || (n1 & 0xc0) == 0xc0;
    if (c == 0xc5 && vex_ok) {
        e.kind = encoding::VEX2;
        e.map = 1;
        // The two-byte form has no map field and implies map 1. Its second byte carries pp in the
        // low two bits, so C5 F9 gives pp 1, which stands for 66.
        e.pp = n1 & 3;
        e.opcode_pos = i + 2;
    } else if (c == 0xc4 && vex_ok) {
        e.kind = encoding::VEX3;
        // C4 E3 79 gives map 0xe3 & 0x1f = 3 and pp 0x79 & 3 = 1, with the opcode in the fourth
        // byte.
        e.map = n1 & 0x1f;
        e.pp = b[i + 2] & 3;
        e.opcode_pos = i + 3;
    } else if (c == 0x62 && vex_ok) {
        e.kind = encoding::EVEX;
        e.map = n1 & 7;
        e.pp = b[i + 2] & 3;
        e.opcode_pos = i + 4;
    } else if (c == 0x8f && (n1 & 0x38) && vex_ok) {
        e.kind = encoding::XOP;
        e.map = n1 & 0x1f;
        e.pp = b[i + 2] & 3;
        e.opcode_pos = i + 3;
    } else if (c == 0xd5 && long_mode) {
        e.kind = encoding::REX2;
        // REX2 has one map bit, bit 7 of its payload: D5 48 stays in map 0, D5 80 selects map 1.
        e.map = n1 & 0x80 ? 1 : 0;
        e.opcode_pos = i + 2;
    } else {
        int j = i;
        if (b[j] == 0x0f) {
            j++;
            e.map = 1;
            if (b[j] == 0x38 || b[j] == 0x3a) {
                e.map = b[j] == 0x38 ? 2 : 3;
                j++;
            }
        }
        e.opcode_pos = j;
    }
    e.opcode = b[e.opcode_pos];
    return e;
}

bool vex_kind(const encoding &e)
{
    return e.kind == encoding::VEX2 || e.kind == encoding::VEX3 || e.kind == encoding::EVEX ||
           e.kind == encoding::XOP;
}

using decoder = view (*)(const uint8_t *, int);

// An oracle accepts the altered window and measures it as the decoder does;
// either will do, since Capstone 4 lacks forms that libopcodes has.
bool oracle_agrees_on(const uint8_t *alt, int long_mode)
{
    // A window that the decoder itself refuses proves nothing, so the oracles are not asked about
    // it.
    view ours = decode_ours(alt, long_mode);
    if (!ours.valid)
        return false;
    for (decoder d : {decode_capstone, decode_opcodes}) {
        view o = d(alt, long_mode);
        if (o.valid && o.length == ours.length)
            return true;
    }
    return false;
}

bool newer_extension(const encoding &e);

// The EVEX encoding rewritten as VEX3 with the same map, pp, W and opcode.
bool vex_form_agrees(const uint8_t *b, int long_mode, const encoding &e)
{
    // Only maps 1 to 3 have a VEX counterpart that is worth trying here.
    if (e.kind != encoding::EVEX || e.map < 1 || e.map > 3)
        return false;
    uint8_t alt[WINDOW];
    int i = e.lead, n = 0;
    for (int k = 0; k < i; k++)
        alt[n++] = b[k];
    // The VEX3 prefix is one byte shorter than the EVEX one. 62 F1 7D 48 6F C1 turns into C4 E1 79
    // 6F C1: the E0 bits are the inverted register extensions, all unused, and 78 is vvvv unused.
    alt[n++] = 0xc4;
    alt[n++] = (uint8_t)(0xe0 | e.map);
    alt[n++] = (uint8_t)((b[i + 2] & 0x80) | 0x78 | e.pp);
    for (int k = i + 4; k < WINDOW; k++)
        alt[n++] = b[k];
    // One byte was saved by the shorter prefix, so a NOP fills the end of the window.
    alt[n++] = 0x90;
    // Everything from the opcode on moved down by one, so the old opcode position is now that of
    // the ModRM byte.
    int modrm_pos = e.opcode_pos;
    uint8_t m = alt[modrm_pos];
    std::vector<uint8_t> forms = other_forms(m);
    forms.insert(forms.begin(), m);
    forms.push_back((uint8_t)(m | 0x38));  // a destination distinct from the sources
    forms.push_back(0xf9);
    for (int w = 0; w < 2; w++)
        for (int l = 0; l < 2; l++)
            for (uint8_t f : forms) {
                // Rebuilt from the original byte on each round, so that flipping W does not carry
                // over to the next: w 0 keeps the encoding's own W and w 1 inverts it.
                alt[i + 2] = (uint8_t)(((b[i + 2] & 0x80) ^ (w ? 0x80 : 0)) | 0x78 | l << 2 | e.pp);
                alt[modrm_pos] = f;
                if (oracle_agrees_on(alt, long_mode))
                    return true;
                // A VEX form newer than both oracles.
                if (newer_extension(parse(alt, long_mode)) && decode_ours(alt, long_mode).valid)
                    return true;
            }
    return false;
}

// ModRM with mod flipped between register and memory (mod 0, rm 0) forms.
bool other_operand_form_agrees(const uint8_t *b, int long_mode, int modrm_pos)
{
    // A negative position means that the instruction has no ModRM byte to vary.
    if (modrm_pos < 0 || modrm_pos >= WINDOW)
        return false;
    uint8_t alt[WINDOW];
    memcpy(alt, b, WINDOW);
    uint8_t m = b[modrm_pos];
    for (uint8_t f : other_forms(m)) {
        alt[modrm_pos] = f;
        if (oracle_agrees_on(alt, long_mode))
            return true;
    }
    return false;
}

// VEX/EVEX/XOP with the fields the decoder does not check made canonical:
// vvvv unused, EVEX masking, broadcast and reserved bits clear, and each
// vector length and W.
bool canonical_vex_agrees(const uint8_t *b, int long_mode, const encoding &e, int modrm_pos)
{
    int i = e.lead;
    // Tries the combinations until one is accepted. The copy is taken afresh inside the innermost
    // loop, so no round sees the changes of another.
    for (int aaa = 0; aaa < 2; aaa++)
        for (int reg = 0; reg < 2; reg++)
            for (int flip_mod = 0; flip_mod < 8; flip_mod++)
                for (int w = 0; w < 2; w++)
                    for (int l = 0; l < 3; l++) {
                        uint8_t alt[WINDOW];
                        memcpy(alt, b, WINDOW);
                        if (e.kind == encoding::VEX2) {
                            // VEX2 has neither W nor a mask field, so the other values of w and
                            // aaa would only repeat the same bytes.
                            if (w || aaa)
                                continue;
                            // Keeps pp and sets the inverted R and vvvv to unused: C5 C1 becomes
                            // C5 F9 with l 0 and C5 FD with l 1.
                            alt[i + 1] = (uint8_t)((alt[i + 1] & 0x03) | 0xf8 | (l & 1) << 2);
                            if (l > 1)
                                continue;
                        } else if (e.kind == encoding::VEX3 || e.kind == encoding::XOP) {
                            if (l > 1 || aaa)
                                continue;
                            // These three bits are stored inverted, so setting them means no
                            // register extension.
                            alt[i + 1] |= 0xe0;
                            // XOP gets pp 0 here, while VEX3 keeps its own. W is the original bit
                            // for w 0 and its inverse for w 1.
                            alt[i + 2] = (uint8_t)((e.kind == encoding::XOP ? 0 : alt[i + 2] & 0x03) | 0x78 |
                                                   (l & 1) << 2 | ((alt[i + 2] & 0x80) ^ (w ? 0x80 : 0)));
                        } else {
                            // The map is kept, the inverted register bits are set and the reserved
                            // bit 3 is cleared. In the next byte 7c is vvvv unused plus the bit
                            // that EVEX requires to be 1.
                            alt[i + 1] = (uint8_t)((alt[i + 1] & 0x07) | 0xf0);
                            alt[i + 2] = (uint8_t)((alt[i + 2] & 0x03) | 0x7c |
                                                   ((alt[i + 2] & 0x80) ^ (w ? 0x80 : 0)));
                            // Gathers and scatters need a mask register other than k0.
                            alt[i + 3] = (uint8_t)(0x08 | l << 5 | aaa);
                        }
                        // Some forms refuse a destination that is also a source.
                        if (reg && modrm_pos >= 0)
                            alt[modrm_pos] = (uint8_t)(alt[modrm_pos] | 0x38);
                        // Round 0 keeps the ModRM byte; rounds 1 to 7 take the entries of
                        // other_forms() in turn. This follows the reg change above, so the forms
                        // that keep reg start from reg 7 when that was set.
                        if (flip_mod) {
                            if (modrm_pos < 0)
                                continue;
                            alt[modrm_pos] = other_forms(alt[modrm_pos])[flip_mod - 1];
                        }
                        if (oracle_agrees_on(alt, long_mode))
                            return true;
                    }
    return false;
}

// Looks only at prefix kind, map, pp and opcode, never at validity, so callers must have
// established that the decoder accepts the encoding.
bool newer_extension(const encoding &e)
{
    if (e.kind == encoding::REX2)
        return true;  // APX
    if (e.kind == encoding::EVEX && (e.map == 4 || e.map == 7))
        return true;  // APX promoted instructions, MSR immediates
    if (e.kind == encoding::VEX3 && e.map == 7)
        return true;  // USER_MSR, MSR_IMM
    bool vex = e.kind == encoding::VEX2 || e.kind == encoding::VEX3;
    if (vex && e.map == 2 && e.pp == 3 && e.opcode >= 0xcb && e.opcode <= 0xcd)
        return true;  // SHA512
    if (vex && e.map == 2 && e.opcode == 0xda)
        return true;  // SM3, SM4
    if (vex && e.map == 3 && e.pp == 1 && e.opcode == 0xde)
        return true;  // SM3RNDS2
    if (vex && e.map == 2 && (e.opcode == 0xd2 || e.opcode == 0xd3))
        return true;  // AVX-VNNI-INT16
    if (e.kind == encoding::LEGACY && e.map == 2 && e.opcode == 0xfc)
        return true;  // RAO-INT
    return false;
}

// Counts byte values, not occurrences: 66 66 2E counts 2. REX bytes in the run are skipped.
int distinct_legacy_prefixes(const uint8_t *b, const encoding &e)
{
    bool seen[256] = {};
    int n = 0;
    for (int k = 0; k < e.legacy_end; k++)
        if (is_legacy_prefix(b[k]) && !seen[b[k]]) {
            seen[b[k]] = true;
            n++;
        }
    return n;
}

// A REX followed by another prefix, which the processor ignores.
bool rex_not_last(const uint8_t *b, const encoding &e)
{
    // Stops one short of the end, because a REX in the last place does take effect. 41 48 89 also
    // counts, as the first REX is followed by another.
    for (int k = 0; k + 1 < e.legacy_end; k++)
        if ((b[k] & 0xf0) == 0x40)
            return true;
    return false;
}

// True when the text consists of nothing but prefix names, as in "repz data16". One real mnemonic
// makes it false, and so does an empty text.
bool lone_prefix_text(const std::string &text)
{
    std::istringstream is(text);
    std::string word;
    static const char *const names[] = {"data16", "data32", "addr16", "addr32", "cs",    "ds",  "es",   "ss",
                                        "fs",     "gs",     "lock",   "repz",   "repnz", "rep", "fwait"};
    int words = 0;
    while (is >> word) {
        // A starts-with test, so that suffixed names such as rex.W are taken too.
        bool prefix = word.rfind("rex", 0) == 0;
        for (const char *n : names)
            prefix |= word == n;
        if (!prefix)
            return false;
        words++;
    }
    return words > 0;
}

}  // namespace

static std::string classify_uncached(const uint8_t *b, int long_mode, const std::string &what,
                                     const view &ours, const view &cs, const view &op);

// The rules above try many altered windows; the sweep meets the same
// encoding (up to its SIB byte) with many fillers, so the answer is kept.
std::string classify(const uint8_t *b, int long_mode, const std::string &what, const view &ours,
                     const view &cs, const view &op)
{
    static std::unordered_map<std::string, std::string> cache;
    encoding e = parse(b, long_mode);
    // Three bytes from the opcode on take in the opcode, ModRM and SIB. The string is built with
    // an explicit length, so zero bytes in the window do not cut the key short.
    int head = std::min(WINDOW, e.opcode_pos + 3);
    // The three views are not part of the key. A rule that depends on bytes after the SIB position
    // would be answered from whichever window came first.
    std::string key = std::to_string(long_mode) + what + std::string((const char *)b, head);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    std::string k = classify_uncached(b, long_mode, what, ours, cs, op);
    // Bounds the memory of a long sweep; beyond this size answers are still computed but no longer
    // stored.
    if (cache.size() < 4000000)
        cache.emplace(key, k);
    return k;
}

static std::string classify_uncached(const uint8_t *b, int long_mode, const std::string &what,
                                     const view &ours, const view &cs, const view &op)
{
    encoding e = parse(b, long_mode);
    // The name of the oracle is part of the text in what, and it decides which view the decoder is
    // compared with.
    bool about_capstone = what.find("capstone") != std::string::npos;
    const view &oracle = about_capstone ? cs : op;
    bool legacy_map1 = e.kind == encoding::LEGACY && e.map == 1;

    // Prefixes that the processor refuses in front of VEX, EVEX, XOP or REX2.
    if (vex_kind(e) || e.kind == encoding::REX2) {
        // 0x67 and the segment overrides are not tested, since they may stand in front of these
        // encodings.
        if (e.has_66 || e.has_f2 || e.has_f3 || e.has_f0 || e.rex_seen)
            return "prefix-before-vex";
    }
    if (!about_capstone && lone_prefix_text(op.text))
        return "opcodes-prints-lone-prefix";
    if (distinct_legacy_prefixes(b, e) > 4)
        return "fifth-distinct-prefix";
    // In this case parse() has reported a legacy 8F, because mod is not 3: 8F 08 has a nonzero reg
    // field and mod 0.
    if (!long_mode && b[e.lead] == 0x8f && (b[e.lead + 1] & 0x38) && (b[e.lead + 1] & 0xc0) != 0xc0)
        return "xop-outside-long-mode";
    // In these maps 66, F2 and F3 take part in choosing the instruction, so with two different
    // ones the choice depends on which one a decoder lets win.
    if (e.kind == encoding::LEGACY && e.map >= 1 && e.map <= 3 &&
        ((e.has_66 && (e.has_f2 || e.has_f3)) || (e.has_f2 && e.has_f3)))
        return "conflicting-mandatory-prefixes";
    // Reached with only one kind of 66, F2 or F3 present. In F3 2E 0F 10 last_rep is 0 and the
    // last prefix is at 1, so the byte next to the opcode is not the one that selects the variant.
    if (e.kind == encoding::LEGACY && e.map >= 1 && e.map <= 3 && e.last_rep >= 0 &&
        e.last_rep < e.legacy_end - 1 && last_prefix_class(b[e.legacy_end - 1]) == 0)
        return "last-prefix-selects-variant";

    // The decoder accepts and the oracle rejects. The other oracle is asked first: if it measures
    // the same length, the rejecting one is outvoted and no further cause is sought.
    if (what.rfind("validity", 0) == 0 && ours.valid && !oracle.valid) {
        if (about_capstone && op.valid && op.length == ours.length)
            return "capstone-rejects-opcodes-accepts";
        if (!about_capstone && cs.valid && cs.length == ours.length)
            return "opcodes-rejects-capstone-accepts";
        if (long_mode && e.kind == encoding::LEGACY && e.map == 0 &&
            (opcode_attr_lookup((uint8_t)e.opcode) & OPATTR_NOT_IN_64))
            return "not-in-64-is-not-an-error";
        // These slots of map 2 include the AMX tile instructions and CMPccXADD (E0 to EF), which
        // are defined in long mode only.
        if (!long_mode &&
            (e.kind == encoding::VEX3 || e.kind == encoding::VEX2 || e.kind == encoding::EVEX) &&
            e.map == 2 &&
            (e.opcode == 0x49 || e.opcode == 0x4b || (e.opcode >= 0x5c && e.opcode <= 0x5f) ||
             (e.opcode >= 0xe0 && e.opcode <= 0xef)))
            return "long-mode-only-vex";
        if (ours.evex_member_without_evex)
            return "evex-only-group-member";
        // Takes the F0 bytes out of the prefixes and asks the oracles again. F0 89 C8 is 3 bytes
        // long; without its one F0 an oracle has to measure 3 - 1 = 2, which shows that LOCK alone
        // was the objection.
        if (e.has_f0) {
            uint8_t alt[WINDOW];
            int n = 0, removed = 0;
            for (int k = 0; k < WINDOW; k++) {
                if (k < e.legacy_end && b[k] == 0xf0)
                    removed++;
                else
                    alt[n++] = b[k];
            }
            while (n < WINDOW)
                alt[n++] = 0x90;
            for (decoder d : {decode_capstone, decode_opcodes}) {
                view o = d(alt, long_mode);
                if (o.valid && o.length == ours.length - removed)
                    return "unchecked-lock";
            }
        }
        if (vex_kind(e) && canonical_vex_agrees(b, long_mode, e, ours.modrm_offset))
            return "unchecked-vex-fields";
        // For an opcode that selects a group, clears pp and repeats the search. A match then means
        // that the group member is known without the prefix that pp stands for.
        if (vex_kind(e) && e.kind != encoding::XOP && e.pp &&
            opattr_group_id(vex_map_attr_lookup((uint8_t)e.opcode, (uint8_t)e.map, (uint8_t)e.pp))) {
            uint8_t alt[WINDOW];
            memcpy(alt, b, WINDOW);
            // pp sits in the second byte of VEX2 but in the third byte of VEX3 and EVEX.
            int at = e.kind == encoding::VEX2 ? e.lead + 1 : e.lead + 2;
            alt[at] &= (uint8_t)~3;
            // Parsed again because vex_form_agrees() takes pp from the encoding and not from the
            // bytes.
            encoding e0 = parse(alt, long_mode);
            if (canonical_vex_agrees(alt, long_mode, e0, ours.modrm_offset) ||
                vex_form_agrees(alt, long_mode, e0))
                return "vex-group-ignores-pp";
        }
        if (other_operand_form_agrees(b, long_mode, ours.modrm_offset))
            return "unchecked-operand-form";
        if (ours.undefined_group_member)
            return "unchecked-group-member";
        // The mask matches F8 to FF, mod 3 with reg 7. XABORT (C6 F8) and XBEGIN (C7 F8) are
        // defined for the first of these eight only.
        if (e.kind == encoding::LEGACY && e.map == 0 && (e.opcode == 0xc6 || e.opcode == 0xc7) &&
            ours.modrm_offset >= 0 && (b[ours.modrm_offset] & 0xf8) == 0xf8)
            return "one-modrm-member";
        // 3DNow! picks its operation by a byte that follows the operands, so 0F 0F alone does not
        // tell whether the instruction exists.
        if (legacy_map1 && e.opcode == 0x0f)
            return "3dnow-suffix-unchecked";
        // Legacy instructions use the same map and opcode numbers, for example the SSE4.1 blends
        // at 66 0F 38 10, 14 and 15.
        if ((e.kind == encoding::VEX2 || e.kind == encoding::VEX3) &&
            ((e.map == 1 && (e.opcode == 0x78 || e.opcode == 0x79)) ||
             (e.map == 2 && e.pp == 1 && (e.opcode == 0x10 || e.opcode == 0x14 || e.opcode == 0x15))))
            return "shared-slot-accepts-vex";
        if (e.rex_seen && rex_not_last(b, e))
            return "rex-not-last";
        if (vex_form_agrees(b, long_mode, e))
            return "evex-form-of-vex-opcode";
        if (newer_extension(e))
            return "newer-than-oracles";
        if (legacy_map1 && (e.opcode == 0x78 || e.opcode == 0x79) && (e.has_66 || e.has_f2))
            return "sse4a-extrq-insertq";
        if (about_capstone && op.valid && op.length == ours.length)
            return "capstone-length-outvoted";
        if (about_capstone && e.rex_seen && rex_not_last(b, e))
            return "rex-not-last";
        return "";
    }

    // The opposite case: the decoder rejects what the oracle accepts. The experiments below
    // therefore decode the altered window with decode_ours() and compare with the length that the
    // oracle gave.
    if (what.rfind("validity", 0) == 0 && !ours.valid && oracle.valid) {
        // 0F 24 and 0F 26 moved to and from the test registers of early 32-bit processors.
        if (!long_mode && legacy_map1 && (e.opcode == 0x24 || e.opcode == 0x26) && !about_capstone)
            return "mov-test-register";
        if (legacy_map1 && (e.opcode == 0x78 || e.opcode == 0x79) && (e.has_66 || e.has_f2))
            return "sse4a-extrq-insertq";
        // The oracle ignores a mandatory prefix that makes the opcode undefined.
        if (e.kind == encoding::LEGACY && e.last_rep >= 0) {
            uint8_t alt[WINDOW];
            int n = 0;
            for (int k = 0; k < WINDOW; k++)
                if (k >= e.legacy_end || (b[k] != 0x66 && b[k] != 0xf2 && b[k] != 0xf3))
                    alt[n++] = b[k];
            // The lengths must differ by exactly the bytes taken out: an oracle length of 5 with
            // one prefix removed has to match a decoder length of 4.
            int removed = WINDOW - n;
            while (n < WINDOW)
                alt[n++] = 0x90;
            view o = decode_ours(alt, long_mode);
            if (o.valid && o.length == oracle.length - removed)
                return "oracle-ignores-prefix";
        }
        // Capstone 4 takes 0x67 for 0x66 in front of some SSE2 opcodes.
        if (about_capstone && e.kind == encoding::LEGACY && !e.has_66) {
            uint8_t alt[WINDOW];
            memcpy(alt, b, WINDOW);
            bool swapped = false;
            for (int k = 0; k < e.legacy_end; k++)
                if (alt[k] == 0x67) {
                    alt[k] = 0x66;
                    swapped = true;
                }
            view o = decode_ours(alt, long_mode);
            if (swapped && o.valid && o.length == cs.length)
                return "capstone-takes-67-for-66";
        }
        // libopcodes accepts some VEX/EVEX opcodes with any pp.
        if (!about_capstone && vex_kind(e) && !cs.valid) {
            for (int pp = 0; pp < 4; pp++) {
                uint8_t alt[WINDOW];
                memcpy(alt, b, WINDOW);
                int at = e.kind == encoding::VEX2 ? e.lead + 1 : e.lead + 2;
                alt[at] = (uint8_t)((alt[at] & ~3) | pp);
                view o = decode_ours(alt, long_mode);
                if (o.valid && o.length == op.length)
                    return "opcodes-ignores-pp";
            }
        }
        return "";
    }

    // 9B is a complete one-byte instruction to the decoder, whose length ends right after it,
    // while libopcodes takes it together with the x87 instruction that follows.
    if (what == "length opcodes" && e.kind == encoding::LEGACY && e.map == 0 && e.opcode == 0x9b &&
        ours.length == e.opcode_pos + 1)
        return "opcodes-joins-fwait";
    if (what == "length capstone" || what == "length opcodes") {
        // 0F FF and 0F B9 are UD0 and UD1, where decoders differ on whether a ModRM byte belongs
        // to the instruction.
        if (about_capstone && legacy_map1 && (e.opcode == 0xb9 || e.opcode == 0xff))
            return "capstone-ud0-ud1";
        bool near_branch =
            (e.kind == encoding::LEGACY && e.map == 0 && (e.opcode == 0xe8 || e.opcode == 0xe9)) ||
            (legacy_map1 && e.opcode >= 0x80 && e.opcode <= 0x8f);
        // 66 E8 with a 16-bit offset is 4 bytes long; read with a 32-bit offset it is 6, hence the
        // + 2. This must come before the general outvoted test below, which would match as well.
        if (about_capstone && near_branch && e.has_66 && cs.length == ours.length + 2 && op.valid &&
            op.length == ours.length)
            return "branch-with-66";
        if (legacy_map1 && (e.opcode == 0x78 || e.opcode == 0x79) && (e.has_66 || e.has_f2))
            return "sse4a-extrq-insertq";
        if (about_capstone && op.valid && op.length == ours.length)
            return "capstone-length-outvoted";
        if (about_capstone && e.rex_seen && rex_not_last(b, e))
            return "rex-not-last";
        return "";
    }

    if (!about_capstone)
        return "";
    // Capstone's encoding details.
    if (what == "displacement capstone" || what == "immediate capstone") {
        // A0 to A3 hold a bare memory offset. The decoder files it under immediates and Capstone
        // under displacements, so position and total size are compared across the two fields.
        if (e.kind == encoding::LEGACY && e.map == 0 && e.opcode >= 0xa0 && e.opcode <= 0xa3 &&
            cs.disp_offset == ours.imm_offset && cs.disp_size == ours.imm_total && cs.imm_offset < 0)
            return "capstone-offset-as-displacement";
        if (e.kind == encoding::LEGACY && e.map == 0 && (e.opcode == 0x9a || e.opcode == 0xea))
            return "capstone-far-pointer";
        // In C8 10 00 01 the decoder's first immediate is at 1 with 2 bytes, and Capstone reports
        // the single byte at 1 + 2 = 3.
        if (e.kind == encoding::LEGACY && e.map == 0 && e.opcode == 0xc8 &&
            cs.imm_offset == ours.imm_offset + ours.imm_size && cs.imm_size == 1)
            return "capstone-enter-second-immediate";
        // Offsets agree and the decoder's fields add up to the length that
        // both measured: Capstone's size is the one that is off.
        if (what == "immediate capstone" && cs.imm_offset == ours.imm_offset &&
            ours.imm_offset + ours.imm_total == ours.length)
            return "capstone-size-contradicts-length";
        // A displacement must end where the immediate starts, or at the end of the instruction if
        // there is none. In 8B 44 24 08 it is at 3 with size 1, and 3 + 1 is the length 4.
        if (what == "displacement capstone" && cs.disp_offset == ours.disp_offset &&
            ours.disp_offset + ours.disp_size == (ours.imm_offset >= 0 ? ours.imm_offset : ours.length))
            return "capstone-size-contradicts-length";
        if (legacy_map1 && e.opcode == 0x0f && cs.imm_offset < 0 && ours.imm_size == 1 &&
            ours.imm_offset == ours.length - 1)
            return "capstone-3dnow-suffix";
        return "";
    }
    if (what == "address size capstone" && cs.address_size == 0)
        return "capstone-no-address-size";
    if (what == "prefixes capstone") {
        // Compares only whether a group has a prefix, not which one. The first group that differs
        // decides: it is explained if Capstone is the side that lacks it.
        for (int g = 0; g < 4; g++)
            if ((cs.prefix_group[g] != 0) != (ours.prefix_group[g] != 0))
                return cs.prefix_group[g] == 0 ? "capstone-drops-unused-prefix" : "";
        return "";
    }
    // The decoder keeps VEX bits apart from REX, so a value of 0x40 to 0x4f that only Capstone
    // reports was made up from the vector prefix.
    if (what == "rex capstone" && vex_kind(e) && ours.rex == 0 && (cs.rex & 0xf0) == 0x40)
        return "capstone-rex-from-vex";
    return "";
}

}  // namespace insn_oracle

/*
 * Turns the compiler's call-frame information into the host unwinder's records, with a new row
 * where the unwinding rule changes. orc_from_eh_frame walks the entries: a common entry goes into
 * a table by its offset, and a function entry finds it there, runs the common instructions for a
 * starting state and then its own. run_cfa interprets the instructions and hands states to a
 * callback, which makes rows through orc_from_cfa. The rows are then sorted, the ends of functions
 * are marked, and one row is kept per address. An instruction or frame register that the record
 * cannot express throws failure.
 */
#include "tools/module/postlink_orc.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>

namespace postlink {

// DWARF call-frame instructions (DWARF 4, section 6.4.2, and the GNU
// extension the compiler emits). The primary opcodes keep their operand in
// the low six bits.
constexpr u8 DW_CFA_PRIMARY_MASK = 0xc0, DW_CFA_OPERAND_MASK = 0x3f;
// A byte such as 0x86 is DW_CFA_offset (0x80) with register 6 in the low bits.
constexpr u8 DW_CFA_advance_loc = 0x40, DW_CFA_offset = 0x80, DW_CFA_restore = 0xc0;
constexpr u8 DW_CFA_nop = 0x00, DW_CFA_advance_loc1 = 0x02, DW_CFA_advance_loc2 = 0x03,
             DW_CFA_advance_loc4 = 0x04, DW_CFA_offset_extended = 0x05, DW_CFA_restore_extended = 0x06,
             DW_CFA_undefined = 0x07, DW_CFA_same_value = 0x08, DW_CFA_register = 0x09,
             DW_CFA_remember_state = 0x0a, DW_CFA_restore_state = 0x0b, DW_CFA_def_cfa = 0x0c,
             DW_CFA_def_cfa_register = 0x0d, DW_CFA_def_cfa_offset = 0x0e, DW_CFA_offset_extended_sf = 0x11,
             DW_CFA_def_cfa_sf = 0x12, DW_CFA_def_cfa_offset_sf = 0x13, DW_CFA_GNU_args_size = 0x2e;
// Pointer encodings of .eh_frame (the low four bits give the format).
constexpr u8 DW_EH_PE_FORMAT_MASK = 0x0f, DW_EH_PE_udata4 = 0x03, DW_EH_PE_sdata4 = 0x0b;
// Entry framing: a length of all ones announces 64-bit DWARF; id 0 marks
// a common information entry.
constexpr u32 DWARF64_ESCAPE = 0xffffffff, CIE_ID = 0;
constexpr u8 CIE_VERSION_1 = 1, CIE_VERSION_3 = 3;
// DWARF register numbers of x86-64.
constexpr u32 DWARF_RBP = 6, DWARF_RSP = 7;

// Reads an unsigned LEB128 number, low seven bits first, and leaves p after it: 0x90 0x01 gives
// 0x10 + (1 << 7) = 144. Bits beyond the 64th are dropped, but their bytes are still consumed.
static u64 uleb(const std::vector<u8> &d, u64 &p, u64 end)
{
    u64 v = 0;
    int shift = 0;
    while (true) {
        if (p >= end)
            throw failure("truncated call-frame information");
        u8 b = d[p++];
        if (shift < 64)
            v |= u64(b & 0x7f) << shift;
        shift += 7;
        if (!(b & 0x80))
            return v;
    }
}

static s64 sleb(const std::vector<u8> &d, u64 &p, u64 end)
{
    s64 v = 0;
    int shift = 0;
    u8 b;
    do {
        if (p >= end)
            throw failure("truncated call-frame information");
        b = d[p++];
        if (shift < 64)
            v |= s64(b & 0x7f) << shift;
        shift += 7;
    } while (b & 0x80);
    // Extends the sign from bit 6 of the last byte: 0x78 is 120 with that bit set, and or-ing in
    // -128 gives -8.
    if (shift < 64 && (b & 0x40))
        v |= -(s64(1) << shift);
    return v;
}

// The rule for one stretch of code: how to find the caller's frame and the saved rbp. The defaults
// fit a function's first instruction, where the call has just pushed an 8-byte return address. An
// empty rbp_off means that no saved rbp is known.
struct cfa_state {
    u32 cfa_reg = 7;  // DWARF numbering: 6 rbp, 7 rsp
    s64 cfa_off = 8;
    std::optional<s64> rbp_off;  // rbp saved at CFA + this
    bool operator==(const cfa_state &) const = default;
};

// What a function entry takes from its common entry. insns and insns_end are offsets into the
// section's bytes, since the instructions run again for each function. An fde_encoding left at 0
// fails the later format check, so a common entry without 'R' cannot serve a function.
struct cie_info {
    u64 code_align = 1;
    s64 data_align = -8;
    u8 fde_encoding = 0;
    bool signal = false;
    u64 insns = 0, insns_end = 0;
};

// The frame address is the caller's stack pointer, so offsets carry over unchanged: rsp + 16 with
// rbp saved at -16 gives ORC_REG_SP, 16, ORC_REG_PREV_SP, -16.
static orc_entry orc_from_cfa(const cfa_state &st, bool signal)
{
    orc_entry e{};
    if (st.cfa_reg == DWARF_RSP)
        e.sp_reg = ORC_REG_SP;
    else if (st.cfa_reg == DWARF_RBP)
        e.sp_reg = ORC_REG_BP;
    else
        throw failure("frame address in a register the unwinder does not follow");
    if (st.cfa_off < INT16_MIN || st.cfa_off > INT16_MAX)
        throw failure("frame too large for the unwinder");
    e.sp_offset = static_cast<s16>(st.cfa_off);
    if (st.rbp_off) {
        e.bp_reg = ORC_REG_PREV_SP;
        e.bp_offset = static_cast<s16>(*st.rbp_off);
    } else {
        e.bp_reg = ORC_REG_UNDEFINED;
    }
    e.type = ORC_TYPE_CALL;
    e.signal = signal;
    return e;
}

// Runs the instructions in [p, end), changing st and loc. emit gets a state with the address where
// it begins, but just at an advance, so the caller must emit the last state itself. initial is
// what the restore instructions go back to.
static void run_cfa(const std::vector<u8> &d, u64 p, u64 end, const cie_info &cie, cfa_state &st,
                    const cfa_state &initial, u64 &loc,
                    const std::function<void(u64, const cfa_state &)> &emit)
{
    std::vector<cfa_state> stack;
    while (p < end) {
        u8 op = d[p++];
        u8 hi = op & DW_CFA_PRIMARY_MASK, lo = op & DW_CFA_OPERAND_MASK;
        auto advance = [&](u64 delta) {
            emit(loc, st);
            loc += delta * cie.code_align;
        };
        // Rules for registers other than rbp are dropped, since the record has no field for them,
        // but their operands must still be read to reach the next instruction.
        auto set_reg = [&](u64 reg, std::optional<s64> off) {
            if (reg == DWARF_RBP)
                st.rbp_off = off;
        };
        if (hi == DW_CFA_advance_loc) {
            advance(lo);
        } else if (hi == DW_CFA_offset) {
            // The operand is in units of data_align: 2 with -8 means saved at CFA - 16.
            set_reg(lo, s64(uleb(d, p, end)) * cie.data_align);
        } else if (hi == DW_CFA_restore) {
            if (lo == DWARF_RBP)
                st.rbp_off = initial.rbp_off;
        } else {
            switch (op) {
            case DW_CFA_nop:
                break;
            case DW_CFA_advance_loc1:
                if (p + 1 > end)
                    throw failure("truncated");
                advance(d[p]);
                p += 1;
                break;
            case DW_CFA_advance_loc2:
                // Checked against end, because read_at alone would accept bytes of the next entry.
                if (p + 2 > end)
                    throw failure("truncated");
                advance(read_at<u16>(d, p));
                p += 2;
                break;
            case DW_CFA_advance_loc4:
                if (p + 4 > end)
                    throw failure("truncated");
                advance(read_at<u32>(d, p));
                p += 4;
                break;
            case DW_CFA_offset_extended: {
                u64 r = uleb(d, p, end);
                set_reg(r, s64(uleb(d, p, end)) * cie.data_align);
                break;
            }
            case DW_CFA_restore_extended:
                if (uleb(d, p, end) == DWARF_RBP)
                    st.rbp_off = initial.rbp_off;
                break;
            case DW_CFA_undefined:
            case DW_CFA_same_value:
                set_reg(uleb(d, p, end), std::nullopt);
                break;
            case DW_CFA_register: {
                u64 r = uleb(d, p, end);
                uleb(d, p, end);
                set_reg(r, std::nullopt);
                break;
            }
            case DW_CFA_remember_state:
                stack.push_back(st);
                break;
            case DW_CFA_restore_state:
                if (stack.empty())
                    throw failure("unbalanced call-frame state");
                st = stack.back();
                stack.pop_back();
                break;
            case DW_CFA_def_cfa:
                st.cfa_reg = u32(uleb(d, p, end));
                st.cfa_off = s64(uleb(d, p, end));
                break;
            case DW_CFA_def_cfa_register:
                st.cfa_reg = u32(uleb(d, p, end));
                break;
            case DW_CFA_def_cfa_offset:
                st.cfa_off = s64(uleb(d, p, end));
                break;
            case DW_CFA_offset_extended_sf: {
                u64 r = uleb(d, p, end);
                set_reg(r, sleb(d, p, end) * cie.data_align);
                break;
            }
            case DW_CFA_def_cfa_sf:
                st.cfa_reg = u32(uleb(d, p, end));
                // Signed and scaled, unlike the offset of DW_CFA_def_cfa: -2 with -8 gives 16.
                st.cfa_off = sleb(d, p, end) * cie.data_align;
                break;
            case DW_CFA_def_cfa_offset_sf:
                st.cfa_off = sleb(d, p, end) * cie.data_align;
                break;
            case DW_CFA_GNU_args_size:
                uleb(d, p, end);
                break;
            default:
                throw failure("call-frame instruction the unwinder cannot express");
            }
        }
    }
}

std::vector<orc_row> orc_from_eh_frame(const object &obj)
{
    std::vector<orc_row> rows;
    std::optional<u32> eh;
    for (u32 i = 0; i < obj.secs.size(); i++)
        if (obj.secs[i].name == ".eh_frame")
            eh = i;
    if (!eh)
        throw failure("no .eh_frame: the module must be compiled with unwind tables");
    const std::vector<u8> &d = obj.secs[*eh].data;
    // The start of a function is known through the relocation of its address field, so relocations
    // are looked up by the offset they patch.
    std::map<u64, elf64::Rela> rel_at;
    if (auto r = obj.rela_for(*eh))
        for (const elf64::Rela &x : obj.relas(*r))
            rel_at[x.r_offset] = x;

    std::map<u64, cie_info> cies;
    std::vector<place> covered_ends;
    u64 p = 0;
    while (p + 4 <= d.size()) {
        u64 start = p;
        u32 len = read_at<u32>(d, p);
        if (len == 0)
            break;
        if (len == DWARF64_ESCAPE)
            throw failure("64-bit call-frame information");
        u64 body = p + 4, end = body + len;
        if (end > d.size())
            throw failure("truncated call-frame entry");
        u32 id = read_at<u32>(d, body);
        u64 q = body + 4;
        if (id == CIE_ID) {
            cie_info cie;
            u8 version = d.at(q++);
            if (version != CIE_VERSION_1 && version != CIE_VERSION_3)
                throw failure("call-frame version");
            std::string aug = cstr_at(d, q);
            q += aug.size() + 1;
            cie.code_align = uleb(d, q, end);
            cie.data_align = sleb(d, q, end);
            // Steps over the return-address register, which version 1 stores as one byte and
            // version 3 as LEB128.
            if (version == CIE_VERSION_1)
                q++;
            else
                uleb(d, q, end);
            if (!aug.empty() && aug[0] == 'z') {
                u64 alen = uleb(d, q, end);
                u64 aend = q + alen;
                // The letters follow the order of the data: R has one byte, while S marks a signal
                // frame and has none. Others, such as P and L for exception handling, are refused.
                for (char c : aug.substr(1)) {
                    if (c == 'R')
                        cie.fde_encoding = d.at(q++);
                    else if (c == 'S')
                        cie.signal = true;
                    else
                        throw failure("call-frame augmentation the module must not need");
                }
                q = aend;
            } else if (!aug.empty()) {
                throw failure("call-frame augmentation");
            }
            cie.insns = q;
            cie.insns_end = end;
            cies[start] = cie;
        } else {
            // The id counts back from its own position to the common entry: at body 0x1c an id of
            // 0x1c leads to offset 0. The common entry must come earlier in the section to be in
            // the table.
            u64 cie_off = body - id;
            auto c = cies.find(cie_off);
            if (c == cies.end())
                throw failure("call-frame entry without its common entry");
            const cie_info &cie = c->second;
            if ((cie.fde_encoding & DW_EH_PE_FORMAT_MASK) != DW_EH_PE_sdata4 &&
                (cie.fde_encoding & DW_EH_PE_FORMAT_MASK) != DW_EH_PE_udata4)
                throw failure("call-frame address encoding");
            auto r = rel_at.find(q);
            if (r == rel_at.end())
                throw failure("call-frame entry without a relocated start");
            place begin = obj.target(r->second);
            // Both formats accepted above are 4 bytes wide, so the function's length follows at q
            // + 4.
            u32 range = read_at<u32>(d, q + 4);
            q += 8;
            u64 aug_len = uleb(d, q, end);
            q += aug_len;
            cfa_state initial, st;
            u64 loc = 0;
            auto emit_none = [](u64, const cfa_state &) {};
            // The common instructions build the starting state, so initial is passed in both roles
            // and nothing is emitted. loc gets the function's real start afterwards.
            run_cfa(d, cie.insns, cie.insns_end, cie, initial, initial, loc, emit_none);
            st = initial;
            loc = begin.offset;
            std::optional<cfa_state> last;
            auto emit = [&](u64 at, const cfa_state &s) {
                // A new rule for another register leaves the state equal and needs no row. last
                // starts empty for each function, so its first state gets a row.
                if (last && *last == s)
                    return;
                rows.push_back({{begin.shndx, at}, orc_from_cfa(s, cie.signal)});
                last = s;
            };
            run_cfa(d, q, end, cie, st, initial, loc, emit);
            // The last state holds up to the function's end, and no advance follows to emit it.
            emit(loc, st);
            covered_ends.push_back({begin.shndx, begin.offset + range});
        }
        p = end;
    }
    // Nothing is known past the end of a function, until the next one.
    std::sort(rows.begin(), rows.end(), [](const orc_row &a, const orc_row &b) { return a.at < b.at; });
    for (const place &e : covered_ends) {
        // A function at 0x10 of length 0x20 ends at 0x30. A row that starts there takes over;
        // otherwise an undefined row stops the last rule from covering the padding.
        bool starts = std::any_of(rows.begin(), rows.end(), [&](const orc_row &r) { return r.at == e; });
        if (!starts) {
            orc_entry none{};
            none.sp_reg = ORC_REG_UNDEFINED;
            none.type = ORC_TYPE_UNDEFINED;
            rows.push_back({e, none});
        }
    }
    // The end rows were appended at the back, so the list is sorted again; the pass below finds
    // equal addresses only as neighbours.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const orc_row &a, const orc_row &b) { return a.at < b.at; });
    // Two rows at one address: the later one describes the code that runs.
    std::vector<orc_row> unique;
    for (const orc_row &r : rows) {
        if (!unique.empty() && unique.back().at == r.at)
            unique.back() = r;
        else
            unique.push_back(r);
    }
    return unique;
}

}  // namespace postlink

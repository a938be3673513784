// module_postlink <linked.o> <module.ko.unsigned>
//
// Completes a module linked with `ld -r`: adds what the compiler does not
// give. A `__pfx_` symbol for the 16 bytes of padding before each function;
// the lists of call, return, indirect-call and static-call sites the host
// rewrites at load; the host unwinder's records, derived from the
// compiler's .eh_frame (which is then dropped); the host's notes; and the
// GNU build-id, a SHA-1 over the finished image. The section header table
// ends the file.

#include <capstone/capstone.h>
#include <elf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/module/module_sign.h"
#include "tools/module/orc_format.h"

namespace {

struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct section {
    Elf64_Shdr hdr{};
    std::string name;
    std::vector<u8> data;
    bool drop = false;
};

struct symbol {
    Elf64_Sym sym{};
    std::string name;
    bool drop = false;
};

// A place inside a section of the input: (section index, offset).
struct place {
    u32 shndx;
    u64 offset;
    bool operator<(const place &o) const {
        return shndx != o.shndx ? shndx < o.shndx : offset < o.offset;
    }
    bool operator==(const place &o) const = default;
};

template <typename T> T read_at(const std::vector<u8> &d, u64 off) {
    if (off > d.size() || sizeof(T) > d.size() - off)
        throw failure("read outside the file");
    T v;
    std::memcpy(&v, d.data() + off, sizeof v);
    return v;
}

std::string cstr_at(const std::vector<u8> &d, u64 off) {
    if (off >= d.size())
        throw failure("name outside its string table");
    const char *s = reinterpret_cast<const char *>(d.data() + off);
    size_t n = strnlen(s, d.size() - off);
    if (n == d.size() - off)
        throw failure("unterminated name");
    return std::string(s, n);
}

template <typename T> void put(std::vector<u8> &d, const T &v) {
    const u8 *p = reinterpret_cast<const u8 *>(&v);
    d.insert(d.end(), p, p + sizeof v);
}

struct object {
    Elf64_Ehdr ehdr{};
    std::vector<section> secs;
    std::vector<symbol> syms;
    u32 symtab = 0;

    void read(const std::vector<u8> &file) {
        ehdr = read_at<Elf64_Ehdr>(file, 0);
        if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64 ||
            ehdr.e_ident[EI_DATA] != ELFDATA2LSB || ehdr.e_type != ET_REL ||
            ehdr.e_machine != EM_X86_64 || ehdr.e_shentsize != sizeof(Elf64_Shdr))
            throw failure("not an x86-64 relocatable ELF64 object");
        secs.resize(ehdr.e_shnum);
        for (u32 i = 0; i < ehdr.e_shnum; i++) {
            secs[i].hdr = read_at<Elf64_Shdr>(file, ehdr.e_shoff + u64(i) * sizeof(Elf64_Shdr));
            const Elf64_Shdr &h = secs[i].hdr;
            if (h.sh_type != SHT_NOBITS && h.sh_type != SHT_NULL) {
                if (h.sh_offset > file.size() || h.sh_size > file.size() - h.sh_offset)
                    throw failure("section outside the file");
                secs[i].data.assign(file.begin() + h.sh_offset, file.begin() + h.sh_offset + h.sh_size);
            }
            if (h.sh_type == SHT_SYMTAB)
                symtab = i;
        }
        if (ehdr.e_shstrndx >= secs.size())
            throw failure("no section names");
        for (auto &s : secs)
            s.name = cstr_at(secs[ehdr.e_shstrndx].data, s.hdr.sh_name);
        if (!symtab)
            throw failure("no symbol table");
        const section &st = secs[symtab];
        const std::vector<u8> &strtab = secs.at(st.hdr.sh_link).data;
        for (u64 off = 0; off + sizeof(Elf64_Sym) <= st.data.size(); off += sizeof(Elf64_Sym)) {
            symbol s;
            s.sym = read_at<Elf64_Sym>(st.data, off);
            s.name = cstr_at(strtab, s.sym.st_name);
            syms.push_back(s);
        }
    }

    std::vector<Elf64_Rela> relas(u32 rela_index) const {
        std::vector<Elf64_Rela> out;
        const auto &d = secs[rela_index].data;
        for (u64 off = 0; off + sizeof(Elf64_Rela) <= d.size(); off += sizeof(Elf64_Rela))
            out.push_back(read_at<Elf64_Rela>(d, off));
        return out;
    }

    // The RELA section that relocates section i, if any.
    std::optional<u32> rela_for(u32 i) const {
        for (u32 r = 0; r < secs.size(); r++)
            if (secs[r].hdr.sh_type == SHT_RELA && secs[r].hdr.sh_info == i)
                return r;
        return std::nullopt;
    }

    const symbol &sym(u64 index) const {
        if (index >= syms.size())
            throw failure("relocation names a symbol outside the table");
        return syms[index];
    }

    // Where a relocation's symbol plus addend points, for symbols defined here.
    place target(const Elf64_Rela &r) const {
        const symbol &s = sym(ELF64_R_SYM(r.r_info));
        if (s.sym.st_shndx == SHN_UNDEF || s.sym.st_shndx >= SHN_LORESERVE)
            throw failure("unwind information refers to an undefined symbol");
        return {s.sym.st_shndx, s.sym.st_value + r.r_addend};
    }

    std::optional<u32> section_symbol(u32 shndx) const {
        for (u32 i = 0; i < syms.size(); i++)
            if (ELF64_ST_TYPE(syms[i].sym.st_info) == STT_SECTION && syms[i].sym.st_shndx == shndx)
                return i;
        return std::nullopt;
    }
};

// ---------------------------------------------------------------------------
// Site lists.

struct site_lists {
    std::vector<place> call, ret, retpoline, static_call;
};

bool is_jcc_rel32(const std::vector<u8> &code, u64 field) {
    return field >= 2 && code[field - 2] == 0x0f && (code[field - 1] & 0xf0) == 0x80;
}

// A direct call between two functions of one section carries no
// relocation: the assembler resolved it. It is a call site all the same, so
// each function of the section is decoded to find such calls.
void add_resolved_calls(const object &obj, u32 i, const std::set<u64> &relocated,
                        std::vector<place> &calls) {
    const section &s = obj.secs[i];
    std::set<u64> entries;
    for (const symbol &f : obj.syms)
        if (ELF64_ST_TYPE(f.sym.st_info) == STT_FUNC && f.sym.st_shndx == i)
            entries.insert(f.sym.st_value);
    struct decoder {
        csh handle = 0;
        cs_insn *insn = nullptr;
        ~decoder() {
            if (insn)
                cs_free(insn, 1);
            if (handle)
                cs_close(&handle);
        }
    } dec;
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &dec.handle) != CS_ERR_OK || !(dec.insn = cs_malloc(dec.handle)))
        throw failure("cannot start the disassembler");
    std::set<u64> found;
    for (const symbol &f : obj.syms) {
        if (ELF64_ST_TYPE(f.sym.st_info) != STT_FUNC || f.sym.st_shndx != i)
            continue;
        u64 at = f.sym.st_value;
        if (at > s.data.size() || f.sym.st_size > s.data.size() - at)
            throw failure("function " + f.name + " runs off its section");
        const u8 *code = s.data.data() + at;
        size_t left = f.sym.st_size;
        u64 addr = at;
        while (left) {
            if (!cs_disasm_iter(dec.handle, &code, &left, &addr, dec.insn))
                throw failure("cannot decode " + f.name + " at offset " + std::to_string(addr - at));
            const cs_insn &x = *dec.insn;
            if (x.size != 5 || x.bytes[0] != 0xe8 || relocated.count(x.address + 1))
                continue;
            s32 rel;
            std::memcpy(&rel, x.bytes + 1, 4);
            if (!entries.count(x.address + 5 + s64(rel)))
                throw failure("call from " + f.name + " into the middle of a function");
            found.insert(x.address);
        }
    }
    for (u64 a : found)
        calls.push_back({i, a});
}

site_lists find_sites(const object &obj) {
    site_lists sites;
    for (u32 i = 0; i < obj.secs.size(); i++) {
        const section &s = obj.secs[i];
        if (s.hdr.sh_type != SHT_PROGBITS || !(s.hdr.sh_flags & SHF_EXECINSTR))
            continue;
        auto rela = obj.rela_for(i);
        std::set<u64> relocated;
        if (rela)
            for (const Elf64_Rela &r : obj.relas(*rela))
                relocated.insert(r.r_offset);
        add_resolved_calls(obj, i, relocated, sites.call);
        if (!rela)
            continue;
        for (const Elf64_Rela &r : obj.relas(*rela)) {
            u32 type = ELF64_R_TYPE(r.r_info);
            if (type != R_X86_64_PLT32 && type != R_X86_64_PC32)
                continue;
            const std::string &name = obj.sym(ELF64_R_SYM(r.r_info)).name;
            u64 field = r.r_offset;
            if (field < 1 || field + 4 > s.data.size())
                throw failure("relocation outside its section");
            bool call = s.data[field - 1] == 0xe8;
            bool jmp = s.data[field - 1] == 0xe9;
            bool jcc = is_jcc_rel32(s.data, field);
            if (!call && !jmp && !jcc)
                continue;
            place insn{i, field - (jcc ? 2 : 1)};
            if (name == "__fentry__")
                continue;  // listed in __mcount_loc by the compiler
            if (name == "__x86_return_thunk") {
                if (call)
                    throw failure("call of the return thunk");
                sites.ret.push_back(insn);
            } else if (name.rfind("__x86_indirect_thunk_", 0) == 0) {
                sites.retpoline.push_back(insn);
            } else if (name.rfind("__SCT__", 0) == 0) {
                sites.static_call.push_back(insn);
            } else if (call && type == R_X86_64_PLT32) {
                sites.call.push_back(insn);
            }
        }
    }
    for (auto *v : {&sites.call, &sites.ret, &sites.retpoline, &sites.static_call})
        std::sort(v->begin(), v->end());
    return sites;
}

// ---------------------------------------------------------------------------
// Unwinder records from the call-frame information.

u64 uleb(const std::vector<u8> &d, u64 &p, u64 end) {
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

s64 sleb(const std::vector<u8> &d, u64 &p, u64 end) {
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
    if (shift < 64 && (b & 0x40))
        v |= -(s64(1) << shift);
    return v;
}

struct cfa_state {
    u32 cfa_reg = 7;  // DWARF numbering: 6 rbp, 7 rsp
    s64 cfa_off = 8;
    std::optional<s64> rbp_off;  // rbp saved at CFA + this
    bool operator==(const cfa_state &) const = default;
};

struct cie_info {
    u64 code_align = 1;
    s64 data_align = -8;
    u8 fde_encoding = 0;
    bool signal = false;
    u64 insns = 0, insns_end = 0;
};

constexpr u32 DWARF_RBP = 6, DWARF_RSP = 7;

struct orc_row {
    place at;
    orc_entry entry;
};

orc_entry orc_from_cfa(const cfa_state &st, bool signal) {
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

void run_cfa(const std::vector<u8> &d, u64 p, u64 end, const cie_info &cie, cfa_state &st,
             const cfa_state &initial, u64 &loc, const std::function<void(u64, const cfa_state &)> &emit) {
    std::vector<cfa_state> stack;
    while (p < end) {
        u8 op = d[p++];
        u8 hi = op & 0xc0, lo = op & 0x3f;
        auto advance = [&](u64 delta) {
            emit(loc, st);
            loc += delta * cie.code_align;
        };
        auto set_reg = [&](u64 reg, std::optional<s64> off) {
            if (reg == DWARF_RBP)
                st.rbp_off = off;
        };
        if (hi == 0x40) {
            advance(lo);
        } else if (hi == 0x80) {
            set_reg(lo, s64(uleb(d, p, end)) * cie.data_align);
        } else if (hi == 0xc0) {
            if (lo == DWARF_RBP)
                st.rbp_off = initial.rbp_off;
        } else {
            switch (op) {
            case 0x00: break;  // nop
            case 0x02: if (p + 1 > end) throw failure("truncated"); advance(d[p]); p += 1; break;
            case 0x03: if (p + 2 > end) throw failure("truncated"); advance(read_at<u16>(d, p)); p += 2; break;
            case 0x04: if (p + 4 > end) throw failure("truncated"); advance(read_at<u32>(d, p)); p += 4; break;
            case 0x05: { u64 r = uleb(d, p, end); set_reg(r, s64(uleb(d, p, end)) * cie.data_align); break; }
            case 0x06: if (uleb(d, p, end) == DWARF_RBP) st.rbp_off = initial.rbp_off; break;
            case 0x07: case 0x08: set_reg(uleb(d, p, end), std::nullopt); break;
            case 0x09: { u64 r = uleb(d, p, end); uleb(d, p, end); set_reg(r, std::nullopt); break; }
            case 0x0a: stack.push_back(st); break;
            case 0x0b:
                if (stack.empty())
                    throw failure("unbalanced call-frame state");
                st = stack.back();
                stack.pop_back();
                break;
            case 0x0c: st.cfa_reg = u32(uleb(d, p, end)); st.cfa_off = s64(uleb(d, p, end)); break;
            case 0x0d: st.cfa_reg = u32(uleb(d, p, end)); break;
            case 0x0e: st.cfa_off = s64(uleb(d, p, end)); break;
            case 0x11: { u64 r = uleb(d, p, end); set_reg(r, sleb(d, p, end) * cie.data_align); break; }
            case 0x12: st.cfa_reg = u32(uleb(d, p, end)); st.cfa_off = sleb(d, p, end) * cie.data_align; break;
            case 0x13: st.cfa_off = sleb(d, p, end) * cie.data_align; break;
            case 0x2e: uleb(d, p, end); break;  // argument size
            default:
                throw failure("call-frame instruction the unwinder cannot express");
            }
        }
    }
}

std::vector<orc_row> orc_from_eh_frame(const object &obj) {
    std::vector<orc_row> rows;
    std::optional<u32> eh;
    for (u32 i = 0; i < obj.secs.size(); i++)
        if (obj.secs[i].name == ".eh_frame")
            eh = i;
    if (!eh)
        throw failure("no .eh_frame: the module must be compiled with unwind tables");
    const std::vector<u8> &d = obj.secs[*eh].data;
    std::map<u64, Elf64_Rela> rel_at;
    if (auto r = obj.rela_for(*eh))
        for (const Elf64_Rela &x : obj.relas(*r))
            rel_at[x.r_offset] = x;

    std::map<u64, cie_info> cies;
    std::vector<place> covered_ends;
    u64 p = 0;
    while (p + 4 <= d.size()) {
        u64 start = p;
        u32 len = read_at<u32>(d, p);
        if (len == 0)
            break;
        if (len == 0xffffffff)
            throw failure("64-bit call-frame information");
        u64 body = p + 4, end = body + len;
        if (end > d.size())
            throw failure("truncated call-frame entry");
        u32 id = read_at<u32>(d, body);
        u64 q = body + 4;
        if (id == 0) {
            cie_info cie;
            u8 version = d.at(q++);
            if (version != 1 && version != 3)
                throw failure("call-frame version");
            std::string aug = cstr_at(d, q);
            q += aug.size() + 1;
            cie.code_align = uleb(d, q, end);
            cie.data_align = sleb(d, q, end);
            if (version == 1)
                q++;
            else
                uleb(d, q, end);
            if (!aug.empty() && aug[0] == 'z') {
                u64 alen = uleb(d, q, end);
                u64 aend = q + alen;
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
            u64 cie_off = body - id;
            auto c = cies.find(cie_off);
            if (c == cies.end())
                throw failure("call-frame entry without its common entry");
            const cie_info &cie = c->second;
            if ((cie.fde_encoding & 0x0f) != 0x0b && (cie.fde_encoding & 0x0f) != 0x03)
                throw failure("call-frame address encoding");
            auto r = rel_at.find(q);
            if (r == rel_at.end())
                throw failure("call-frame entry without a relocated start");
            place begin = obj.target(r->second);
            u32 range = read_at<u32>(d, q + 4);
            q += 8;
            u64 aug_len = uleb(d, q, end);
            q += aug_len;
            cfa_state initial, st;
            u64 loc = 0;
            auto emit_none = [](u64, const cfa_state &) {};
            run_cfa(d, cie.insns, cie.insns_end, cie, initial, initial, loc, emit_none);
            st = initial;
            loc = begin.offset;
            std::optional<cfa_state> last;
            auto emit = [&](u64 at, const cfa_state &s) {
                if (last && *last == s)
                    return;
                rows.push_back({{begin.shndx, at}, orc_from_cfa(s, cie.signal)});
                last = s;
            };
            run_cfa(d, q, end, cie, st, initial, loc, emit);
            emit(loc, st);
            covered_ends.push_back({begin.shndx, begin.offset + range});
        }
        p = end;
    }
    // Nothing is known past the end of a function, until the next one.
    std::sort(rows.begin(), rows.end(), [](const orc_row &a, const orc_row &b) { return a.at < b.at; });
    for (const place &e : covered_ends) {
        bool starts = std::any_of(rows.begin(), rows.end(), [&](const orc_row &r) { return r.at == e; });
        if (!starts) {
            orc_entry none{};
            none.sp_reg = ORC_REG_UNDEFINED;
            none.type = ORC_TYPE_UNDEFINED;
            rows.push_back({e, none});
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const orc_row &a, const orc_row &b) { return a.at < b.at; });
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

// ---------------------------------------------------------------------------
// The export table, sorted by name so the host can search it.

void sort_ksymtab(object &obj) {
    std::optional<u32> tab;
    for (u32 i = 0; i < obj.secs.size(); i++)
        if (obj.secs[i].name == "__ksymtab")
            tab = i;
    if (!tab)
        return;
    constexpr u64 ENTRY = 12;
    section &t = obj.secs[*tab];
    if (t.data.size() % ENTRY)
        throw failure("__ksymtab is not made of 12-byte entries");
    auto rela = obj.rela_for(*tab);
    if (!rela)
        throw failure("__ksymtab without relocations");
    std::vector<Elf64_Rela> rels = obj.relas(*rela);
    size_t n = t.data.size() / ENTRY;
    std::vector<std::string> names(n);
    for (const Elf64_Rela &r : rels) {
        if (ELF64_R_TYPE(r.r_info) != R_X86_64_PC32)
            throw failure("__ksymtab entry that is not place-relative");
        if (r.r_offset % ENTRY == 4) {
            place p = obj.target(r);
            names.at(r.r_offset / ENTRY) = cstr_at(obj.secs.at(p.shndx).data, p.offset);
        }
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
    std::vector<u64> new_pos(n);
    for (size_t k = 0; k < n; k++)
        new_pos[order[k]] = k * ENTRY;
    for (Elf64_Rela &r : rels)
        r.r_offset = new_pos[r.r_offset / ENTRY] + r.r_offset % ENTRY;
    std::sort(rels.begin(), rels.end(), [](const Elf64_Rela &a, const Elf64_Rela &b) { return a.r_offset < b.r_offset; });
    obj.secs[*rela].data.clear();
    for (const Elf64_Rela &r : rels)
        put(obj.secs[*rela].data, r);
    for (symbol &s : obj.syms)
        if (s.sym.st_shndx == *tab && ELF64_ST_TYPE(s.sym.st_info) != STT_SECTION)
            s.sym.st_value = new_pos.at(s.sym.st_value / ENTRY) + s.sym.st_value % ENTRY;
}

// ---------------------------------------------------------------------------
// Output.

void align_to(std::vector<u8> &d, u64 a) {
    if (a > 1)
        d.resize((d.size() + a - 1) / a * a, 0);
}

std::vector<u8> note(const char *owner, u32 type, const std::vector<u8> &desc) {
    std::vector<u8> n;
    u32 namesz = static_cast<u32>(std::strlen(owner) + 1);
    put<u32>(n, namesz);
    put<u32>(n, static_cast<u32>(desc.size()));
    put<u32>(n, type);
    n.insert(n.end(), owner, owner + namesz);
    align_to(n, 4);
    n.insert(n.end(), desc.begin(), desc.end());
    align_to(n, 4);
    return n;
}

struct new_section {
    std::string name;
    u32 type;
    u64 flags;
    u64 align;
    u64 entsize;
    std::vector<u8> data;
    // For a RELA section: the section it relocates (index into the output
    // list of new sections, resolved at write time).
    int relocates = -1;
};

class writer {
  public:
    explicit writer(object &obj) : obj_(obj) {}

    std::vector<u8> build(const site_lists &sites, const std::vector<orc_row> &orc) {
        drop_eh_frame();
        add_prefix_symbols();
        plan_symbols();

        add_site_list(".call_sites", sites.call);
        add_site_list(".retpoline_sites", sites.retpoline);
        add_site_list(".return_sites", sites.ret);
        add_site_list(".static_call_sites", sites.static_call);
        add_orc(orc);
        add_notes();
        return emit();
    }

  private:
    object &obj_;
    std::vector<new_section> extra_;
    std::vector<u32> sym_map_;  // old symbol index -> new
    std::vector<symbol> out_syms_;
    u32 first_global_ = 0;
    // Pending relocations of new sections: (extra index, offset, place, type).
    struct pending {
        int extra;
        u64 offset;
        place to;
        u32 type;
    };
    std::vector<pending> pending_;

    void drop_eh_frame() {
        for (u32 i = 0; i < obj_.secs.size(); i++) {
            section &s = obj_.secs[i];
            if (s.name == ".eh_frame")
                s.drop = true;
            if (s.hdr.sh_type == SHT_RELA && obj_.secs[s.hdr.sh_info].name == ".eh_frame")
                s.drop = true;
        }
        for (u32 i = 0; i < obj_.secs.size(); i++) {
            if (!obj_.secs[i].drop)
                continue;
            for (symbol &s : obj_.syms)
                if (s.sym.st_shndx == i) {
                    if (ELF64_ST_TYPE(s.sym.st_info) != STT_SECTION)
                        throw failure("symbol " + s.name + " lives in a dropped section");
                    s.drop = true;
                }
        }
    }

    void add_prefix_symbols() {
        std::vector<symbol> added;
        for (const symbol &s : obj_.syms) {
            if (ELF64_ST_TYPE(s.sym.st_info) != STT_FUNC || s.sym.st_shndx == SHN_UNDEF ||
                s.sym.st_shndx >= SHN_LORESERVE || s.name.rfind("__pfx_", 0) == 0)
                continue;
            // A split-off cold part is entered by a jump from its function.
            if (s.name.find(".cold") != std::string::npos)
                continue;
            const section &sec = obj_.secs.at(s.sym.st_shndx);
            u64 v = s.sym.st_value;
            if (v < 16 || v > sec.data.size())
                throw failure("function " + s.name + " has no padding before it");
            for (u64 k = v - 16; k < v; k++)
                if (sec.data[k] != 0x90)
                    throw failure("function " + s.name + " is not preceded by 16 bytes of padding");
            symbol p = s;
            p.name = "__pfx_" + s.name;
            p.sym.st_value = v - 16;
            p.sym.st_size = 16;
            added.push_back(p);
        }
        for (const symbol &p : added)
            obj_.syms.push_back(p);
    }

    // Locals first, then globals; every old index gets its new one.
    void plan_symbols() {
        sym_map_.assign(obj_.syms.size(), 0);
        out_syms_.push_back(symbol{});
        for (int pass = 0; pass < 2; pass++) {
            if (pass == 1)
                first_global_ = static_cast<u32>(out_syms_.size());
            for (u32 i = 1; i < obj_.syms.size(); i++) {
                const symbol &s = obj_.syms[i];
                bool local = ELF64_ST_BIND(s.sym.st_info) == STB_LOCAL;
                if (s.drop || local != (pass == 0))
                    continue;
                sym_map_[i] = static_cast<u32>(out_syms_.size());
                out_syms_.push_back(s);
            }
        }
    }

    int add(new_section s) {
        extra_.push_back(std::move(s));
        return static_cast<int>(extra_.size() - 1);
    }

    void add_site_list(const char *name, const std::vector<place> &sites) {
        if (sites.empty())
            return;
        int idx = add({name, SHT_PROGBITS, SHF_ALLOC, 4, 0, {}});
        for (const place &p : sites) {
            pending_.push_back({idx, extra_[idx].data.size(), p, R_X86_64_PC32});
            put<s32>(extra_[idx].data, 0);
        }
    }

    void add_orc(const std::vector<orc_row> &orc) {
        unsigned char hash[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char *>(orc_format_text), sizeof orc_format_text - 1, hash);
        static_assert(SHA_DIGEST_LENGTH == ORC_HEADER_SIZE);
        add({".orc_header", SHT_PROGBITS, SHF_ALLOC, 4, 0, std::vector<u8>(hash, hash + sizeof hash)});
        int ip = add({".orc_unwind_ip", SHT_PROGBITS, SHF_ALLOC, 4, 0, {}});
        int un = add({".orc_unwind", SHT_PROGBITS, SHF_ALLOC, 2, 0, {}});
        for (const orc_row &r : orc) {
            pending_.push_back({ip, extra_[ip].data.size(), r.at, R_X86_64_PC32});
            put<s32>(extra_[ip].data, 0);
            put(extra_[un].data, r.entry);
        }
    }

    void add_notes() {
        std::vector<u8> notes = note("Tovra", 0x101, {0, 0, 0, 0});
        std::vector<u8> second = note("Tovra", 0x100, {0});
        notes.insert(notes.end(), second.begin(), second.end());
        add({".note.Tovra", SHT_NOTE, SHF_ALLOC, 4, 0, notes});
        add({".note.gnu.build-id", SHT_NOTE, SHF_ALLOC, 4, 0,
             note("GNU", NT_GNU_BUILD_ID, std::vector<u8>(SHA_DIGEST_LENGTH, 0))});
    }

    std::vector<u8> emit() {
        // Output order: kept sections (their RELA after them, symbol and
        // string tables last), then the new sections with their RELA.
        struct out_sec {
            Elf64_Shdr hdr{};
            std::string name;
            std::vector<u8> data;
            int old = -1;    // index in the input
            int extra = -1;  // index in extra_
            int link_old = -1, info_old = -1;
        };
        std::vector<out_sec> out(1);
        std::vector<u32> sec_map(obj_.secs.size(), 0);
        u32 old_strtab = obj_.secs[obj_.symtab].hdr.sh_link;
        for (u32 i = 1; i < obj_.secs.size(); i++) {
            const section &s = obj_.secs[i];
            if (s.drop || i == obj_.symtab || i == old_strtab || i == obj_.ehdr.e_shstrndx)
                continue;
            sec_map[i] = static_cast<u32>(out.size());
            out_sec o;
            o.hdr = s.hdr;
            o.name = s.name;
            o.data = s.data;
            o.old = static_cast<int>(i);
            out.push_back(o);
        }
        std::vector<u32> extra_map(extra_.size());
        std::vector<std::vector<Elf64_Rela>> extra_relas(extra_.size());
        for (u32 e = 0; e < extra_.size(); e++) {
            extra_map[e] = static_cast<u32>(out.size());
            out_sec o;
            o.name = extra_[e].name;
            o.hdr.sh_type = extra_[e].type;
            o.hdr.sh_flags = extra_[e].flags;
            o.hdr.sh_addralign = extra_[e].align;
            o.hdr.sh_entsize = extra_[e].entsize;
            o.data = extra_[e].data;
            o.extra = static_cast<int>(e);
            out.push_back(o);
        }
        for (const pending &p : pending_) {
            auto ss = obj_.section_symbol(p.to.shndx);
            if (!ss || !sym_map_[*ss])
                throw failure("no section symbol for " + obj_.secs[p.to.shndx].name);
            Elf64_Rela r{};
            r.r_offset = p.offset;
            r.r_info = ELF64_R_INFO(sym_map_[*ss], p.type);
            r.r_addend = static_cast<s64>(p.to.offset);
            extra_relas[p.extra].push_back(r);
        }
        std::vector<std::pair<u32, u32>> new_relas;  // (out index of rela, out index of target)
        for (u32 e = 0; e < extra_.size(); e++) {
            if (extra_relas[e].empty())
                continue;
            out_sec o;
            o.name = ".rela" + extra_[e].name;
            o.hdr.sh_type = SHT_RELA;
            o.hdr.sh_flags = SHF_INFO_LINK;
            o.hdr.sh_addralign = 8;
            o.hdr.sh_entsize = sizeof(Elf64_Rela);
            for (const Elf64_Rela &r : extra_relas[e])
                put(o.data, r);
            new_relas.push_back({static_cast<u32>(out.size()), extra_map[e]});
            out.push_back(o);
        }
        u32 symtab_idx = static_cast<u32>(out.size());
        u32 strtab_idx = symtab_idx + 1;
        u32 shstrtab_idx = symtab_idx + 2;

        // Symbol and string tables.
        std::vector<u8> strtab(1, 0), symdata;
        for (const symbol &s : out_syms_) {
            Elf64_Sym sym = s.sym;
            if (&s == &out_syms_[0]) {
                sym = Elf64_Sym{};
            } else {
                if (s.name.empty() || ELF64_ST_TYPE(sym.st_info) == STT_SECTION) {
                    sym.st_name = 0;
                } else {
                    sym.st_name = static_cast<u32>(strtab.size());
                    strtab.insert(strtab.end(), s.name.begin(), s.name.end());
                    strtab.push_back(0);
                }
                if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE)
                    sym.st_shndx = static_cast<u16>(sec_map.at(sym.st_shndx));
            }
            put(symdata, sym);
        }
        out_sec st;
        st.name = ".symtab";
        st.hdr.sh_type = SHT_SYMTAB;
        st.hdr.sh_link = strtab_idx;
        st.hdr.sh_info = first_global_;
        st.hdr.sh_addralign = 8;
        st.hdr.sh_entsize = sizeof(Elf64_Sym);
        st.data = symdata;
        out.push_back(st);
        out_sec str;
        str.name = ".strtab";
        str.hdr.sh_type = SHT_STRTAB;
        str.hdr.sh_addralign = 1;
        str.data = strtab;
        out.push_back(str);
        out_sec shs;
        shs.name = ".shstrtab";
        shs.hdr.sh_type = SHT_STRTAB;
        shs.hdr.sh_addralign = 1;
        out.push_back(shs);

        // Links, infos and the relocations of kept sections.
        for (out_sec &o : out) {
            if (o.old < 0)
                continue;
            Elf64_Shdr &h = o.hdr;
            if (h.sh_type == SHT_RELA) {
                h.sh_link = symtab_idx;
                h.sh_info = sec_map.at(h.sh_info);
                if (!h.sh_info)
                    throw failure("relocations for a dropped section");
                for (u64 off = 0; off + sizeof(Elf64_Rela) <= o.data.size(); off += sizeof(Elf64_Rela)) {
                    Elf64_Rela r = read_at<Elf64_Rela>(o.data, off);
                    u64 sym = ELF64_R_SYM(r.r_info);
                    if (sym >= sym_map_.size() || (sym && !sym_map_[sym]))
                        throw failure("relocation against a dropped symbol");
                    r.r_info = ELF64_R_INFO(sym_map_[sym], ELF64_R_TYPE(r.r_info));
                    std::memcpy(o.data.data() + off, &r, sizeof r);
                }
            } else if (h.sh_type == SHT_GROUP) {
                h.sh_link = symtab_idx;
                h.sh_info = sym_map_.at(h.sh_info);
                for (u64 off = 4; off + 4 <= o.data.size(); off += 4) {
                    u32 member = sec_map.at(read_at<u32>(o.data, off));
                    std::memcpy(o.data.data() + off, &member, 4);
                }
            } else if (h.sh_link) {
                h.sh_link = sec_map.at(h.sh_link);
            }
        }
        for (auto [rela, target] : new_relas) {
            out[rela].hdr.sh_link = symtab_idx;
            out[rela].hdr.sh_info = target;
        }

        // Section names.
        std::vector<u8> shstr(1, 0);
        for (out_sec &o : out) {
            if (o.name.empty())
                continue;
            o.hdr.sh_name = static_cast<u32>(shstr.size());
            shstr.insert(shstr.end(), o.name.begin(), o.name.end());
            shstr.push_back(0);
        }
        out[shstrtab_idx].data = shstr;

        // Layout: header, section contents, section header table last.
        std::vector<u8> file(sizeof(Elf64_Ehdr), 0);
        u64 build_id_desc = 0;
        for (u32 i = 1; i < out.size(); i++) {
            out_sec &o = out[i];
            o.hdr.sh_addr = 0;
            if (o.hdr.sh_type == SHT_NOBITS) {
                o.hdr.sh_offset = file.size();
                continue;
            }
            align_to(file, std::max<u64>(o.hdr.sh_addralign, 1));
            o.hdr.sh_offset = file.size();
            o.hdr.sh_size = o.data.size();
            if (o.name == ".note.gnu.build-id")
                build_id_desc = file.size() + 16;
            file.insert(file.end(), o.data.begin(), o.data.end());
        }
        align_to(file, 8);
        Elf64_Ehdr eh = obj_.ehdr;
        eh.e_shoff = file.size();
        eh.e_shnum = static_cast<u16>(out.size());
        eh.e_shstrndx = static_cast<u16>(shstrtab_idx);
        eh.e_phoff = 0;
        eh.e_phnum = 0;
        eh.e_phentsize = 0;
        std::memcpy(file.data(), &eh, sizeof eh);
        for (const out_sec &o : out)
            put(file, o.hdr);

        // The build-id: SHA-1 of the finished image with its own field zero.
        unsigned char id[SHA_DIGEST_LENGTH];
        SHA1(file.data(), file.size(), id);
        std::memcpy(file.data() + build_id_desc, id, sizeof id);
        return file;
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: module_postlink LINKED.o MODULE.ko.unsigned\n");
        return 2;
    }
    std::string error;
    std::vector<u8> input;
    if (!module_read_file(argv[1], input, error)) {
        std::fprintf(stderr, "module_postlink: %s\n", error.c_str());
        return 1;
    }
    try {
        object obj;
        obj.read(input);
        sort_ksymtab(obj);
        site_lists sites = find_sites(obj);
        std::vector<orc_row> orc = orc_from_eh_frame(obj);
        writer w(obj);
        std::vector<u8> out = w.build(sites, orc);
        if (!module_write_file(argv[2], out, error))
            throw failure(error);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "module_postlink: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}

/*
 * Finds the instructions the host has to rewrite and puts the export table in name order.
 * find_sites reads the opcode bytes in front of each relocated field to tell what instruction it
 * is, then sorts the sites by target name; calls without a relocation come from decoding the
 * functions. sort_ksymtab is independent of that and changes the object in place, moving
 * relocations and symbols but no section bytes. Input that breaks an assumption throws failure.
 */
#include "tools/module/postlink_sites.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <set>

namespace postlink {

// A near conditional jump is 0f 80 to 0f 8f and then the displacement, so its opcode takes two
// bytes before the field. The field >= 2 test keeps both reads inside the section.
static bool is_jcc_rel32(const std::vector<u8> &code, u64 field)
{
    return field >= 2 && code[field - 2] == 0x0f && (code[field - 1] & 0xf0) == 0x80;
}

// A direct call between two functions of one section carries no
// relocation: the assembler resolved it. It is a call site all the same, so
// each function of the section is decoded to find such calls.
static void add_resolved_calls(const object &obj, u32 i, const std::set<u64> &relocated,
                               std::vector<place> &calls)
{
    const section &s = obj.secs[i];
    std::set<u64> entries;
    for (const symbol &f : obj.syms)
        if (elf64::st_type(f.sym.st_info) == elf64::STT_FUNC && f.sym.st_shndx == i)
            entries.insert(f.sym.st_value);
    // The destructor also runs when a throw below leaves the function, and frees the instruction
    // before closing the handle.
    struct decoder {
        csh handle = 0;
        cs_insn *insn = nullptr;
        ~decoder()
        {
            if (insn)
                cs_free(insn, 1);
            if (handle)
                cs_close(&handle);
        }
    } dec;
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &dec.handle) != CS_ERR_OK || !(dec.insn = cs_malloc(dec.handle)))
        throw failure("cannot start the disassembler");
    // A set, because two symbols may name the same code and each call must be listed once.
    std::set<u64> found;
    for (const symbol &f : obj.syms) {
        if (elf64::st_type(f.sym.st_info) != elf64::STT_FUNC || f.sym.st_shndx != i)
            continue;
        u64 at = f.sym.st_value;
        // Comparing with the space left avoids the overflow that at + st_size could have.
        if (at > s.data.size() || f.sym.st_size > s.data.size() - at)
            throw failure("function " + f.name + " runs off its section");
        const u8 *code = s.data.data() + at;
        size_t left = f.sym.st_size;
        u64 addr = at;
        while (left) {
            // Each step advances code, left and addr past one instruction. Since addr starts at
            // the function's section offset, x.address is a section offset too.
            if (!cs_disasm_iter(dec.handle, &code, &left, &addr, dec.insn))
                throw failure("cannot decode " + f.name + " at offset " + std::to_string(addr - at));
            const cs_insn &x = *dec.insn;
            // The displacement starts one byte into the call, so a relocated call has its
            // relocation at x.address + 1; find_sites lists those itself.
            if (x.size != 5 || x.bytes[0] != 0xe8 || relocated.count(x.address + 1))
                continue;
            s32 rel;
            std::memcpy(&rel, x.bytes + 1, 4);
            // The displacement counts from the end of the call: at 0x100 with rel 0x2b the target
            // is 0x105 + 0x2b = 0x130, which must be a function's start.
            if (!entries.count(x.address + 5 + s64(rel)))
                throw failure("call from " + f.name + " into the middle of a function");
            found.insert(x.address);
        }
    }
    for (u64 a : found)
        calls.push_back({i, a});
}

site_lists find_sites(const object &obj)
{
    site_lists sites;
    for (u32 i = 0; i < obj.secs.size(); i++) {
        const section &s = obj.secs[i];
        if (s.hdr.sh_type != elf64::SHT_PROGBITS || !(s.hdr.sh_flags & elf64::SHF_EXECINSTR))
            continue;
        auto rela = obj.rela_for(i);
        std::set<u64> relocated;
        if (rela)
            for (const elf64::Rela &r : obj.relas(*rela))
                relocated.insert(r.r_offset);
        // Runs before the rela check, since a section may have resolved calls and no relocations
        // at all.
        add_resolved_calls(obj, i, relocated, sites.call);
        if (!rela)
            continue;
        for (const elf64::Rela &r : obj.relas(*rela)) {
            u32 type = elf64::r_type(r.r_info);
            if (type != elf64::R_X86_64_PLT32 && type != elf64::R_X86_64_PC32)
                continue;
            const std::string &name = obj.sym(elf64::r_sym(r.r_info)).name;
            u64 field = r.r_offset;
            if (field < 1 || field + 4 > s.data.size())
                throw failure("relocation outside its section");
            bool call = s.data[field - 1] == 0xe8;
            bool jmp = s.data[field - 1] == 0xe9;
            bool jcc = is_jcc_rel32(s.data, field);
            if (!call && !jmp && !jcc)
                continue;
            // The relocation marks the displacement, the list wants the instruction: a call with
            // its field at 0x41, or a conditional jump with it at 0x42, starts at 0x40.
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
            } else if (call && type == elf64::R_X86_64_PLT32) {
                sites.call.push_back(insn);
            }
        }
    }
    for (auto *v : {&sites.call, &sites.ret, &sites.retpoline, &sites.static_call})
        std::sort(v->begin(), v->end());
    return sites;
}

// __ksymtab entries: three place-relative 32-bit offsets (symbol, name,
// namespace).
constexpr u64 KSYMTAB_ENTRY = 12;
constexpr u64 KSYMTAB_NAME_FIELD = 4;

void sort_ksymtab(object &obj)
{
    std::optional<u32> tab;
    for (u32 i = 0; i < obj.secs.size(); i++)
        if (obj.secs[i].name == "__ksymtab")
            tab = i;
    if (!tab)
        return;
    section &t = obj.secs[*tab];
    if (t.data.size() % KSYMTAB_ENTRY)
        throw failure("__ksymtab is not made of 12-byte entries");
    auto rela = obj.rela_for(*tab);
    if (!rela)
        throw failure("__ksymtab without relocations");
    std::vector<elf64::Rela> rels = obj.relas(*rela);
    size_t n = t.data.size() / KSYMTAB_ENTRY;
    std::vector<std::string> names(n);
    for (const elf64::Rela &r : rels) {
        if (elf64::r_type(r.r_info) != elf64::R_X86_64_PC32)
            throw failure("__ksymtab entry that is not place-relative");
        // Offset 28 is 4 modulo 12, so it is the name field of entry 28 / 12 = 2.
        if (r.r_offset % KSYMTAB_ENTRY == KSYMTAB_NAME_FIELD) {
            place p = obj.target(r);
            names.at(r.r_offset / KSYMTAB_ENTRY) = cstr_at(obj.secs.at(p.shndx).data, p.offset);
        }
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
    // The inverse of order: if order is {2, 0, 1}, old entry 2 moves to 0, entry 0 to 12 and entry
    // 1 to 24.
    std::vector<u64> new_pos(n);
    for (size_t k = 0; k < n; k++)
        new_pos[order[k]] = k * KSYMTAB_ENTRY;
    // Moving the relocations is enough, as RELA entries carry their own addends. With entry 2 now
    // at 0, offset 28 becomes 4.
    for (elf64::Rela &r : rels)
        r.r_offset = new_pos[r.r_offset / KSYMTAB_ENTRY] + r.r_offset % KSYMTAB_ENTRY;
    std::sort(rels.begin(), rels.end(),
              [](const elf64::Rela &a, const elf64::Rela &b) { return a.r_offset < b.r_offset; });
    obj.secs[*rela].data.clear();
    for (const elf64::Rela &r : rels)
        put(obj.secs[*rela].data, r);
    // Symbols on entries follow them; the section symbol keeps marking the table's start.
    for (symbol &s : obj.syms)
        if (s.sym.st_shndx == *tab && elf64::st_type(s.sym.st_info) != elf64::STT_SECTION)
            s.sym.st_value = new_pos.at(s.sym.st_value / KSYMTAB_ENTRY) + s.sym.st_value % KSYMTAB_ENTRY;
}

}  // namespace postlink

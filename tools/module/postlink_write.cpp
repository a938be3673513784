/*
 * Builds the bytes of the finished ELF module from the loaded object, the site lists and the
 * unwinder rows. The order in build matters: sections are dropped and prefix symbols added before
 * plan_symbols fixes the numbering that emit relies on. The add steps gather new sections in
 * extra_ and note in pending_ which of their words need relocating. emit then gives every section
 * its output index, translates the old section and symbol indices, lays out the file and stamps
 * the build-id last.
 */
#include "tools/module/postlink_write.h"

#include <openssl/sha.h>

#include <algorithm>

#include "tools/module/postlink_notes.h"

namespace postlink {

namespace {

// A section with no counterpart in the input. Its index in extra_ is how pending relocations refer
// to it.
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

// Good for one build only: extra_, out_syms_ and pending_ are appended to and not cleared. It
// keeps a reference, so the object must outlive it.
class writer {
public:
    explicit writer(object &obj) : obj_(obj) {}

    std::vector<u8> build(const site_lists &sites, const std::vector<orc_row> &orc)
    {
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
    // 0 means the symbol was dropped, or is the null symbol; emit tests for this before using an
    // index.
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

    void drop_eh_frame()
    {
        // A RELA section names the section it patches in sh_info, so the relocations of .eh_frame
        // go with it.
        for (u32 i = 0; i < obj_.secs.size(); i++) {
            section &s = obj_.secs[i];
            if (s.name == ".eh_frame")
                s.drop = true;
            if (s.hdr.sh_type == elf64::SHT_RELA && obj_.secs[s.hdr.sh_info].name == ".eh_frame")
                s.drop = true;
        }
        // Section symbols of dropped sections go too. A symbol of another type would be left
        // pointing at nothing, so it stops the build.
        for (u32 i = 0; i < obj_.secs.size(); i++) {
            if (!obj_.secs[i].drop)
                continue;
            for (symbol &s : obj_.syms)
                if (s.sym.st_shndx == i) {
                    if (elf64::st_type(s.sym.st_info) != elf64::STT_SECTION)
                        throw failure("symbol " + s.name + " lives in a dropped section");
                    s.drop = true;
                }
        }
    }

    // Gives each defined function a 16-byte symbol over the nops in front of it: a function at
    // 0x40 gets its `__pfx_` symbol at 0x30.
    void add_prefix_symbols()
    {
        // Collected apart, because growing obj_.syms inside the loop over it would invalidate the
        // iteration.
        std::vector<symbol> added;
        for (const symbol &s : obj_.syms) {
            if (elf64::st_type(s.sym.st_info) != elf64::STT_FUNC || s.sym.st_shndx == elf64::SHN_UNDEF ||
                s.sym.st_shndx >= elf64::SHN_LORESERVE || s.name.rfind("__pfx_", 0) == 0)
                continue;
            // A split-off cold part is entered by a jump from its function.
            if (s.name.find(".cold") != std::string::npos)
                continue;
            const section &sec = obj_.secs.at(s.sym.st_shndx);
            u64 v = s.sym.st_value;
            // The lower bound also keeps v - 16 from wrapping below zero.
            if (v < 16 || v > sec.data.size())
                throw failure("function " + s.name + " has no padding before it");
            for (u64 k = v - 16; k < v; k++)
                if (sec.data[k] != 0x90)
                    throw failure("function " + s.name + " is not preceded by 16 bytes of padding");
            // The copy keeps the function's binding and section, so a local function gets a local
            // prefix symbol.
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
    void plan_symbols()
    {
        sym_map_.assign(obj_.syms.size(), 0);
        // Slot 0 is the null symbol ELF demands, which leaves 0 free to mean "not kept" in
        // sym_map_.
        out_syms_.push_back(symbol{});
        for (int pass = 0; pass < 2; pass++) {
            // With three locals, out_syms_ holds four entries here, so the first global gets index
            // 4. This becomes the symbol table's sh_info.
            if (pass == 1)
                first_global_ = static_cast<u32>(out_syms_.size());
            for (u32 i = 1; i < obj_.syms.size(); i++) {
                const symbol &s = obj_.syms[i];
                bool local = elf64::st_bind(s.sym.st_info) == elf64::STB_LOCAL;
                if (s.drop || local != (pass == 0))
                    continue;
                sym_map_[i] = static_cast<u32>(out_syms_.size());
                out_syms_.push_back(s);
            }
        }
    }

    // Returns an index rather than a reference, since a later add may reallocate extra_.
    int add(new_section s)
    {
        extra_.push_back(std::move(s));
        return static_cast<int>(extra_.size() - 1);
    }

    void add_site_list(const char *name, const std::vector<place> &sites)
    {
        if (sites.empty())
            return;
        int idx = add({name, elf64::SHT_PROGBITS, elf64::SHF_ALLOC, 4, 0, {}});
        for (const place &p : sites) {
            // The offset is read before the word is appended: the third site gets offset 8. The
            // relocation later fills that zero word with the distance from the word to the site.
            pending_.push_back({idx, extra_[idx].data.size(), p, elf64::R_X86_64_PC32});
            put<s32>(extra_[idx].data, 0);
        }
    }

    void add_orc(const std::vector<orc_row> &orc)
    {
        unsigned char hash[SHA_DIGEST_LENGTH];
        // The hash covers the format text without its terminating NUL.
        SHA1(reinterpret_cast<const unsigned char *>(orc_format_text), sizeof orc_format_text - 1, hash);
        static_assert(SHA_DIGEST_LENGTH == ORC_HEADER_SIZE);
        add({".orc_header", elf64::SHT_PROGBITS, elf64::SHF_ALLOC, 4, 0,
             std::vector<u8>(hash, hash + sizeof hash)});
        int ip = add({".orc_unwind_ip", elf64::SHT_PROGBITS, elf64::SHF_ALLOC, 4, 0, {}});
        int un = add({".orc_unwind", elf64::SHT_PROGBITS, elf64::SHF_ALLOC, 2, 0, {}});
        // The two sections run in parallel: row k has its address at 4 * k in .orc_unwind_ip and
        // its entry at position k in .orc_unwind. Both must be appended together.
        for (const orc_row &r : orc) {
            pending_.push_back({ip, extra_[ip].data.size(), r.at, elf64::R_X86_64_PC32});
            put<s32>(extra_[ip].data, 0);
            put(extra_[un].data, r.entry);
        }
    }

    void add_notes()
    {
        add({".note.Tovra", elf64::SHT_NOTE, elf64::SHF_ALLOC, 4, 0, host_notes()});
        // emit overwrites the id inside this note once the image is complete.
        add({".note.gnu.build-id", elf64::SHT_NOTE, elf64::SHF_ALLOC, 4, 0, build_id_note()});
    }

    std::vector<u8> emit()
    {
        // Output order: kept sections (their RELA after them, symbol and
        // string tables last), then the new sections with their RELA.
        struct out_sec {
            elf64::Shdr hdr{};
            std::string name;
            std::vector<u8> data;
            int old = -1;    // index in the input
            int extra = -1;  // index in extra_
            int link_old = -1, info_old = -1;
        };
        // The one blank element is the null section header, so in sec_map 0 stands for a section
        // that is not carried over.
        std::vector<out_sec> out(1);
        std::vector<u32> sec_map(obj_.secs.size(), 0);
        u32 old_strtab = obj_.secs[obj_.symtab].hdr.sh_link;
        for (u32 i = 1; i < obj_.secs.size(); i++) {
            const section &s = obj_.secs[i];
            // The old symbol and string tables are left out because they are rebuilt below.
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
        std::vector<std::vector<elf64::Rela>> extra_relas(extra_.size());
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
            // New relocations go against the section symbol with the offset as addend: a site at
            // 0x40 becomes the section's symbol plus 0x40. A target section without a kept section
            // symbol cannot be expressed and fails.
            auto ss = obj_.section_symbol(p.to.shndx);
            if (!ss || !sym_map_[*ss])
                throw failure("no section symbol for " + obj_.secs[p.to.shndx].name);
            elf64::Rela r{};
            r.r_offset = p.offset;
            r.r_info = elf64::r_info(sym_map_[*ss], p.type);
            r.r_addend = static_cast<s64>(p.to.offset);
            extra_relas[p.extra].push_back(r);
        }
        std::vector<std::pair<u32, u32>> new_relas;  // (out index of rela, out index of target)
        for (u32 e = 0; e < extra_.size(); e++) {
            // Sections without pending entries, such as the notes, get no RELA section.
            if (extra_relas[e].empty())
                continue;
            out_sec o;
            o.name = ".rela" + extra_[e].name;
            o.hdr.sh_type = elf64::SHT_RELA;
            o.hdr.sh_flags = elf64::SHF_INFO_LINK;
            o.hdr.sh_addralign = 8;
            o.hdr.sh_entsize = sizeof(elf64::Rela);
            for (const elf64::Rela &r : extra_relas[e])
                put(o.data, r);
            new_relas.push_back({static_cast<u32>(out.size()), extra_map[e]});
            out.push_back(o);
        }
        // These indices hold only while the three tables are the next things pushed, in this
        // order. A section added in between would shift them.
        u32 symtab_idx = static_cast<u32>(out.size());
        u32 strtab_idx = symtab_idx + 1;
        u32 shstrtab_idx = symtab_idx + 2;

        // Symbol and string tables.
        std::vector<u8> strtab(1, 0), symdata;
        for (const symbol &s : out_syms_) {
            elf64::Sym sym = s.sym;
            if (&s == &out_syms_[0]) {
                sym = elf64::Sym{};
            } else {
                if (s.name.empty() || elf64::st_type(sym.st_info) == elf64::STT_SECTION) {
                    sym.st_name = 0;
                } else {
                    sym.st_name = static_cast<u32>(strtab.size());
                    strtab.insert(strtab.end(), s.name.begin(), s.name.end());
                    strtab.push_back(0);
                }
                // Reserved indices such as SHN_ABS are not section numbers and must pass through
                // unchanged.
                if (sym.st_shndx != elf64::SHN_UNDEF && sym.st_shndx < elf64::SHN_LORESERVE)
                    sym.st_shndx = static_cast<u16>(sec_map.at(sym.st_shndx));
            }
            put(symdata, sym);
        }
        out_sec st;
        st.name = ".symtab";
        st.hdr.sh_type = elf64::SHT_SYMTAB;
        st.hdr.sh_link = strtab_idx;
        st.hdr.sh_info = first_global_;
        st.hdr.sh_addralign = 8;
        st.hdr.sh_entsize = sizeof(elf64::Sym);
        st.data = symdata;
        out.push_back(st);
        out_sec str;
        str.name = ".strtab";
        str.hdr.sh_type = elf64::SHT_STRTAB;
        str.hdr.sh_addralign = 1;
        str.data = strtab;
        out.push_back(str);
        out_sec shs;
        shs.name = ".shstrtab";
        shs.hdr.sh_type = elf64::SHT_STRTAB;
        shs.hdr.sh_addralign = 1;
        out.push_back(shs);

        // Links, infos and the relocations of kept sections.
        for (out_sec &o : out) {
            // Only sections copied from the input still hold old indices.
            if (o.old < 0)
                continue;
            elf64::Shdr &h = o.hdr;
            if (h.sh_type == elf64::SHT_RELA) {
                h.sh_link = symtab_idx;
                h.sh_info = sec_map.at(h.sh_info);
                if (!h.sh_info)
                    throw failure("relocations for a dropped section");
                for (u64 off = 0; off + sizeof(elf64::Rela) <= o.data.size(); off += sizeof(elf64::Rela)) {
                    elf64::Rela r = read_at<elf64::Rela>(o.data, off);
                    u64 sym = elf64::r_sym(r.r_info);
                    // Symbol 0 is legal in a relocation and means no symbol, so it is let through
                    // although its map entry is 0.
                    if (sym >= sym_map_.size() || (sym && !sym_map_[sym]))
                        throw failure("relocation against a dropped symbol");
                    r.r_info = elf64::r_info(sym_map_[sym], elf64::r_type(r.r_info));
                    std::memcpy(o.data.data() + off, &r, sizeof r);
                }
            } else if (h.sh_type == elf64::SHT_GROUP) {
                h.sh_link = symtab_idx;
                h.sh_info = sym_map_.at(h.sh_info);
                // The first word of a group holds its flags; the member section indices start at
                // byte 4. sh_info is the group's signature symbol.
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
        // Filled only now, because the table contains its own name as well.
        out[shstrtab_idx].data = shstr;

        // Layout: header, section contents, section header table last.
        std::vector<u8> file(sizeof(elf64::Ehdr), 0);
        u64 build_id_desc = 0;
        for (u32 i = 1; i < out.size(); i++) {
            out_sec &o = out[i];
            o.hdr.sh_addr = 0;
            // Takes no space in the file, so sh_size keeps the input's value instead of being set
            // from the data.
            if (o.hdr.sh_type == elf64::SHT_NOBITS) {
                o.hdr.sh_offset = file.size();
                continue;
            }
            // An alignment of 0 means none and is treated as 1. With alignment 16, a file of 0x4d
            // bytes is padded to 0x50.
            align_to(file, std::max<u64>(o.hdr.sh_addralign, 1));
            o.hdr.sh_offset = file.size();
            o.hdr.sh_size = o.data.size();
            if (o.name == ".note.gnu.build-id")
                build_id_desc = file.size() + build_id_offset();
            file.insert(file.end(), o.data.begin(), o.data.end());
        }
        align_to(file, 8);
        elf64::Ehdr eh = obj_.ehdr;
        eh.e_shoff = file.size();
        eh.e_shnum = static_cast<u16>(out.size());
        eh.e_shstrndx = static_cast<u16>(shstrtab_idx);
        eh.e_phoff = 0;
        eh.e_phnum = 0;
        eh.e_phentsize = 0;
        // Overwrites the zero bytes reserved at the start, now that the place of the section
        // header table is known.
        std::memcpy(file.data(), &eh, sizeof eh);
        for (const out_sec &o : out)
            put(file, o.hdr);

        // The build-id: SHA-1 of the finished image with its own field zero.
        unsigned char id[SHA_DIGEST_LENGTH];
        static_assert(SHA_DIGEST_LENGTH == BUILD_ID_SIZE);
        SHA1(file.data(), file.size(), id);
        std::memcpy(file.data() + build_id_desc, id, sizeof id);
        return file;
    }
};

}  // namespace

// Changes obj by setting drop flags and appending the prefix symbols, so a second call on the same
// object would add those symbols again.
std::vector<u8> write_module(object &obj, const site_lists &sites, const std::vector<orc_row> &orc)
{
    return writer(obj).build(sites, orc);
}

}  // namespace postlink

/*
 * Reads an ELF file of either class into memory and answers questions about its sections, symbols
 * and loaded bytes. load fills data and calls parse, which checks the magic, picks the class and
 * lets parse_as build the tables. symbol, section and read work from those tables alone, so they
 * need a load that returned true.
 */
#include "tools/image/elf_file.h"

#include "arch/elf32.h"
#include "arch/elf64.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Copies a record out, since its offset in the file need not be aligned for T. A record that does
// not fit gives all zeros and no error.
template <typename T> T get(const std::vector<uint8_t> &d, uint64_t off)
{
    T v{};
    if (off + sizeof(T) <= d.size())
        std::memcpy(&v, d.data() + off, sizeof(T));
    return v;
}

}  // namespace

bool elf_file::load(const std::string &path, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot open";
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), {});
    // parse leaves only the bare reason in error; the path is put in front here.
    if (!parse(error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

namespace {

// The two record sets, so that one reader serves both classes.
struct elf64_records {
    using Ehdr = elf64::Ehdr;
    using Shdr = elf64::Shdr;
    using Sym = elf64::Sym;
};
struct elf32_records {
    using Ehdr = elf32::Ehdr;
    using Shdr = elf32::Shdr;
    using Sym = elf32::Sym;
};

template <typename R> bool parse_as(elf_file &f, std::string *error)
{
    const std::vector<uint8_t> &data = f.data;
    // parse has checked for the smaller 32-bit header only, so the size is tested again for the
    // class in use.
    if (data.size() < sizeof(typename R::Ehdr)) {
        *error = "not an ELF file";
        return false;
    }
    const auto eh = get<typename R::Ehdr>(data, 0);
    const uint64_t shoff = eh.e_shoff;
    const uint16_t shentsize = eh.e_shentsize, shnum = eh.e_shnum, shstrndx = eh.e_shstrndx;
    if (shentsize != sizeof(typename R::Shdr) || shoff + (uint64_t)shnum * shentsize > data.size()) {
        *error = "bad section header table";
        return false;
    }
    // Names wait until all sections are read, because the table holding them is itself a section
    // and may come last.
    std::vector<uint32_t> name_offs, links;
    for (unsigned i = 0; i < shnum; i++) {
        const auto sh = get<typename R::Shdr>(data, shoff + (uint64_t)i * shentsize);
        elf_section s;
        name_offs.push_back(sh.sh_name);
        s.type = sh.sh_type;
        s.flags = sh.sh_flags;
        s.addr = sh.sh_addr;
        s.offset = sh.sh_offset;
        s.size = sh.sh_size;
        links.push_back(sh.sh_link);
        // A NOBITS section, such as .bss, has a size but no bytes in the file, so its range is not
        // checked.
        if (s.type != elf64::SHT_NOBITS && s.offset + s.size > data.size()) {
            *error = "section outside the file";
            return false;
        }
        f.sections.push_back(s);
    }
    // A bad section index or offset gives an empty string, not an error. The length is bounded by
    // the end of the section, in case the last string has no NUL.
    auto str = [&](unsigned sec, uint32_t off) {
        if (sec >= f.sections.size())
            return std::string();
        uint64_t start = f.sections[sec].offset + off, end = f.sections[sec].offset + f.sections[sec].size;
        if (start >= end || end > data.size())
            return std::string();
        const char *p = (const char *)data.data() + start;
        return std::string(p, strnlen(p, end - start));
    };
    for (unsigned i = 0; i < f.sections.size(); i++)
        f.sections[i].name = str(shstrndx, name_offs[i]);
    for (unsigned i = 0; i < f.sections.size(); i++) {
        if (f.sections[i].type != elf64::SHT_SYMTAB)
            continue;
        const unsigned entsize = sizeof(typename R::Sym);
        // Starts at the second entry, since the first in an ELF symbol table is reserved and
        // empty.
        for (uint64_t o = entsize; o + entsize <= f.sections[i].size; o += entsize) {
            const auto st = get<typename R::Sym>(data, f.sections[i].offset + o);
            elf_symbol sym;
            sym.shndx = st.st_shndx;
            sym.value = st.st_value;
            sym.bind = elf64::st_bind(st.st_info);
            // A symbol table's link field is the index of its string table.
            std::string n = str(links[i], st.st_name);
            if (n.empty())
                continue;
            if (sym.shndx == elf64::SHN_UNDEF) {
                // A weak reference may stay unresolved, so it is not reported as undefined.
                if (sym.bind != elf64::STB_WEAK)
                    f.undefined.push_back(n);
                continue;
            }
            // Global definitions win over local ones of the same name.
            auto it = f.symbols.find(n);
            // A local symbol goes in only if the name is free, so the first of several stays; a
            // later global or weak one replaces what is there.
            if (it == f.symbols.end() || sym.bind != elf64::STB_LOCAL)
                f.symbols[n] = sym;
        }
    }
    return true;
}

}  // namespace

bool elf_file::parse(std::string *error)
{
    if (data.size() < sizeof(elf32::Ehdr) || std::memcmp(data.data(), elf64::MAG, sizeof elf64::MAG) != 0) {
        *error = "not an ELF file";
        return false;
    }
    is64 = data[elf64::EI_CLASS] == elf64::CLASS64;
    return is64 ? parse_as<elf64_records>(*this, error) : parse_as<elf32_records>(*this, error);
}

std::optional<uint64_t> elf_file::symbol(const std::string &name) const
{
    auto it = symbols.find(name);
    // An empty result keeps a missing symbol apart from one whose value is 0.
    if (it == symbols.end())
        return std::nullopt;
    return it->second.value;
}

const elf_section *elf_file::section(const std::string &name) const
{
    // The first match wins, and the pointer refers into sections, so it lasts only as long as that
    // vector is unchanged.
    for (const elf_section &s : sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::vector<uint8_t> elf_file::read(uint64_t addr, uint64_t n, bool zero_gaps) const
{
    std::vector<uint8_t> out(n);
    uint64_t got = 0;
    for (const elf_section &s : sections) {
        if (!(s.flags & elf64::SHF_ALLOC) || s.type == elf64::SHT_NOBITS)
            continue;
        // Overlap of the request with this section. For addr 0x1000, n 0x20 and a section at
        // 0x1010 of size 0x100, lo is 0x1010 and hi 0x1020, so 16 bytes land at offset 16 of the
        // result.
        uint64_t lo = std::max(addr, s.addr), hi = std::min(addr + n, s.addr + s.size);
        if (lo >= hi)
            continue;
        std::memcpy(out.data() + (lo - addr), data.data() + s.offset + (lo - s.addr), hi - lo);
        got += hi - lo;
    }
    // Bytes no section supplied, .bss included, are still zero in out. Unless the caller accepts
    // such gaps, a partial read returns an empty vector.
    if (got != n && !zero_gaps)
        return {};
    return out;
}

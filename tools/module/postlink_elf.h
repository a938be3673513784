// The post-link tool's view of a relocatable ELF object: its sections,
// symbols and relocations as read from the file, and the small helpers of
// reading and appending binary records.
#pragma once

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/elf64.h"
#include "arch/types.h"

namespace postlink {

struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct section {
    elf64::Shdr hdr{};
    std::string name;
    std::vector<u8> data;
    bool drop = false;
};

struct symbol {
    elf64::Sym sym{};
    std::string name;
    bool drop = false;
};

// A place inside a section of the input: (section index, offset).
struct place {
    u32 shndx;
    u64 offset;
    bool operator<(const place &o) const { return shndx != o.shndx ? shndx < o.shndx : offset < o.offset; }
    bool operator==(const place &o) const = default;
};

template <typename T> T read_at(const std::vector<u8> &d, u64 off)
{
    if (off > d.size() || sizeof(T) > d.size() - off)
        throw failure("read outside the file");
    T v;
    std::memcpy(&v, d.data() + off, sizeof v);
    return v;
}

// A NUL-terminated text at off, which must end inside d.
std::string cstr_at(const std::vector<u8> &d, u64 off);

template <typename T> void put(std::vector<u8> &d, const T &v)
{
    const u8 *p = reinterpret_cast<const u8 *>(&v);
    d.insert(d.end(), p, p + sizeof v);
}

struct object {
    elf64::Ehdr ehdr{};
    std::vector<section> secs;
    std::vector<symbol> syms;
    u32 symtab = 0;

    // Reads the whole object; throws failure on anything malformed.
    void read(const std::vector<u8> &file);

    std::vector<elf64::Rela> relas(u32 rela_index) const
    {
        std::vector<elf64::Rela> out;
        const auto &d = secs[rela_index].data;
        for (u64 off = 0; off + sizeof(elf64::Rela) <= d.size(); off += sizeof(elf64::Rela))
            out.push_back(read_at<elf64::Rela>(d, off));
        return out;
    }

    // The RELA section that relocates section i, if any.
    std::optional<u32> rela_for(u32 i) const
    {
        for (u32 r = 0; r < secs.size(); r++)
            if (secs[r].hdr.sh_type == elf64::SHT_RELA && secs[r].hdr.sh_info == i)
                return r;
        return std::nullopt;
    }

    const symbol &sym(u64 index) const
    {
        if (index >= syms.size())
            throw failure("relocation names a symbol outside the table");
        return syms[index];
    }

    // Where a relocation's symbol plus addend points, for symbols defined here.
    place target(const elf64::Rela &r) const
    {
        const symbol &s = sym(elf64::r_sym(r.r_info));
        if (s.sym.st_shndx == elf64::SHN_UNDEF || s.sym.st_shndx >= elf64::SHN_LORESERVE)
            throw failure("unwind information refers to an undefined symbol");
        return {s.sym.st_shndx, s.sym.st_value + r.r_addend};
    }

    std::optional<u32> section_symbol(u32 shndx) const
    {
        for (u32 i = 0; i < syms.size(); i++)
            if (elf64::st_type(syms[i].sym.st_info) == elf64::STT_SECTION && syms[i].sym.st_shndx == shndx)
                return i;
        return std::nullopt;
    }
};

void align_to(std::vector<u8> &d, u64 a);

}  // namespace postlink

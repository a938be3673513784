#include "tools/image/elf_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

template <typename T> T get(const std::vector<uint8_t> &d, uint64_t off)
{
    T v{};
    if (off + sizeof(T) <= d.size())
        std::memcpy(&v, d.data() + off, sizeof(T));
    return v;
}

} // namespace

bool elf_file::load(const std::string &path, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot open";
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), {});
    if (!parse(error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

bool elf_file::parse(std::string *error)
{
    if (data.size() < 52 || std::memcmp(data.data(), "\x7f" "ELF", 4) != 0) {
        *error = "not an ELF file";
        return false;
    }
    is64 = data[4] == 2;
    uint64_t shoff = is64 ? get<uint64_t>(data, 0x28) : get<uint32_t>(data, 0x20);
    uint16_t shentsize = get<uint16_t>(data, is64 ? 0x3a : 0x2e);
    uint16_t shnum = get<uint16_t>(data, is64 ? 0x3c : 0x30);
    uint16_t shstrndx = get<uint16_t>(data, is64 ? 0x3e : 0x32);
    if (shentsize != (is64 ? 64 : 40) || shoff + (uint64_t)shnum * shentsize > data.size()) {
        *error = "bad section header table";
        return false;
    }
    std::vector<uint32_t> name_offs, links;
    for (unsigned i = 0; i < shnum; i++) {
        uint64_t h = shoff + (uint64_t)i * shentsize;
        elf_section s;
        name_offs.push_back(get<uint32_t>(data, h));
        s.type = get<uint32_t>(data, h + 4);
        if (is64) {
            s.flags = get<uint64_t>(data, h + 8);
            s.addr = get<uint64_t>(data, h + 16);
            s.offset = get<uint64_t>(data, h + 24);
            s.size = get<uint64_t>(data, h + 32);
            links.push_back(get<uint32_t>(data, h + 40));
        } else {
            s.flags = get<uint32_t>(data, h + 8);
            s.addr = get<uint32_t>(data, h + 12);
            s.offset = get<uint32_t>(data, h + 16);
            s.size = get<uint32_t>(data, h + 20);
            links.push_back(get<uint32_t>(data, h + 24));
        }
        if (s.type != ELF_SHT_NOBITS && s.offset + s.size > data.size()) {
            *error = "section outside the file";
            return false;
        }
        sections.push_back(s);
    }
    auto str = [&](unsigned sec, uint32_t off) {
        if (sec >= sections.size())
            return std::string();
        uint64_t start = sections[sec].offset + off, end = sections[sec].offset + sections[sec].size;
        if (start >= end || end > data.size())
            return std::string();
        const char *p = (const char *)data.data() + start;
        return std::string(p, strnlen(p, end - start));
    };
    for (unsigned i = 0; i < sections.size(); i++)
        sections[i].name = str(shstrndx, name_offs[i]);
    for (unsigned i = 0; i < sections.size(); i++) {
        if (sections[i].type != 2) // SHT_SYMTAB
            continue;
        unsigned entsize = is64 ? 24 : 16;
        for (uint64_t o = entsize; o + entsize <= sections[i].size; o += entsize) {
            uint64_t e = sections[i].offset + o;
            elf_symbol sym;
            uint32_t name = get<uint32_t>(data, e);
            uint8_t info;
            if (is64) {
                info = data[e + 4];
                sym.shndx = get<uint16_t>(data, e + 6);
                sym.value = get<uint64_t>(data, e + 8);
            } else {
                sym.value = get<uint32_t>(data, e + 4);
                info = data[e + 12];
                sym.shndx = get<uint16_t>(data, e + 14);
            }
            sym.bind = info >> 4;
            std::string n = str(links[i], name);
            if (n.empty())
                continue;
            if (sym.shndx == 0) {
                if (sym.bind != 2) // not weak
                    undefined.push_back(n);
                continue;
            }
            // Global definitions win over local ones of the same name.
            auto it = symbols.find(n);
            if (it == symbols.end() || sym.bind != 0)
                symbols[n] = sym;
        }
    }
    return true;
}

std::optional<uint64_t> elf_file::symbol(const std::string &name) const
{
    auto it = symbols.find(name);
    if (it == symbols.end())
        return std::nullopt;
    return it->second.value;
}

const elf_section *elf_file::section(const std::string &name) const
{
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
        if (!(s.flags & ELF_SHF_ALLOC) || s.type == ELF_SHT_NOBITS)
            continue;
        uint64_t lo = std::max(addr, s.addr), hi = std::min(addr + n, s.addr + s.size);
        if (lo >= hi)
            continue;
        std::memcpy(out.data() + (lo - addr), data.data() + s.offset + (lo - s.addr), hi - lo);
        got += hi - lo;
    }
    if (got != n && !zero_gaps)
        return {};
    return out;
}

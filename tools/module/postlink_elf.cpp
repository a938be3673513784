/*
 * Loads a relocatable object into memory for the later steps, and pads output buffers.
 * object::read checks the header first, then copies the sections, names them and lists the
 * symbols. Section and name offsets are checked against the bytes they point into, and a bad one
 * throws failure.
 */
#include "tools/module/postlink_elf.h"

namespace postlink {

std::string cstr_at(const std::vector<u8> &d, u64 off)
{
    if (off >= d.size())
        throw failure("name outside its string table");
    const char *s = reinterpret_cast<const char *>(d.data() + off);
    size_t n = strnlen(s, d.size() - off);
    // strnlen reaches its limit just when no NUL was found.
    if (n == d.size() - off)
        throw failure("unterminated name");
    return std::string(s, n);
}

void object::read(const std::vector<u8> &file)
{
    ehdr = read_at<elf64::Ehdr>(file, 0);
    if (std::memcmp(ehdr.e_ident, elf64::MAG, sizeof elf64::MAG) != 0 ||
        ehdr.e_ident[elf64::EI_CLASS] != elf64::CLASS64 || ehdr.e_ident[elf64::EI_DATA] != elf64::DATA2LSB ||
        ehdr.e_type != elf64::ET_REL || ehdr.e_machine != elf64::EM_X86_64 ||
        ehdr.e_shentsize != sizeof(elf64::Shdr))
        throw failure("not an x86-64 relocatable ELF64 object");
    secs.resize(ehdr.e_shnum);
    for (u32 i = 0; i < ehdr.e_shnum; i++) {
        secs[i].hdr = read_at<elf64::Shdr>(file, ehdr.e_shoff + u64(i) * sizeof(elf64::Shdr));
        const elf64::Shdr &h = secs[i].hdr;
        if (h.sh_type != elf64::SHT_NOBITS && h.sh_type != elf64::SHT_NULL) {
            // Subtracting instead of adding keeps a huge sh_offset plus sh_size from wrapping
            // round past the check.
            if (h.sh_offset > file.size() || h.sh_size > file.size() - h.sh_offset)
                throw failure("section outside the file");
            secs[i].data.assign(file.begin() + h.sh_offset, file.begin() + h.sh_offset + h.sh_size);
        }
        if (h.sh_type == elf64::SHT_SYMTAB)
            symtab = i;
    }
    if (ehdr.e_shstrndx >= secs.size())
        throw failure("no section names");
    // Names need a second pass, as their string table may be a later section.
    for (auto &s : secs)
        s.name = cstr_at(secs[ehdr.e_shstrndx].data, s.hdr.sh_name);
    if (!symtab)
        throw failure("no symbol table");
    const section &st = secs[symtab];
    const std::vector<u8> &strtab = secs.at(st.hdr.sh_link).data;
    // The null symbol stays in the list, so a position in syms equals the symbol number in
    // relocations.
    for (u64 off = 0; off + sizeof(elf64::Sym) <= st.data.size(); off += sizeof(elf64::Sym)) {
        symbol s;
        s.sym = read_at<elf64::Sym>(st.data, off);
        s.name = cstr_at(strtab, s.sym.st_name);
        syms.push_back(s);
    }
}

void align_to(std::vector<u8> &d, u64 a)
{
    // Rounds up: 13 bytes aligned to 4 become 16.
    if (a > 1)
        d.resize((d.size() + a - 1) / a * a, 0);
}

}  // namespace postlink

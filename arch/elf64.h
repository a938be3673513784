// The ELF64 records and constants the code reads and writes, written from the
// System V ABI and its x86-64 supplement. Freestanding, so that one definition
// serves the unpacker in the image, the test kernel's module loader and the
// host tools. Packed: records are read from copies of unaligned bytes.
#pragma once

#include "arch/types.h"

namespace elf64 {

// Mirrors the ELF64 file header, program and section headers, symbols and RELA relocations byte
// for byte, so a record copied out of a file can be used field by field. A reader starts at Ehdr
// and follows e_phoff or e_shoff to the header tables; sections then lead to symbols and
// relocations. The static_asserts stop the build if a pinned size or offset drifts.
inline constexpr u8 MAG[4] = {0x7f, 'E', 'L', 'F'};
inline constexpr int EI_CLASS = 4, EI_DATA = 5;
inline constexpr u8 CLASS64 = 2, DATA2LSB = 1;
inline constexpr u16 ET_REL = 1;
inline constexpr u16 EM_X86_64 = 62;

struct [[gnu::packed]] Ehdr {
    u8 e_ident[16];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u64 e_entry;
    u64 e_phoff;
    u64 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(Ehdr) == 64);
static_assert(__builtin_offsetof(Ehdr, e_entry) == 0x18);
static_assert(__builtin_offsetof(Ehdr, e_phoff) == 0x20);
static_assert(__builtin_offsetof(Ehdr, e_shoff) == 0x28);
static_assert(__builtin_offsetof(Ehdr, e_phentsize) == 0x36);
static_assert(__builtin_offsetof(Ehdr, e_phnum) == 0x38);
static_assert(__builtin_offsetof(Ehdr, e_shentsize) == 0x3a);
static_assert(__builtin_offsetof(Ehdr, e_shnum) == 0x3c);

struct [[gnu::packed]] Phdr {
    u32 p_type;
    u32 p_flags;
    u64 p_offset;
    u64 p_vaddr;
    u64 p_paddr;
    u64 p_filesz;
    // May exceed p_filesz; a loader zero-fills the difference, which is how .bss takes no file
    // space.
    u64 p_memsz;
    u64 p_align;
};
static_assert(sizeof(Phdr) == 56);
static_assert(__builtin_offsetof(Phdr, p_offset) == 0x08);
static_assert(__builtin_offsetof(Phdr, p_paddr) == 0x18);
static_assert(__builtin_offsetof(Phdr, p_filesz) == 0x20);
static_assert(__builtin_offsetof(Phdr, p_align) == 0x30);

inline constexpr u32 PT_LOAD = 1;

struct [[gnu::packed]] Shdr {
    u32 sh_name;
    u32 sh_type;
    u64 sh_flags;
    u64 sh_addr;
    u64 sh_offset;
    u64 sh_size;
    // An index whose meaning depends on sh_type: the string table for SHT_SYMTAB, the symbol table
    // for SHT_RELA.
    u32 sh_link;
    u32 sh_info;
    u64 sh_addralign;
    u64 sh_entsize;
};
static_assert(sizeof(Shdr) == 64);
static_assert(__builtin_offsetof(Shdr, sh_offset) == 0x18);
static_assert(__builtin_offsetof(Shdr, sh_size) == 0x20);
static_assert(__builtin_offsetof(Shdr, sh_link) == 0x28);
static_assert(__builtin_offsetof(Shdr, sh_entsize) == 0x38);

// SHT_NOBITS sections have a size but no bytes in the file, so sh_offset + sh_size is no file
// extent for them.
inline constexpr u32 SHT_NULL = 0, SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_RELA = 4,
                     SHT_NOTE = 7, SHT_NOBITS = 8, SHT_REL = 9, SHT_GROUP = 17;
inline constexpr u64 SHF_WRITE = 0x1, SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4, SHF_INFO_LINK = 0x40;

struct [[gnu::packed]] Sym {
    u32 st_name;
    u8 st_info;
    u8 st_other;
    u16 st_shndx;
    u64 st_value;
    u64 st_size;
};
static_assert(sizeof(Sym) == 24);
static_assert(__builtin_offsetof(Sym, st_shndx) == 6);
static_assert(__builtin_offsetof(Sym, st_value) == 8);

// An st_shndx from SHN_LORESERVE up is no ordinary section index; SHN_ABS and SHN_COMMON fall
// there, so test before indexing the section table.
inline constexpr u16 SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2;
inline constexpr u8 STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3;
inline constexpr u8 STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2;
// The low four bits hold the type, the high four the binding: 0x12 is STT_FUNC with STB_GLOBAL.
inline constexpr u8 st_type(u8 info) { return info & 0xf; }
inline constexpr u8 st_bind(u8 info) { return info >> 4; }

struct [[gnu::packed]] Rela {
    u64 r_offset;
    u64 r_info;
    s64 r_addend;
};
static_assert(sizeof(Rela) == 24);
static_assert(__builtin_offsetof(Rela, r_addend) == 16);

inline constexpr u32 r_sym(u64 info) { return u32(info >> 32); }
inline constexpr u32 r_type(u64 info) { return u32(info); }
// Widening sym first keeps the shift by 32 defined; r_info(5, 2) is 0x500000002, which r_sym and
// r_type split back into 5 and 2.
inline constexpr u64 r_info(u32 sym, u32 type) { return u64(sym) << 32 | type; }

inline constexpr u32 R_X86_64_64 = 1, R_X86_64_PC32 = 2, R_X86_64_PLT32 = 4, R_X86_64_GOTPCREL = 9,
                     R_X86_64_32 = 10, R_X86_64_32S = 11, R_X86_64_PC64 = 24;

}  // namespace elf64

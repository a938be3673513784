// The ELF32 records the image tool reads from the setup program's link, the
// 32-bit counterparts of arch/elf64.h (whose class-independent constants,
// section types and flags, serve both). Packed, offsets pinned.
#pragma once

#include "arch/elf64.h"

namespace elf32 {

inline constexpr u8 CLASS32 = 1;

struct [[gnu::packed]] Ehdr {
    u8 e_ident[16];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u32 e_entry;
    u32 e_phoff;
    u32 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(Ehdr) == 52);
static_assert(__builtin_offsetof(Ehdr, e_shoff) == 0x20);
static_assert(__builtin_offsetof(Ehdr, e_shentsize) == 0x2e);
static_assert(__builtin_offsetof(Ehdr, e_shnum) == 0x30);
static_assert(__builtin_offsetof(Ehdr, e_shstrndx) == 0x32);

struct [[gnu::packed]] Shdr {
    u32 sh_name;
    u32 sh_type;
    u32 sh_flags;
    u32 sh_addr;
    u32 sh_offset;
    u32 sh_size;
    u32 sh_link;
    u32 sh_info;
    u32 sh_addralign;
    u32 sh_entsize;
};
static_assert(sizeof(Shdr) == 40);
static_assert(__builtin_offsetof(Shdr, sh_addr) == 0x0c);
static_assert(__builtin_offsetof(Shdr, sh_offset) == 0x10);
static_assert(__builtin_offsetof(Shdr, sh_size) == 0x14);
static_assert(__builtin_offsetof(Shdr, sh_link) == 0x18);

struct [[gnu::packed]] Sym {
    u32 st_name;
    u32 st_value;
    u32 st_size;
    u8 st_info;
    u8 st_other;
    u16 st_shndx;
};
static_assert(sizeof(Sym) == 16);
static_assert(__builtin_offsetof(Sym, st_value) == 4);
static_assert(__builtin_offsetof(Sym, st_info) == 12);
static_assert(__builtin_offsetof(Sym, st_shndx) == 14);

}  // namespace elf32

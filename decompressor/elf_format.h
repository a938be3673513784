// The two ELF64 records the unpacker reads, in the published layout. Fields
// are read from copies: the unpacked image gives no alignment.
#pragma once

#include "arch/types.h"

// Matches the first four bytes of e_ident.
inline constexpr u8 ELF_FILE_MAGIC[4] = {0x7f, 'E', 'L', 'F'};
inline constexpr u32 ELF_SEGMENT_LOAD = 1;  // p_type PT_LOAD

// Packing rules out padding and drops the alignment requirement to 1; the assertions below pin the
// offsets.
struct [[gnu::packed]] elf64_header {
    u8 e_ident[16];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u64 e_entry;
    // File offset of the program header table. Entry i starts at e_phoff + i * e_phentsize: with
    // 64 and 56, entry 2 is at 176.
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
static_assert(sizeof(elf64_header) == 64);
static_assert(__builtin_offsetof(elf64_header, e_entry) == 0x18);
static_assert(__builtin_offsetof(elf64_header, e_phoff) == 0x20);
static_assert(__builtin_offsetof(elf64_header, e_phentsize) == 0x36);
static_assert(__builtin_offsetof(elf64_header, e_phnum) == 0x38);

struct [[gnu::packed]] elf64_program_header {
    u32 p_type;
    u32 p_flags;
    u64 p_offset;
    u64 p_vaddr;
    u64 p_paddr;
    u64 p_filesz;
    // May exceed p_filesz; the difference is memory that must read as zero, 0x800 bytes for sizes
    // 0x1800 and 0x1000.
    u64 p_memsz;
    u64 p_align;
};
static_assert(sizeof(elf64_program_header) == 56);
static_assert(__builtin_offsetof(elf64_program_header, p_offset) == 0x08);
static_assert(__builtin_offsetof(elf64_program_header, p_paddr) == 0x18);
static_assert(__builtin_offsetof(elf64_program_header, p_filesz) == 0x20);
static_assert(__builtin_offsetof(elf64_program_header, p_align) == 0x30);

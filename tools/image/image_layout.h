// Joining the two linked parts into bootimage, and checking an image against
// every relation of its format. The header sector (MZ, PE/COFF, boot_header)
// is laid out by image/header.S; the fields that depend on the rest of the
// image are derived here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/image/elf_file.h"

// Offsets of the PE/COFF fields in the first sector (the PE header at 0x40).
namespace pe {
inline constexpr uint32_t HEADER = 0x40;
inline constexpr uint32_t MACHINE = 0x44;
inline constexpr uint32_t SECTION_COUNT = 0x46;
inline constexpr uint32_t TIMESTAMP = 0x48;
inline constexpr uint32_t SYMTAB = 0x4c;
inline constexpr uint32_t SYMBOL_COUNT = 0x50;
inline constexpr uint32_t OPT_SIZE = 0x54;
inline constexpr uint32_t CHARACTERISTICS = 0x56;
inline constexpr uint32_t OPT = 0x58;
inline constexpr uint32_t MAGIC = 0x58;
inline constexpr uint32_t LINKER_VERSION = 0x5a;
inline constexpr uint32_t SIZE_OF_CODE = 0x5c;
inline constexpr uint32_t SIZE_OF_INIT_DATA = 0x60;
inline constexpr uint32_t SIZE_OF_UNINIT_DATA = 0x64;
inline constexpr uint32_t ENTRY_POINT = 0x68;
inline constexpr uint32_t BASE_OF_CODE = 0x6c;
inline constexpr uint32_t IMAGE_BASE = 0x70;
inline constexpr uint32_t SECTION_ALIGN = 0x78;
inline constexpr uint32_t FILE_ALIGN = 0x7c;
inline constexpr uint32_t OS_VERSION = 0x80;
inline constexpr uint32_t IMAGE_VERSION = 0x84;
inline constexpr uint32_t SUBSYS_VERSION = 0x88;
inline constexpr uint32_t WIN32_VERSION = 0x8c;
inline constexpr uint32_t SIZE_OF_IMAGE = 0x90;
inline constexpr uint32_t SIZE_OF_HEADERS = 0x94;
inline constexpr uint32_t CHECKSUM = 0x98;
inline constexpr uint32_t SUBSYSTEM = 0x9c;
inline constexpr uint32_t DLL_CHARACTERISTICS = 0x9e;
inline constexpr uint32_t STACK_HEAP = 0xa0;  // four u64
inline constexpr uint32_t LOADER_FLAGS = 0xc0;
inline constexpr uint32_t DIR_COUNT = 0xc4;
inline constexpr uint32_t DIRS = 0xc8;  // six {u32 rva, u32 size}
inline constexpr uint32_t SECTIONS = 0xf8;
inline constexpr uint32_t SECTION_BYTES = 40;
inline constexpr uint32_t SECTIONS_END = SECTIONS + 4 * SECTION_BYTES;
// Fields of a section entry.
inline constexpr uint32_t S_VSIZE = 8, S_VADDR = 12, S_RAWSIZE = 16, S_RAWPTR = 20, S_FLAGS = 36;

inline constexpr uint32_t SECTION_ALIGNMENT = 0x1000;
inline constexpr uint32_t FILE_ALIGNMENT = 0x200;
inline constexpr uint32_t HEADERS_BYTES = 0x1000;
}  // namespace pe

// Fixed places of the real-mode part.
inline constexpr uint32_t IMAGE_KIND_MAGIC_OFFSET = 0x38;
inline constexpr uint32_t IMAGE_KIND_MAGIC = 0x818223cd;
inline constexpr uint32_t FILL_START = pe::SECTIONS_END;
inline constexpr uint32_t COMPAT_OFFSET = 0x4000;
inline constexpr uint32_t BANNER_OFFSET = 0x4500;
inline constexpr uint32_t BANNER_SLOT_BYTES = 81;
inline constexpr uint32_t SETUP_SIG_OFFSET = 0x4678;
inline constexpr uint32_t SETUP_SIG = 0x5a5aaa55;
inline constexpr uint32_t SETUP_ENTRY_OFFSET = 0x26c;
inline constexpr uint32_t SECTOR_BYTES = 512;
// The 64-bit entry lies this far after the 32-bit one.
inline constexpr uint32_t ENTRY64_DELTA = 0x200;

// The init_bytes rule: the protected-mode part's memory size plus the
// extraction offset, which keeps the in-place decompression's writes behind
// its reads; raised where needed so that the area covers the kernel's whole
// memory (kernel_mem_bytes) and so that everything the unpacking writes (the
// segments' file contents, up to kernel_file_bytes, the offset of the
// kernel's uninitialised data) lies below the running copy at its top.
uint32_t init_bytes_rule(uint64_t pm_mem_bytes, uint32_t unpacked_bytes, uint32_t payload_bytes,
                         uint32_t kernel_mem_bytes, uint32_t kernel_file_bytes);

// Joins the parts; false with *errors filled when a part is unusable.
bool image_build(const elf_file &realmode, const elf_file &pm, const std::string &banner,
                 std::vector<uint8_t> *image, std::vector<std::string> *errors);

// Every relation of the format that the file alone shows; with the
// protected-mode part's ELF also those against its symbols and build
// constants, and the link checks (no dynamic relocations, no GOT, no
// undefined symbols). Returns the broken relations, empty when all hold.
std::vector<std::string> image_verify(const std::vector<uint8_t> &image, const elf_file *pm);

// The release banner: release, builder, build number, configuration, date.
std::string image_banner_text(const std::string &release);

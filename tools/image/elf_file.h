// A small reader of the two ELF files the image is made from: the 32-bit
// real-mode part and the 64-bit protected-mode part. Only what the image
// tool needs: sections with their contents and the symbol table.
#pragma once

#include "arch/elf64.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct elf_section {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

struct elf_symbol {
    uint64_t value = 0;
    uint16_t shndx = 0;
    uint8_t bind = 0;
};

struct elf_file {
    bool is64 = false;
    std::vector<uint8_t> data;
    std::vector<elf_section> sections;
    std::map<std::string, elf_symbol> symbols;
    std::vector<std::string> undefined;

    // Loads and parses path; on failure returns false with *error set.
    bool load(const std::string &path, std::string *error);
    bool parse(std::string *error);
    std::optional<uint64_t> symbol(const std::string &name) const;
    const elf_section *section(const std::string &name) const;
    // The bytes at [addr, addr + n) of the allocated sections with contents;
    // empty when they are not all there, unless gaps may read as zeros.
    std::vector<uint8_t> read(uint64_t addr, uint64_t n, bool zero_gaps = false) const;
};

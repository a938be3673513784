// Writes image/boot_offsets.h for the assembly: the offsets of the
// boot_info_block fields it touches and the few constants it shares, taken
// from the records of image/boot_format.h, so the heads follow every change
// to the records.
#include <cstdio>

#include "image/boot_format.h"

namespace {

// One output line of the header; value is unsigned long long so that it matches the %llx
// conversion in main whatever type the constant had.
struct constant {
    const char *name;
    unsigned long long value;
};

// The offset counts from the start of the block, not of the header: the header's place in the
// block plus the field's place in the header. The assembly can then address header fields from the
// block pointer alone.
#define HEADER_FIELD(field)                                                                                  \
    {                                                                                                        \
        "BLOCK_" #field,                                                                                     \
            __builtin_offsetof(boot_info_block, boot_header) + __builtin_offsetof(boot_header, field)        \
    }
#define BLOCK_FIELD(field)                                                                                   \
    {                                                                                                        \
        "BLOCK_" #field, __builtin_offsetof(boot_info_block, field)                                          \
    }

// Names keep the spelling of the C++ field here because the macros stringize it; main turns them
// into upper case. An entry for a field that no longer exists fails to compile.
const constant constants[] = {
    HEADER_FIELD(load_mode_flags),
    HEADER_FIELD(setup_heap_end),
    HEADER_FIELD(cmdline_addr),
    HEADER_FIELD(image_align),
    HEADER_FIELD(init_bytes),
    BLOCK_FIELD(head_scratch),
    {"BF_LMF_HEAP_OK", LMF_HEAP_OK},
    {"BF_HEADER_ENTRY64_DELTA", HEADER_ENTRY64_DELTA},
    {"BF_BOOT_HEADER_OFFSET", BOOT_HEADER_OFFSET},
    {"BF_BOOT_HEADER_SIZE", sizeof(boot_header)},
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output header>\n", argv[0]);
        return 2;
    }
    FILE *f = std::fopen(argv[1], "w");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(f, "/* Generated from image/boot_format.h by boot_offsets_gen. */\n#pragma once\n");
    for (const constant &c : constants) {
        char upper[64];
        int i = 0;
        // Copies at most 63 characters, leaving room for the terminator, and changes only a to z:
        // BLOCK_head_scratch becomes BLOCK_HEAD_SCRATCH.
        for (; c.name[i] && i < (int)sizeof upper - 1; i++)
            upper[i] = c.name[i] >= 'a' && c.name[i] <= 'z' ? (char)(c.name[i] - 'a' + 'A') : c.name[i];
        upper[i] = 0;
        // The # flag adds the 0x prefix to nonzero values; an offset of 0 prints as plain 0.
        std::fprintf(f, "#define %s %#llx\n", upper, c.value);
    }
    // Buffered output may reach the disk only at the close, so its result decides the exit status
    // and a failed final write is reported to the caller.
    return std::fclose(f) == 0 ? 0 : 1;
}

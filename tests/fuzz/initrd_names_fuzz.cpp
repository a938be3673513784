// The scan of the load options for "initrd=" names: the options come from
// a boot entry, which anyone who can write the firmware's variables or the
// ESP controls. Every name must stay terminated inside its buffer and the
// scan must never read or move beyond the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uefi_stub/initrd_names.h"

// memcpy's overlap warning; the scan copies no overlapping bytes.
void console_warn(const char *) { abort(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The text on a heap buffer of exactly its size, so that a read past
    // it is caught.
    std::vector<uint16_t> text(size / 2);
    if (!text.empty())
        std::memcpy(text.data(), data, text.size() * 2);
    static const uint16_t word[7] = {'i', 'n', 'i', 't', 'r', 'd', '='};
    uint16_t name[INITRD_NAME_UNITS + 1];
    name[INITRD_NAME_UNITS] = 0xbeef;
    uint32_t pos = 0, last = 0, names = 0;
    while (initrd_option_next_name(text.data(), (uint32_t)text.size(), word, 7, &pos, name)) {
        if (pos <= last && names)
            abort();  // no progress
        if (pos > text.size() || name[INITRD_NAME_UNITS] != 0xbeef)
            abort();
        size_t n = 0;
        while (n < INITRD_NAME_UNITS && name[n])
            n++;
        if (n == INITRD_NAME_UNITS)
            abort();  // not terminated inside the buffer
        initrd_name_to_backslashes(name);
        last = pos;
        names++;
    }
    return 0;
}

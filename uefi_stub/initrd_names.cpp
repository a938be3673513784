/*
 * Works purely on UTF-16 text: repeated scans from a position the caller keeps hand out one name
 * at a time, and two helpers take a name from a device path node or convert its slashes.
 */
#include "uefi_stub/initrd_names.h"

#include "decompressor/string.h"
#include "uefi_stub/efi_file_defs.h"

bool initrd_option_next_name(const u16 *text, u32 units, const u16 *word, u32 word_units, u32 *pos,
                             u16 name[INITRD_NAME_UNITS])
{
    u32 i = *pos;
    // The word counts only with at least one unit after it.
    for (;; i++) {
        // Tested in this order so that the subtraction cannot wrap. With 10 units and a 7-unit
        // word, the last start tried is 2.
        if (units <= word_units || i > units - word_units - 1)
            return false;
        if (!mem_compare(text + i, word, word_units * 2))
            break;
    }
    i += word_units;
    while (i < units && (text[i] == '/' || text[i] == '\\'))
        i++;

    u32 n = 0;
    // A name cut at 255 units leaves *pos on its unread remainder.
    while (i < units && n < INITRD_NAME_UNITS - 1) {
        u16 c = text[i];
        if (c == 0 || c == '\n' || c == ' ') {
            i++;  // the separator goes with the name
            break;
        }
        name[n++] = c;
        i++;
    }
    name[n] = 0;
    *pos = i;
    return true;
}

void initrd_name_from_path_node(const void *node, u16 name[INITRD_NAME_UNITS])
{
    u16 length = efi_device_path_length((const efi_device_path_node *)node);
    u32 bytes = length > 4 ? length - 4u : 0;
    // An odd last byte is dropped.
    u32 n = bytes / 2;
    if (n > INITRD_NAME_UNITS - 1)
        n = INITRD_NAME_UNITS - 1;
    memcpy(name, (const u8 *)node + 4, n * 2);
    name[n] = 0;
}

void initrd_name_to_backslashes(u16 *name)
{
    for (; *name; name++)
        if (*name == '/')
            *name = '\\';
}

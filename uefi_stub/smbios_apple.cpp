/*
 * Finds a numbered string in an SMBIOS record and matches product names against a fixed list,
 * without calling the firmware.
 */
#include "uefi_stub/smbios_apple.h"

#include "decompressor/string.h"
#include "uefi_stub/efi_pci_defs.h"

const char *smbios_record_string(const void *record, const u8 *number)
{
    if (!record || !*number)
        return nullptr;
    const auto *hdr = (const smbios_record_header *)record;
    // The strings follow the formatted part, each NUL-terminated; an empty one ends the set.
    // Number 3 skips two strings.
    const char *s = (const char *)record + hdr->length;
    for (u8 n = 1; n < *number; n++) {
        if (!*s)
            return nullptr;
        s += str_length(s) + 1;
    }
    return *s ? s : nullptr;
}

static const char apple_set_os_models[8][15] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

bool apple_set_os_model_listed(const char *product)
{
    for (const auto &row : apple_set_os_models)
        if (!str_compare(product, row))
            return true;
    return false;
}

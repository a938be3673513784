// SMBIOS string lookup and the machine list of the Apple set-OS quirk: the
// parts of the platform quirks that read records only.
#pragma once

#include "arch/types.h"

// The string that the string-number byte at number names in record's string
// set; null for a null record, for string number 0 ("no string") and for a
// number beyond the set.
const char *smbios_record_string(const void *record, const u8 *number);

// Whether a product name is one of the machines that need the set-OS call.
bool apple_set_os_model_listed(const char *product);

// ROM sizes the PCI step copies: 1 byte to 16 MiB.
inline constexpr u64 PCI_ROM_MAX_BYTES = 0x1000000;
static inline bool pci_rom_size_taken(u64 size) { return size && size <= PCI_ROM_MAX_BYTES; }

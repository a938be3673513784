// Platform quirks: PCI option ROMs for the kernel proper, bus mastering
// stopped on PCI bridges before the exit from boot services, and the Apple
// firmware's device properties and set-OS call.
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"
#include "image/boot_format.h"
#include "uefi_stub/efi_pci_defs.h"
#include "uefi_stub/smbios_apple.h"

void collect_pci_option_roms(boot_info_block *block);

// Firmware vendor "Apple" only.
void collect_apple_device_properties(boot_info_block *block);

// Firmware vendor "Apple" and 64-bit firmware only.
void apple_set_os();

// With efi=disable_early_pci_dma, just before boot services end.
void stop_pci_bridge_dma();

// The first SMBIOS record of type, or null.
const void *find_smbios_record(u8 type);

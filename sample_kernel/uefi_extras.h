// What the UEFI stub gathered from the platform, as the kernel finds it:
// the Secure Boot mode, the initrd with its SHA-256 and its configuration
// table, the seed table, the TPM event log's PCR 9 events and the TPM's own
// PCR 9, the PCI option-ROM nodes and the PCI bridges' command registers.
// Nothing on roads without UEFI firmware.
#pragma once

#include <stdint.h>

void report_uefi_extras(uint64_t block_phys);

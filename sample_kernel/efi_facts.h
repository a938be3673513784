#pragma once

#include <stdint.h>

// On the UEFI road (a loader tag in efi_handoff_info): the firmware facts,
// the block's memory map compared row by row with the one derived again
// from the final firmware map, and the kernel's code executable in the page
// tables it was entered with. Reports "efi=none" on the other roads.
void report_efi_facts(uint64_t block_phys);

// True when the block names UEFI firmware.
bool block_from_uefi(uint64_t block_phys);

// Measured boot and the firmware's security state for the kernel proper:
// tagged events into PCR 9, the Secure Boot state, the memory-overwrite
// request, the random-seed table and the copy of the TPM event log.
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"
#include "uefi_stub/efi_tcg_defs.h"
#include "uefi_stub/event_log_format.h"

// Extends PCR 9 (or its confidential-computing register) with the hash of
// [address, address + size) and logs the event of event_id (0 initrd, 1
// load options). EFI_UNSUPPORTED, silently, when neither protocol exists.
efi_status measure_data_as_tagged_event(u64 address, u64 size, u32 event_id);

// SECURE_BOOT_UNKNOWN, SECURE_BOOT_DISABLED or SECURE_BOOT_ENABLED.
u8 query_secure_boot_mode();

void request_memory_overwrite_on_reset();

// Seeds beyond this size in a loader's table are neither merged nor freed.
inline constexpr u32 SEED_TABLE_MERGE_MAX = 512;
inline constexpr u32 SEED_RNG_BYTES = 32;

efi_status install_random_seed_table();

void install_tpm_event_log_table();

// The steps of the initrd, graphics, measured-boot and platform-quirk units
// that the stub's other units call, as those units define them.
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"
#include "image/boot_format.h"

// The initrd's place, installed as a configuration table for the kernel.
struct initrd_table {
    u64 base;
    u64 size;
};

// Success with *table untouched when no initrd was found.
efi_status load_initrd_image(const void *loaded_image, u64 soft_limit, u64 hard_limit, initrd_table **table);
u8 query_secure_boot_mode();
void request_memory_overwrite_on_reset();
efi_status install_random_seed_table();
void install_tpm_event_log_table();
efi_status setup_graphics_output(display_info *di);
void collect_pci_option_roms(boot_info_block *bp);
void collect_apple_device_properties(boot_info_block *bp);
void apple_set_os();
// Called from the load options and the exit from boot services.
efi_status measure_data_as_tagged_event(u64 address, u64 size, u32 event_id);
void stop_pci_bridge_dma();

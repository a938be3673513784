// The steps whose units have not landed yet, in their "nothing found" form:
// no initrd, no graphics change, nothing measured or installed, no quirk.
// Each goes when its unit brings the real one.
#include "uefi_stub/stub_steps.h"

efi_status load_initrd_image(const void *, u64, u64, initrd_table **) { return EFI_SUCCESS; }

u8 query_secure_boot_mode() { return SECURE_BOOT_UNKNOWN; }

void request_memory_overwrite_on_reset() {}

efi_status install_random_seed_table() { return EFI_NOT_FOUND; }

void install_tpm_event_log_table() {}

efi_status setup_graphics_output(display_info *) { return EFI_NOT_FOUND; }

void collect_pci_option_roms(boot_info_block *) {}

void collect_apple_device_properties(boot_info_block *) {}

void apple_set_os() {}

// The stub's entry and main flow: efi_stub_entry builds or adopts the
// boot_info_block, reads the options, places and unpacks the kernel proper,
// gathers what the kernel wants from the firmware, leaves boot services and
// jumps into the kernel. The assembly entries (efi_entry.S) lead here.
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"
#include "image/boot_format.h"
#include "uefi_stub/firmware.h"

extern "C" {
// Never returns: ends in the kernel proper or in exit_to_firmware.
[[noreturn]] void efi_stub_entry(efi_handle handle, void *st, boot_info_block *block);
// Jumps to entry with rsi = block and nothing pushed (efi_entry.S).
[[noreturn]] void stub_enter_kernel(u64 entry, boot_info_block *block);
}

// Exit(handle, status) through the firmware; halts should it return.
[[noreturn]] void exit_to_firmware(efi_handle handle, efi_status status);

// The error callback of unpack_kernel_image: a warning, then back.
void report_decompress_error(const char *message);

// The placement: the virtual offset and the allocated physical place.
efi_status pick_kernel_placement(boot_info_block *block, u64 size, u64 *phys, u64 *virt);

// The virtual offset a seed gives: 2 MiB-aligned in [16 MiB, 1 GiB -
// kernel_mem_bytes].
u64 kernel_virtual_offset(u64 seed, u64 mem_bytes);

// Whether the firmware's vendor text equals want (UTF-16, NUL included),
// compared over at most bytes bytes and never read past its terminator.
bool firmware_vendor_is(const char16_t *want, u32 bytes);

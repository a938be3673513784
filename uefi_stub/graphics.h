// The graphics output step: the firmware's graphics device, the mode the
// "video=efifb:" request asks for, and the frame buffer's description in
// display_info for the kernel proper.
#pragma once

#include "arch/efi/efi_tables.h"
#include "arch/efi/efi_types.h"
#include "arch/types.h"
#include "image/boot_format.h"
#include "uefi_stub/efi_gop_defs.h"

// Success, EFI_NOT_FOUND without a usable device, or the handle search's
// failure. di was zeroed by the caller.
efi_status setup_graphics_output(display_info *di);

// Success with the key, EFI_TIMEOUT, EFI_UNSUPPORTED without console input,
// or the failing firmware status.
efi_status wait_key_or_timeout(u64 microseconds, efi_input_key *key);

// A visit of pick_gop_mode: true stops the walk at that mode.
typedef bool (*gop_mode_match)(const efi_gop_mode_info *info, u32 mode, void *context);

// Queries every mode of the device in order; the first one match accepts,
// else the context value taken as a mode number.
u32 pick_gop_mode(void *gop, gop_mode_match match, void *context);

// Against graphics_option; context is unused.
bool mode_matches_resolution(const efi_gop_mode_info *info, u32 mode, void *context);

// context: a gop_largest_mode; never stops the walk.
struct gop_largest_mode {
    u32 mode;
    u32 area;
    u8 depth;
};
bool track_largest_mode(const efi_gop_mode_info *info, u32 mode, void *context);

// context: the current mode number (as a pointer-sized value); never stops.
bool print_mode_line(const efi_gop_mode_info *info, u32 mode, void *context);

// How long the mode list waits for a key, in microseconds.
inline constexpr u64 GOP_LIST_WAIT_US = 10000000;

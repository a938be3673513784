// The graphics output protocol in the firmware's layout (W = the firmware's
// pointer and UINTN type).
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"
#include "uefi_stub/firmware.h"

// Tagged on the handles of the devices the firmware's console writes to.
inline constexpr efi_guid EFI_CONSOLE_OUT_DEVICE_GUID =
    make_efi_guid(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// EFI_GRAPHICS_PIXEL_FORMAT
inline constexpr u32 PIXEL_RGB_RESERVED_8BIT = 0;
inline constexpr u32 PIXEL_BGR_RESERVED_8BIT = 1;
inline constexpr u32 PIXEL_BIT_MASK = 2;
inline constexpr u32 PIXEL_BLT_ONLY = 3;

struct efi_pixel_bitmask {
    u32 red_mask;
    u32 green_mask;
    u32 blue_mask;
    u32 reserved_mask;
};

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: fixed-size fields only.
struct efi_gop_mode_info {
    u32 version;
    u32 horizontal_resolution;
    u32 vertical_resolution;
    u32 pixel_format;
    efi_pixel_bitmask pixel_information;
    u32 pixels_per_scan_line;
};
static_assert(sizeof(efi_gop_mode_info) == 36);
static_assert(__builtin_offsetof(efi_gop_mode_info, pixel_format) == 12);
static_assert(__builtin_offsetof(efi_gop_mode_info, pixel_information) == 16);
static_assert(__builtin_offsetof(efi_gop_mode_info, pixels_per_scan_line) == 32);

// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE
template <typename W> struct efi_gop_mode_t {
    u32 max_mode;
    u32 mode;
    W info;
    W size_of_info;
    u64 frame_buffer_base;
    W frame_buffer_size;
};
static_assert(__builtin_offsetof(efi_gop_mode_t<u64>, info) == 8);
static_assert(__builtin_offsetof(efi_gop_mode_t<u64>, frame_buffer_base) == 24);
static_assert(__builtin_offsetof(efi_gop_mode_t<u64>, frame_buffer_size) == 32);
static_assert(__builtin_offsetof(efi_gop_mode_t<u32>, info) == 8);
static_assert(__builtin_offsetof(efi_gop_mode_t<u32>, size_of_info) == 12);
static_assert(__builtin_offsetof(efi_gop_mode_t<u32>, frame_buffer_base) == 16);
static_assert(__builtin_offsetof(efi_gop_mode_t<u32>, frame_buffer_size) == 24);

// EFI_GRAPHICS_OUTPUT_PROTOCOL: QueryMode(This, u32 Mode, *SizeOfInfo,
// **Info); SetMode(This, u32 Mode).
template <typename W> struct efi_gop_protocol_t {
    W query_mode;
    W set_mode;
    W blt;
    W mode;
};
static_assert(__builtin_offsetof(efi_gop_protocol_t<u64>, mode) == 24);
static_assert(__builtin_offsetof(efi_gop_protocol_t<u32>, mode) == 12);

// QueryMode: *info becomes the mode's information, firmware pool the caller
// frees.
static inline efi_status efi_gop_query_mode(void *gop, u32 mode, u64 *info_size,
                                            const efi_gop_mode_info **info)
{
    return efi_call(EFI_FIELD(gop, efi_gop_protocol_t, query_mode), efi_ptr{gop}, efi_word{mode},
                    efi_out{info_size}, efi_out{(u64 *)(void *)info});
}

static inline efi_status efi_gop_set_mode(void *gop, u32 mode)
{
    return efi_call(EFI_FIELD(gop, efi_gop_protocol_t, set_mode), efi_ptr{gop}, efi_word{mode});
}

// The graphics output step's pure rules: which modes are usable, how a mode
// compares with a request, and how a mode becomes the display_info the
// kernel proper reads. No firmware call here; graphics.cpp drives them.
#pragma once

#include "arch/types.h"
#include "image/boot_format.h"
#include "uefi_stub/efi_gop_defs.h"

// A mode the stub may hand to the kernel: a linear frame buffer.
static inline bool gop_mode_usable(const efi_gop_mode_info *info)
{
    return info->pixel_format <= PIXEL_BIT_MASK;
}

// 32 for every format but PixelBitMask; for PixelBitMask the span of the
// four masks' union (highest set bit + 1 - lowest set bit), 0 for no bits.
u8 pixel_bits_from_masks(u32 pixel_format, u32 red, u32 green, u32 blue, u32 reserved);

// position = lowest set bit, width = highest set bit + 1 - position; both 0
// for a zero mask.
void mask_position_and_width(u32 mask, u8 *position, u8 *width);

static inline u8 gop_mode_depth(const efi_gop_mode_info *info)
{
    const efi_pixel_bitmask &m = info->pixel_information;
    return pixel_bits_from_masks(info->pixel_format, m.red_mask, m.green_mask, m.blue_mask, m.reserved_mask);
}

// Describes the frame buffer of a usable mode in di (which the caller has
// zeroed); fields the description does not name stay as they are.
void display_info_from_mode(display_info *di, const efi_gop_mode_info *info, u64 frame_buffer_base);

#include "uefi_stub/graphics_modes.h"

// Both bit helpers need a nonzero value, as the builtins are undefined for 0; their callers test
// for that first.
static int lowest_bit(u32 v) { return __builtin_ctz(v); }
static int highest_bit(u32 v) { return 31 - __builtin_clz(v); }

u8 pixel_bits_from_masks(u32 pixel_format, u32 red, u32 green, u32 blue, u32 reserved)
{
    if (pixel_format != PIXEL_BIT_MASK)
        return 32;
    u32 all = red | green | blue | reserved;
    if (!all)
        return 0;
    return (u8)(highest_bit(all) + 1 - lowest_bit(all));
}

// For mask 0x7e0 the lowest set bit is 5 and the highest 10, so position is 5 and width 6.
void mask_position_and_width(u32 mask, u8 *position, u8 *width)
{
    if (!mask) {
        *position = 0;
        *width = 0;
        return;
    }
    *position = (u8)lowest_bit(mask);
    *width = (u8)(highest_bit(mask) + 1 - lowest_bit(mask));
}

void display_info_from_mode(display_info *di, const efi_gop_mode_info *info, u64 frame_buffer_base)
{
    di->display_kind = DISPLAY_EFI_FB;
    di->fb_width = (u16)info->horizontal_resolution;
    di->fb_height = (u16)info->vertical_resolution;
    boot_info_set_fb_base(di, frame_buffer_base);
    if (di->fb_base_high)
        di->fb_caps |= FB_CAPS_BASE_ABOVE_4G;
    di->fb_pages = 1;

    u32 depth, line_bytes;
    if (info->pixel_format == PIXEL_BIT_MASK) {
        const efi_pixel_bitmask &m = info->pixel_information;
        mask_position_and_width(m.red_mask, &di->red_shift, &di->red_bits);
        mask_position_and_width(m.green_mask, &di->green_shift, &di->green_bits);
        mask_position_and_width(m.blue_mask, &di->blue_shift, &di->blue_bits);
        mask_position_and_width(m.reserved_mask, &di->pad_shift, &di->pad_bits);
        depth = (u32)di->red_bits + di->green_bits + di->blue_bits + di->pad_bits;
        line_bytes = (depth * info->pixels_per_scan_line) >> 3;
    } else {
        di->red_bits = di->green_bits = di->blue_bits = di->pad_bits = 8;
        di->green_shift = 8;
        di->pad_shift = 24;
        bool rgb = info->pixel_format == PIXEL_RGB_RESERVED_8BIT;
        di->red_shift = rgb ? 0 : 16;
        di->blue_shift = rgb ? 16 : 0;
        depth = 32;
        line_bytes = info->pixels_per_scan_line * 4;
    }
    di->fb_line_bytes = (u16)line_bytes;
    di->fb_caps |= FB_CAPS_NO_QUIRKS;
    di->fb_depth = (u16)depth;
    di->fb_size = (u32)di->fb_height * (u32)di->fb_line_bytes;
}

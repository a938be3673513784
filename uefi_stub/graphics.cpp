#include "uefi_stub/graphics.h"

#include "decompressor/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/graphics_modes.h"
#include "uefi_stub/stub_console.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/stub_state.h"

static u64 gop_mode_record(void *gop) { return EFI_FIELD(gop, efi_gop_protocol_t, mode); }

// Follows the device's mode record afresh on each call, so the result describes the mode set at
// that moment. Unlike the result of query_mode, it stays the firmware's and must not be freed.
static const efi_gop_mode_info *current_info(void *gop)
{
    return (const efi_gop_mode_info *)(uintptr_t)EFI_FIELD(gop_mode_record(gop), efi_gop_mode_t, info);
}

static u32 current_mode(void *gop) { return (u32)EFI_FIELD(gop_mode_record(gop), efi_gop_mode_t, mode); }

static u32 max_mode(void *gop) { return (u32)EFI_FIELD(gop_mode_record(gop), efi_gop_mode_t, max_mode); }

// QueryMode; the information is firmware pool that info owns.
static efi_status query_mode(void *gop, u32 mode, efi_pool_buffer *info)
{
    u64 size = 0;
    const efi_gop_mode_info *r = nullptr;
    efi_status st = efi_gop_query_mode(gop, mode, &size, &r);
    if (!efi_is_error(st))
        *info->out() = (void *)r;
    return st;
}

u32 pick_gop_mode(void *gop, gop_mode_match match, void *context)
{
    u32 n = max_mode(gop);
    for (u32 mode = 0; mode < n; mode++) {
        efi_pool_buffer info;
        if (efi_is_error(query_mode(gop, mode, &info)))
            continue;
        if (match(info.as<const efi_gop_mode_info>(), mode, context))
            return mode;
    }
    return (u32)(uintptr_t)context;
}

bool mode_matches_resolution(const efi_gop_mode_info *info, u32 mode, void *context)
{
    const graphics_option_record *want = &stub_state.graphics_option;
    if (!gop_mode_usable(info) || info->horizontal_resolution != want->mode_or_width ||
        info->vertical_resolution != want->height)
        return false;
    if (want->pixel_format >= 0 && (u32)want->pixel_format != info->pixel_format)
        return false;
    return !want->depth || gop_mode_depth(info) == want->depth;
}

bool track_largest_mode(const efi_gop_mode_info *info, u32 mode, void *context)
{
    auto *largest = (gop_largest_mode *)context;
    if (!gop_mode_usable(info))
        return false;
    u32 area = info->horizontal_resolution * info->vertical_resolution;
    u8 depth = gop_mode_depth(info);
    // Depth breaks a tie in area, and a full tie keeps the earlier mode. With 800x600 (480000),
    // 1024x768 at 24 bits (786432) and 1024x768 at 32 bits, the third wins.
    if (area > largest->area || (area == largest->area && depth > largest->depth))
        *largest = {mode, area, depth};
    return false;
}

bool print_mode_line(const efi_gop_mode_info *info, u32 mode, void *context)
{
    u32 current = (u32)(uintptr_t)context;
    const char *format;
    switch (info->pixel_format) {
    case PIXEL_RGB_RESERVED_8BIT:
        format = "rgb";
        break;
    case PIXEL_BGR_RESERVED_8BIT:
        format = "bgr";
        break;
    case PIXEL_BIT_MASK:
        format = "";
        break;
    case PIXEL_BLT_ONLY:
        format = "blt";
        break;
    default:
        format = "xxx";
        break;
    }
    u8 depth = info->pixel_format == PIXEL_BIT_MASK ? gop_mode_depth(info) : 0;
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current ? '*' : ' ',
             gop_mode_usable(info) ? ' ' : '-', info->horizontal_resolution, info->vertical_resolution,
             format, depth);
    return false;
}

efi_status wait_key_or_timeout(u64 microseconds, efi_input_key *key)
{
    u64 con_in = EFI_FIELD(stub_state.system_table, efi_system_table_t, con_in);
    if (!con_in)
        return EFI_UNSUPPORTED;

    efi_event timer = nullptr;
    efi_status st = efi_create_event(EFI_EVT_TIMER, 0, 0, nullptr, &timer);
    if (efi_is_error(st))
        return st;
    st = efi_set_timer(timer, EFI_TIMER_RELATIVE, microseconds * 10);
    if (efi_is_error(st)) {
        efi_close_event(timer);
        return st;
    }

    // The two events in the firmware's width: the key first, then the timer.
    u64 wait_for_key = EFI_FIELD(con_in, efi_simple_text_input_t, wait_for_key);
    u64 events64[2] = {wait_for_key, (u64)(uintptr_t)timer};
    u32 events32[2] = {(u32)wait_for_key, (u32)(uintptr_t)timer};
    u64 index = 0;
    st = efi_wait_for_event(2, firmware_is_64bit ? (efi_event *)events64 : (efi_event *)events32, &index);
    if (!efi_is_error(st)) {
        if (index == 0)
            st = efi_text_input_read_key_stroke((void *)(uintptr_t)con_in, key);
        else
            st = EFI_TIMEOUT;
    }
    efi_close_event(timer);
    return st;
}

// The device: the console's own when it is usable, else the first usable.
static efi_status find_gop(void **found)
{
    u64 count = 0;
    efi_pool_buffer handles;
    efi_status st = efi_locate_handle_buffer(EFI_BY_PROTOCOL, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                             &count, handles.out());
    if (efi_is_error(st))
        return st;
    void *chosen = nullptr;
    for (u64 i = 0; i < count; i++) {
        efi_handle h = efi_handle_at(handles.get(), i);
        void *gop = nullptr;
        if (efi_is_error(efi_handle_protocol(h, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop)) || !gop)
            continue;
        if (!gop_mode_usable(current_info(gop)))
            continue;
        void *tag = nullptr;
        if (!efi_is_error(efi_handle_protocol(h, &EFI_CONSOLE_OUT_DEVICE_GUID, &tag))) {
            chosen = gop;
            break;
        }
        if (!chosen)
            chosen = gop;
    }
    if (!chosen)
        return EFI_NOT_FOUND;
    *found = chosen;
    return EFI_SUCCESS;
}

static u32 mode_from_number(void *gop, u32 current, u32 wanted)
{
    if (wanted == current)
        return current;
    if (wanted >= max_mode(gop)) {
        stub_log(STUB_LOG_ERR "ERROR: Requested mode is invalid\n");
        return current;
    }
    efi_pool_buffer info;
    if (efi_is_error(query_mode(gop, wanted, &info))) {
        stub_log(STUB_LOG_ERR "ERROR: Couldn't get mode information\n");
        return current;
    }
    bool usable = gop_mode_usable(info.as<const efi_gop_mode_info>());
    info.reset();
    if (!usable) {
        stub_log(STUB_LOG_ERR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

static void list_modes(void *gop, u32 current)
{
    stub_log("Available graphics modes are 0-%u\n", max_mode(gop) - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    pick_gop_mode(gop, print_mode_line, (void *)(uintptr_t)current);
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    efi_input_key key{};
    efi_status st = wait_key_or_timeout(GOP_LIST_WAIT_US, &key);
    if (efi_is_error(st) && st != EFI_TIMEOUT) {
        stub_log(STUB_LOG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
        efi_stall(GOP_LIST_WAIT_US);
    }
}

static u32 choose_mode(void *gop)
{
    u32 current = current_mode(gop);
    switch (stub_state.graphics_option.kind) {
    case GRAPHICS_MODE:
        return mode_from_number(gop, current, stub_state.graphics_option.mode_or_width);
    case GRAPHICS_RESOLUTION:
        if (mode_matches_resolution(current_info(gop), current, nullptr))
            return current;
        return pick_gop_mode(gop, mode_matches_resolution, (void *)(uintptr_t)current);
    case GRAPHICS_AUTO: {
        gop_largest_mode largest{};
        pick_gop_mode(gop, track_largest_mode, &largest);
        return largest.mode;
    }
    case GRAPHICS_LIST:
        list_modes(gop, current);
        return current;
    default:
        return current;
    }
}

efi_status setup_graphics_output(display_info *di)
{
    void *gop = nullptr;
    efi_status st = find_gop(&gop);
    if (efi_is_error(st))
        return st;

    u32 mode = choose_mode(gop);
    if (mode != current_mode(gop) && efi_is_error(efi_gop_set_mode(gop, mode)))
        stub_log(STUB_LOG_ERR "ERROR: Failed to set requested mode\n");

    u64 record = gop_mode_record(gop);
    display_info_from_mode(di, current_info(gop), EFI_FIELD(record, efi_gop_mode_t, frame_buffer_base));
    return EFI_SUCCESS;
}

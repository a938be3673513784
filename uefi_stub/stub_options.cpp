// The command line from the load options, and the options of the stub.
#include "uefi_stub/stub_options.h"

#include "decompressor/cmdline.h"
#include "decompressor/format.h"
#include "decompressor/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/measure.h"
#include "uefi_stub/stub_console.h"
#include "uefi_stub/stub_state.h"

const char kaslr_disabling_options[KASLR_DISABLING_OPTION_COUNT][KASLR_DISABLING_OPTION_BYTES] = {
    "mem=", "memmap=", "hugepages="};

// The event id of the load-options measurement.
static constexpr u32 LOAD_OPTIONS_EVENT = 1;

// EFI_LOAD_OPTION: Attributes bits a boot option may carry.
static constexpr u32 LOAD_OPTION_ATTRIBUTES_ALLOWED = 0x00001f09;
static constexpr u32 LOAD_OPTION_DESCRIPTION = 6;

// Load options need not be aligned once unwrapped: read units bytewise.
static u16 unit_at(const u8 *b, u32 offset) { return (u16)(b[offset] | b[offset + 1] << 8); }

void unwrap_load_option_descriptor(const void **options, u32 *size)
{
    const u8 *b = (const u8 *)*options;
    u32 n = *size;
    if (!b || n < LOAD_OPTION_DESCRIPTION)
        return;
    u32 attributes = (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
    if (attributes & ~LOAD_OPTION_ATTRIBUTES_ALLOWED)
        return;
    u32 path_bytes = unit_at(b, 4);
    u32 pos = LOAD_OPTION_DESCRIPTION;
    for (;;) {
        if (n - pos < 2)
            return;
        u16 c = unit_at(b, pos);
        pos += 2;
        if (c == 0)
            break;
    }
    u32 path_start = pos;
    for (;;) {
        if (n - pos < 4)
            return;
        u8 type = b[pos], subtype = b[pos + 1];
        u32 len = unit_at(b, pos + 2);
        if (len < 4 || len > n - pos)
            return;
        pos += len;
        if ((type & 0x7f) == EFI_DEVICE_PATH_END && subtype == EFI_DEVICE_PATH_END_ENTIRE)
            break;
    }
    if (pos - path_start != path_bytes)
        return;
    if (!stub_state.warned_load_option) {
        stub_state.warned_load_option = true;
        stub_log(STUB_LOG_WARN "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!stub_state.warned_optional_data) {
        stub_state.warned_optional_data = true;
        stub_log(STUB_LOG_WARN "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    *options = pos == n ? nullptr : b + pos;
    *size = n - pos;
}

char *load_options_to_cmdline(const void *loaded_image)
{
    u64 li = (u64)(uintptr_t)loaded_image;
    const void *options = (const void *)(uintptr_t)EFI_FIELD(li, efi_loaded_image_t, load_options);
    u32 size = (u32)EFI_FIELD(li, efi_loaded_image_t, load_options_size);
    // No options whatever the size claims: nothing to measure or read.
    if (!options)
        size = 0;
    if (size != 0)
        measure_data_as_tagged_event((u64)(uintptr_t)options, size, LOAD_OPTIONS_EVENT);
    unwrap_load_option_descriptor(&options, &size);

    const u8 *b = (const u8 *)options;
    u32 units = b ? size / 2 : 0;
    u32 len = 0, cut = 0;
    bool in_quotes = false, too_long = false;
    for (u32 i = 0; i < units; i++) {
        u16 c = unit_at(b, i * 2);
        if (c == 0 || c == '\n')
            break;
        if (c == '"')
            in_quotes = !in_quotes;
        else if (c <= 0x7f && char_is_space((char)c) && !in_quotes)
            cut = len;
        bool high = utf16_is_high_surrogate(c);
        // A high surrogate with nothing after it ends the text unconverted.
        if (high && i + 1 == units)
            break;
        int n = utf16_utf8_bytes(c, high ? unit_at(b, (i + 1) * 2) : 0);
        if (n == 4)
            i++;
        len += n;
        if (len > STUB_CMDLINE_MAX) {
            too_long = true;
            stub_log(STUB_LOG_ERR "ERROR: Command line is too long: truncated to %d bytes\n", (int)cut);
            break;
        }
    }
    if (!too_long)
        cut = len;

    void *buffer = nullptr;
    if (efi_is_error(efi_allocate_pool(EFI_LOADER_DATA, (u64)cut + 1, &buffer)))
        return nullptr;
    char *cmdline = (char *)buffer;
    if (cut == 0)
        cmdline[0] = 0;
    else
        format_string(cmdline, (size_t)cut + 1, "%.*ls", (int)cut, options);
    return cmdline;
}

bool soft_reserve_in_effect() { return !stub_state.stub_options.nosoftreserve; }

bool has_prefix(const char *s, const char *prefix)
{
    size_t n = str_length(prefix);
    return n == 0 || str_compare_n(s, prefix, n) == 0;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static bool item_end(const char *s) { return *s == 0 || *s == ','; }

// Steps over a comma but stays on the NUL, so the caller's loop ends there.
static const char *past_item(const char *s) { return *s == ',' ? s + 1 : s; }

void parse_framebuffer_option(const char *s)
{
    while (*s) {
        char *end;
        if (has_prefix(s, "mode=")) {
            u64 n = parse_unsigned(s + 5, &end, 0);
            if (item_end(end)) {
                stub_state.graphics_option.kind = GRAPHICS_MODE;
                stub_state.graphics_option.mode_or_width = (u32)n;
                s = past_item(end);
                continue;
            }
        } else if (is_digit(*s)) {
            u64 width = parse_unsigned(s, &end, 10);
            if (end[0] == 'x' && is_digit(end[1])) {
                u64 height = parse_unsigned(end + 1, &end, 10);
                s32 format = -1;
                u8 depth = 0;
                bool valid = true;
                if (*end == '-') {
                    if (has_prefix(end + 1, "rgb")) {
                        format = 0;
                        end += 4;
                    } else if (has_prefix(end + 1, "bgr")) {
                        format = 1;
                        end += 4;
                    } else if (is_digit(end[1])) {
                        depth = (u8)parse_unsigned(end + 1, &end, 10);
                    } else {
                        valid = false;
                    }
                }
                if (valid && item_end(end)) {
                    stub_state.graphics_option.kind = GRAPHICS_RESOLUTION;
                    stub_state.graphics_option.mode_or_width = (u32)width;
                    stub_state.graphics_option.height = (u32)height;
                    stub_state.graphics_option.pixel_format = format;
                    stub_state.graphics_option.depth = depth;
                    s = past_item(end);
                    continue;
                }
            }
        } else if (has_prefix(s, "auto") && item_end(s + 4)) {
            stub_state.graphics_option.kind = GRAPHICS_AUTO;
            s = past_item(s + 4);
            continue;
        } else if (has_prefix(s, "list") && item_end(s + 4)) {
            stub_state.graphics_option.kind = GRAPHICS_LIST;
            s = past_item(s + 4);
            continue;
        }
        // Not a valid item: on to the next one.
        while (*s && *s != ',')
            s++;
        s = past_item(s);
    }
}

static void apply_efi_items(const char *list)
{
    stub_state.stub_options.nochunk = option_in_list(list, "nochunk");
    stub_state.stub_options.nosoftreserve = option_in_list(list, "nosoftreserve");
    if (option_in_list(list, "disable_early_pci_dma"))
        stub_state.stub_options.disable_early_pci_dma = 1;
    if (option_in_list(list, "no_disable_early_pci_dma"))
        stub_state.stub_options.disable_early_pci_dma = 0;
    if (option_in_list(list, "debug"))
        stub_state.stub_loglevel = 10;
}

efi_status scan_cmdline_for_stub_options(const char *cmdline)
{
    if (!cmdline)
        return EFI_SUCCESS;
    size_t n = str_length_bounded(cmdline, STUB_CMDLINE_MAX);
    efi_pool_buffer copy;
    efi_status status = efi_allocate_pool(EFI_LOADER_DATA, n + 1, copy.out());
    if (efi_is_error(status))
        return status;
    char *c = copy.as<char>();
    memcpy(c, cmdline, n);
    c[n] = 0;

    char *p = skip_whitespace(c);
    while (*p) {
        char *param, *value;
        p = next_param(p, &param, &value);
        if (!value && str_compare(param, "--") == 0)
            break;
        if (str_compare(param, "nokaslr") == 0) {
            stub_state.stub_options.nokaslr = 1;
        } else if (str_compare(param, "noinitrd") == 0) {
            stub_state.stub_options.noinitrd = 1;
        } else if (str_compare(param, "no5lvl") == 0) {
            stub_state.stub_options.no5lvl = 1;
        } else if (str_compare(param, "quiet") == 0) {
            stub_state.stub_loglevel = 4;
        } else if (str_compare(param, "mem_encrypt") == 0 && value) {
            if (option_in_list(value, "on"))
                stub_state.stub_options.mem_encrypt = 1;
            else if (option_in_list(value, "off"))
                stub_state.stub_options.mem_encrypt = -1;
        } else if (str_compare(param, "efi") == 0 && value) {
            apply_efi_items(value);
        } else if (str_compare(param, "video") == 0 && value && has_prefix(value, "efifb:")) {
            parse_framebuffer_option(value + 6);
        }
    }
    return EFI_SUCCESS;
}

void find_kaslr_disabling_option(const char *cmdline)
{
    if (!cmdline)
        return;
    for (u32 row = 0; row < KASLR_DISABLING_OPTION_COUNT; row++) {
        const char *text = kaslr_disabling_options[row];
        // Every occurrence counts: "xmem=1 mem=2" limits memory all the same.
        for (const char *p = str_find(cmdline, text); p; p = str_find(p + 1, text)) {
            if (p == cmdline || char_is_space(p[-1])) {
                stub_state.kaslr_disabling_option_found = text;
                return;
            }
        }
    }
}

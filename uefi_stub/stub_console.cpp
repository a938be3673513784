// The stub's console: UTF-8 text converted to UTF-16 in chunks for ConOut,
// and the levelled logger.
#include "uefi_stub/stub_console.h"

#include <stdarg.h>

#include "decompressor/format.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/stub_state.h"

// At most this many units and a NUL go out per OutputString; a flush comes
// once more than CHUNK_FLUSH units are pending, so a CR LF pair or a
// surrogate pair never straddles two chunks.
static constexpr unsigned CHUNK_UNITS = 132;
static constexpr unsigned CHUNK_FLUSH = 125;
static constexpr unsigned LOG_BUFFER_BYTES = 256;

void console_write_utf16(const u16 *text)
{
    efi_text_output_string((void *)(uintptr_t)EFI_FIELD(stub_state.system_table, efi_system_table_t, con_out),
                           text);
}

// Decodes one UTF-8 sequence at s; 0 when it is not a valid, shortest
// sequence of 2 to 4 bytes (the caller then shows the first byte as is).
static unsigned decode_utf8(const u8 *s, u32 *value)
{
    u8 c = s[0];
    unsigned len = 0;
    while (len < 8 && (c & (0x80 >> len)))
        len++;
    if (len < 2 || len > 4)
        return 0;
    u32 v = c & (0x7f >> len);
    for (unsigned i = 1; i < len; i++) {
        // Stops at the NUL, which never qualifies.
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        v = v << 6 | (s[i] & 0x3f);
    }
    static constexpr u32 least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff) || v < least[len])
        return 0;
    *value = v;
    return len;
}

void console_write_utf8(const char *text)
{
    const u8 *s = (const u8 *)text;
    u16 buf[CHUNK_UNITS];
    unsigned n = 0;
    while (*s) {
        if (*s == '\n')
            buf[n++] = '\r';
        u32 v;
        unsigned len = decode_utf8(s, &v);
        if (len == 0) {
            buf[n++] = *s;
            s++;
        } else {
            if (v <= 0xffff) {
                buf[n++] = (u16)v;
            } else {
                buf[n++] = (u16)(0xd800 + ((v - 0x10000) >> 10));
                buf[n++] = (u16)(0xdc00 + (v & 0x3ff));
            }
            s += len;
        }
        if (*s == 0 || n > CHUNK_FLUSH) {
            buf[n] = 0;
            console_write_utf16(buf);
            n = 0;
        }
    }
}

int stub_log(const char *format, ...)
{
    int level = -1;
    bool marked = format[0] == '\001' && ((format[1] >= '0' && format[1] <= '7') || format[1] == 'c');
    if (format[0] == '\001' && format[1] >= '0' && format[1] <= '7')
        level = format[1] - '0';
    if (level >= stub_state.stub_loglevel)
        return 0;
    if (level != -1)
        console_write_utf8("EFI stub: ");
    if (marked)
        format += 2;
    char buf[LOG_BUFFER_BYTES];
    va_list args;
    va_start(args, format);
    int n = format_to_buffer(buf, sizeof(buf), format, args);
    va_end(args);
    console_write_utf8(buf);
    if (n > (int)LOG_BUFFER_BYTES - 1) {
        console_write_utf8("[Message truncated]\n");
        return -1;
    }
    return n;
}

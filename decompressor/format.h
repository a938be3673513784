// The printf-style formatter of the 64-bit code: integers, characters,
// strings and pointers only (no floating point), UTF-16 text converted to
// UTF-8, output into a caller's fixed-size buffer.
#pragma once

#include <stdarg.h>

#include "arch/types.h"

// Formats into buf, storing at most size bytes including the terminating NUL
// (nothing at all when size is 0). Returns the length the complete output has,
// without the NUL; a result of size or more means the output was cut.
// Conversions: c s p d i u o x X and %%, flags "-+ #0", width and precision
// (digits or '*'), length modifiers h hh l ll. "%ls" and "%lc" take UTF-16
// text (u16 units, little-endian, at any address) and write UTF-8; a cut
// never leaves a partial sequence.
// Any other conversion ends the output at that point. args is not advanced.
int format_to_buffer(char *buf, size_t size, const char *fmt, va_list args);

// format_to_buffer with a variable argument list.
int format_string(char *buf, size_t size, const char *fmt, ...);

inline bool utf16_is_high_surrogate(u32 unit) { return unit >= 0xd800 && unit <= 0xdbff; }
inline bool utf16_is_low_surrogate(u32 unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// The UTF-8 byte count of the UTF-16 character that starts with unit; next
// is the unit after it, looked at only when unit is a high surrogate. A high
// surrogate followed by a low one is the one four-byte character and takes
// both units; any other surrogate stands for U+FFFD, three bytes.
inline int utf16_utf8_bytes(u32 unit, u32 next)
{
    if (unit < 0x80)
        return 1;
    if (unit < 0x800)
        return 2;
    if (utf16_is_high_surrogate(unit) && utf16_is_low_surrogate(next))
        return 4;
    return 3;
}

inline constexpr size_t FATAL_FORMAT_BUFFER_SIZE = 1024;

// Used only by fatal_with_format.
extern char fatal_format_buffer[FATAL_FORMAT_BUFFER_SIZE];

// Formats the message into fatal_format_buffer, drops one trailing line feed
// when the whole text fit, and stops in fatal_error.
[[noreturn]] void fatal_with_format(const char *fmt, ...);

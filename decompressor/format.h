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
// text (u16 units) and write UTF-8; a cut never leaves a partial sequence.
// Any other conversion ends the output at that point. args is not advanced.
int format_to_buffer(char *buf, size_t size, const char *fmt, va_list args);

// format_to_buffer with a variable argument list.
int format_string(char *buf, size_t size, const char *fmt, ...);

inline constexpr size_t FATAL_FORMAT_BUFFER_SIZE = 1024;

// Used only by fatal_with_format.
extern char fatal_format_buffer[FATAL_FORMAT_BUFFER_SIZE];

// Formats the message into fatal_format_buffer, drops one trailing line feed
// when the whole text fit, and stops in fatal_error.
[[noreturn]] void fatal_with_format(const char *fmt, ...);

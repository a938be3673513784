// The stub's console while boot services run: UTF-16 output through the
// firmware's ConOut, the UTF-8 to UTF-16 conversion that feeds it in chunks,
// and the levelled logger every message of the stub goes through.
#pragma once

#include "arch/types.h"

// Level markers that begin a stub_log format: the byte 0x01 and a digit.
#define STUB_LOG_ERR "\0013"
#define STUB_LOG_WARN "\0014"
#define STUB_LOG_INFO "\0016"
#define STUB_LOG_DEBUG "\0017"
#define STUB_LOG_CONT "\001c"

// OutputString(ConOut, text); the status is ignored.
void console_write_utf16(const u16 *text);
// A NUL-terminated UTF-8 text, each line feed preceded by a carriage return;
// bytes that are not valid UTF-8 are shown as the character of the same code.
void console_write_utf8(const char *text);

// Prints a formatted message: "EFI stub: " first when the format carries a
// level; nothing when that level is not below stub_loglevel (stub_state.h).
// Returns the formatted length, 0 when the level suppressed it, -1 when the
// text was cut at 255 characters.
int stub_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

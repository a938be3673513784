// The sample kernel's boot report: one line per fact, "key=value", on the
// first serial port, between "report=begin" and "result=pass|fail", then
// an exit through QEMU's isa-debug-exit device (port 0xf4), whose process
// status is (code << 1) | 1.
#pragma once

#include <stdint.h>

inline constexpr uint16_t REPORT_SERIAL_PORT = 0x3f8;
inline constexpr uint16_t REPORT_EXIT_PORT = 0xf4;
inline constexpr uint8_t REPORT_EXIT_PASS = 0x10;  // QEMU exits with 33
inline constexpr uint8_t REPORT_EXIT_FAIL = 0x11;  // QEMU exits with 35

void report_begin();
void report_hex(const char *key, uint64_t value);      // key=0x...
void report_decimal(const char *key, uint64_t value);  // key=123
void report_text(const char *key, const char *value);
// key=ok or key=fail; a failure makes the result "fail".
bool report_check(const char *key, bool ok);
// Writes v's digits in base (2..16) at out with a NUL; returns the NUL's
// place, so that values can be joined into one line.
char *report_format_number(char *out, uint64_t v, unsigned base);
// result=pass|fail, then the exit; halts when no exit device is there.
[[noreturn]] void report_finish();

// The kernel command line, read in place through the boot information block,
// and the small option parsers that option code shares.
//
// Lookup words are runs of bytes above 0x20: every byte 0x01-0x20 ends a
// word and there is no quoting. next_param instead splits at white space
// outside double quotes. A lookup never reads at or beyond the window end,
// (address rounded down to 16) + 64 KiB.
#pragma once

#include "arch/types.h"

inline constexpr u64 CMDLINE_WINDOW_BYTES = 0x10000;
inline constexpr u64 CMDLINE_WINDOW_ALIGN = 16;

// Ports of ttyS0 and ttyS1.
extern const u16 serial_port_table[2];

// (cmdline_addr_high << 32) | cmdline_addr of the block at boot_info_ptr;
// 0 = no command line (also when boot_info_ptr is not set).
u64 cmdline_address();

// The value of the last word option=value, cut to bufsize - 1 bytes and
// NUL-terminated when bufsize is not 0; returns its full length, or -1 when
// no word matches or cmdline is 0 (buf then untouched for cmdline 0).
int cmdline_find_value(u64 cmdline, const char *option, char *buf, int bufsize);
// 1 + offset of the first word equal to option; 0 when none; -1 when cmdline
// is 0. Test with > 0 when a missing command line must not count as present.
int cmdline_find_flag(u64 cmdline, const char *option);
int cmdline_get_option(const char *option, char *buf, int bufsize);
int cmdline_has_flag(const char *option);

// One integer of a list: 0 no digit, 1 a number, 2 a number and ',' (skipped),
// 3 a number followed by '-' (left in place).
int parse_int_option(char **s, int *out);
// ints[0] = count, ints[1..] = values of "a,b-c,..."; returns the cursor.
char *parse_int_list(const char *s, int nints, int *ints);
// A number (base 0) with one optional K/M/G/T/P/E suffix (either case).
u64 parse_size(const char *s, char **end);
// option is one whole element of the comma-separated list.
bool option_in_list(const char *list, const char *option);
// Splits off the first param[=val] word of args in place (double quotes
// group and are removed); returns where the next word starts.
char *next_param(char *args, char **param, char **val);

// Chooses the serial console from "earlyprintk", else "console", and
// programs it through serial_port_program.
void serial_console_from_options();

// Memory, string and number routines of the decompressor and the UEFI stub,
// which run without a C library. Bytes compare as unsigned values.
//
// Include order: in the host build this header renames the routines whose
// names the C library also uses (memcpy, memset, memmove, memcmp) to boot_*
// by macros, so that tests link the system's own routines next to the C
// library's. Include every standard or third-party header (<cstring>,
// <string>, <gtest/gtest.h>, ...) BEFORE this one; a standard header read
// after it would have its declarations renamed. In the image the names are
// the real symbols, which the compiler's own copies and fills also call.
#pragma once

#include "arch/types.h"

#ifdef BOOT_HOST
#define memcpy boot_memcpy
#define memset boot_memset
#define memmove boot_memmove
#define memcmp boot_memcmp
#endif

// Character classes of char_class_table (ISO 8859-1).
inline constexpr u8 CHAR_UPPER = 0x01;
inline constexpr u8 CHAR_LOWER = 0x02;
inline constexpr u8 CHAR_DIGIT = 0x04;
inline constexpr u8 CHAR_CONTROL = 0x08;
inline constexpr u8 CHAR_PUNCT = 0x10;
inline constexpr u8 CHAR_SPACE = 0x20;
inline constexpr u8 CHAR_HEX_LETTER = 0x40;
inline constexpr u8 CHAR_HARD_SPACE = 0x80;

extern const u8 char_class_table[256];

static inline bool char_is_space(char c) { return char_class_table[(u8)c] & CHAR_SPACE; }

// Error numbers of the strict parsers.
inline constexpr int PARSE_EINVAL = -22;
inline constexpr int PARSE_ERANGE = -34;

extern "C" {
// Stores the low byte of value into count bytes.
void *mem_fill(void *dest, int value, size_t count);
// Copies correctly for every overlap.
void *mem_move(void *dest, const void *src, size_t count);
// As mem_move; warns once through console_warn when it has to copy
// backwards (the source lies below an overlapping destination).
void *memcpy(void *dest, const void *src, size_t count);
// 0 when equal (also for count 0), 1 otherwise: equality only, no order.
int mem_compare(const void *a, const void *b, size_t count);

// What the compiler may call on its own: the C library's meaning.
void *memset(void *dest, int value, size_t count);
void *memmove(void *dest, const void *src, size_t count);
int memcmp(const void *a, const void *b, size_t count);
}

// The difference of the first differing unsigned bytes, 0 when equal.
int str_compare(const char *a, const char *b);
// At most n bytes: -1, 0 or +1.
int str_compare_n(const char *a, const char *b, size_t n);
size_t str_length(const char *s);
// min(length, max); reads s[0] always, otherwise never beyond s[max - 1].
size_t str_length_bounded(const char *s, size_t max);
// First occurrence of needle in hay; hay for an empty needle; NULL if none.
char *str_find(const char *hay, const char *needle);
// First byte equal to (char)c (the terminating NUL for c = 0), or NULL.
char *str_find_char(const char *s, int c);
// First byte at or after s that is not white space.
char *skip_whitespace(const char *s);

// Base 0 chooses 16 ("0x" and a hex digit), 8 (leading '0') or 10; base 16
// skips a leading "0x". Wraps modulo 2^64; 0 when there are no digits.
// *end (when end is not NULL) gets the first byte not taken.
u64 parse_unsigned(const char *s, char **end, unsigned base);
// A leading '-' negates the parse_unsigned value of the rest.
s64 parse_signed(const char *s, char **end, unsigned base);
// Whole-string parse: one optional '+', the digits, then the end or a
// single line feed and the end. 0 with *out set; PARSE_ERANGE when the value
// exceeds 2^64 - 1; PARSE_EINVAL for no digits or trailing bytes.
int parse_u64_strict(const char *s, unsigned base, u64 *out);
int parse_ulong_strict(const char *s, unsigned base, u64 *out);

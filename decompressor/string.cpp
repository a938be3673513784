// Memory, string and number routines. The loops here must stay loops: the
// component is built with -fno-tree-loop-distribute-patterns so that the
// compiler does not turn them back into calls to the routines they define.
#include "decompressor/string.h"

#include "decompressor/console.h"

// ISO 8859-1 classes, one entry per byte value.
#define U CHAR_UPPER
#define L CHAR_LOWER
#define D CHAR_DIGIT
#define C CHAR_CONTROL
#define P CHAR_PUNCT
#define S CHAR_SPACE
#define X CHAR_HEX_LETTER
#define H CHAR_HARD_SPACE
const u8 char_class_table[256] = {
    C,     C,     C,     C,     C,     C,     C,     C,                          // 0x00-0x07
    C,     C | S, C | S, C | S, C | S, C | S, C,     C,                          // 0x08-0x0f
    C,     C,     C,     C,     C,     C,     C,     C, C, C, C, C, C, C, C, C,  // 0x10-0x1f
    S | H, P,     P,     P,     P,     P,     P,     P, P, P, P, P, P, P, P, P,  // 0x20-0x2f
    D,     D,     D,     D,     D,     D,     D,     D, D, D, P, P, P, P, P, P,  // 0x30-0x3f
    P,     U | X, U | X, U | X, U | X, U | X, U | X, U, U, U, U, U, U, U, U, U,  // 0x40-0x4f
    U,     U,     U,     U,     U,     U,     U,     U, U, U, U, P, P, P, P, P,  // 0x50-0x5f
    P,     L | X, L | X, L | X, L | X, L | X, L | X, L, L, L, L, L, L, L, L, L,  // 0x60-0x6f
    L,     L,     L,     L,     L,     L,     L,     L, L, L, L, P, P, P, P, C,  // 0x70-0x7f
    0,     0,     0,     0,     0,     0,     0,     0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80-0x8f
    0,     0,     0,     0,     0,     0,     0,     0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90-0x9f
    S | H, P,     P,     P,     P,     P,     P,     P, P, P, P, P, P, P, P, P,  // 0xa0-0xaf
    P,     P,     P,     P,     P,     P,     P,     P, P, P, P, P, P, P, P, P,  // 0xb0-0xbf
    U,     U,     U,     U,     U,     U,     U,     U, U, U, U, U, U, U, U, U,  // 0xc0-0xcf
    U,     U,     U,     U,     U,     U,     U,     P, U, U, U, U, U, U, U, L,  // 0xd0-0xdf
    L,     L,     L,     L,     L,     L,     L,     L, L, L, L, L, L, L, L, L,  // 0xe0-0xef
    L,     L,     L,     L,     L,     L,     L,     P, L, L, L, L, L, L, L, L,  // 0xf0-0xff
};
#undef U
#undef L
#undef D
#undef C
#undef P
#undef S
#undef X
#undef H

// ---------------------------------------------------------------------------
// Memory

// Word stores and loads go through __builtin_memcpy of 8 bytes: one
// unaligned move each, inlined, and no aliasing assumptions.
static inline void store_word(u8 *p, u64 w) { __builtin_memcpy(p, &w, 8); }

static inline u64 load_word(const u8 *p)
{
    u64 w;
    __builtin_memcpy(&w, p, 8);
    return w;
}

// Runs of at least this many bytes go to the string instructions, which
// move whole words at once on current processors (and count as one
// instruction per word under emulation); the direction flag is clear, as
// every caller's ABI guarantees.
static constexpr size_t STRING_INSN_MIN = 512;

// zstd fills every run-length block through here, so long fills are the
// common case: bytes up to an 8-byte boundary, then words, then the tail.
extern "C" void *mem_fill(void *dest, int value, size_t count)
{
    u8 *d = (u8 *)dest;
    const u8 byte = (u8)value;
    if (count >= 16) {
        const u64 word = 0x0101010101010101ull * byte;
        for (; (uintptr_t)d & 7; count--)
            *d++ = byte;
        if (count >= STRING_INSN_MIN) {
            size_t words = count / 8;
            count %= 8;
            asm volatile("rep stosq" : "+D"(d), "+c"(words) : "a"(word) : "memory");
        }
        for (; count >= 32; count -= 32, d += 32) {
            store_word(d, word);
            store_word(d + 8, word);
            store_word(d + 16, word);
            store_word(d + 24, word);
        }
        for (; count >= 8; count -= 8, d += 8)
            store_word(d, word);
    }
    for (; count; count--)
        *d++ = byte;
    return dest;
}

static void copy_forwards(u8 *d, const u8 *s, size_t count)
{
    if (count >= STRING_INSN_MIN) {
        size_t words = count / 8;
        count %= 8;
        asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
    }
    for (; count >= 32; count -= 32, d += 32, s += 32) {
        const u64 a = load_word(s), b = load_word(s + 8), c = load_word(s + 16), e = load_word(s + 24);
        store_word(d, a);
        store_word(d + 8, b);
        store_word(d + 16, c);
        store_word(d + 24, e);
    }
    for (; count >= 8; count -= 8, d += 8, s += 8)
        store_word(d, load_word(s));
    for (size_t i = 0; i < count; i++)
        d[i] = s[i];
}

// From the top down: the bytes above the last whole word first, then words.
// Each load happens before the store that could overlap it, and the stores
// only reach source bytes that were already read, for any distance between
// source and destination.
static void copy_backwards(u8 *d, const u8 *s, size_t count)
{
    for (; count % 8; count--)
        d[count - 1] = s[count - 1];
    for (; count >= 32; count -= 32) {
        const u64 a = load_word(s + count - 8), b = load_word(s + count - 16);
        const u64 c = load_word(s + count - 24), e = load_word(s + count - 32);
        store_word(d + count - 8, a);
        store_word(d + count - 16, b);
        store_word(d + count - 24, c);
        store_word(d + count - 32, e);
    }
    for (; count; count -= 8)
        store_word(d + count - 8, load_word(s + count - 8));
}

// The source overlaps the destination's start from below: a forward copy
// would overwrite source bytes before reading them.
static bool needs_backward_copy(const void *dest, const void *src, size_t count)
{
    uintptr_t d = (uintptr_t)dest, s = (uintptr_t)src;
    return s < d && d - s < count;
}

extern "C" void *mem_move(void *dest, const void *src, size_t count)
{
    if (needs_backward_copy(dest, src, count))
        copy_backwards((u8 *)dest, (const u8 *)src, count);
    else
        copy_forwards((u8 *)dest, (const u8 *)src, count);
    return dest;
}

extern "C" void *memcpy(void *dest, const void *src, size_t count)
{
    if (needs_backward_copy(dest, src, count)) {
        console_warn("Avoiding potentially unsafe overlapping memcpy()!");
        copy_backwards((u8 *)dest, (const u8 *)src, count);
    } else {
        copy_forwards((u8 *)dest, (const u8 *)src, count);
    }
    return dest;
}

extern "C" int mem_compare(const void *a, const void *b, size_t count)
{
    const u8 *x = (const u8 *)a, *y = (const u8 *)b;
    for (size_t i = 0; i < count; i++)
        if (x[i] != y[i])
            return 1;
    return 0;
}

extern "C" void *memset(void *dest, int value, size_t count) { return mem_fill(dest, value, count); }

// Compiler-made copies never overlap, so they never reach the warning; an
// explicit memmove must not print it either.
extern "C" void *memmove(void *dest, const void *src, size_t count) { return mem_move(dest, src, count); }

extern "C" int memcmp(const void *a, const void *b, size_t count)
{
    const u8 *x = (const u8 *)a, *y = (const u8 *)b;
    for (size_t i = 0; i < count; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Strings

int str_compare(const char *a, const char *b)
{
    const u8 *x = (const u8 *)a, *y = (const u8 *)b;
    for (;; x++, y++) {
        if (*x != *y)
            return (int)*x - (int)*y;
        if (!*x)
            return 0;
    }
}

int str_compare_n(const char *a, const char *b, size_t n)
{
    const u8 *x = (const u8 *)a, *y = (const u8 *)b;
    for (size_t i = 0; i < n; i++) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        if (!x[i])
            return 0;
    }
    return 0;
}

size_t str_length(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

size_t str_length_bounded(const char *s, size_t max)
{
    if (!s[0])
        return 0;
    size_t n = 1;
    while (n < max && s[n])
        n++;
    return n < max ? n : max;
}

char *str_find(const char *hay, const char *needle)
{
    size_t nl = str_length(needle);
    if (!nl)
        return (char *)hay;
    for (; *hay; hay++) {
        // Stops at the first difference, so it never reads past hay's NUL.
        size_t i = 0;
        while (i < nl && hay[i] == needle[i])
            i++;
        if (i == nl)
            return (char *)hay;
    }
    return nullptr;
}

char *str_find_char(const char *s, int c)
{
    for (;; s++) {
        if (*s == (char)c)
            return (char *)s;
        if (!*s)
            return nullptr;
    }
}

char *skip_whitespace(const char *s)
{
    while (char_is_space(*s))
        s++;
    return (char *)s;
}

// ---------------------------------------------------------------------------
// Numbers

// Not a digit in any base, however large.
static constexpr unsigned NOT_A_DIGIT = ~0u;

static unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return (unsigned)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (unsigned)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (unsigned)(c - 'A' + 10);
    return NOT_A_DIGIT;
}

// The radix rules shared by both parsers: settles the base and steps over a
// "0x" that belongs to it.
static const char *radix_prefix(const char *s, unsigned *base)
{
    bool hex_prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (*base == 0) {
        if (hex_prefix && digit_value(s[2]) != NOT_A_DIGIT) {
            *base = 16;
            return s + 2;
        }
        *base = s[0] == '0' ? 8 : 10;
        return s;
    }
    if (*base == 16 && hex_prefix)
        return s + 2;
    return s;
}

static constexpr u64 PARSE_NO_DIVIDE_BELOW = ((u64)1 << 60) - 1;

struct digit_run {
    const char *end;
    u64 value;      // modulo 2^64
    bool any;       // at least one digit
    bool overflow;  // the exact value exceeds 2^64 - 1
};

// Only the strict parser asks for the overflow test, and so only it ever
// divides.
static digit_run take_digits(const char *s, unsigned base, bool check_overflow)
{
    digit_run r{s, 0, false, false};
    for (;; r.end++) {
        unsigned d = digit_value(*r.end);
        if (d >= base)
            break;
        // value * base + d fits iff value <= (2^64 - 1 - d) / base. Below 2^60
        // that always holds for bases up to 16, which spares the division;
        // larger bases are tested on every digit.
        if (check_overflow && !r.overflow && (r.value > PARSE_NO_DIVIDE_BELOW || base > 16) &&
            r.value > (~(u64)0 - d) / base)
            r.overflow = true;
        r.value = r.value * base + d;
        r.any = true;
    }
    return r;
}

u64 parse_unsigned(const char *s, char **end, unsigned base)
{
    s = radix_prefix(s, &base);
    digit_run r = take_digits(s, base, false);
    if (end)
        *end = (char *)r.end;
    return r.value;
}

s64 parse_signed(const char *s, char **end, unsigned base)
{
    if (*s == '-')
        return (s64)(0 - parse_unsigned(s + 1, end, base));
    return (s64)parse_unsigned(s, end, base);
}

int parse_u64_strict(const char *s, unsigned base, u64 *out)
{
    if (*s == '+')
        s++;
    s = radix_prefix(s, &base);
    digit_run r = take_digits(s, base, true);
    if (r.overflow)
        return PARSE_ERANGE;
    if (!r.any)
        return PARSE_EINVAL;
    const char *t = r.end;
    if (*t == '\n')
        t++;
    if (*t)
        return PARSE_EINVAL;
    *out = r.value;
    return 0;
}

int parse_ulong_strict(const char *s, unsigned base, u64 *out) { return parse_u64_strict(s, base, out); }

// The setup program's printf-style formatter: 32-bit arguments only.
#include "image/setup/setup.h"

// Turns a printf-style format and its arguments into a terminated string in the caller's buffer.
// setup_format wraps setup_vformat, which copies plain text, parses flags, width, precision and
// qualifier after a percent sign, and sends integers and pointers through put_number with the flag
// bits below. One output pointer runs through all of it, and its final distance from the start is
// the returned length, terminator excluded. The buffer's size is not passed in, so the caller must
// provide enough room.
enum : u8 {
    F_LEFT = 1,
    F_PLUS = 2,
    F_SPACE = 4,
    F_PREFIX = 8,
    F_ZERO = 16,
    F_SIGNED = 32,
    F_LOWER = 64,
};

// Subtracts the sign, prefix and digits from width, so that what remains is padding, and returns
// the advanced pointer. For 255 in base 16 with width 6 and the prefix, zero and lower flags,
// width drops to 4, then 2, giving "0x00ff".
static char *put_number(char *out, u32 value, unsigned base, int width, int precision, u8 flags)
{
    const char *digits = (flags & F_LOWER) ? "0123456789abcdef" : "0123456789ABCDEF";
    if (flags & F_LEFT)
        flags &= (u8)~F_ZERO;
    char pad = (flags & F_ZERO) ? '0' : ' ';
    char sign = 0;
    if (flags & F_SIGNED) {
        if ((s32)value < 0) {
            sign = '-';
            // Unsigned negation also handles the lowest value: 0x80000000 stays 2147483648 and
            // prints after the minus sign.
            value = 0u - value;
        } else if (flags & F_PLUS) {
            sign = '+';
        } else if (flags & F_SPACE) {
            sign = ' ';
        }
    }
    if (sign)
        width--;
    if (flags & F_PREFIX) {
        if (base == 16)
            width -= 2;
        else if (base == 8)
            width -= 1;
    }
    // Base 8 is the smallest base passed in, and 32 bits need at most 11 octal digits.
    char tmp[12];
    int n = 0;
    if (value == 0)
        tmp[n++] = '0';
    while (value) {
        tmp[n++] = digits[value % base];
        value /= base;
    }
    // An absent precision arrives as -1 and becomes the digit count, so no leading zeros are
    // added.
    if (precision < n)
        precision = n;
    width -= precision;
    // A padding loop leaves width at or below zero, so at most one of the three writes anything.
    if (!(flags & (F_ZERO | F_LEFT)))
        while (width-- > 0)
            *out++ = ' ';
    if (sign)
        *out++ = sign;
    if (flags & F_PREFIX) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = (flags & F_LOWER) ? 'x' : 'X';
        }
    }
    if (!(flags & F_LEFT))
        while (width-- > 0)
            *out++ = pad;
    while (n < precision--)
        *out++ = '0';
    // The digits were produced lowest first, so they are copied out backwards.
    while (n-- > 0)
        *out++ = tmp[n];
    while (width-- > 0)
        *out++ = ' ';
    return out;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static int read_decimal(const char **s)
{
    int v = 0;
    while (is_digit(**s))
        v = v * 10 + (*(*s)++ - '0');
    return v;
}

int setup_vformat(char *buf, const char *fmt, va_list va)
{
    char *out = buf;
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            *out++ = *fmt;
            continue;
        }
        u8 flags = 0;
        for (;;) {
            // The increment comes first to step over the percent sign; the loop ends with fmt on
            // the first character that is not a flag.
            char c = *++fmt;
            if (c == '-')
                flags |= F_LEFT;
            else if (c == '+')
                flags |= F_PLUS;
            else if (c == ' ')
                flags |= F_SPACE;
            else if (c == '#')
                flags |= F_PREFIX;
            else if (c == '0')
                flags |= F_ZERO;
            else
                break;
        }
        int width = -1;
        if (is_digit(*fmt)) {
            width = read_decimal(&fmt);
        } else if (*fmt == '*') {
            fmt++;
            width = va_arg(va, int);
            if (width < 0) {
                width = -width;
                flags |= F_LEFT;
            }
        }
        int precision = -1;
        if (*fmt == '.') {
            fmt++;
            if (is_digit(*fmt)) {
                precision = read_decimal(&fmt);
            } else if (*fmt == '*') {
                fmt++;
                precision = va_arg(va, int);
            } else {
                precision = 0;
            }
            if (precision < 0)
                precision = 0;
        }
        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L')
            qualifier = *fmt++;

        unsigned base = 10;
        switch (*fmt) {
        case 'c': {
            // The character takes one place itself, so width 3 gives two spaces.
            if (!(flags & F_LEFT))
                while (--width > 0)
                    *out++ = ' ';
            *out++ = (char)va_arg(va, int);
            while (--width > 0)
                *out++ = ' ';
            continue;
        }
        case 's': {
            const char *s = va_arg(va, const char *);
            int len = (int)str_length_bounded(s, precision < 0 ? (size_t)-1 : (size_t)precision);
            if (!(flags & F_LEFT))
                while (len < width--)
                    *out++ = ' ';
            for (int i = 0; i < len; i++)
                *out++ = s[i];
            while (len < width--)
                *out++ = ' ';
            continue;
        }
        case 'p':
            // A pointer without a width prints as eight zero-padded digits.
            if (width == -1) {
                width = 8;
                flags |= F_ZERO;
            }
            out = put_number(out, (u32)(uintptr_t)va_arg(va, void *), 16, width, precision, flags);
            continue;
        case 'n':
            *va_arg(va, int *) = (int)(out - buf);
            continue;
        case '%':
            *out++ = '%';
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= F_LOWER;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= F_SIGNED;
            break;
        case 'u':
            break;
        // An unknown conversion is copied with its percent sign. If the format ends here, stepping
        // back lets the outer loop's increment land on the terminator again instead of passing it.
        default:
            *out++ = '%';
            if (*fmt)
                *out++ = *fmt;
            else
                fmt--;
            continue;
        }
        u32 v = va_arg(va, u32);
        // Narrows to 16 bits: 0x1ffff prints as -1 with "%hd" and 65535 with "%hu". The qualifiers
        // l and L change nothing.
        if (qualifier == 'h')
            v = (flags & F_SIGNED) ? (u32)(s32)(s16)v : (u16)v;
        out = put_number(out, v, base, width, precision, flags);
    }
    *out = 0;
    return (int)(out - buf);
}

int setup_format(char *buf, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int n = setup_vformat(buf, fmt, va);
    va_end(va);
    return n;
}

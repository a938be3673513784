#include "decompressor/format.h"

#include "decompressor/console.h"
#include "decompressor/string.h"

char fatal_format_buffer[FATAL_FORMAT_BUFFER_SIZE];

namespace {

// Where the output goes: every produced byte advances pos, only those that
// fall inside the buffer are stored.
struct format_out {
    char *buf;
    size_t size;
    size_t pos;
};

void put_char(format_out &o, char c)
{
    if (o.pos < o.size)
        o.buf[o.pos] = c;
    o.pos++;
}

// Bytes past the end of the buffer only need counting.
void put_repeated(format_out &o, char c, long count)
{
    for (; count > 0 && o.pos < o.size; count--)
        put_char(o, c);
    if (count > 0)
        o.pos += (size_t)count;
}

// A multi-byte sequence is stored whole or not at all, so that a cut output
// never ends inside a character; a lone 0 marks the cut.
void put_sequence(format_out &o, const u8 *bytes, int n)
{
    if (n == 1) {
        put_char(o, (char)bytes[0]);
        return;
    }
    if (o.pos + n < o.size) {
        for (int i = 0; i < n; i++)
            o.buf[o.pos + i] = (char)bytes[i];
    } else if (o.pos < o.size) {
        o.buf[o.pos] = 0;
    }
    o.pos += n;
}

enum length_mod { LEN_NONE, LEN_H, LEN_HH, LEN_L, LEN_LL };

struct conv_spec {
    bool left, plus, space, alt, zero;
    long width;
    long precision;  // -1: none given
    length_mod length;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// va_list is an array type on x86-64: the helpers below receive a pointer to
// the formatter's one copy, so what they fetch advances it for the caller.

static int read_width_or_precision(const char **fmt, va_list args)
{
    const char *s = *fmt;
    if (is_digit(*s)) {
        u32 v = 0;
        while (is_digit(*s))
            v = v * 10 + (u32)(*s++ - '0');
        *fmt = s;
        return (int)v;
    }
    if (*s == '*') {
        *fmt = s + 1;
        return va_arg(args, int);
    }
    return 0;
}

// Writes the four decimal digits of x (below 10000) into end[-4] .. end[-1].
static void put_four_digits(char *end, u32 x)
{
    for (int i = 1; i <= 4; i++) {
        end[-i] = (char)('0' + x % 10);
        x /= 10;
    }
}

// Writes the low four decimal digits of x before end; returns the carry.
static u32 split_and_put_four_digits(char *end, u32 x)
{
    put_four_digits(end, x % 10000);
    return x / 10000;
}

// Decimal digits of v into the 20 bytes before end, with only 32-bit
// multiplications: v is taken in 16-bit pieces and the base-10000 digits of
// 2^16, 2^32 and 2^48 recombine them group by group. Returns the number of
// significant digits (0 for 0), which end the buffer.
static int decimal_digits(char *end, u64 v)
{
    u32 d0 = (u32)v & 0xffff;
    u32 d1 = (u32)(v >> 16) & 0xffff;
    u32 d2 = (u32)(v >> 32) & 0xffff;
    u32 d3 = (u32)(v >> 48) & 0xffff;
    u32 q;
    q = split_and_put_four_digits(end, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    q = split_and_put_four_digits(end - 4, q + 6 * d1 + 9496 * d2 + 7671 * d3);
    q = split_and_put_four_digits(end - 8, q + 42 * d2 + 4749 * d3);
    q = split_and_put_four_digits(end - 12, q + 281 * d3);
    put_four_digits(end - 16, q);
    int n = 20;
    while (n > 0 && end[-n] == '0')
        n--;
    return n;
}

// Digits of v in base 8 or 16 before end; returns their number (0 for 0).
static int power_of_two_digits(char *end, u64 v, int shift, bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    u64 mask = (1u << shift) - 1;
    int n = 0;
    while (v) {
        end[-++n] = digits[v & mask];
        v >>= shift;
    }
    return n;
}

static void format_integer(format_out &o, const conv_spec &sp, char conv, va_list args)
{
    u64 value;
    char sign = 0;
    bool is_signed = conv == 'd' || conv == 'i';
    if (conv == 'p') {
        value = (u64)va_arg(args, void *);
    } else if (is_signed) {
        s64 v;
        if (sp.length == LEN_L || sp.length == LEN_LL) {
            v = va_arg(args, long long);
        } else {
            int a = va_arg(args, int);
            v = sp.length == LEN_H ? (short)a : sp.length == LEN_HH ? (signed char)a : a;
        }
        if (v < 0) {
            sign = '-';
            value = 0 - (u64)v;
        } else {
            value = (u64)v;
            sign = sp.plus ? '+' : sp.space ? ' ' : 0;
        }
    } else {
        if (sp.length == LEN_L || sp.length == LEN_LL) {
            value = va_arg(args, unsigned long long);
        } else {
            unsigned a = va_arg(args, unsigned);
            value = sp.length == LEN_H ? (u16)a : sp.length == LEN_HH ? (u8)a : a;
        }
    }

    char digits[24];
    char *end = digits + sizeof digits;
    int ndigits;
    if (conv == 'o')
        ndigits = power_of_two_digits(end, value, 3, false);
    else if (conv == 'x' || conv == 'X' || conv == 'p')
        ndigits = power_of_two_digits(end, value, 4, conv == 'X');
    else
        ndigits = decimal_digits(end, value);

    long precision = sp.precision;
    if (precision < 0)
        precision = conv == 'p' ? 16 : 1;
    if (precision < ndigits)
        precision = ndigits;

    const char *prefix = "";
    int prefix_len = 0;
    bool alt = sp.alt && !(is_signed || conv == 'u');
    if (alt && conv == 'o' && precision == ndigits)
        precision++;
    if (alt && conv != 'o' && precision > 0) {
        prefix = conv == 'X' ? "0X" : "0x";
        prefix_len = 2;
    }

    long rest = sp.width - (sign ? 1 : 0) - prefix_len;
    if (sp.zero && precision < rest)
        precision = rest;
    rest -= precision;

    if (!sp.left)
        put_repeated(o, ' ', rest);
    if (sign)
        put_char(o, sign);
    for (int i = 0; i < prefix_len; i++)
        put_char(o, prefix[i]);
    put_repeated(o, '0', precision - ndigits);
    for (int i = ndigits; i > 0; i--)
        put_char(o, end[-i]);
    if (sp.left)
        put_repeated(o, ' ', rest);
}

// UTF-16 text handed over by firmware need not be aligned for u16 loads.
static u32 unit_at(const u8 *s, size_t i) { return (u32)s[2 * i] | (u32)s[2 * i + 1] << 8; }

// One UTF-16 character of s, encoded as UTF-8 into out; returns its byte
// count (0 at the NUL unit, or when it does not fit into room bytes) and
// the number of units it takes in *units.
static int utf16_next(const u8 *s, size_t room, u8 *out, int *units)
{
    u32 u = unit_at(s, 0);
    *units = 1;
    if (u == 0)
        return 0;
    // A high surrogate needs room for a whole pair, paired or not.
    bool high = utf16_is_high_surrogate(u);
    if (high && room < 4)
        return 0;
    u32 low = high ? unit_at(s, 1) : 0;
    int n = utf16_utf8_bytes(u, low);
    if ((size_t)n > room)
        return 0;
    u32 cp = u;
    if (n == 4) {
        cp = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
        *units = 2;
    } else if (high || utf16_is_low_surrogate(u)) {
        cp = 0xfffd;
    }
    switch (n) {
    case 1:
        out[0] = (u8)cp;
        break;
    case 2:
        out[0] = (u8)(0xc0 | (cp >> 6));
        out[1] = (u8)(0x80 | (cp & 0x3f));
        break;
    case 3:
        out[0] = (u8)(0xe0 | (cp >> 12));
        out[1] = (u8)(0x80 | ((cp >> 6) & 0x3f));
        out[2] = (u8)(0x80 | (cp & 0x3f));
        break;
    default:
        out[0] = (u8)(0xf0 | (cp >> 18));
        out[1] = (u8)(0x80 | ((cp >> 12) & 0x3f));
        out[2] = (u8)(0x80 | ((cp >> 6) & 0x3f));
        out[3] = (u8)(0x80 | (cp & 0x3f));
        break;
    }
    return n;
}

// Converts s to UTF-8, at most limit bytes; emits into o when o is given.
// Returns the number of bytes. No unit is read once the limit is used up.
static size_t utf16_convert(const u8 *s, size_t limit, format_out *o)
{
    size_t used = 0;
    while (used < limit) {
        u8 bytes[4];
        int units;
        int n = utf16_next(s, limit - used, bytes, &units);
        if (n == 0)
            break;
        if (o)
            put_sequence(*o, bytes, n);
        used += n;
        s += 2 * units;
    }
    return used;
}

static void format_text(format_out &o, const conv_spec &sp, char conv, va_list args)
{
    const size_t no_limit = ~(size_t)0;
    size_t limit = sp.precision < 0 ? no_limit : (size_t)sp.precision;
    const char *bytes = nullptr;
    const u8 *units = nullptr;
    u8 one_unit[4] = {0, 0, 0, 0};
    char one_char = 0;
    size_t len;

    if (conv == 'c') {
        int a = va_arg(args, int);
        if (sp.length == LEN_L) {
            one_unit[0] = (u8)a;
            one_unit[1] = (u8)(a >> 8);
            units = one_unit;
            limit = no_limit;
            len = utf16_convert(units, limit, nullptr);
        } else {
            one_char = (char)a;
            bytes = &one_char;
            len = 1;
        }
    } else {
        const void *arg = va_arg(args, const void *);
        if (!arg) {
            bytes = "(null)";
            len = limit < 6 ? 0 : 6;
        } else if (sp.length == LEN_L) {
            units = (const u8 *)arg;
            len = utf16_convert(units, limit, nullptr);
        } else {
            bytes = (const char *)arg;
            len = limit == no_limit ? str_length(bytes) : limit == 0 ? 0 : str_length_bounded(bytes, limit);
        }
    }

    long pad = sp.width > (long)len ? sp.width - (long)len : 0;
    if (!sp.left)
        put_repeated(o, ' ', pad);
    if (units) {
        utf16_convert(units, limit, &o);
    } else {
        for (size_t i = 0; i < len; i++)
            put_char(o, bytes[i]);
    }
    if (sp.left)
        put_repeated(o, ' ', pad);
}

// Parses one conversion after its '%'; false when the conversion is not
// one the formatter knows, which ends the output.
static bool format_one(format_out &o, const char **fmtp, va_list args)
{
    const char *fmt = *fmtp;
    conv_spec sp{};
    for (;; fmt++) {
        if (*fmt == '-')
            sp.left = true;
        else if (*fmt == '+')
            sp.plus = true;
        else if (*fmt == ' ')
            sp.space = true;
        else if (*fmt == '#')
            sp.alt = true;
        else if (*fmt == '0')
            sp.zero = true;
        else
            break;
    }

    // Widened before negating, so that INT_MIN has an absolute value too.
    long width = read_width_or_precision(&fmt, args);
    if (width < 0) {
        sp.left = true;
        width = -width;
    }
    sp.width = width;

    sp.precision = -1;
    if (*fmt == '.') {
        fmt++;
        long prec = read_width_or_precision(&fmt, args);
        sp.precision = prec < 0 ? -1 : prec;
    }
    if (sp.precision >= 0 || sp.left)
        sp.zero = false;

    sp.length = LEN_NONE;
    if (*fmt == 'h') {
        fmt++;
        sp.length = LEN_H;
        if (*fmt == 'h') {
            fmt++;
            sp.length = LEN_HH;
        }
    } else if (*fmt == 'l') {
        fmt++;
        sp.length = LEN_L;
        if (*fmt == 'l') {
            fmt++;
            sp.length = LEN_LL;
        }
    }

    char conv = *fmt;
    switch (conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'p':
        format_integer(o, sp, conv, args);
        break;
    case 'c':
    case 's':
        format_text(o, sp, conv, args);
        break;
    default:
        return false;
    }
    *fmtp = fmt + 1;
    return true;
}

int format_to_buffer(char *buf, size_t size, const char *fmt, va_list args)
{
    format_out o{buf, size, 0};
    va_list ap;
    va_copy(ap, args);
    while (*fmt) {
        if (*fmt != '%') {
            put_char(o, *fmt++);
            continue;
        }
        fmt++;
        if (*fmt == '%') {
            put_char(o, '%');
            fmt++;
            continue;
        }
        if (!format_one(o, &fmt, ap))
            break;
    }
    va_end(ap);
    if (size)
        buf[o.pos < size ? o.pos : size - 1] = 0;
    // An output too long for the result must still read as cut.
    return o.pos > (size_t)__INT_MAX__ ? __INT_MAX__ : (int)o.pos;
}

int format_string(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = format_to_buffer(buf, size, fmt, args);
    va_end(args);
    return n;
}

void fatal_with_format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = format_to_buffer(fatal_format_buffer, sizeof fatal_format_buffer, fmt, args);
    va_end(args);
    if (n > 0 && (size_t)n < sizeof fatal_format_buffer && fatal_format_buffer[n - 1] == '\n')
        fatal_format_buffer[n - 1] = 0;
    fatal_error(fatal_format_buffer);
}

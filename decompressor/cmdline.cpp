// Command-line lookups, the option parsers and the serial console choice.
#include "decompressor/cmdline.h"

#include "arch/x86.h"
#include "decompressor/console.h"
#include "decompressor/string.h"
#include "image/boot_format.h"

// Finds options on the boot command line, parses numbers and lists, and picks the serial port and
// rate. Lookups by name go through cmdline_address to a bounded scan that leaves the line
// unchanged, while next_param cuts a writable string into name and value in place.
// serial_console_from_options joins the pieces: it reads earlyprintk= first, then console=, and
// hands the port and rate to serial_port_program.
const u16 serial_port_table[2] = {0x3f8, 0x2f8};

u64 cmdline_address()
{
    if (!boot_info_ptr)
        return 0;
    return boot_info_cmdline_addr(boot_info_ptr);
}

// The bytes a lookup may read: from the address up to the end of the 64 KiB
// window that starts at the address rounded down to 16.
struct cmdline_window {
    const u8 *bytes;
    u64 limit;
};

// An address ending in hex digit 5 leaves 65536 - 5 = 65531 readable bytes, so the scan ends even
// without a NUL.
static cmdline_window window_at(u64 cmdline)
{
    return {(const u8 *)arch_phys_ptr(cmdline), CMDLINE_WINDOW_BYTES - (cmdline % CMDLINE_WINDOW_ALIGN)};
}

// Any byte 0x01-0x20 ends a lookup word.
static bool is_separator(u8 c) { return c <= 0x20; }

// The last option=value word wins. Returns the full value length, even when buf holds less, or -1
// if no word matches. With "a=x a=ttyS0", option "a" and bufsize 4, buf ends as "tty" and the
// result is 5. Quotes have no meaning here, so a space ends the value.
int cmdline_find_value(u64 cmdline, const char *option, char *buf, int bufsize)
{
    if (!cmdline)
        return -1;
    const cmdline_window w = window_at(cmdline);
    enum { WORD_START, COMPARE, SKIP, COPY } state = WORD_START;
    const char *opt = option;
    int room = bufsize > 0 ? bufsize - 1 : 0;
    int stored = 0;
    int len = -1;
    for (u64 i = 0; i < w.limit; i++) {
        u8 c = w.bytes[i];
        if (!c)
            break;
        if (is_separator(c)) {
            state = WORD_START;
            continue;
        }
        switch (state) {
        case WORD_START:
            opt = option;
            state = COMPARE;
            [[fallthrough]];
        case COMPARE:
            if (!*opt) {
                if (c == '=') {
                    // A later match replaces an earlier one from buf[0].
                    state = COPY;
                    stored = 0;
                    len = 0;
                } else {
                    state = SKIP;
                }
            } else if (c == (u8)*opt) {
                opt++;
            } else {
                state = SKIP;
            }
            break;
        case SKIP:
            break;
        case COPY:
            if (stored < room)
                buf[stored++] = (char)c;
            len++;  // at most the 64 KiB window
            break;
        }
    }
    if (bufsize > 0)
        buf[stored] = 0;
    return len;
}

// Returns the 1-based position of the first matching word, 0 if none, -1 without a command line:
// "quiet" in "a quiet" starts at index 2 and gives 3. The whole word must match, so "quiet=1" does
// not count.
int cmdline_find_flag(u64 cmdline, const char *option)
{
    if (!cmdline)
        return -1;
    if (!*option)
        return 0;
    const cmdline_window w = window_at(cmdline);
    enum { WORD_START, COMPARE, SKIP } state = WORD_START;
    const char *opt = option;
    u64 word = 0;
    for (u64 i = 0; i < w.limit; i++) {
        u8 c = w.bytes[i];
        if (!c)
            // The NUL ends the last word; the window end does not.
            return state == COMPARE && !*opt ? (int)(word + 1) : 0;
        switch (state) {
        case WORD_START:
            if (is_separator(c))
                break;
            word = i;
            opt = option;
            state = COMPARE;
            [[fallthrough]];
        case COMPARE:
            if (is_separator(c)) {
                if (!*opt)
                    return (int)(word + 1);
                state = WORD_START;
            } else if (*opt && c == (u8)*opt) {
                opt++;
            } else {
                state = SKIP;
            }
            break;
        case SKIP:
            if (is_separator(c))
                state = WORD_START;
            break;
        }
    }
    return 0;
}

int cmdline_get_option(const char *option, char *buf, int bufsize)
{
    return cmdline_find_value(cmdline_address(), option, buf, bufsize);
}

int cmdline_has_flag(const char *option) { return cmdline_find_flag(cmdline_address(), option); }

// Reads one number and advances *s. Returns 0 for no number, 1 for a number with no continuation,
// 2 when a comma followed and was skipped, 3 when a '-' follows and is left for the caller to
// treat as a range.
int parse_int_option(char **s, int *out)
{
    if (!s || !*s || !**s)
        return 0;
    char *p = *s;
    bool negative = *p == '-';
    if (negative)
        p++;
    char *end;
    u32 v = (u32)parse_unsigned(p, &end, 0);
    *s = end;
    // Negating as unsigned avoids signed overflow. *out is written even when no number was found,
    // so go by the return value.
    if (out)
        *out = (int)(negative ? 0u - v : v);
    if (end == p)
        return 0;
    if (*end == ',') {
        *s = end + 1;
        return 2;
    }
    return *end == '-' ? 3 : 1;
}

// Fills ints[1] onward and puts the count in ints[0]. With nints 0 it only counts, using ints[0]
// as scratch. "1,3-5" gives {4, 1, 3, 4, 5}: the range step stores 3 and 4, and the next pass
// parses the 5 as an ordinary number.
char *parse_int_list(const char *s, int nints, int *ints)
{
    char *cur = (char *)s;
    s64 i = 1;
    while (i < nints || nints == 0) {
        int *slot = nints ? &ints[i] : &ints[0];
        int rc = parse_int_option(&cur, slot);
        if (rc == 0)
            break;
        if (rc == 3) {
            int a = *slot;
            cur++;  // the '-'
            // Passing no end pointer leaves cur on the upper bound, so the next pass reads it and
            // any comma after it.
            int b = (int)(u32)(u64)parse_signed(cur, nullptr, 0);
            if (b < a)
                break;
            if (nints) {
                s64 room = nints - i;
                for (s64 k = 0; k < (s64)b - a && k < room; k++)
                    ints[i + k] = (int)(a + k);
            }
            i += (s64)b - a;
            continue;
        }
        i++;
        if (rc == 1)
            break;
    }
    // A range that ran past the array counts only the slots it filled.
    s64 count = i - 1;
    if (nints && count > nints - 1)
        count = nints - 1;
    if (count > 0x7fffffff)
        count = 0x7fffffff;
    ints[0] = (int)count;
    return cur;
}

// 512K gives 512 << 10 = 524288. *end moves past the suffix if there is one; bits shifted beyond
// 64 are dropped.
u64 parse_size(const char *s, char **end)
{
    char *e;
    u64 v = parse_unsigned(s, &e, 0);
    unsigned shift = 0;
    switch (*e) {
    case 'K':
    case 'k':
        shift = 10;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    case 'G':
    case 'g':
        shift = 30;
        break;
    case 'T':
    case 't':
        shift = 40;
        break;
    case 'P':
    case 'p':
        shift = 50;
        break;
    case 'E':
    case 'e':
        shift = 60;
        break;
    }
    if (shift) {
        v <<= shift;
        e++;
    }
    if (end)
        *end = e;
    return v;
}

// Matches whole comma-separated items: "ab" is found in "abc,ab" only at the second item, since
// p[2] is 'c' at the first.
bool option_in_list(const char *list, const char *option)
{
    if (!list || !*list)
        return false;
    size_t n = str_length(option);
    for (const char *p = list;;) {
        if (!str_compare_n(p, option, n) && (p[n] == ',' || !p[n]))
            return true;
        p = str_find_char(p, ',');
        if (!p)
            return false;
        p++;
    }
}

// Cuts the first parameter off args and returns the start of the next. foo="a b" bar yields foo
// and a b, quotes removed, and returns bar; *val is null without '='. Quotes may also enclose the
// whole parameter.
char *next_param(char *args, char **param, char **val)
{
    bool quoted = *args == '"';
    char *w = quoted ? args + 1 : args;
    bool in_quotes = quoted;
    size_t n = 0, sep = 0;
    for (; w[n]; n++) {
        if (!in_quotes && char_is_space(w[n]))
            break;
        // Only the first '=' past index 0 splits, which lets sep 0 stand for no '='.
        if (w[n] == '=' && n > 0 && !sep)
            sep = n;
        if (w[n] == '"')
            in_quotes = !in_quotes;
    }
    *param = w;
    if (sep) {
        w[sep] = 0;
        *val = w + sep + 1;
        if (**val == '"') {
            (*val)++;
            if (w[n - 1] == '"')
                w[n - 1] = 0;
        } else if (quoted && w[n - 1] == '"') {
            w[n - 1] = 0;
        }
    } else {
        *val = nullptr;
        if (quoted && n > 0 && w[n - 1] == '"')
            w[n - 1] = 0;
    }
    if (!w[n])
        return w + n;
    w[n] = 0;
    return skip_whitespace(w + n + 1);
}

// ---------------------------------------------------------------------------
// Serial console

inline constexpr int SERIAL_DEFAULT_RATE = 9600;

static bool starts_with(const char *s, const char *prefix)
{
    return !str_compare_n(s, prefix, str_length(prefix));
}

static int rate_or_default(u64 parsed)
{
    u32 rate = (u32)parsed;
    // A rate beyond int arrives negative; serial_port_program keeps the
    // divisor to 1-0xffff whatever it gets.
    return rate ? (int)rate : SERIAL_DEFAULT_RATE;
}

// The earlyprintk forms: "serial[,0xPORT|,ttySn][,rate]" and
// "[,]ttySn[,rate]". Returns the port, 0 for none.
static u32 earlyprintk_port(const char *v, int *rate)
{
    u32 port = 0;
    const char *p = v;
    if (starts_with(v, "serial")) {
        port = serial_port_table[0];
        p = v + 6;
        if (*p == ',') {
            p++;
            if (starts_with(p, "0x")) {
                char *e;
                port = (u32)parse_unsigned(p, &e, 16);
                if (port)
                    p = e;
                else
                    port = serial_port_table[0];
                goto rate;
            }
        }
    } else if (*p == ',') {
        p++;
    }
    if (starts_with(p, "ttyS")) {
        // "serial,ttyS1,115200" arrives here at ttyS1 and picks 0x2f8; any other digit, or none,
        // picks 0x3f8.
        port = serial_port_table[p[4] == '1' ? 1 : 0];
        p += 4;
        if (*p)
            p++;
    }
rate:
    if (*p == ',')
        p++;
    *rate = rate_or_default(parse_unsigned(p, nullptr, 0));
    return port;
}

// The rate the UART is programmed for now, read from its divisor latch.
static int current_uart_rate(u16 port)
{
    u16 lcr = (u16)(port + UART_LCR);
    u8 c = port_io_hooks.in_byte(lcr);
    // DLAB puts the divisor latch at the DLL and DLM ports; writing c back afterwards returns
    // those ports to their earlier use.
    port_io_hooks.out_byte((u8)(c | UART_LCR_DLAB), lcr);
    u8 lo = port_io_hooks.in_byte((u16)(port + UART_DLL));
    u8 hi = port_io_hooks.in_byte((u16)(port + UART_DLM));
    port_io_hooks.out_byte(c, lcr);
    unsigned divisor = (unsigned)hi << 8 | lo;
    return divisor ? UART_BASE_RATE / (int)divisor : SERIAL_DEFAULT_RATE;
}

// A usable earlyprintk= wins even when serial_console_port is already set; console= is tried only
// while that is zero. Absent and empty options both fail the length test. Since the last console=
// word counts, a later console=tty0 hides an earlier uart one.
void serial_console_from_options()
{
    char early[32];
    if (cmdline_get_option("earlyprintk", early, sizeof early) > 0) {
        int rate;
        u32 port = earlyprintk_port(early, &rate);
        if (port) {
            serial_port_program((int)port, rate);
            return;
        }
    }
    if (serial_console_port)
        return;

    char console[64];
    if (cmdline_get_option("console", console, sizeof console) <= 0)
        return;
    const char *p;
    if (starts_with(console, "uart8250,io,"))
        p = console + 12;
    else if (starts_with(console, "uart,io,"))
        p = console + 8;
    else
        return;
    char *e;
    u32 port = (u32)parse_unsigned(p, &e, 0);
    if (!port)
        return;
    // Without a rate in the option, the UART keeps the speed it is already programmed for.
    int rate = *e == ',' ? rate_or_default(parse_unsigned(e + 1, nullptr, 0)) : current_uart_rate((u16)port);
    serial_port_program((int)port, rate);
}

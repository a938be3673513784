// Command-line lookups through a real-mode segment, and the few string
// routines the setup program needs.
#include "arch/realmode.h"
#include "image/setup/setup.h"

// Bytes compare as unsigned, so a character above 0x7f sorts after ASCII even where char is
// signed.
int str_compare(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (int)(u8)*a - (int)(u8)*b;
}

// Stops at a shared terminator, so neither string is read past its end; n = 0 compares equal.
int str_compare_n(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        if (*a != *b)
            return (int)(u8)*a - (int)(u8)*b;
        if (!*a)
            break;
    }
    return 0;
}

// The bound is tested before the byte is read, so s[max] is never touched.
size_t str_length_bounded(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

static int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // No base up to 16 has a digit this large, so the one test against the base in parse_unsigned
    // also ends the number at a non-digit.
    return 16;
}

// Takes no sign or leading blanks and wraps modulo 2^64 on overflow. Without any digit it returns
// 0; *end then shows where parsing stopped.
u64 parse_unsigned(const char *s, const char **end, unsigned base)
{
    if (base == 0) {
        base = 10;
        if (s[0] == '0') {
            base = 8;
            // The prefix counts only with a hex digit behind it: "0x1f" gives 31, while "0xg"
            // stays octal, gives 0 and ends at the x.
            if ((s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16) {
                base = 16;
                s += 2;
            }
        }
    } else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
    }
    u64 v = 0;
    for (;;) {
        int d = digit_value(*s);
        if (d >= (int)base)
            break;
        v = v * base + (u64)d;
        s++;
    }
    if (end)
        *end = s;
    return v;
}

// Real-mode segments built from address >> 4 must fit 16 bits, which holds up to 0xfffff.
bool setup_cmdline_unreachable(u32 cmdline) { return cmdline > 0xfffff; }

// Reads the command line through FS = address >> 4; the window ends at the
// segment's end.
struct cmdline_cursor {
    u32 off;
    // Has to be asked before get(): an offset of 0x10000 lies outside the segment.
    bool at_end() const { return off >= 0x10000 || rm_rdfs8(off) == 0; }
    u8 get() const { return rm_rdfs8(off); }
};

static bool is_separator(u8 c) { return c <= 0x20; }

// Returns the full length of the value, which may exceed what fitted in buf, or -1 if the option
// is absent. The scan runs to the end, so the last occurrence wins: "console=a console=bc" stores
// "bc" and returns 2. With address 0, buf is left untouched.
int setup_cmdline_value(u32 cmdline, const char *option, char *buf, int bufsize)
{
    if (cmdline == 0)
        return -1;
    // Address 0x12345 becomes segment 0x1234 with the cursor at offset 5.
    rm_set_fs((u16)(cmdline >> 4));
    cmdline_cursor cur{cmdline & 15};
    int result = -1;
    int stored = 0;
    while (!cur.at_end()) {
        while (!cur.at_end() && is_separator(cur.get()))
            cur.off++;
        if (cur.at_end())
            break;
        const char *o = option;
        while (*o && !cur.at_end() && cur.get() == (u8)*o) {
            o++;
            cur.off++;
        }
        if (!*o && !cur.at_end() && cur.get() == '=') {
            cur.off++;
            int len = 0;
            stored = 0;
            while (!cur.at_end() && !is_separator(cur.get())) {
                if (bufsize > 0 && stored < bufsize - 1)
                    buf[stored++] = (char)cur.get();
                len++;
                cur.off++;
            }
            result = len;
        }
        // Skips the rest of a word that did not match, so an option name is never found in the
        // middle of another word.
        while (!cur.at_end() && !is_separator(cur.get()))
            cur.off++;
    }
    if (bufsize > 0)
        buf[stored] = 0;
    return result;
}

// Returns the 1-based position of the first matching word, 0 if there is none, -1 for address 0.
// In "quiet forcepae" the word forcepae starts at offset 6, so the result is 7.
int setup_cmdline_flag(u32 cmdline, const char *option)
{
    if (cmdline == 0)
        return -1;
    if (!*option)
        return 0;
    rm_set_fs((u16)(cmdline >> 4));
    u32 start = cmdline & 15;
    cmdline_cursor cur{start};
    while (!cur.at_end()) {
        while (!cur.at_end() && is_separator(cur.get()))
            cur.off++;
        if (cur.at_end())
            break;
        u32 word = cur.off;
        const char *o = option;
        while (*o && !cur.at_end() && cur.get() == (u8)*o) {
            o++;
            cur.off++;
        }
        // The word must be closed inside the window by a NUL or a separator,
        // as in the decompressor: the window end alone closes nothing.
        if (!*o && cur.off < 0x10000 && (cur.get() == 0 || is_separator(cur.get())))
            return (int)(word - start + 1);
        while (!cur.at_end() && !is_separator(cur.get()))
            cur.off++;
    }
    return 0;
}

bool setup_flag_present(const char *option)
{
    u32 cmdline = setup_block.boot_header.cmdline_addr;
    if (setup_cmdline_unreachable(cmdline))
        return true;
    // Any nonzero result counts as present, including the -1 for address 0.
    return setup_cmdline_flag(cmdline, option) != 0;
}

/*
 * Checks the boot formatter in three groups: output that must equal the C library's snprintf,
 * output that follows rules of its own, and the fatal stop that prints formatted text and halts.
 * The first two groups keep their cases in tables of callables taking a buffer and a size, so one
 * case can be run at many sizes. run_sized does this with guard bytes behind the buffer, while
 * full_output gives the uncut text. At every size the return value is the length of the whole
 * output, not of the part that fitted. The fatal tests read the result back from the fixture's
 * console.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/fakes/boot_fixture.h"

#include "decompressor/console.h"
#include "decompressor/format.h"

// Some cases pass flags that the C library's checker calls redundant on
// purpose: both formatters must ignore them alike.
#pragma GCC diagnostic ignored "-Wformat"

namespace {

// Prefilled into buffers so that a byte the formatter did not write can be told from one it did;
// no expected text in the case tables contains this character.
constexpr char UNTOUCHED = '\x7e';
constexpr size_t GUARD = 16;

using formatter = std::function<int(char *, size_t)>;

// Runs f into a buffer of size bytes with guard bytes behind it and returns
// all size bytes; fails the test when a guard byte changed.
std::string run_sized(const formatter &f, size_t size, int *result)
{
    // The guard also makes size 0 testable: the buffer pointer is still valid, and a single stray
    // byte is caught.
    std::vector<char> buf(size + GUARD, UNTOUCHED);
    *result = f(buf.data(), size);
    for (size_t i = size; i < buf.size(); i++)
        EXPECT_EQ(buf[i], UNTOUCHED) << "byte " << i << " past a buffer of " << size;
    // Bytes behind the terminator are returned too, so comparing two results also compares which
    // bytes were left alone.
    return std::string(buf.data(), size);
}

std::string full_output(const formatter &f)
{
    char buf[512];
    int n = f(buf, sizeof buf);
    EXPECT_LT(n, (int)sizeof buf);
    return std::string(buf, n > 0 ? n : 0);
}

// --- agreement with the C library ---------------------------------------

struct agree_case {
    const char *name;
    formatter ours, libc;
};

// Builds both callables from one argument list, so the two formatters cannot be given different
// input. The format doubles as the case name shown on failure.
#define AGREE(fmt, ...)                                                                                      \
    agree_case                                                                                               \
    {                                                                                                        \
        fmt, [](char *b, size_t n) { return format_string(b, n, fmt, __VA_ARGS__); },                        \
            [](char *b, size_t n) { return std::snprintf(b, n, fmt, __VA_ARGS__); }                          \
    }

// Cases cover flag conflicts and narrowing as much as plain use. For example, %hhd of 200 gives
// -56, %hd of 70000 gives 4464, a width of -6 means left-justified in 6, a precision of -1 counts
// as none, and a precision cancels the 0 flag, so %0*.*x with 8, 3 and 0x1f gives five spaces and
// 01f.
const std::vector<agree_case> &agree_cases()
{
    static const std::vector<agree_case> cases = {
        AGREE("%d", -5),
        AGREE("%+d", 5),
        AGREE("% d", 5),
        AGREE("%05d", -42),
        AGREE("%-5d|", 42),
        AGREE("%5.3d", 7),
        AGREE("[%.0d]", 0),
        AGREE("[%+.0d]", 0),
        AGREE("%u", -1),
        AGREE("%lu", -1L),
        AGREE("%llu", ~0ull),
        AGREE("%hhd", 200),
        AGREE("%hd", 70000),
        AGREE("%hu", -1),
        AGREE("%hhu", 0x1ff),
        AGREE("%ld", LONG_MIN),
        AGREE("%lld", LLONG_MIN),
        AGREE("%i|%d", INT_MIN, INT_MAX),
        AGREE("%x %X", 255, 255),
        AGREE("%#x", 255),
        AGREE("%#X", 0xabc),
        AGREE("[%#.0x]", 0),
        AGREE("%#o %#o %o", 8, 0, 8),
        AGREE("%#.0o", 0),
        AGREE("%#5o|", 8),
        AGREE("%08lx", 0x1234L),
        AGREE("%#010x", 255),
        AGREE("%#-10x|", 255),
        AGREE("%-08d|", 3),
        AGREE("%+ d % +d", 1, 2),
        AGREE("% 05d", 42),
        AGREE("%llx", 0xfedcba9876543210ull),
        AGREE("%lo", ~0ul),
        AGREE("%*d|", 6, 12),
        AGREE("%*d|", -6, 12),
        AGREE("%-*d|", 6, 12),
        AGREE("%.*d", 4, 9),
        AGREE("%.*d|%d", -1, 9, 8),
        AGREE("%0*.*x", 8, 3, 0x1f),
        AGREE("%s", "text"),
        AGREE("%.2s", "abc"),
        AGREE("%5s", "ab"),
        AGREE("%-5s|", "ab"),
        AGREE("%.10s", "short"),
        AGREE("%c%c%c", 'a', 0x142, '!'),
        AGREE("%3c|%-3c|", 'x', 'y'),
        AGREE("100%% sure %d%%", 7),
        AGREE("%010d", -1234567),
        AGREE("%.15d", 123),
        AGREE("mixed %s=%#x (%d)\n", "key", 16, -1),
    };
    return cases;
}

TEST(FormatAgreesWithLibc, AtEveryBufferSize)
{
    for (const auto &c : agree_cases()) {
        SCOPED_TRACE(c.name);
        std::string expect = full_output(c.libc);
        // Stops at the first case whose full text differs, since comparing its cut forms would
        // only repeat the failure.
        ASSERT_EQ(full_output(c.ours), expect);
        // Runs from no buffer at all to an exact fit: a text of n bytes needs n + 1 with its
        // terminator, so size n already loses the last byte.
        for (size_t size = 0; size <= expect.size() + 1; size++) {
            SCOPED_TRACE("size " + std::to_string(size));
            int ours_n, libc_n;
            std::string ours = run_sized(c.ours, size, &ours_n);
            std::string libc = run_sized(c.libc, size, &libc_n);
            EXPECT_EQ(ours_n, libc_n);
            EXPECT_EQ(ours, libc);
        }
    }
}

TEST(FormatAgreesWithLibc, DecimalConversionOfManyValues)
{
    std::vector<u64> values = {0,
                               1,
                               9,
                               10,
                               9999,
                               10000,
                               65535,
                               65536,
                               99999999,
                               100000000,
                               0xffffffffull,
                               0x100000000ull,
                               0xffffffffffffull,
                               0x1000000000000ull,
                               ~0ull,
                               ~0ull - 1,
                               1ull << 63};
    // Powers of ten and their neighbours are where the digit count changes. The last step takes p
    // to 10^19, which still fits 64 bits, so the loop ends without wrapping.
    for (u64 p = 1; p <= 1000000000000000000ull; p *= 10) {
        values.push_back(p - 1);
        values.push_back(p);
        values.push_back(p + 1);
    }
    for (int shift = 0; shift < 64; shift++) {
        values.push_back((1ull << shift) - 1);
        values.push_back(1ull << shift);
    }
    std::mt19937_64 rng(20261221);
    // The random shift spreads the values over all bit lengths; unshifted, nearly all of them
    // would have 18 to 20 digits. The fixed seed makes a failure repeatable.
    for (int i = 0; i < 20000; i++)
        values.push_back(rng() >> (rng() % 64));
    for (u64 v : values) {
        char ours[32], libc[32];
        format_string(ours, sizeof ours, "%llu|%lld", (unsigned long long)v, (long long)v);
        std::snprintf(libc, sizeof libc, "%llu|%lld", (unsigned long long)v, (long long)v);
        ASSERT_STREQ(ours, libc) << v;
    }
}

// --- where the formatter has rules of its own ---------------------------

std::string u8s(std::initializer_list<int> bytes)
{
    // The bytes come in as int because a value such as 0xc3 in a braced list of char would be a
    // narrowing error where char is signed.
    std::string s;
    for (int b : bytes)
        s.push_back((char)b);
    return s;
}

// One character for each UTF-8 length: 1, 2, 3 and 4 bytes, the last one from the surrogate pair
// 0xd83d 0xde00. That makes 10 bytes in all.
const u16 MIXED[] = {0x0065, 0x00e9, 0x20ac, 0xd83d, 0xde00, 0};
const std::string MIXED_UTF8 = u8s({0x65, 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80});
const u16 E_ACUTE_TWICE[] = {0x00e9, 0x00e9, 0};
const u16 LONE_LOW[] = {0xdc00, 0};
const u16 LONE_HIGH[] = {0x41, 0xd800, 0x42, 0};
const u16 HIGH_AT_END[] = {0xdbff, 0};
const u16 EURO[] = {0x20ac, 0};
// Typed null pointers, because a plain 0 passed through variadic arguments would be an int and not
// a pointer.
const u16 *const NULL_UNITS = nullptr;
const char *const NULL_TEXT = nullptr;

// The expected text is a std::string because it may hold a zero byte, as for %c with 0, where a C
// string would end too early.
struct own_case {
    const char *name;
    formatter f;
    std::string expect;
};

// The format needs at least one argument after it, so cases that consume none, such as "end%",
// pass a dummy 0.
#define OWN(expect, fmt, ...)                                                                                \
    own_case                                                                                                 \
    {                                                                                                        \
        fmt, [](char *b, size_t n) { return format_string(b, n, fmt, __VA_ARGS__); }, expect                 \
    }

// An unsupported or incomplete conversion ends the output there and drops the rest: "ok%q%d" gives
// "ok". %#x of 0 keeps its prefix, unlike in C. %p prints 16 digits, with 0x only under '#'. A
// null string prints "(null)" only if the precision has room for all 6 bytes, so %.5ls gives
// nothing. %lc of 0 prints nothing, whereas %c of 0 prints one zero byte.
const std::vector<own_case> &own_cases()
{
    static const std::vector<own_case> cases = {
        OWN("0x0", "%#x", 0),
        OWN("0000000000001234", "%p", (void *)0x1234),
        OWN("0x0000000000001234", "%#p", (void *)0x1234),
        OWN("      00000000000000ff", "%22p", (void *)0xff),
        OWN("0xff   |", "%#-7.2p|", (void *)0xff),
        OWN("ffffffffffffffff", "%hhp", (void *)~0ull),
        OWN("", "%#.0p", (void *)0),
        OWN("(null)", "%s", NULL_TEXT),
        OWN("", "%.3s", NULL_TEXT),
        OWN("(null)", "%.6s", NULL_TEXT),
        OWN("  (null)|", "%8s|", NULL_TEXT),
        OWN("(null)", "%ls", NULL_UNITS),
        OWN("", "%.5ls", NULL_UNITS),
        OWN("[]", "[%.0hhu]", 0),
        OWN("a", "a%zu", (size_t)1),
        OWN("end", "end%", 0),
        OWN("x", "x%-%y", 0),
        OWN("x", "x%5%y", 0),
        OWN("7", "%d%f", 7, 1),
        OWN("ok", "ok%q%d", 5),
        OWN("", "%Ld", 1),
        OWN(MIXED_UTF8, "%ls", MIXED),
        // Only 'l' alone means UTF-16; these read bytes, and MIXED's second byte is 0.
        OWN("[e]", "[%lls]", MIXED),
        OWN("hh", "%hhs", "hh"),
        OWN("   ab|", "%+#0 5s|", "ab"),
        OWN(u8s({0xc3, 0xa9}), "%.3ls", E_ACUTE_TWICE),
        OWN(u8s({0xef, 0xbf, 0xbd}), "%ls", LONE_LOW),
        OWN(u8s({0x41, 0xef, 0xbf, 0xbd, 0x42}), "%ls", LONE_HIGH),
        OWN(u8s({0xef, 0xbf, 0xbd}), "%ls", HIGH_AT_END),
        // A high surrogate needs four bytes of room even when it is alone.
        OWN("", "%.3ls", HIGH_AT_END),
        OWN(u8s({0xef, 0xbf, 0xbd}), "%.4ls", HIGH_AT_END),
        OWN("A", "%lc", 0x41),
        // Only 'l' alone makes %c a UTF-16 unit: 'll' takes the low byte.
        OWN("B", "%llc", 0x2042),
        OWN(u8s({0xe2, 0x82, 0xac}), "%lc", 0x20ac),
        OWN(u8s({0xef, 0xbf, 0xbd}), "%lc", 0xd83d),
        OWN("", "%lc", 0),
        OWN(std::string("\0", 1), "%c", 0),
        OWN("   " + u8s({0xc3, 0xa9, 0xc3, 0xa9}) + "|", "%7ls|", E_ACUTE_TWICE),
        OWN(u8s({0xc3, 0xa9}) + "  |", "%-4.2ls|", E_ACUTE_TWICE),
        OWN(u8s({0xe2, 0x82, 0xac}) + " |", "%-4lc|", 0x20ac),
        OWN("  -56", "%5hhd", 200),
    };
    return cases;
}

TEST(FormatOwnRules, FullOutput)
{
    for (const auto &c : own_cases()) {
        SCOPED_TRACE(c.name);
        char buf[256];
        std::memset(buf, UNTOUCHED, sizeof buf);
        int n = c.f(buf, sizeof buf);
        EXPECT_EQ(n, (int)c.expect.size());
        EXPECT_EQ(std::string(buf, n), c.expect);
        // Checked by index, since the text itself may contain zero bytes and strlen would stop at
        // the first.
        EXPECT_EQ(buf[n], 0);
    }
}

// Splits UTF-8 text into its characters.
std::vector<std::string> utf8_chars(const std::string &s)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        u8 b = (u8)s[i];
        // The lead byte gives the length: below 0x80 is 1, from 0xc0 is 2, from 0xe0 is 3, from
        // 0xf0 is 4. A stray continuation byte counts as 1, so the loop always moves on.
        size_t n = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

TEST(FormatOwnRules, CutOutputIsTheLongestWholeCharacterPrefix)
{
    for (const auto &c : own_cases()) {
        SCOPED_TRACE(c.name);
        for (size_t size = 0; size <= c.expect.size() + 1; size++) {
            SCOPED_TRACE("size " + std::to_string(size));
            int n;
            std::string got = run_sized(c.f, size, &n);
            // The full length is reported at every size, so a caller sees a cut when the result is
            // not below the buffer size.
            EXPECT_EQ(n, (int)c.expect.size());
            if (size == 0) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            std::string prefix;
            for (const auto &ch : utf8_chars(c.expect)) {
                // One byte is kept for the terminator. With size 3 there is room for 2, so a
                // three-byte character is left out whole and the prefix stays empty.
                if (prefix.size() + ch.size() > size - 1)
                    break;
                prefix += ch;
            }
            EXPECT_EQ(got.substr(0, prefix.size()), prefix);
            // The text ends right after the prefix, and a terminator ends
            // the buffer.
            if (prefix.size() < size) {
                EXPECT_EQ(got[prefix.size()], 0);
            }
            EXPECT_EQ(got[std::min(c.expect.size(), size - 1)], 0);
        }
    }
}

TEST(FormatOwnRules, ExactBytesOfACutAtTheBufferEnd)
{
    char buf[8];
    std::memset(buf, UNTOUCHED, sizeof buf);
    // The euro sign needs 3 bytes and only 2 are free. A terminator goes where the character would
    // have started, another into the last byte, and the byte between them is not written.
    EXPECT_EQ(format_string(buf, 3, "%ls", EURO), 3);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], UNTOUCHED);
    EXPECT_EQ(buf[2], 0);

    std::memset(buf, UNTOUCHED, sizeof buf);
    EXPECT_EQ(format_string(buf, 4, "abcdef"), 6);
    EXPECT_EQ(std::string(buf, 4), std::string("abc\0", 4));
    EXPECT_EQ(buf[4], UNTOUCHED);

    std::memset(buf, UNTOUCHED, sizeof buf);
    // Size 0 leaves no room even for a terminator, so the call only measures.
    EXPECT_EQ(format_string(buf, 0, "abcdef"), 6);
    EXPECT_EQ(buf[0], UNTOUCHED);
}

TEST(FormatOwnRules, PrecisionBoundsTheUtf16Text)
{
    // Every precision keeps the longest run of whole characters that fits,
    // with the surrogate pair needing its four bytes.
    const std::vector<std::string> expect = {"",
                                             "e",
                                             "e",
                                             u8s({0x65, 0xc3, 0xa9}),
                                             u8s({0x65, 0xc3, 0xa9}),
                                             u8s({0x65, 0xc3, 0xa9}),
                                             u8s({0x65, 0xc3, 0xa9, 0xe2, 0x82, 0xac}),
                                             u8s({0x65, 0xc3, 0xa9, 0xe2, 0x82, 0xac}),
                                             u8s({0x65, 0xc3, 0xa9, 0xe2, 0x82, 0xac}),
                                             u8s({0x65, 0xc3, 0xa9, 0xe2, 0x82, 0xac}),
                                             MIXED_UTF8,
                                             MIXED_UTF8};
    // The index in the table is the precision in bytes. Characters of MIXED end at 1, 3, 6 and 10
    // bytes, so precision 5 still gives the 3-byte text and 9 the 6-byte one.
    for (int prec = 0; prec < (int)expect.size(); prec++) {
        char buf[32];
        int n = format_string(buf, sizeof buf, "%.*ls", prec, MIXED);
        EXPECT_EQ(std::string(buf, n), expect[prec]) << "precision " << prec;
    }
}

TEST(FormatOwnRules, PrecisionStopsReadingTheText)
{
    // No terminator in either array: the sanitizer sees any read past it.
    const u16 units[2] = {0x41, 0x42};
    const char bytes[2] = {'a', 'b'};
    char buf[16];
    EXPECT_EQ(format_string(buf, sizeof buf, "%.2ls|%.2s", units, bytes), 5);
    EXPECT_STREQ(buf, "AB|ab");
    // With a precision of 0 neither array may be read at all, which leaves just the full stop.
    EXPECT_EQ(format_string(buf, sizeof buf, "%.0s%.0ls.", bytes, units), 1);
}

TEST(FormatOwnRules, HugeOutputStillReadsAsCut)
{
    char buf[16];
    // The two fields add up to 2 * INT_MAX positions, more than an int can hold. The result sticks
    // at INT_MAX instead of wrapping to a negative or small number that would look like a failure
    // or a fit.
    EXPECT_EQ(format_string(buf, sizeof buf, "%*d%*d", INT_MAX, 1, INT_MAX, 2), INT_MAX);
    EXPECT_EQ(std::string(buf), std::string(15, ' '));
    // INT_MIN as a width is left-justified by 2^31 positions.
    EXPECT_EQ(format_string(buf, sizeof buf, "%*d", INT_MIN, 7), INT_MAX);
    EXPECT_EQ(std::string(buf), "7" + std::string(14, ' '));
}

int format_twice(char *a, char *b, size_t n, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The same list is handed over twice with no va_copy or restart in between. The second call
    // sees the right arguments only if the first left the list where it was; the -1 below reports
    // different lengths.
    int first = format_to_buffer(a, n, fmt, args);
    int second = format_to_buffer(b, n, fmt, args);
    va_end(args);
    return first == second ? first : -1;
}

TEST(FormatOwnRules, CallersArgumentListIsNotAdvanced)
{
    char a[32], b[32];
    EXPECT_EQ(format_twice(a, b, sizeof a, "%d %s %*d", 1, "two", 2, 3), 8);
    EXPECT_STREQ(a, "1 two  3");
    EXPECT_STREQ(b, a);
}

// --- the formatted fatal stop -------------------------------------------

using FatalFormatTest = boot_test;

TEST_F(FatalFormatTest, DropsOneTrailingLineFeed)
{
    // The fake halt throws, which lets the test go on after a call that does not return. The stop
    // adds two line feeds of its own before the halt notice, so keeping the message's would give
    // three.
    EXPECT_THROW(fatal_with_format("TDX: Failed to accept memory\n"), fake_halted);
    EXPECT_EQ(console(), "\n\nTDX: Failed to accept memory\n\n -- System halted");
    EXPECT_EQ(g_fake_cpu.halt_forever_count, 1);
}

TEST_F(FatalFormatTest, FormatsArgumentsAndKeepsAllButOneLineFeed)
{
    EXPECT_THROW(fatal_with_format("range %#lx-%#lx: %s\n\n", 0x1000ul, 0x2000ul, "bad"), fake_halted);
    // Three line feeds follow the text: one left of the message's two, then the two the stop adds.
    EXPECT_EQ(console(), "\n\nrange 0x1000-0x2000: bad\n\n\n -- System halted");
}

TEST_F(FatalFormatTest, LineFeedStaysWhenTheTextDidNotFit)
{
    // 1022 bytes and a line feed fit the 1024-byte buffer; one more does not,
    // and then the buffer holds the first 1023 bytes as they are.
    std::string fits(FATAL_FORMAT_BUFFER_SIZE - 2, 'a');
    EXPECT_THROW(fatal_with_format("%s\n", fits.c_str()), fake_halted);
    EXPECT_EQ(console(), "\n\n" + fits + "\n\n -- System halted");

    // The console text builds up over both stops, so the first one has to be cleared before the
    // second is compared.
    uart.sent.clear();
    std::string too_long(FATAL_FORMAT_BUFFER_SIZE - 2, 'b');
    // The text is 1022 + 3 = 1025 bytes long, so the cut leaves 1022 letters and a line feed. That
    // line feed is not the message's last one and must stay, hence three before the halt notice.
    EXPECT_THROW(fatal_with_format("%s\nX\n", too_long.c_str()), fake_halted);
    EXPECT_EQ(console(), "\n\n" + too_long + "\n\n\n -- System halted");
}

}  // namespace

/*
 * Checks the stub's own character table, memory routines, string routines and number parsers
 * against tables of expected results and, for the memory routines, against the compiler's library
 * versions. Tests that care about the overlap warning run on a fake serial port, whose record of
 * sent bytes they clear and compare. The fixed tables pin down edge cases by hand, while the
 * sweeps over lengths, alignments, overlaps and bases compute their own expected answer. Plain
 * names such as memcpy mean the stub's routines here, so a reference result has to come from a
 * '__builtin_' call or from separate arithmetic.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fakes/boot_fixture.h"

#include "decompressor/console.h"
#include "decompressor/string.h"  // last: it renames memcpy and friends

namespace {

// The comparison is with everything the port has sent, so a second warning or a line end without
// its carriage return fails the test too.
const char WARNING[] = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

// A serial console on a fake UART, so that console_warn becomes visible.
class StringTest : public boot_test {
protected:
    void SetUp() override
    {
        // The console needs the fake hardware in place and the port programmed before it can send.
        // The record is cleared last, so each test starts from an empty one whatever the set-up
        // left in it.
        rig_up(RIG_PLAIN);
        serial_port_program(uart.base, 115200);
        uart.sent.clear();
    }
};

// ---------------------------------------------------------------------------
// Character classes: the ISO 8859-1 rows, each byte in exactly one row.

TEST(CharClass, EveryByteMatchesItsLatin1Row)
{
    // Both bounds are inclusive, and entry is the whole table byte, so an extra flag bit fails as
    // well as a missing one.
    struct row {
        int lo, hi;
        u8 entry;
    };
    // Rows split wherever the entry changes: 'A' to 'F' hold 0x41 but 'G' to 'Z' hold 0x01, so bit
    // 0x40 marks letters that are also hex digits. Bit 0x20 is set for 0x09-0x0d, 0x20 and 0xa0
    // only, the bytes skip_whitespace steps over.
    const row rows[] = {
        {0x00, 0x08, 0x08}, {0x09, 0x0d, 0x28}, {0x0e, 0x1f, 0x08}, {0x20, 0x20, 0xa0}, {0x21, 0x2f, 0x10},
        {0x30, 0x39, 0x04}, {0x3a, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5a, 0x01}, {0x5b, 0x60, 0x10},
        {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02}, {0x7b, 0x7e, 0x10}, {0x7f, 0x7f, 0x08}, {0x80, 0x9f, 0x00},
        {0xa0, 0xa0, 0xa0}, {0xa1, 0xbf, 0x10}, {0xc0, 0xd6, 0x01}, {0xd7, 0xd7, 0x10}, {0xd8, 0xde, 0x01},
        {0xdf, 0xf6, 0x02}, {0xf7, 0xf7, 0x10}, {0xf8, 0xff, 0x02},
    };
    // The rows ascend, so a gap leaves the count below 256 and an overlap pushes it above. The
    // counter c is an int because a byte-wide one would wrap after 0xff and never end the last
    // row.
    int covered = 0;
    for (const row &r : rows)
        for (int c = r.lo; c <= r.hi; c++, covered++)
            EXPECT_EQ(char_class_table[c], r.entry) << "byte " << std::hex << c;
    EXPECT_EQ(covered, 256);
}

// The first string has seven space bytes and then 'x', so the result is s + 7. The single-byte
// strings come from rows without bit 0x20 (0x1c and 0x08 hold 0x08, 0x85 holds 0x00) and must come
// back unmoved.
TEST(CharClass, SkipWhitespaceStepsOverTheSpaceClassOnly)
{
    const char s[] = "\t\n\v\f\r \xa0x";
    EXPECT_EQ(skip_whitespace(s), s + 7);
    const char only[] = " \t";
    EXPECT_EQ(skip_whitespace(only), only + 2);  // stops at the NUL
    for (const char *t : {"\x1c", "\x85", "\x08", "a"})
        EXPECT_EQ(skip_whitespace(t), t) << (int)(u8)t[0];
}

// ---------------------------------------------------------------------------
// Copies

struct copy_case {
    // Offsets into the 96-byte pattern; dst + count and src + count must both stay within it.
    size_t dst, src, count;
    bool backward;  // the source overlaps the destination's start from below
};

// The backward flag is true exactly when src < dst < src + count. For {7, 0, 8} that is 0 < 7 < 8,
// an overlap of one byte, while {8, 0, 8} only touches and stays false.
const copy_case copy_cases[] = {
    {0, 1, 20, false},                    // dest d, source d + 1: forwards
    {1, 0, 20, true},                     // dest d + 1, source d
    {5, 5, 10, false},                    // dest equals source
    {1, 0, 1, false},                     // one byte: no overlap
    {1, 0, 0, false},  {8, 0, 8, false},  // adjacent, no overlap
    {7, 0, 8, true},                      // one byte of overlap
    {0, 9, 37, false},                    // source above, words and a tail
    {3, 0, 45, true},  {0, 20, 17, false}, {33, 2, 29, false},
};

// The factor 7 is odd, so all 96 bytes differ and a byte taken from a wrong offset cannot pass for
// the right one.
std::vector<u8> pattern()
{
    std::vector<u8> b(96);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (u8)(i * 7 + 1);
    return b;
}

// The source goes through a separate buffer, so overlap cannot affect the result. For {1, 0, 20},
// old bytes 0-19 land at 1-20 and byte 0 keeps its value.
std::vector<u8> reference_copy(std::vector<u8> b, const copy_case &c)
{
    std::vector<u8> tmp(b.begin() + c.src, b.begin() + c.src + c.count);
    std::copy(tmp.begin(), tmp.end(), b.begin() + c.dst);
    return b;
}

TEST_F(StringTest, MemMoveCopiesEveryOverlapWithoutWarning)
{
    for (const copy_case &c : copy_cases) {
        std::vector<u8> b = pattern();
        EXPECT_EQ(mem_move(b.data() + c.dst, b.data() + c.src, c.count), b.data() + c.dst);
        // Comparing the whole buffer also catches a write before or after the destination.
        EXPECT_EQ(b, reference_copy(pattern(), c)) << c.dst << "," << c.src << "," << c.count;
    }
    // One check after the loop covers every case, because nothing clears the record in between.
    EXPECT_EQ(uart.sent, "");
}

// An overlap alone is not enough for a warning: {0, 1, 20} overlaps but can be copied forwards in
// silence. The copy must be right in the warned cases as well, so the warning never replaces the
// work.
TEST_F(StringTest, MemcpyWarnsOnlyWhenItMustCopyBackwards)
{
    for (const copy_case &c : copy_cases) {
        // Without this, a warning from one case would be blamed on the next.
        uart.sent.clear();
        std::vector<u8> b = pattern();
        EXPECT_EQ(memcpy(b.data() + c.dst, b.data() + c.src, c.count), b.data() + c.dst);
        EXPECT_EQ(b, reference_copy(pattern(), c)) << c.dst << "," << c.src << "," << c.count;
        EXPECT_EQ(uart.sent, c.backward ? WARNING : "") << c.dst << "," << c.src << "," << c.count;
    }
}

TEST_F(StringTest, CompilerEntryPointsKeepTheirLibraryMeaning)
{
    std::vector<u8> b = pattern();
    // The same overlap makes memcpy warn, but memmove is allowed to overlap and must stay silent.
    memmove(b.data() + 1, b.data(), 20);
    EXPECT_EQ(b, reference_copy(pattern(), {1, 0, 20, true}));
    EXPECT_EQ(uart.sent, "");

    u8 f[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // Only the low byte of 0x1ab is stored, and f[0] and f[7] keep their 1 to show that the fill
    // stays inside its six bytes.
    EXPECT_EQ(memset(f + 1, 0x1ab, 6), f + 1);
    EXPECT_EQ(std::vector<u8>(f, f + 8), (std::vector<u8>{1, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 1}));

    // memcmp gives an order, over unsigned bytes.
    EXPECT_LT(memcmp("abc", "abd", 3), 0);
    // As unsigned bytes this is 128 against 1; a comparison of signed chars would see -128 and
    // give the opposite order.
    EXPECT_GT(memcmp("\x80", "\x01", 1), 0);
    EXPECT_EQ(memcmp("abc", "abd", 2), 0);
}

// Seven bytes of 0xff go to b[2] to b[8], with untouched 0x55 on both sides. A count of 0 must
// store nothing, which b[0] shows at the end.
TEST(Memory, MemFillStoresTheLowByteOnly)
{
    u8 b[12];
    std::fill(b, b + 12, 0x55);
    EXPECT_EQ(mem_fill(b + 2, 0x1ff, 7), b + 2);
    EXPECT_EQ(std::vector<u8>(b, b + 12),
              (std::vector<u8>{0x55, 0x55, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x55, 0x55, 0x55}));
    mem_fill(b, 0, 0);
    EXPECT_EQ(b[0], 0x55);
}

// Every length up to a few hundred bytes, and long ones on both sides of
// the point where the string instructions take over.
std::vector<size_t> copy_lengths()
{
    std::vector<size_t> n;
    for (size_t i = 0; i <= 300; i++)
        n.push_back(i);
    // The pairs 511/512 and 519/520 differ in whether bytes remain after whole 8-byte words, and
    // 4099 is 512 words plus a tail of 3.
    for (size_t i : {511, 512, 513, 519, 520, 1000, 4099})
        n.push_back(i);
    return n;
}

// Against the C library, at every alignment of both ends, with the source
// below, on and above the destination at distances that overlap inside one
// word, across words, and not at all.
TEST_F(StringTest, CopiesMatchTheLibraryAtEveryAlignmentLengthAndOverlap)
{
    const long shifts[] = {-400, -33, -32, -17, -9, -8, -7, -3, -1, 0, 1, 3, 7, 8, 9, 17, 32, 33, 400};
    std::vector<u8> start, got, want;
    for (size_t count : copy_lengths()) {
        // The extreme offsets fit: the lowest source is 440 - 400 = 40, and the highest source
        // ends at 447 + 400 + count, below 900 + count. The pattern repeats every 256 bytes, but
        // no shift other than 0 is a multiple of 256, so a wrong source shows.
        start.resize(900 + count);
        for (size_t i = 0; i < start.size(); i++)
            start[i] = (u8)(i * 131 + 7);
        for (size_t align = 0; align < 8; align++) {
            for (long shift : shifts) {
                // A negative shift wraps in unsigned arithmetic and still gives the right offset,
                // for example 440 + (-400) = 40.
                const size_t dst = 440 + align, src = dst + shift;
                // The C library's routine runs on a copy; the '__builtin_'
                // spelling escapes the renaming by decompressor/string.h.
                want = start;
                __builtin_memmove(want.data() + dst, want.data() + src, count);
                got = start;
                // ASSERT stops at the first mismatch; otherwise one broken routine could report up
                // to 46816 combinations.
                ASSERT_EQ(mem_move(got.data() + dst, got.data() + src, count), got.data() + dst);
                ASSERT_EQ(got, want) << "mem_move dst " << dst << " src " << src << " count " << count;
                got = start;
                uart.sent.clear();
                ASSERT_EQ(memcpy(got.data() + dst, got.data() + src, count), got.data() + dst);
                ASSERT_EQ(got, want) << "memcpy dst " << dst << " src " << src << " count " << count;
                // This is the rule behind copy_case::backward in terms of the shift: with shift
                // -8, a count of 8 only touches and stays silent, while a count of 9 overlaps by
                // one byte and warns.
                const bool backward = shift < 0 && (size_t)-shift < count;
                ASSERT_EQ(uart.sent, backward ? WARNING : "") << dst << "," << src << "," << count;
            }
        }
    }
}

// The values reduce to the bytes 0, 0xff, 0xa5 and 0xfe, none equal to the 0x5a background, so
// both a missed byte and a stray write show. At least 40 background bytes lie before the fill and
// 45 after it.
TEST(Memory, MemFillMatchesTheLibraryAtEveryAlignmentAndLength)
{
    std::vector<u8> got, want;
    for (size_t count : copy_lengths()) {
        got.resize(count + 100);
        want.resize(count + 100);
        for (int value : {0, 0xff, 0x1a5, -2}) {
            for (size_t align = 0; align < 16; align++) {
                std::fill(want.begin(), want.end(), 0x5a);
                std::fill(got.begin(), got.end(), 0x5a);
                __builtin_memset(want.data() + 40 + align, value, count);
                ASSERT_EQ(mem_fill(got.data() + 40 + align, value, count), got.data() + 40 + align);
                ASSERT_EQ(got, want) << "value " << value << " align " << align << " count " << count;
            }
        }
    }
}

// Swapping the arguments gives 1 both times, so the result cannot be used for sorting, unlike that
// of memcmp. A count of 0 compares as equal.
TEST(Memory, MemCompareTellsEqualityNotOrder)
{
    struct {
        const char *a, *b;
        size_t n;
        int want;
    } cases[] = {
        {"abc", "abd", 3, 1}, {"abd", "abc", 3, 1},   {"abc", "abd", 2, 0},
        {"x", "y", 0, 0},     {"\x80", "\x01", 1, 1}, {"same", "same", 4, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(mem_compare(c.a, c.b, c.n), c.want) << c.a << " " << c.b << " " << c.n;
}

// ---------------------------------------------------------------------------
// Strings

TEST(Strings, Compare)
{
    // The result is the difference of the first unequal bytes, with the NUL taking part: at index
    // 1 it is 0 - 'b' = -98.
    EXPECT_EQ(str_compare("a", "ab"), -98);
    EXPECT_EQ(str_compare("ab", "a"), 98);
    EXPECT_EQ(str_compare("abc", "abc"), 0);
    EXPECT_EQ(str_compare("", ""), 0);
    EXPECT_EQ(str_compare("\x80", "\x01"), 0x7f);  // unsigned bytes

    // The bounded form gives only -1, 0 or 1: "\x80" against "\x01" is 1 here, where str_compare
    // returns 0x7f.
    struct {
        const char *a, *b;
        size_t n;
        int want;
    } cases[] = {
        {"a", "ab", 1, 0},  {"abc", "abd", 3, -1},  {"abd", "abc", 3, 1}, {"abc", "abd", 0, 0},
        {"a", "ab", 2, -1}, {"\x80", "\x01", 1, 1}, {"abc", "abd", 2, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(str_compare_n(c.a, c.b, c.n), c.want) << c.a << " " << c.b << " " << c.n;
    // Agreement up to a common NUL ends the comparison.
    EXPECT_EQ(str_compare_n("a\0x", "a\0y", 4), 0);
}

// The bounded length is the smaller of the bound and the real length, so a bound of 100 on "abc"
// still gives 3.
TEST(Strings, Lengths)
{
    EXPECT_EQ(str_length(""), 0u);
    EXPECT_EQ(str_length("abc"), 3u);
    EXPECT_EQ(str_length_bounded("abc", 2), 2u);
    EXPECT_EQ(str_length_bounded("abc", 0), 0u);
    EXPECT_EQ(str_length_bounded("abc", 3), 3u);
    EXPECT_EQ(str_length_bounded("abc", 100), 3u);
    EXPECT_EQ(str_length_bounded("", 0), 0u);
}

// The last bytes of a readable page, followed by an inaccessible one.
class GuardPage {
public:
    // Maps two pages and closes the second to all access, so a read one byte past the first faults
    // at once instead of returning a stray value.
    GuardPage()
    {
        page = (size_t)sysconf(_SC_PAGESIZE);
        base = (u8 *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            std::abort();
        mprotect(base + page, page, PROT_NONE);
    }
    ~GuardPage() { munmap(base, 2 * page); }
    // Places bytes (no NUL added) so that they end right at the guard.
    char *put(const std::string &bytes)
    {
        // With 4096-byte pages, "abc" starts at base + 4093 and its last byte is the last readable
        // one. The bytes must fit in one page, and the next call overwrites them.
        char *p = (char *)base + page - bytes.size();
        std::copy(bytes.begin(), bytes.end(), p);
        return p;
    }
    u8 *base;
    size_t page;
};

TEST(Strings, BoundedLengthNeverReadsPastTheBound)
{
    GuardPage g;
    // There is no NUL after the three bytes, so looking at s[3] would hit the closed page and kill
    // the test program.
    EXPECT_EQ(str_length_bounded(g.put("abc"), 3), 3u);
    EXPECT_EQ(str_length_bounded(g.put("a"), 0), 0u);  // s[0] is read, nothing after it
    EXPECT_EQ(str_length_bounded(g.put("a"), 1), 1u);
}

// Finding "ab" in "aab" needs a restart at the second 'a' after the match at the first one fails.
// Searching for character 0 finds the terminator, at s + 5.
TEST(Strings, Find)
{
    const char hay[] = "aab";
    EXPECT_EQ(str_find(hay, "ab"), hay + 1);
    EXPECT_EQ(str_find(hay, ""), hay);
    EXPECT_EQ(str_find("", "a"), nullptr);
    EXPECT_EQ(str_find(hay, "aabx"), nullptr);
    EXPECT_EQ(str_find(hay, "b"), hay + 2);
    const char s[] = "abca\xe9";
    EXPECT_EQ(str_find_char(s, 0), s + 5);
    EXPECT_EQ(str_find_char(s, 'c'), s + 2);
    EXPECT_EQ(str_find_char(s, 'z'), nullptr);
    EXPECT_EQ(str_find_char(s, 0x100 | 'b'), s + 1);  // compared as (char)c
    EXPECT_EQ(str_find_char(s, 0xe9), s + 4);
}

// ---------------------------------------------------------------------------
// Numbers

TEST(Numbers, ParseUnsignedRadixRules)
{
    // The end column is the index of the first character not consumed. "09" in base 0 is read as
    // octal, so it stops at the '9' with value 0 and end 1.
    struct {
        const char *s;
        unsigned base;
        u64 value;
        size_t end;
    } cases[] = {
        {"0x1f", 0, 31, 4},
        {"0X1F", 16, 31, 4},
        {"1f", 16, 31, 2},
        {"010", 0, 8, 3},
        {"09", 0, 0, 1},
        {"0x", 0, 0, 1},
        {"0xg", 0, 0, 1},
        {"0x", 16, 0, 2},  // the prefix is skipped even without a digit
        {"12z", 10, 12, 2},
        {"", 10, 0, 0},
        {"1012", 2, 5, 3},
        {"778", 8, 63, 2},
        {"fg", 36, 15, 1},  // no letters beyond 'f' are digits
        {"az", 11, 10, 1},
        {"18446744073709551615", 10, UINT64_MAX, 20},
        {"18446744073709551616", 10, 0, 20},  // wraps modulo 2^64
        {"18446744073709551617", 10, 1, 20},
    };
    for (auto &c : cases) {
        // Starting from null makes a parser that forgets to store the end fail the pointer check
        // below.
        char *end = nullptr;
        EXPECT_EQ(parse_unsigned(c.s, &end, c.base), c.value) << c.s << " base " << c.base;
        EXPECT_EQ(end, c.s + c.end) << c.s << " base " << c.base;
    }
    EXPECT_EQ(parse_unsigned("42", nullptr, 10), 42u);
}

TEST(Numbers, ParseSigned)
{
    char *end;
    const char s[] = "-0x10,";
    EXPECT_EQ(parse_signed(s, &end, 0), -16);
    EXPECT_EQ(end, s + 5);
    EXPECT_EQ(parse_signed("12", nullptr, 10), 12);
    // The magnitude 2^63 does not fit a positive signed value, so this checks the one number that
    // exists only with the minus sign.
    EXPECT_EQ(parse_signed("-9223372036854775808", nullptr, 10), INT64_MIN);
}

TEST(Numbers, StrictParseResults)
{
    // A value past 2^64 - 1 gives -34 and malformed text gives -22. Overflow wins when both apply,
    // as in "18446744073709551616junk". One leading '+' and one trailing newline are accepted, but
    // not two.
    struct {
        const char *s;
        unsigned base;
        int rc;
        u64 value;
    } cases[] = {
        {"18446744073709551615", 10, 0, UINT64_MAX},
        {"18446744073709551616", 10, -34, 0},
        {"18446744073709551616junk", 10, -34, 0},
        {"99999999999999999999999", 10, -34, 0},
        {"12\n", 10, 0, 12},
        {"12\n\n", 10, -22, 0},
        {"12 ", 10, -22, 0},
        {"", 10, -22, 0},
        {"+", 10, -22, 0},
        {"-1", 10, -22, 0},
        {"++1", 10, -22, 0},
        {"0x", 16, -22, 0},
        {"+0x10", 0, 0, 16},
        {"0xffffffffffffffff", 0, 0, UINT64_MAX},
        {"0x10000000000000000", 0, -34, 0},
        {"1777777777777777777777", 8, 0, UINT64_MAX},
        {"2000000000000000000000", 8, -34, 0},
        {"1111111111111111111111111111111111111111111111111111111111111111", 2, 0, UINT64_MAX},
        {"10000000000000000000000000000000000000000000000000000000000000000", 2, -34, 0},
        // Bases above 16 overflow while the value is still below 2^60.
        {"4000000000000", 36, -34, 0},
        {"3000000000000", 36, 0, 3 * 4738381338321616896ull},
    };
    for (auto &c : cases) {
        u64 out = 0xdeadbeef;
        EXPECT_EQ(parse_u64_strict(c.s, c.base, &out), c.rc) << c.s << " base " << c.base;
        EXPECT_EQ(out, c.rc ? 0xdeadbeef : c.value) << c.s << " base " << c.base;  // written on success only
        // The second entry point must agree in both the result and what it leaves in the output
        // word, including leaving it alone on failure.
        u64 out2 = 0xdeadbeef;
        EXPECT_EQ(parse_ulong_strict(c.s, c.base, &out2), c.rc) << c.s;
        EXPECT_EQ(out2, out);
    }
}

// For every base, numbers on both sides of 2^64 built only from the digits
// the parser knows (0-9, a-f), judged against exact 128-bit arithmetic.
TEST(Numbers, StrictParseDetectsOverflowExactlyForEveryBase)
{
    using u128 = unsigned __int128;
    const char digits[] = "0123456789abcdef";
    for (unsigned base = 2; base <= 36; base++) {
        // Bases above 16 still use digits only up to 'f', so base 36 is tested with digits up to
        // 15.
        unsigned top = base < 16 ? base - 1 : 15;
        for (unsigned lead = 1; lead <= top; lead++) {
            for (char fill : {'0', digits[top]}) {
                std::string s(1, digits[lead]);
                // Each pass adds one fill digit. Base 2 needs the most digits to pass 2^64, namely
                // 65 (a 1 and 64 zeros), so 70 is enough for every base to end through the break.
                for (int len = 1; len <= 70; len++, s += fill) {
                    u128 exact = 0;
                    bool over = false;
                    for (char ch : s) {
                        unsigned d = (unsigned)(ch <= '9' ? ch - '0' : ch - 'a' + 10);
                        // Stopping as soon as the value passes 2^64 - 1 keeps the next product far
                        // below 2^128, so the reference itself cannot overflow.
                        exact = exact * base + d;
                        if (exact > (u128)UINT64_MAX) {
                            over = true;
                            break;
                        }
                    }
                    u64 out = 0;
                    int rc = parse_u64_strict(s.c_str(), base, &out);
                    ASSERT_EQ(rc, over ? -34 : 0) << s << " base " << base;
                    // Once a number overflows, every longer one with the same start does too, so
                    // the rest of this series adds nothing.
                    if (over)
                        break;
                    ASSERT_EQ(out, (u64)exact) << s << " base " << base;
                }
            }
        }
    }
}

}  // namespace

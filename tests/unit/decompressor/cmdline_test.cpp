/*
 * Checks how boot options are found in the command line, how their values are parsed, and how they
 * choose a serial port and rate. A fixture puts a line in memory, splits its address over two
 * fields of a boot block and points boot_info_ptr at that block, which is where the lookups under
 * test start. The serial tests add two fake UARTs and read the outcome from serial_console_port,
 * the divisor latches and the port log of the fake CPU. Since boot_info_ptr, the port hooks and
 * the chosen port are globals, fixtures set them before a test and clear them after it.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/arch_fake.h"
#include "tests/fakes/fake_uart.h"
#include "tests/fakes/phys_mem.h"

#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "image/boot_format.h"

namespace {

// Lives at file scope because boot_info_ptr keeps pointing here after use_cmdline() has returned.
boot_info_block g_block;

// Points the current block at a command line anywhere in the address space.
void use_cmdline(const void *p)
{
    // Clearing the whole block first keeps an address half from an earlier test out of the next
    // one.
    g_block = {};
    u64 a = (u64)(uintptr_t)p;
    g_block.boot_header.cmdline_addr = (u32)a;
    // For a line at 0x300000000000 the low half is 0 and this half is 0x3000, so code that looked
    // at the low field alone would see no command line.
    g_block.cmdline_addr_high = (u32)(a >> 32);
    boot_info_ptr = &g_block;
}

// A command line kept above 4 GiB, so that only the combined address finds it.
class HighCmdline {
public:
    HighCmdline()
    {
        // Without MAP_FIXED the address is just a hint, and the kernel may place the mapping
        // elsewhere. AddressCombinesBothHalves therefore asserts that the line really lies above 4
        // GiB.
        mem = mmap((void *)0x300000000000ull, 0x20000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
        if (mem == MAP_FAILED)
            std::abort();
    }
    ~HighCmdline() { munmap(mem, 0x20000); }
    // Copies the terminating NUL too, which cuts off whatever a longer earlier line left behind.
    // The length is not checked, so a line must fit in the 0x20000 mapped bytes.
    const char *set(const std::string &s)
    {
        std::memcpy(mem, s.c_str(), s.size() + 1);
        use_cmdline(mem);
        return (const char *)mem;
    }
    void *mem;
};

// GoogleTest builds a new fixture for each test, so each one has its own mapping. TearDown() runs
// before the member is destroyed, so boot_info_ptr is cleared before the line is unmapped.
class CmdlineTest : public ::testing::Test {
protected:
    HighCmdline line;
    void TearDown() override { boot_info_ptr = nullptr; }
};

// ---------------------------------------------------------------------------
// Address

TEST_F(CmdlineTest, AddressCombinesBothHalves)
{
    const char *p = line.set("x");
    ASSERT_GT((u64)(uintptr_t)p, 0xffffffffull);
    EXPECT_EQ(cmdline_address(), (u64)(uintptr_t)p);
    EXPECT_EQ(cmdline_has_flag("x"), 1);
}

TEST_F(CmdlineTest, LowCommandLineWithZeroHighHalf)
{
    phys_mem_reset();
    char *low = phys_at<char>(0x20000);
    std::strcpy(low, "quiet nokaslr");
    // The high half stays zero here, so 0x20000 is the complete address.
    g_block = {};
    g_block.boot_header.cmdline_addr = 0x20000;
    boot_info_ptr = &g_block;
    EXPECT_EQ(cmdline_address(), 0x20000u);
    // Positions count from 1: "quiet " takes six characters, so the word starts at 7.
    EXPECT_EQ(cmdline_has_flag("nokaslr"), 7);
}

// There are two ways to have no command line: no boot block, or a block whose address is zero.
// Both give -1, which for flags differs from the 0 of a line that lacks the word.
TEST_F(CmdlineTest, NoCommandLine)
{
    char buf[8] = "ZZZZZZZ";
    boot_info_ptr = nullptr;
    EXPECT_EQ(cmdline_address(), 0u);
    EXPECT_EQ(cmdline_get_option("a", buf, sizeof buf), -1);
    EXPECT_EQ(cmdline_has_flag("a"), -1);
    g_block = {};
    boot_info_ptr = &g_block;
    EXPECT_EQ(cmdline_get_option("a", buf, sizeof buf), -1);
    EXPECT_EQ(cmdline_has_flag("a"), -1);
    EXPECT_STREQ(buf, "ZZZZZZZ");  // not touched
}

// ---------------------------------------------------------------------------
// Lookups

TEST_F(CmdlineTest, ValueLookup)
{
    // The result is the full length of the value, even when less of it fits: "345678" with a
    // 4-byte buffer returns 6 and stores "345" plus the NUL. A missing option returns -1 and still
    // leaves an empty string. Bytes up to 0x20 separate words, while 0xe9 and 0xff are ordinary
    // characters, so bytes must be compared as unsigned. Names are case-sensitive, and a name
    // without '=' has no value to find.
    struct {
        const char *line, *option;
        int bufsize, rc;
        const char *buf;
    } cases[] = {
        {"a=1 b=2 a=345678", "a", 4, 6, "345"},
        {"a= b", "a", 16, 0, ""},
        {"ab=1", "a", 16, -1, ""},
        {"a", "a", 16, -1, ""},
        {"a=b=c", "a", 16, 3, "b=c"},
        {"a=long a=s", "a", 16, 1, "s"},  // the last match wins, terminated
        {"ba=1 A=2", "a", 16, -1, ""},
        {"x=1\ta=2\nb=3", "a", 16, 1, "2"},
        {"x=1\x01"
         "a=2\x1f",
         "a", 16, 1, "2"},
        {"\xe9t\xe9=\xff", "\xe9t\xe9", 16, 1, "\xff"},
        {"a=12345", "a", 1, 5, ""},
        {"acpi=off", "acpi", 10, 3, "off"},
    };
    for (auto &c : cases) {
        line.set(c.line);
        char buf[16];
        // The fill leaves no NUL in the buffer, so the terminator that the string comparison finds
        // has to come from the lookup.
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(cmdline_get_option(c.option, buf, c.bufsize), c.rc) << c.line;
        EXPECT_STREQ(buf, c.buf) << c.line;
    }
    line.set("a=12345");
    char buf[4] = "ZZZ";
    // The length is still reported, so a caller can learn the size of a value without giving any
    // room for it.
    EXPECT_EQ(cmdline_get_option("a", buf, 0), 5);
    EXPECT_STREQ(buf, "ZZZ");  // bufsize 0 stores nothing
}

TEST_F(CmdlineTest, FlagLookup)
{
    // A flag has to match a whole word, '=' included, and the result is the 1-based start of the
    // first match, whereas the value lookup takes the last. In "nokaslrx nokaslr" the first word
    // fails on its extra letter, and the second starts after nine characters, giving 10. An empty
    // option matches nothing, and an empty line at a valid address gives 0, not -1.
    struct {
        const char *line, *option;
        int rc;
    } cases[] = {
        {"nokaslr", "nokaslr", 1},
        {"x nokaslr", "nokaslr", 3},
        {"no nokaslr", "nokaslr", 4},
        {"nokaslrx nokaslr", "nokaslr", 10},
        {"nokaslr=1", "nokaslr", 0},
        {"no", "nokaslr", 0},
        {"NOKASLR", "nokaslr", 0},
        {"x\tnokaslr", "nokaslr", 3},
        {"x\nnokaslr", "nokaslr", 3},
        {"x\x01nokaslr", "nokaslr", 3},
        {"x\x20nokaslr\x1f", "nokaslr", 3},
        {"nokaslr nokaslr", "nokaslr", 1},
        {"mem_encrypt=off mem_encrypt=on", "mem_encrypt=off", 1},
        {"mem_encrypt=off mem_encrypt=on", "mem_encrypt=on", 17},
        {"a b", "", 0},
        {"", "a", 0},
    };
    for (auto &c : cases) {
        line.set(c.line);
        EXPECT_EQ(cmdline_has_flag(c.option), c.rc) << c.line << " / " << c.option;
    }
}

// Runs without the fixture because these two functions get the address as an argument and need no
// boot block. Address 0 still means that there is no line.
TEST(CmdlineRaw, LookupsTakeTheAddressTheyAreGiven)
{
    const char s[] = "foo=bar baz";
    char buf[8];
    EXPECT_EQ(cmdline_find_value((u64)(uintptr_t)s, "foo", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "bar");
    EXPECT_EQ(cmdline_find_flag((u64)(uintptr_t)s, "baz"), 9);
    EXPECT_EQ(cmdline_find_flag(0, "baz"), -1);
    EXPECT_EQ(cmdline_find_value(0, "foo", buf, sizeof buf), -1);
}

// The window ends exactly at an inaccessible page: the lookups stop there.
class CmdlineWindow : public ::testing::Test {
protected:
    u8 *base = nullptr;
    u8 *guard = nullptr;
    // Spare page plus window; the guard page comes on top of this in the mapping.
    static constexpr size_t SPAN = CMDLINE_WINDOW_BYTES + 0x1000;

    void SetUp() override
    {
        base = (u8 *)mmap(nullptr, SPAN + 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(base, MAP_FAILED);
        // One page to spare in front, so the line may start below the
        // window's nominal start.
        guard = base + SPAN;
        // mprotect() needs a page-aligned address, so CMDLINE_WINDOW_BYTES has to stay a multiple
        // of the page size. From here on, reading a single byte past the window faults instead of
        // passing unnoticed.
        ASSERT_EQ(mprotect(guard, 0x1000, PROT_NONE), 0);
    }
    void TearDown() override
    {
        munmap(base, SPAN + 0x1000);
        boot_info_ptr = nullptr;
    }
    // A line starting mod16 bytes past a 16-byte boundary, filled with
    // spaces and ending (without a NUL) in tail right before the guard page.
    const char *place(unsigned mod16, const std::string &tail)
    {
        // The window is counted from the start rounded down to 16 bytes. Rounding takes mod16 off
        // again, so the window ends exactly at the guard for each offset, and the line itself is
        // mod16 bytes shorter than the window.
        u8 *start = guard - CMDLINE_WINDOW_BYTES + mod16;
        // Spaces are separators, so the tail stands as a word of its own.
        std::memset(start, ' ', guard - start);
        std::memcpy(guard - tail.size(), tail.data(), tail.size());
        use_cmdline(start);
        return (const char *)start;
    }
};

TEST_F(CmdlineWindow, NoReadPastTheWindowEnd)
{
    for (unsigned mod16 : {0u, 5u, 15u}) {
        place(mod16, "a=xyz");
        char buf[16];
        // A value cut off by the window end counts as complete, unlike the flag below, which needs
        // a separator or NUL after it.
        EXPECT_EQ(cmdline_get_option("a", buf, sizeof buf), 3) << mod16;
        EXPECT_STREQ(buf, "xyz");
        // A word cut by the window end is not followed by a separator or NUL.
        place(mod16, "nokaslr");
        EXPECT_EQ(cmdline_has_flag("nokaslr"), 0) << mod16;
        place(mod16, "nokaslr ");
        // The line is CMDLINE_WINDOW_BYTES - mod16 bytes long and the tail takes the last 8, so
        // the word's index is that length minus 8; adding 1 makes it a position.
        EXPECT_EQ(cmdline_has_flag("nokaslr"), (int)(CMDLINE_WINDOW_BYTES - mod16 - 8 + 1)) << mod16;
        // A word that is not there forces a scan of the whole window, with no NUL to stop it
        // early.
        EXPECT_EQ(cmdline_has_flag("missing"), 0);
        EXPECT_EQ(cmdline_get_option("missing", buf, sizeof buf), -1);
    }
}

TEST_F(CmdlineWindow, WindowIsMeasuredFromTheRoundedDownAddress)
{
    // A line starting 16 bytes before the nominal start has a window that
    // ends 16 bytes before the guard: the word there lies outside it.
    u8 *start = guard - CMDLINE_WINDOW_BYTES - 16 + 3;
    // The bytes between the window end and the guard are readable, so reading too far shows up
    // here as a found "cd" rather than as a fault.
    std::memset(start, ' ', guard - start);
    std::memcpy(guard - 16 - 4, "ab=1", 4);  // ends at the window end
    std::memcpy(guard - 10, "cd=2 ", 5);     // beyond it
    // Ends a scan that ran on past the window before it could reach the guard page.
    guard[-1] = 0;
    use_cmdline(start);
    char buf[8];
    EXPECT_EQ(cmdline_get_option("ab", buf, sizeof buf), 1);
    EXPECT_EQ(cmdline_get_option("cd", buf, sizeof buf), -1);
}

// ---------------------------------------------------------------------------
// Parsers

TEST(OptionParsers, ParseSize)
{
    // Suffixes are powers of 1024 in either case, and one letter at most is consumed, so "2KB"
    // stops at the B. A suffix is consumed even without digits, as in "M". "16E" is 2^64, which
    // wraps to 0 in 64 bits.
    struct {
        const char *s;
        u64 value;
        size_t end;
    } cases[] = {
        {"64M", 64ull << 20, 3}, {"4k", 4096, 2},           {"1x", 1, 1},          {"2KB", 2048, 2},
        {"3g", 3ull << 30, 2},   {"1T", 1ull << 40, 2},     {"2p", 2ull << 50, 2}, {"1E", 1ull << 60, 2},
        {"16E", 0, 3},           {"0x10m", 16ull << 20, 5}, {"M", 0, 1},           {"12", 12, 2},
    };
    for (auto &c : cases) {
        char *end = nullptr;
        EXPECT_EQ(parse_size(c.s, &end), c.value) << c.s;
        EXPECT_EQ(end, c.s + c.end) << c.s;
    }
    // A caller that does not need the end position may pass null.
    EXPECT_EQ(parse_size("1G", nullptr), 1ull << 30);
}

TEST(OptionParsers, OptionInList)
{
    // An option has to equal a whole entry between commas; a prefix or a longer word does not
    // count. Two commas in a row enclose an empty entry, which the empty option matches.
    struct {
        const char *list, *option;
        bool in;
    } cases[] = {
        {"nochunk,debug", "debug", true},
        {"debug,nochunk", "debug", true},
        {"debugx", "debug", false},
        {"", "debug", false},
        {"xdebug,debu", "debug", false},
        {"on", "on", true},
        {"a,,b", "", true},
        {"one", "on", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(option_in_list(c.list, c.option), c.in) << c.list << " / " << c.option;
}

TEST(OptionParsers, NextParam)
{
    // Quotes group white space and are dropped, whether they surround the value or the whole
    // parameter, and a missing closing quote lets the value run to the end. A leading '=' belongs
    // to the name, so "=a=b" splits at the second one. A null val means there was no '=', while
    // "a=" gives an empty string.
    struct {
        const char *args;
        const char *param, *val;  // val nullptr: no value
        const char *rest;
    } cases[] = {
        {"foo=\"a b\" bar", "foo", "a b", "bar"},
        {"\"x y\"", "x y", nullptr, ""},
        {"=a=b", "=a", "b", ""},
        {"nokaslr  \t mem=4G", "nokaslr", nullptr, "mem=4G"},
        {"a=", "a", "", ""},
        {"\"k=v w\" z", "k", "v w", "z"},
        {"k=\"v", "k", "v", ""},
        {"", "", nullptr, ""},
        {"a=\xa0", "a", "", ""},  // 0xa0 is white space: the value is empty
    };
    for (auto &c : cases) {
        // The parser takes a plain char *, so it gets a writable copy, terminator included,
        // instead of a literal.
        std::vector<char> buf(c.args, c.args + std::strlen(c.args) + 1);
        // Starting val at a non-null address proves that the call itself stores the null for a
        // parameter without a value.
        char *param = nullptr, *val = (char *)1;
        char *rest = next_param(buf.data(), &param, &val);
        EXPECT_STREQ(param, c.param) << c.args;
        if (c.val)
            EXPECT_STREQ(val, c.val) << c.args;
        else
            EXPECT_EQ(val, nullptr) << c.args;
        EXPECT_STREQ(rest, c.rest) << c.args;
        EXPECT_GE(rest, buf.data());
        // At the end of the line rest points at the terminating NUL, which is still inside the
        // buffer, so a caller may always read *rest.
        EXPECT_LT(rest, buf.data() + buf.size());
    }
}

TEST(OptionParsers, NextParamWalksAWholeLine)
{
    char line[] = "root=/dev/sda1 quiet  console=\"ttyS0,115200\"";
    std::vector<std::pair<std::string, std::string>> got;
    // Feeding the result back in steps through the line until rest reaches the NUL. The comma
    // inside the quoted value does not split it.
    for (char *p = line; *p;) {
        char *param, *val;
        p = next_param(p, &param, &val);
        got.emplace_back(param, val ? val : "(none)");
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"root", "/dev/sda1"}, {"quiet", "(none)"}, {"console", "ttyS0,115200"}}));
}

TEST(OptionParsers, ParseIntOption)
{
    // The result tells what followed the number: 0 no number, 1 nothing more to continue with, 2 a
    // comma, which is skipped, 3 a '-', which stays for the range code. "12,3" thus advances by 3
    // and "12-3" by 2. A lone minus sign is consumed although no number follows. 4294967297 is
    // 2^32 + 1 and wraps to 1.
    struct {
        const char *s;
        int rc, value;
        size_t advance;
    } cases[] = {
        {"12", 1, 12, 2}, {"12,3", 2, 12, 3}, {"12-3", 3, 12, 2}, {"-5", 1, -5, 2},
        {"x", 0, 0, 0},   {"-x", 0, 0, 1},    {"0x10", 1, 16, 4}, {"4294967297", 1, 1, 10},
    };
    for (auto &c : cases) {
        char *s = (char *)c.s;
        // Any value that the cases do not expect will do; "x" has to overwrite it with 0, whereas
        // the empty string further down leaves it alone.
        int out = 77;
        EXPECT_EQ(parse_int_option(&s, &out), c.rc) << c.s;
        EXPECT_EQ(out, c.value) << c.s;
        EXPECT_EQ(s, c.s + c.advance) << c.s;
    }
    char *s = (char *)"";
    int out = 77;
    EXPECT_EQ(parse_int_option(&s, &out), 0);
    EXPECT_EQ(out, 77);  // nothing written at the end of the string
    char *none = nullptr;
    EXPECT_EQ(parse_int_option(&none, &out), 0);
}

TEST(OptionParsers, ParseIntList)
{
    // ints[0] holds the count and nints includes that slot, so nints of 4 leaves room for three
    // values. Ranges are expanded, "1-3,5" becoming 1, 2, 3, 5 with a count of 4. A descending
    // range ends the parsing, so "5-3,1" stores nothing, not even the 1.
    struct {
        const char *s;
        int nints;
        std::vector<int> want;  // ints[0..]
    } cases[] = {
        {"1-3,5", 10, {4, 1, 2, 3, 5}}, {"5-3,1", 10, {0}},
        {"1,2,3", 3, {2, 1, 2}},        {"7", 4, {1, 7}},
        {"-2--1,4", 6, {3, -2, -1, 4}}, {"1-100", 4, {3, 1, 2, 3}},  // the range stops at the last slot
        {"1-3", 4, {3, 1, 2, 3}},       {"x", 4, {0}},
    };
    for (auto &c : cases) {
        // The slots beyond nints keep a known pattern, so that a store past the array can be seen.
        std::vector<int> ints(c.nints + 2, 0x5a5a);
        parse_int_list(c.s, c.nints, ints.data());
        EXPECT_EQ(std::vector<int>(ints.begin(), ints.begin() + c.want.size()), c.want) << c.s;
        EXPECT_LE(ints[0], c.nints - 1) << c.s;
        EXPECT_EQ(ints[c.nints], 0x5a5a) << c.s;  // nothing stored past the array
    }
    int count = -1;
    // With nints of 0 the values are counted but not stored, so a single int is enough to learn
    // the size needed.
    parse_int_list("1-3,5", 0, &count);
    EXPECT_EQ(count, 4);
    const char s[] = "1,2;rest";
    int ints[4];
    // The result points at the first character that was not taken, here the ';'.
    EXPECT_EQ(parse_int_list(s, 4, ints), s + 3);
}

// ---------------------------------------------------------------------------
// Serial console

class SerialChoice : public CmdlineTest {
protected:
    fake_uart ttys0, ttys1;

    // Tests also call this between cases: it empties the port log, gives both UARTs fresh
    // registers and forgets the port, so one case cannot satisfy the next.
    void SetUp() override
    {
        fake_cpu_reset();
        ttys0 = fake_uart{};
        ttys1 = fake_uart{};
        ttys1.base = 0x2f8;
        fake_uart_attach(ttys0);
        fake_uart_attach(ttys1);
        port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
        serial_console_port = 0;
    }
    void TearDown() override
    {
        serial_console_port = 0;
        port_io_hooks = {};
        CmdlineTest::TearDown();
    }
    fake_uart &uart(u16 port) { return port == 0x2f8 ? ttys1 : ttys0; }
};

TEST_F(SerialChoice, EarlyprintkForms)
{
    // The rate defaults to 9600 and the port to 0x3f8. Just one digit selects the ttyS port, so
    // "ttyS1115200" is port 1 at 115200, and a number other than 0 or 1 falls back to 0x3f8. A
    // zero rate means 9600.
    struct {
        const char *value;
        u16 port;
        int rate;
    } cases[] = {
        {"serial", 0x3f8, 9600},
        {"serial,115200", 0x3f8, 115200},
        {"serial,ttyS1,115200", 0x2f8, 115200},
        {"serial,0x2f8,57600", 0x2f8, 57600},
        {"ttyS1,115200", 0x2f8, 115200},
        {"ttyS2,9600", 0x3f8, 9600},
        {"ttyS1115200", 0x2f8, 115200},
        {"ttyS0,0", 0x3f8, 9600},
        {"ttyS", 0x3f8, 9600},
        {",ttyS1,38400", 0x2f8, 38400},
        {"serial,0x0,115200", 0x3f8, 9600},
        {"serial,ttyS0", 0x3f8, 9600},
    };
    for (auto &c : cases) {
        SetUp();
        line.set(std::string("quiet earlyprintk=") + c.value);
        serial_console_from_options();
        EXPECT_EQ(serial_console_port, c.port) << c.value;
        // The divisor is 115200 divided by the rate: 12 for 9600, 3 for 38400.
        EXPECT_EQ(uart(c.port).divisor(), 115200 / c.rate) << c.value;
        EXPECT_EQ(uart(c.port).lcr, UART_LCR_8N1) << c.value;
    }
}

TEST_F(SerialChoice, RatesOutsideTheUartsRangeAreClampedNotZero)
{
    // 115200 / 230400 is 0 in integer arithmetic and is raised to 1. A rate of 1 would need
    // 115200, which does not fit the 16-bit latch, and becomes 0xffff.
    struct {
        const char *value;
        u16 divisor;
    } cases[] = {
        {"serial,230400", 1},
        {"serial,4000000000", 1},  // beyond int: arrives negative
        {"serial,1", 0xffff},
        {"ttyS0,115201", 1},
    };
    for (auto &c : cases) {
        SetUp();
        line.set(std::string("earlyprintk=") + c.value);
        serial_console_from_options();
        EXPECT_EQ(serial_console_port, 0x3f8) << c.value;
        EXPECT_EQ(ttys0.divisor(), c.divisor) << c.value;
    }
}

TEST_F(SerialChoice, ConsoleForms)
{
    line.set("console=uart8250,io,0x3f8,115200n8");
    serial_console_from_options();
    EXPECT_EQ(serial_console_port, 0x3f8);
    EXPECT_EQ(ttys0.divisor(), 1);

    SetUp();
    // earlyprintk=vga names no serial port, so the choice falls through to the console option.
    line.set("earlyprintk=vga console=uart,io,0x2f8,57600");
    serial_console_from_options();
    EXPECT_EQ(serial_console_port, 0x2f8);
    EXPECT_EQ(ttys1.divisor(), 2);

    // A zero or unreadable rate after the port is 9600, never a zero divisor.
    for (const char *l : {"console=uart8250,io,0x3f8,0", "console=uart,io,0x3f8,fast"}) {
        SetUp();
        line.set(l);
        serial_console_from_options();
        EXPECT_EQ(serial_console_port, 0x3f8) << l;
        EXPECT_EQ(ttys0.divisor(), 12) << l;
    }

    // Both usable: earlyprintk wins.
    SetUp();
    // Precedence depends on the option and not on its place in the line, hence console comes first
    // here. The port log must show that the losing UART was not even probed.
    line.set("console=uart8250,io,0x2f8,57600 earlyprintk=serial,115200");
    serial_console_from_options();
    EXPECT_EQ(serial_console_port, 0x3f8);
    for (const port_access &a : g_fake_cpu.ports)
        EXPECT_FALSE(a.port >= 0x2f8 && a.port < 0x300) << "ttyS1 touched at " << std::hex << a.port;
}

TEST_F(SerialChoice, ConsoleWithoutRateKeepsTheUartsCurrentRate)
{
    // Without a rate the current divisor is turned into a rate and programmed again: 3 is 38400,
    // which gives 3 back. A divisor of 0 has no rate, so 9600 and its divisor 12 are used.
    struct {
        u16 divisor_before, divisor_after;
    } cases[] = {{3, 3}, {0, 12}, {1, 1}};  // no divisor yet: 9600
    for (auto &c : cases) {
        SetUp();
        ttys1.lcr = 0x1b;
        ttys1.dll = c.divisor_before & 0xff;
        ttys1.dlm = c.divisor_before >> 8;
        line.set("console=uart,io,0x2f8");
        serial_console_from_options();
        EXPECT_EQ(serial_console_port, 0x2f8);
        EXPECT_EQ(ttys1.divisor(), c.divisor_after);
        // The divisor is read with DLAB set around it and LCR put back as it was.
        std::vector<port_access> want = {
            {false, 1, 0x2fb, 0x1b},
            {true, 1, 0x2fb, 0x9b},
            {false, 1, 0x2f8, c.divisor_before & 0xffu},
            {false, 1, 0x2f9, (u32)(c.divisor_before >> 8)},
            {true, 1, 0x2fb, 0x1b},
        };
        // Stops the test before the copy of the first five entries could run past a shorter log.
        ASSERT_GE(g_fake_cpu.ports.size(), want.size());
        EXPECT_EQ(std::vector<port_access>(g_fake_cpu.ports.begin(), g_fake_cpu.ports.begin() + 5), want);
    }
}

TEST_F(SerialChoice, UnusableOptionsTouchNoPort)
{
    // The console option takes neither the ttyS form, nor port 0, nor memory-mapped I/O, and empty
    // values count as absent.
    const char *lines[] = {
        "console=ttyS0,115200", "console=uart8250,io,0,9600", "console=uart8250,mmio,0x3f8",
        "earlyprintk=vga",      "earlyprintk= console=",      "quiet",
    };
    for (const char *l : lines) {
        SetUp();
        line.set(l);
        serial_console_from_options();
        EXPECT_EQ(serial_console_port, 0) << l;
        EXPECT_TRUE(g_fake_cpu.ports.empty()) << l;
    }
    SetUp();
    boot_info_ptr = nullptr;
    serial_console_from_options();
    EXPECT_EQ(serial_console_port, 0);
    EXPECT_TRUE(g_fake_cpu.ports.empty());
}

TEST_F(SerialChoice, AProgrammedConsoleIsNotReplacedByTheConsoleOption)
{
    // A port set beforehand stands for a console that is already running; the console option is
    // then ignored, and the empty log shows that nothing was reprogrammed.
    serial_console_port = 0x2f8;
    line.set("earlyprintk=vga console=uart8250,io,0x3f8,9600");
    serial_console_from_options();
    EXPECT_EQ(serial_console_port, 0x2f8);
    EXPECT_TRUE(g_fake_cpu.ports.empty());
}

}  // namespace

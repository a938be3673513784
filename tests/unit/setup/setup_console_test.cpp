// The setup program's formatter, command-line lookups, serial console and
// memory rules.
#include <climits>

#include "tests/unit/setup/setup_fixture.h"

namespace {

// The buffer holds 1024 bytes, so the expected text of a test must stay shorter than that. The
// count that setup_vformat returns is compared with the length of the string, which checks both
// the count and the closing NUL.
std::string fmt(const char *f, ...)
{
    char buf[1024];
    va_list va;
    va_start(va, f);
    int n = setup_vformat(buf, f, va);
    va_end(va);
    EXPECT_EQ(n, (int)std::strlen(buf));
    return buf;
}

TEST(SetupFormat, Conversions)
{
    EXPECT_EQ(fmt("%d:%d ", 3, 20), "3:20 ");
    EXPECT_EQ(fmt("%03X", 0xf00), "F00");
    EXPECT_EQ(fmt("%03X", 5), "005");
    EXPECT_EQ(fmt("%4dx%-7s", 80, "25"), "  80x25     ");
    EXPECT_EQ(fmt("%c", 0x61), "a");
    EXPECT_EQ(fmt("%x", 0xfffd), "fffd");
    // A width before a percent sign has no effect: one character comes out, not five.
    EXPECT_EQ(fmt("%5%"), "%");
    EXPECT_EQ(fmt("%-4c|", 'z'), "z   |");
    EXPECT_EQ(fmt("%3c|", 'z'), "  z|");
    EXPECT_EQ(fmt("%.2s|%5.1s|", "abc", "xyz"), "ab|    x|");
    // A star takes its width from the argument list ahead of the value, so 4 is the width and 7
    // the number.
    EXPECT_EQ(fmt("%*d|%-*d|", 4, 7, 3, 7), "   7|7  |");
    // A negative star width means left alignment in the absolute width, here 4.
    EXPECT_EQ(fmt("%*d|", -4, 7), "7   |");
    EXPECT_EQ(fmt("%+d % d %d", 5, 5, -5), "+5  5 -5");
    EXPECT_EQ(fmt("%#x %#X %#o", 255, 255, 8), "0xff 0XFF 010");
    // The prefix counts towards the width: two characters of 0x and four digits make six.
    EXPECT_EQ(fmt("%#06x", 255), "0x00ff");
    EXPECT_EQ(fmt("%.4d", 42), "0042");
    EXPECT_EQ(fmt("%u", 0xffffffffu), "4294967295");
    EXPECT_EQ(fmt("%d", INT_MIN), "-2147483648");
    // The h modifier cuts the argument to 16 bits: 0x1fffe becomes 0xfffe, which is -2 signed and
    // 65534 unsigned.
    EXPECT_EQ(fmt("%hd %hu", 0x1fffe, 0x1fffe), "-2 65534");
    EXPECT_EQ(fmt("%p", (void *)0x1234), "00001234");
    // An unknown conversion is copied out together with its percent sign, and a percent sign that
    // ends the format stands for itself.
    EXPECT_EQ(fmt("%q%"), "%q%");
    EXPECT_EQ(fmt("%ld", 12), "12");
    int n = -1;
    // %n prints nothing and stores the count so far, 3, before the exclamation mark is added.
    EXPECT_EQ(fmt("abc%n!", &n), "abc!");
    EXPECT_EQ(n, 3);
}

TEST(SetupStrings, ParseUnsigned)
{
    // Base 0 takes the base from the prefix, so 010 is octal 8 and 09 stops at the 9 with only the
    // zero taken. Without a digit after it, 0x in base 0 yields just its zero, while in base 16
    // the prefix counts as taken. A value of 2^64 wraps to 0, yet all 20 digits are consumed.
    struct row {
        const char *text;
        unsigned base;
        u64 value;
        int end;  // bytes taken
    } rows[] = {
        {"0x1f", 0, 31, 4}, {"0X1F", 16, 31, 4}, {"010", 0, 8, 3},  {"09", 0, 0, 1},
        {"0x", 0, 0, 1},    {"12z", 10, 12, 2},  {"1012", 2, 5, 3}, {"18446744073709551616", 10, 0, 20},
        {"0xg", 16, 0, 2},
    };
    for (auto &r : rows) {
        const char *end = nullptr;
        EXPECT_EQ(parse_unsigned(r.text, &end, r.base), r.value) << r.text;
        EXPECT_EQ(end - r.text, r.end) << r.text;
    }
}

class SetupCmdline : public SetupTest {};

TEST_F(SetupCmdline, ValueLookup)
{
    // The last match on the line wins, and want is the full length of its value even when the
    // buffer is too small: 345678 in 4 bytes returns 6 and leaves 345 with a NUL. An option
    // without an equals sign is no match and returns -1, whereas an empty value returns 0.
    struct row {
        const char *line, *option;
        int bufsize, want;
        const char *value;
    } rows[] = {
        {"a=1 b=2 a=345678", "a", 4, 6, "345"},
        {"a= b", "a", 8, 0, ""},
        {"ab=1", "a", 8, -1, ""},
        {"a", "a", 8, -1, ""},
        {"a=b=c", "a", 8, 3, "b=c"},
        {"x\ta=9\n", "a", 8, 1, "9"},
    };
    for (auto &r : rows) {
        set_cmdline(r.line);
        char buf[16];
        // Filling with a letter shows whether the lookup writes its own NUL, also when it finds
        // nothing.
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(setup_cmdline_value(hdr().cmdline_addr, r.option, buf, r.bufsize), r.want) << r.line;
        EXPECT_STREQ(buf, r.value) << r.line;
    }
    char buf[4] = "ok";
    // With no command line at all the result is -1 too, but here the buffer is left as it was.
    EXPECT_EQ(setup_cmdline_value(0, "a", buf, 4), -1);
    EXPECT_STREQ(buf, "ok");
}

TEST_F(SetupCmdline, FlagLookup)
{
    // want is the position of the word's first character, counted from 1: in the fourth row, eight
    // characters and a space put the match at 10. Only a whole word counts, so nokaslr=1 is not
    // found. Control characters separate words just as spaces do.
    struct row {
        const char *line;
        int want;
    } rows[] = {
        {"nokaslr", 1},           {"x nokaslr", 3}, {"no nokaslr", 4},
        {"nokaslrx nokaslr", 10}, {"nokaslr=1", 0}, {"a\x01nokaslr", 3},
    };
    for (auto &r : rows) {
        set_cmdline(r.line);
        EXPECT_EQ(setup_cmdline_flag(hdr().cmdline_addr, "nokaslr"), r.want) << r.line;
    }
    // A missing command line gives -1, not 0. Callers that only test for non-zero therefore treat
    // it like a flag that was given.
    EXPECT_EQ(setup_cmdline_flag(0, "debug"), -1);
}

TEST_F(SetupCmdline, WindowEndsAtTheSegmentEnd)
{
    // A command line at linear 0x2fff5 is read through segment 0x2fff from
    // offset 5; the scan stops at offset 0x10000 even without a NUL. A flag
    // that runs into the window end is not closed and is not found, as in
    // the decompressor's lookup; one closed by a separator just before it is.
    const u32 at = 0x2fff5, readable = 0x10000 - 5;
    // Fills the 65531 readable bytes, up to linear 0x3ffef, without a separator or NUL, so that
    // nothing but the window's end can stop the scan.
    std::memset(&g_rm.mem[at], 'x', readable);
    // The g of debug lands on the last readable byte.
    std::memcpy(&g_rm.mem[at + readable - 6], " debug", 6);
    g_rm.mem[at + readable] = 'y';  // just past the window
    EXPECT_EQ(setup_cmdline_flag(at, "debug"), 0);
    EXPECT_EQ(setup_cmdline_flag(at, "debugy"), 0);
    char buf[8];
    EXPECT_EQ(setup_cmdline_value(at, "debug", buf, sizeof buf), -1);
    // One byte earlier, the closing space is the last readable byte. The d is then at index
    // readable - 6, and the result counts from 1.
    std::memcpy(&g_rm.mem[at + readable - 7], " debug ", 7);
    EXPECT_EQ(setup_cmdline_flag(at, "debug"), (int)readable - 6 + 1);
}

class SetupSerial : public SetupTest {};

TEST_F(SetupSerial, OptionForms)
{
    // The divisor is 115200 over the rate, so 57600 gives 2, and a missing or zero rate falls back
    // to 9600, which is 12. A rate of 1 would need 115200, more than 16 bits hold, and is capped
    // at 0xffff. An earlyprintk that names a port wins over console; one that names none, like
    // vga, leaves the choice to console.
    struct row {
        const char *line;
        u32 port, divisor;
    } rows[] = {
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=serial,115200", 0x3f8, 1},
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        {"earlyprintk=serial,0x2f8,57600", 0x2f8, 2},
        {"earlyprintk=ttyS1,115200", 0x2f8, 1},
        {"earlyprintk=ttyS2,9600", 0x3f8, 12},
        {"earlyprintk=ttyS0,0", 0x3f8, 12},
        {"earlyprintk=,ttyS1,38400", 0x2f8, 3},
        {"earlyprintk=serial,0x0,115200", 0x3f8, 12},
        {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1},
        {"earlyprintk=vga console=uart,io,0x2f8,19200", 0x2f8, 6},
        {"earlyprintk=ttyS1 console=uart,io,0x3f8,19200", 0x2f8, 12},
        // Faster than the UART can go: the fastest divisor, never 0.
        {"earlyprintk=serial,230400", 0x3f8, 1},
        {"console=uart,io,0x3f8,3000000", 0x3f8, 1},
        {"earlyprintk=serial,1", 0x3f8, 0xffff},
    };
    for (auto &r : rows) {
        // gtest runs SetUp once per test, so each row calls it again to drop the port log and the
        // chosen port of the row before.
        SetUp();
        set_cmdline(r.line);
        setup_serial_from_options();
        EXPECT_EQ(setup_serial_port, r.port) << r.line;
        auto w = port_writes();
        ASSERT_GE(w.size(), 7u) << r.line;
        // The order matters: line format, interrupts off, FIFO off, modem lines on, then bit 0x80
        // of line control. Only while that bit is set do the first two registers take the divisor,
        // low byte first.
        std::vector<std::pair<u16, u32>> want = {
            {r.port + 3, 3},
            {r.port + 1, 0},
            {r.port + 2, 0},
            {r.port + 4, 3},
            {r.port + 3, 0x80 | 0x7f},
            {r.port, r.divisor & 0xff},
            {r.port + 1, r.divisor >> 8},
        };
        // The line-control register reads 0xff from the fake.
        EXPECT_EQ(std::vector(w.end() - 8, w.end() - 1), want) << r.line;
        // The closing write clears bit 0x80 (0xff becomes 0x7f), which turns the first register
        // back into the data register.
        EXPECT_EQ(w.back(), (std::pair<u16, u32>{r.port + 3, 0x7f})) << r.line;
    }
}

TEST_F(SetupSerial, NothingUsable)
{
    for (const char *line : {"console=ttyS0,115200", "earlyprintk=vga", "console=uart,io,0", ""}) {
        SetUp();
        set_cmdline(line);
        setup_serial_from_options();
        EXPECT_EQ(setup_serial_port, 0u) << line;
        EXPECT_TRUE(port_writes().empty()) << line;
    }
    SetUp();
    // The text really is stored at that address, so the address alone makes the lookup fail.
    set_cmdline("earlyprintk=serial", 0x100010);  // above what a segment reaches
    setup_serial_from_options();
    EXPECT_EQ(setup_serial_port, 0u);
}

TEST_F(SetupSerial, RateFromTheUartsDivisor)
{
    set_cmdline("console=uart,io,0x2f8");
    // With no rate in the option, the program reads the divisor back from the UART: low byte 6,
    // high byte 0. The line control register answers 0x03.
    g_fake_cpu.port_in = [](u16 port, int) -> u32 { return port == 0x2f8 ? 6 : port == 0x2f9 ? 0 : 0x03; };
    setup_serial_from_options();
    auto w = port_writes();
    ASSERT_FALSE(w.empty());
    // The last three writes are the divisor's low byte, its high byte and the closing of the
    // latch.
    EXPECT_EQ(w[w.size() - 3], (std::pair<u16, u32>{0x2f8, 6}));  // 115200 / 6 = 19200 again
}

TEST_F(SetupSerial, CharactersGoToScreenAndPort)
{
    setup_serial_port = 0x3f8;
    // Bit 0x20 of the line status says the transmitter is empty, so the first poll succeeds.
    g_fake_cpu.port_in = [](u16, int) -> u32 { return 0x20; };
    setup_put_string("a\n");
    EXPECT_EQ(g_rm.teletype, "a\r\n");
    std::vector<u32> sent;
    for (auto &w : port_writes())
        if (w.first == 0x3f8)
            sent.push_back(w.second);
    EXPECT_EQ(sent, (std::vector<u32>{'a', '\r', '\n'}));
}

TEST_F(SetupSerial, StuckTransmitterStillSends)
{
    setup_serial_port = 0x3f8;
    g_fake_cpu.port_in = [](u16, int) -> u32 { return 0; };
    setup_put_char('x');
    size_t reads = 0;
    for (auto &a : g_fake_cpu.ports)
        reads += !a.write && a.port == 0x3fd;
    // The wait is bounded: after 0xffff polls of the status register at port + 5 the character is
    // written anyway, so a dead port slows the output but does not hang it.
    EXPECT_EQ(reads, 0xffffu);
    EXPECT_EQ(port_writes().back(), (std::pair<u16, u32>{0x3f8, 'x'}));
}

TEST(SetupHeap, EndRule)
{
    // The end is the lower of field + 0x200 and sp - 0x400, and not below the heap start 0x5a00.
    // In the first row 0x9200 and 0x8fc0 give 0x8fc0. An end equal to the start means an empty
    // heap.
    struct row {
        u16 field;
        u32 sp, want;
    } rows[] = {
        {0x9000, 0x93c0, 0x8fc0},  // the stack is the limit
        {0x9000, 0xfffc, 0x9200},  // the loader's end is
        {0x5c00, 0x0200, 0x5a00},  // a stack below 0x400 would wrap: no room
        {0x5c00, 0x5b00, 0x5a00},  // a stack below the heap start: no room
        {0x0000, 0xfffc, 0x5a00},  // a loader's end below the heap start: no room
    };
    for (auto &r : rows)
        EXPECT_EQ(setup_heap_end_for(0x5a00, r.field, r.sp), r.want) << std::hex << r.field << " " << r.sp;
}

class SetupMain : public SetupTest {
protected:
    // A BIOS that knows nothing: every call returns with the carry set.
    std::string run_main()
    {
        // setup_main takes the header from its own data segment and copies it into setup_block, so
        // tests set seg_hdr instead of hdr().
        std::memcpy(&g_rm.mem[g_rm.ds * 16 + BOOT_HEADER_OFFSET], &seg_hdr, sizeof seg_hdr);
        // setup_main ends by entering protected mode or by halting, and the fakes turn both into
        // exceptions. Either one ends the run, and the screen text is returned for checking.
        try {
            setup_main();
        } catch (const fake_pm_entered &) {
        } catch (const fake_halted &) {
        }
        return g_rm.teletype;
    }
    void long_mode_cpu()
    {
        // Just enough for the processor check to pass: the required leaf 1 bits, and long mode in
        // bit 29 of the extended leaf.
        g_fake_cpu.set_cpuid(0, {7, 0x756e6547, 0x6c65746e, 0x49656e69});
        g_fake_cpu.set_cpuid(1, {0x6f6, 0, 0, 0x07008161});
        g_fake_cpu.set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
        g_fake_cpu.set_cpuid(0x80000001, {0, 0, 0, 0x20000000});
        g_rm.a20 = true;  // the gate is open: leaving real mode needs no method
    }
    // SetUp does not clear this member, so a field set for one part of a test stays set in the
    // next.
    boot_header seg_hdr{};
};

TEST_F(SetupMain, OldCommandLineProtocol)
{
    long_mode_cpu();
    seg_hdr.setup_move_bytes = 0x8000;
    u8 *seg = &g_rm.mem[g_rm.ds * 16];
    // Bytes 0x20 and 0x21 hold the old protocol's magic word 0xa33f, and the next two the offset
    // of the command line, low byte first. Offset 0x100 is below setup_move_bytes and is taken
    // relative to the program's own segment.
    seg[0x20] = 0x3f, seg[0x21] = 0xa3, seg[0x22] = 0x00, seg[0x23] = 0x01;
    run_main();
    EXPECT_EQ(hdr().cmdline_addr, g_rm.ds * 16u + 0x100);

    SetUp();
    long_mode_cpu();
    seg_hdr.setup_move_bytes = 0x8000;
    seg = &g_rm.mem[g_rm.ds * 16];
    // Offset 0x8000 is not below setup_move_bytes, so the base is 0x90000 and the result 0x98000.
    seg[0x20] = 0x3f, seg[0x21] = 0xa3, seg[0x22] = 0x00, seg[0x23] = 0x80;
    run_main();
    EXPECT_EQ(hdr().cmdline_addr, 0x98000u);

    SetUp();
    long_mode_cpu();
    // An address already in the header wins, even though the old magic word is present.
    seg_hdr.cmdline_addr = 0x30000;
    seg = &g_rm.mem[g_rm.ds * 16];
    seg[0x20] = 0x3f, seg[0x21] = 0xa3;
    run_main();
    EXPECT_EQ(hdr().cmdline_addr, 0x30000u);
}

TEST_F(SetupMain, EarlyConsoleAndHeapWarnings)
{
    // The message appears when the debug flag is found and also when the line cannot be read,
    // since that lookup returns -1, not 0. The last row's address is out of reach, so quiet there
    // still gives the message.
    struct row {
        const char *line;  // nullptr: no command line
        u32 addr;
        bool early;
    } rows[] = {
        {nullptr, 0, true},        {"debug", 0x30000, true},  {"debug=1 xdebug debugx", 0x30000, false},
        {"quiet", 0x30000, false}, {"quiet", 0x100000, true},
    };
    for (auto &r : rows) {
        SetUp();
        long_mode_cpu();
        if (r.line) {
            std::memcpy(&g_rm.mem[r.addr & 0xfffff], r.line, std::strlen(r.line) + 1);
            seg_hdr.cmdline_addr = r.addr;
        }
        std::string out = run_main();
        EXPECT_EQ(out.find("early console in setup code\r\n") != std::string::npos, r.early)
            << (r.line ? r.line : "none");
        EXPECT_NE(out.find("WARNING: Ancient bootloader, some functionality may be limited!\r\n"),
                  std::string::npos);
        // Without LMF_HEAP_OK the heap stays empty, ending where it starts.
        EXPECT_EQ(setup_heap.heap_end, g_rm.mem_end);
    }
    SetUp();
    long_mode_cpu();
    seg_hdr.load_mode_flags = LMF_HEAP_OK;
    seg_hdr.setup_heap_end = 0x9000;
    g_rm.sp = 0x93c0;
    std::string out = run_main();
    EXPECT_EQ(out.find("Ancient"), std::string::npos);
    // The stack limit 0x93c0 - 0x400 is lower than the loader's 0x9000 + 0x200.
    EXPECT_EQ(setup_heap.heap_end, 0x8fc0u);
}

TEST_F(SetupMain, EntersTheProtectedModeEntryWithTheBlock)
{
    long_mode_cpu();
    seg_hdr.pm_entry_addr = 0x100000;
    seg_hdr.video_mode_req = 0x0f04;
    // run_main would swallow the exception whose entry and block address are checked below, so its
    // steps are repeated here.
    std::memcpy(&g_rm.mem[g_rm.ds * 16 + BOOT_HEADER_OFFSET], &seg_hdr, sizeof seg_hdr);
    try {
        setup_main();
        FAIL() << "setup_main returned";
    } catch (const fake_pm_entered &e) {
        EXPECT_EQ(e.entry, 0x100000u);
        EXPECT_EQ(e.block_linear, g_rm.ds * 16u + rm_ds_off(&setup_block));
    }
    EXPECT_EQ(count_calls(0x15, 0xec00, false), 1);
    EXPECT_EQ(std::memcmp(&setup_block.boot_header, &seg_hdr, sizeof seg_hdr - 0), 0);
}

}  // namespace

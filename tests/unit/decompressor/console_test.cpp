/*
 * Checks the early console: programming a UART, sending text to it and to a text screen,
 * scrolling, printing numbers, and the warning and fatal messages. The code under test reaches
 * ports through port_io_hooks, which the fixture binds to a fake CPU that logs accesses and passes
 * them to a fake UART; screen output lands in an ordinary buffer with guard bytes. Both outputs
 * start switched off, and a test turns them on with use_serial() and use_screen(). Many tests
 * compare the exact port log, because the order of register accesses matters to the hardware.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/arch_fake.h"
#include "tests/fakes/fake_uart.h"

#include "decompressor/console.h"
#include "image/boot_format.h"

namespace {

constexpr u16 COM1 = 0x3f8;
constexpr u16 CRTC = 0x3d4;
// Differs from the attributes used here, which run from 0x10 to 0x5f on an 80-column screen.
constexpr u8 GUARD = 0xa5;
constexpr size_t GUARD_BYTES = 64;

// A text screen with guard bytes on both sides. Each column has an attribute
// of its own, so a changed attribute shows while scrolling (which moves
// whole cells up) keeps every attribute where it was.
struct guarded_screen {
    int cols, lines;
    std::vector<u8> mem;

    // A cell is two bytes, character then attribute, so 80x25 takes 4000 bytes plus 64 guard bytes
    // at each end. The buffer starts as all guard bytes, and the loop then fills in the cells
    // between.
    guarded_screen(int c, int l) : cols(c), lines(l), mem(2 * c * l + 2 * GUARD_BYTES, GUARD)
    {
        for (int i = 0; i < c * l; i++) {
            cell(i)[0] = '.';
            cell(i)[1] = attribute(i);
        }
    }
    u8 attribute(int i) const { return (u8)(0x10 + i % cols); }
    // The console gets this address, so a write just before or after the screen hits a guard byte
    // instead of foreign memory.
    u8 *cells() { return mem.data() + GUARD_BYTES; }
    u8 *cell(int i) { return cells() + 2 * i; }
    char at(int x, int y) { return (char)cell(y * cols + x)[0]; }
    std::string line(int y)
    {
        std::string s;
        for (int x = 0; x < cols; x++)
            s += at(x, y);
        return s;
    }
    // Changes characters and leaves attributes alone, so expect_intact() still holds afterwards.
    void set_line(int y, char c)
    {
        for (int x = 0; x < cols; x++)
            cell(y * cols + x)[0] = (u8)c;
    }
    // Valid as long as a test keeps the attributes that the constructor set; a test that stores
    // its own has to compare them itself.
    void expect_intact()
    {
        for (size_t i = 0; i < GUARD_BYTES; i++) {
            EXPECT_EQ(mem[i], GUARD) << "before the screen, byte " << i;
            EXPECT_EQ(mem[mem.size() - 1 - i], GUARD) << "after the screen, byte " << i;
        }
        for (int i = 0; i < cols * lines; i++)
            EXPECT_EQ(cell(i)[1], attribute(i)) << "attribute of cell " << i;
    }
};

class ConsoleTest : public ::testing::Test {
protected:
    boot_info_block block{};
    fake_uart uart;

    // A port of zero and a screen of zero size mean "off", so a test gets just the outputs it asks
    // for.
    void SetUp() override
    {
        fake_cpu_reset();
        port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
        serial_console_port = 0;
        screen_buffer = nullptr;
        screen_cols = screen_lines = 0;
        crtc_index_port = CRTC;
        boot_info_ptr = &block;
    }
    // A guarded_screen is local to a test body and is gone by now, and the block goes with the
    // fixture, so no global may keep pointing at them.
    void TearDown() override
    {
        port_io_hooks = {};
        serial_console_port = 0;
        screen_cols = screen_lines = 0;
        screen_buffer = nullptr;
        boot_info_ptr = nullptr;
    }

    void use_serial(u16 port = COM1)
    {
        uart.base = port;
        fake_uart_attach(uart);
        // Sets the port directly rather than through serial_port_program(), so the log holds
        // output accesses and no setup.
        serial_console_port = port;
    }
    void use_screen(guarded_screen &s, int col = 0, int row = 0)
    {
        screen_buffer = s.cells();
        screen_cols = s.cols;
        screen_lines = s.lines;
        // The cursor lives in the boot block as single bytes; the console reads its starting point
        // there and writes the new position back.
        block.display_info.cursor_col = (u8)col;
        block.display_info.cursor_row = (u8)row;
    }
    // The cursor positions the CRT controller was told, in order.
    std::vector<int> crtc_cursor_writes()
    {
        std::vector<int> pos;
        auto w = g_fake_cpu.port_writes();
        // A cursor update is four writes: index 14, high byte, index 15, low byte. Position 810 is
        // sent as 3 and 0x2a. Other writes are passed over, and a match skips its remaining three
        // entries.
        for (size_t i = 0; i + 3 < w.size(); i++) {
            if (w[i].port == CRTC && w[i].value == 14 && w[i + 1].port == CRTC + 1 && w[i + 2].port == CRTC &&
                w[i + 2].value == 15 && w[i + 3].port == CRTC + 1) {
                pos.push_back((int)(w[i + 1].value << 8 | w[i + 3].value));
                i += 3;
            }
        }
        return pos;
    }
    int cursor_col() { return block.display_info.cursor_col; }
    int cursor_row() { return block.display_info.cursor_row; }
};

// --- serial programming -------------------------------------------------

struct divisor_case {
    int baud;
    u16 divisor;
};

// Combines the console fixture with a parameter, so each rate runs as a test with its own SetUp()
// and TearDown().
class SerialDivisorTest : public ConsoleTest, public ::testing::WithParamInterface<divisor_case> {};

TEST_P(SerialDivisorTest, ProgramsTheLatchWithinWhatAn8250Accepts)
{
    auto c = GetParam();
    fake_uart_attach(uart);

    serial_port_program(COM1, c.baud);

    // Entries read as write flag, width, port, value. Bit 0x80 of the line control register at +3
    // switches ports +0 and +1 to the divisor latch. The interrupt register at +1 therefore has to
    // be cleared before that bit is set, and the bit must be cleared again at the end, or later
    // characters would go into the latch.
    const std::vector<port_access> expected = {
        {true, 1, COM1 + 3, 0x03},
        {true, 1, COM1 + 1, 0x00},
        {true, 1, COM1 + 2, 0x00},
        {true, 1, COM1 + 4, 0x03},
        {false, 1, COM1 + 3, 0x03},
        {true, 1, COM1 + 3, 0x83},
        {true, 1, COM1 + 0, (u32)(c.divisor & 0xff)},
        {true, 1, COM1 + 1, (u32)(c.divisor >> 8)},
        {true, 1, COM1 + 3, 0x03},
    };
    EXPECT_EQ(g_fake_cpu.ports, expected);
    EXPECT_EQ(uart.divisor(), c.divisor);
    EXPECT_NE(uart.divisor(), 0);
    EXPECT_EQ(serial_console_port, COM1);
}

// The divisor is 115200 / baud held within 1 to 0xffff. 50 baud gives 2304, or 0x900, and 2 baud
// gives 57600, which still fits. 1 baud would need 115200 and is clamped, and 0 is treated as
// slowest instead of being divided by.
INSTANTIATE_TEST_SUITE_P(
    Rates, SerialDivisorTest,
    ::testing::Values(divisor_case{9600, 12}, divisor_case{115200, 1}, divisor_case{57600, 2},
                      divisor_case{50, 0x900}, divisor_case{2, 57600},
                      // Too fast for the 1.8432 MHz clock: the fastest there is.
                      divisor_case{230400, 1}, divisor_case{115201, 1}, divisor_case{INT_MAX, 1},
                      // A parsed rate above 2^31 arrives as a negative int.
                      divisor_case{(int)0xfffe0000u, 1}, divisor_case{INT_MIN, 1}, divisor_case{-1, 1},
                      // Slower than the latch can count: the slowest there is.
                      divisor_case{1, 0xffff}, divisor_case{0, 0xffff}));

TEST_F(ConsoleTest, SerialProgrammingKeepsTheLineBitsTheUartHad)
{
    uart.lcr = 0x00;
    fake_uart_attach(uart);
    // LCR is read back after 8N1 was written; a UART that reports other bits
    // gets them back with the latch closed.
    g_fake_cpu.port_in = [next = g_fake_cpu.port_in](u16 port, int width) -> u32 {
        return port == COM1 + 3 ? 0x5b : next(port, width);
    };
    serial_port_program(COM1, 9600);
    auto w = g_fake_cpu.port_writes();
    // The same sequence as in the divisor test without its one read. Entry 4 opens the latch with
    // 0x5b | 0x80 = 0xdb, and entry 7 closes it with the value that was read.
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(w[4], (port_access{true, 1, COM1 + 3, 0xdb}));
    EXPECT_EQ(w[7], (port_access{true, 1, COM1 + 3, 0x5b}));
}

TEST_F(ConsoleTest, SerialPortNumbersUseSixteenBitsButTheConsoleKeepsThePassedValue)
{
    // 0x103f8 cut to 16 bits is 0x3f8, so the accesses reach COM1 while the variable keeps all the
    // bits.
    serial_port_program(0x103f8, 9600);
    for (const auto &a : g_fake_cpu.ports)
        EXPECT_TRUE(a.port >= COM1 && a.port <= COM1 + 4) << std::hex << a.port;
    EXPECT_EQ(serial_console_port, 0x103f8);
}

// --- serial output ------------------------------------------------------

TEST_F(ConsoleTest, SerialLineFeedsBecomeCarriageReturnLineFeed)
{
    use_serial();
    console_write_string("a\nb");
    EXPECT_EQ(uart.sent, "a\r\nb");
    // Every byte waits for the transmitter first.
    EXPECT_EQ(uart.lsr_reads, 4);
}

TEST_F(ConsoleTest, SerialWaitsForTheTransmitterAndGivesUpAfterTheLastRead)
{
    use_serial();
    // Three busy answers and then a ready one make four reads.
    uart.busy_reads = 3;
    serial_out_char('x');
    EXPECT_EQ(uart.lsr_reads, 4);
    EXPECT_EQ(uart.sent, "x");

    // A negative count keeps the transmitter busy for good. The wait is bounded and the character
    // is sent anyway, so a dead port cannot hang the boot.
    uart.busy_reads = -1;
    uart.lsr_reads = 0;
    serial_out_char('y');
    EXPECT_EQ(uart.lsr_reads, UART_TX_WAIT_READS);
    EXPECT_EQ(uart.sent, "xy");
}

TEST_F(ConsoleTest, SerialGoesOutBeforeTheScreen)
{
    guarded_screen s(80, 25);
    use_serial();
    use_screen(s);
    console_write_string("hi\n");
    auto w = g_fake_cpu.port_writes();
    // Finds the last write to the UART's data port and the first to the CRT controller; serial
    // output must be finished before the cursor moves.
    size_t last_serial = 0, first_crtc = w.size();
    for (size_t i = 0; i < w.size(); i++) {
        if (w[i].port == COM1)
            last_serial = i;
        else if (w[i].port == CRTC && first_crtc == w.size())
            first_crtc = i;
    }
    EXPECT_EQ(uart.sent, "hi\r\n");
    EXPECT_LT(last_serial, first_crtc);
    // The line feed moves the cursor but is not stored, so the third cell keeps its dot.
    EXPECT_EQ(s.line(0).substr(0, 3), "hi.");
}

TEST_F(ConsoleTest, ReboundHooksCarryAllOutput)
{
    // Being static, the log can be used by lambdas without a capture. It outlives the test body,
    // hence the clear() before use.
    static std::vector<port_access> log;
    log.clear();
    port_io_hooks.in_byte = [](u16 port) -> u8 {
        log.push_back({false, 1, port, 0x20});
        // Bit 0x20 of the line status register means that the transmitter can take a byte, so the
        // wait ends at the first read.
        return 0x20;
    };
    port_io_hooks.out_byte = [](u8 v, u16 port) { log.push_back({true, 1, port, v}); };
    port_io_hooks.out_word = [](u16, u16) { ADD_FAILURE() << "nothing writes words"; };

    guarded_screen s(80, 25);
    use_screen(s);
    serial_port_program(COM1, 9600);
    console_write_string("Z");

    EXPECT_TRUE(g_fake_cpu.ports.empty());
    // One status read, the character, then cursor position 1 as high byte 0 and low byte 1. The
    // programming accesses come earlier in the log and are not compared here.
    const std::vector<port_access> tail = {
        {false, 1, COM1 + 5, 0x20}, {true, 1, COM1, 'Z'}, {true, 1, CRTC, 14},
        {true, 1, CRTC + 1, 0},     {true, 1, CRTC, 15},  {true, 1, CRTC + 1, 1},
    };
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(std::vector<port_access>(log.end() - tail.size(), log.end()), tail);
}

TEST_F(ConsoleTest, WithoutConsolesNothingTouchesAPortButFatalStillHalts)
{
    // With both outputs off no hook may be called, so output before the hooks are bound has to be
    // harmless.
    port_io_hooks = {};  // unbound, as before decompressor_main binds them
    console_write_string("silent\n");
    console_write_hex64(1);
    console_warn("w");
    // The fake halt throws, which lets the test go on after a call that does not return on real
    // hardware.
    EXPECT_THROW(fatal_error("f"), fake_halted);
    EXPECT_TRUE(g_fake_cpu.ports.empty());
    EXPECT_EQ(g_fake_cpu.halt_forever_count, 1);
}

// --- text screen --------------------------------------------------------

TEST_F(ConsoleTest, ScreenWritesCharactersOnlyAndMovesTheHardwareCursor)
{
    guarded_screen s(80, 25);
    use_screen(s, 5, 10);
    console_write_string("ab\r\tc");
    // Carriage return and tab are stored like any other character, so five characters take the
    // cursor from column 5 to 10.
    EXPECT_EQ(s.line(10).substr(0, 12), ".....ab\r\tc..");
    EXPECT_EQ(cursor_col(), 10);
    EXPECT_EQ(cursor_row(), 10);
    // The whole string causes one cursor update, not one per character.
    EXPECT_EQ(crtc_cursor_writes(), std::vector<int>{10 * 80 + 10});
    s.expect_intact();
}

TEST_F(ConsoleTest, FullLineWrapsAtOnceSoALineFeedLeavesAnEmptyLine)
{
    guarded_screen s(80, 25);
    use_screen(s, 79, 3);
    console_write_string("X\n");
    EXPECT_EQ(s.at(79, 3), 'X');
    EXPECT_EQ(cursor_col(), 0);
    EXPECT_EQ(cursor_row(), 5);
    EXPECT_EQ(s.line(4), std::string(80, '.'));
    s.expect_intact();
}

TEST_F(ConsoleTest, WrapAndLineFeedOnTheLastLineScrollTwice)
{
    guarded_screen s(80, 25);
    for (int y = 0; y < 25; y++)
        s.set_line(y, (char)('A' + y));
    use_screen(s, 79, 24);
    console_write_string("X\n");
    // Line 24 got its X, then moved up twice.
    EXPECT_EQ(s.line(0), std::string(80, 'C'));
    EXPECT_EQ(s.line(22), std::string(79, 'Y') + "X");
    EXPECT_EQ(s.line(23), std::string(80, ' '));
    EXPECT_EQ(s.line(24), std::string(80, ' '));
    EXPECT_EQ(cursor_col(), 0);
    EXPECT_EQ(cursor_row(), 24);
    s.expect_intact();
}

TEST_F(ConsoleTest, LineFeedOnTheLastLineScrollsAndBlanksWithOldAttributes)
{
    guarded_screen s(40, 5);
    for (int y = 0; y < 5; y++)
        s.set_line(y, (char)('a' + y));
    use_screen(s, 7, 4);
    console_write_string("\nok");
    EXPECT_EQ(s.line(0), std::string(40, 'b'));
    EXPECT_EQ(s.line(3), std::string(40, 'e'));
    // The new last line is blanked with spaces before "ok" is written, so nothing of the old 'e'
    // line remains. The cursor goes from column 7 to 0.
    EXPECT_EQ(s.line(4), "ok" + std::string(38, ' '));
    EXPECT_EQ(cursor_col(), 2);
    EXPECT_EQ(cursor_row(), 4);
    s.expect_intact();
}

TEST_F(ConsoleTest, ScrollMovesWholeCellsAndKeepsTheLastLinesAttributes)
{
    guarded_screen s(3, 2);
    use_screen(s);
    // Line 1 gets attributes of its own to see them move.
    for (int x = 0; x < 3; x++) {
        s.cell(3 + x)[0] = (u8)('p' + x);
        s.cell(3 + x)[1] = (u8)(0x40 + x);
    }
    // The last line moves up but also keeps its attributes, with spaces as characters, so both
    // lines end with 0x40 to 0x42. That breaks the column pattern, which is why expect_intact() is
    // not used.
    screen_scroll_up();
    for (int x = 0; x < 3; x++) {
        EXPECT_EQ(s.cell(x)[0], 'p' + x);
        EXPECT_EQ(s.cell(x)[1], 0x40 + x);
        EXPECT_EQ(s.cell(3 + x)[0], ' ');
        EXPECT_EQ(s.cell(3 + x)[1], 0x40 + x);
    }
}

TEST_F(ConsoleTest, OneLineScreenScrollsInPlace)
{
    guarded_screen s(4, 1);
    use_screen(s);
    // The 'd' fills the only line, and the wrap scrolls it away, leaving a blank line for "ef".
    console_write_string("abcdef");
    EXPECT_EQ(s.line(0), "ef  ");
    EXPECT_EQ(cursor_col(), 2);
    EXPECT_EQ(cursor_row(), 0);
    s.expect_intact();
}

TEST_F(ConsoleTest, EmptyStringStillSetsTheCursorWhileTheScreenIsOn)
{
    guarded_screen s(80, 25);
    use_screen(s, 1, 2);
    // Nothing is printed, but the position from the boot block, 2 * 80 + 1, is still sent to the
    // controller.
    console_write_string("");
    EXPECT_EQ(crtc_cursor_writes(), std::vector<int>{2 * 80 + 1});
}

TEST_F(ConsoleTest, MonochromeCrtcPortIsHonoured)
{
    guarded_screen s(80, 25);
    use_screen(s, 0, 0);
    crtc_index_port = 0x3b4;
    console_write_string("q");
    // The data port is the index port plus one, so both follow crtc_index_port.
    const std::vector<port_access> expected = {
        {true, 1, 0x3b4, 14}, {true, 1, 0x3b5, 0}, {true, 1, 0x3b4, 15}, {true, 1, 0x3b5, 1}};
    EXPECT_EQ(g_fake_cpu.ports, expected);
}

struct off_screen_case {
    int col, row;
};

// The boot block may hold a cursor outside the screen, and it has to be brought back into range
// before the first cell is written.
class OffScreenCursorTest : public ConsoleTest, public ::testing::WithParamInterface<off_screen_case> {};

TEST_P(OffScreenCursorTest, NeverWritesOutsideTheScreen)
{
    guarded_screen s(20, 4);
    use_screen(s, GetParam().col, GetParam().row);
    // 36 characters on 20 columns force a wrap wherever the output starts, and the line feed puts
    // "end" at the start of a line.
    console_write_string("0123456789abcdefghijklmnopqrstuvwxyz\nend");
    s.expect_intact();
    EXPECT_LT(cursor_col(), 20);
    EXPECT_LT(cursor_row(), 4);
    // The row depends on the starting position, so it is taken from the final cursor.
    EXPECT_EQ(s.line(cursor_row()).substr(0, 3), "end");
}

INSTANTIATE_TEST_SUITE_P(Positions, OffScreenCursorTest,
                         ::testing::Values(off_screen_case{20, 0}, off_screen_case{255, 255},
                                           off_screen_case{0, 4}, off_screen_case{19, 200}));

TEST_F(ConsoleTest, NoScreenOutputWhileEitherDimensionIsZero)
{
    guarded_screen s(80, 25);
    use_screen(s, 3, 3);
    // One zero dimension is enough to switch the screen off, although the buffer pointer is still
    // set. Scrolling is also called directly, since it must check this by itself.
    for (auto dims : {std::pair{0, 25}, std::pair{80, 0}}) {
        screen_cols = dims.first;
        screen_lines = dims.second;
        console_write_string("x\n");
        screen_scroll_up();
    }
    EXPECT_TRUE(g_fake_cpu.ports.empty());
    EXPECT_EQ(s.line(3), std::string(80, '.'));
    EXPECT_EQ(cursor_col(), 3);
    s.expect_intact();
}

// --- numbers, warnings, fatal stop --------------------------------------

struct number_case {
    u64 value;
    unsigned base;
    int min_digits;
    std::string text;
};

class NumberTest : public ConsoleTest, public ::testing::WithParamInterface<number_case> {};

TEST_P(NumberTest, WritesDigits)
{
    auto c = GetParam();
    use_serial();
    console_write_number(c.value, c.base, c.min_digits);
    EXPECT_EQ(uart.sent, c.text);
}

// Digits go up to 'z' for base 36: 35 * 36 + 10 prints as "za". Padding stops at 79 characters in
// all, so asking for 500 gives the same text as asking for 79, and a minimum of zero or less still
// prints one digit. Base 2 needs the full 64 digits for the largest value.
INSTANTIATE_TEST_SUITE_P(
    Values, NumberTest,
    ::testing::Values(number_case{0, 10, 1, "0"}, number_case{0, 10, 0, "0"}, number_case{255, 16, 1, "ff"},
                      number_case{255, 16, 4, "00ff"}, number_case{~0ull, 10, 1, "18446744073709551615"},
                      number_case{~0ull, 2, 1, std::string(64, '1')}, number_case{35 * 36 + 10, 36, 1, "za"},
                      number_case{8, 8, 1, "10"}, number_case{7, 10, 79, std::string(78, '0') + "7"},
                      number_case{7, 10, 500, std::string(78, '0') + "7"}, number_case{7, 10, -3, "7"},
                      // Not a base: nothing rather than a division by zero.
                      number_case{7, 0, 1, ""}, number_case{7, 1, 1, ""}, number_case{7, 37, 1, ""}));

TEST_F(ConsoleTest, HexAndDecimalForms)
{
    use_serial();
    console_write_hex64(0x1234);
    EXPECT_EQ(uart.sent, "0000000000001234");
    // The fake UART collects everything it is sent, so the text is cleared between the calls.
    uart.sent.clear();
    console_write_hex64(0xfedcba9876543210ull);
    EXPECT_EQ(uart.sent, "fedcba9876543210");
    uart.sent.clear();
    console_write_decimal(1000);
    EXPECT_EQ(uart.sent, "1000");
}

TEST_F(ConsoleTest, WarningIsFramedByBlankLinesInThreeWrites)
{
    guarded_screen s(80, 25);
    use_serial();
    use_screen(s);
    console_warn("careful");
    EXPECT_EQ(uart.sent, "\r\n\r\ncareful\r\n\r\n");
    EXPECT_EQ(s.line(2).substr(0, 8), "careful.");
    EXPECT_EQ(cursor_row(), 4);
    EXPECT_EQ(crtc_cursor_writes(), (std::vector<int>{160, 160 + 7, 320}));
}

TEST_F(ConsoleTest, FatalErrorPrintsTheFrameAndHaltsForGood)
{
    guarded_screen s(80, 25);
    use_serial();
    use_screen(s);
    EXPECT_THROW(fatal_error("X"), fake_halted);
    // The same frame as for a warning, followed by the halt notice, which has no line feed after
    // it.
    EXPECT_EQ(uart.sent, "\r\n\r\nX\r\n\r\n -- System halted");
    EXPECT_EQ(s.line(2).substr(0, 2), "X.");
    EXPECT_EQ(s.line(4).substr(0, 18), " -- System halted.");
    EXPECT_EQ(g_fake_cpu.halt_forever_count, 1);
    s.expect_intact();
}

TEST_F(ConsoleTest, NullMessageStillStops)
{
    use_serial();
    EXPECT_THROW(fatal_error(nullptr), fake_halted);
    // A null message prints as nothing between the blank lines, and the halt is still reached.
    EXPECT_EQ(uart.sent, "\r\n\r\n\r\n\r\n -- System halted");
}

}  // namespace

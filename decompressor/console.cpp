/*
 * Writes text and numbers to a UART and to a memory-mapped text screen, and halts the machine on a
 * fatal error. Numbers and messages all pass through console_write_string, which feeds the serial
 * port byte by byte and then hands the string to screen_write. The serial path is skipped while
 * serial_console_port is 0, the screen path while the dimensions or the boot information block are
 * absent. Port access goes through port_io_hooks, so the hooks must be bound before
 * serial_port_program or any output runs.
 */
#include "decompressor/console.h"

#include "arch/x86.h"
#include "decompressor/string.h"
#include "image/boot_format.h"

port_io_ops port_io_hooks;

int serial_console_port;
u8 *screen_buffer;
int crtc_index_port;
int screen_cols;
int screen_lines;

u8 port_in_byte(u16 port) { return arch_inb(port); }
void port_out_byte(u8 value, u16 port) { arch_outb(value, port); }
void port_out_word(u16 value, u16 port) { arch_outw(value, port); }

void port_io_hooks_bind_plain()
{
    port_io_hooks.in_byte = port_in_byte;
    port_io_hooks.out_byte = port_out_byte;
    port_io_hooks.out_word = port_out_word;
}

void serial_out_char(char c)
{
    u16 port = (u16)serial_console_port;
    // The pause is left out after the last read, since no further read follows it.
    for (int reads = 1; reads <= UART_TX_WAIT_READS; reads++) {
        if (port_io_hooks.in_byte((u16)(port + UART_LSR)) & UART_LSR_THRE)
            break;
        if (reads < UART_TX_WAIT_READS)
            arch_pause();
    }
    // A transmitter that never reports empty gets the byte anyway.
    port_io_hooks.out_byte((u8)c, port);
}

// 115200 / baud, kept to what the divisor latch accepts: 0 would stop the
// baud generator, and a rate too large for an int arrives negative.
static u16 serial_divisor(int baud)
{
    if (baud == 0)
        return 0xffff;
    // 9600 gives 12. A baud of 1 gives 115200, which does not fit the 16-bit latch and is capped
    // below.
    int divisor = UART_BASE_RATE / baud;
    if (divisor < 1)
        return 1;
    if (divisor > 0xffff)
        return 0xffff;
    return (u16)divisor;
}

void serial_port_program(int port, int baud)
{
    u16 base = (u16)port;
    port_io_hooks.out_byte(UART_LCR_8N1, (u16)(base + UART_LCR));
    port_io_hooks.out_byte(0, (u16)(base + UART_IER));
    port_io_hooks.out_byte(0, (u16)(base + UART_FCR));
    port_io_hooks.out_byte(UART_MCR_DTR_RTS, (u16)(base + UART_MCR));

    u16 divisor = serial_divisor(baud);
    u8 lcr = port_io_hooks.in_byte((u16)(base + UART_LCR));
    // While DLAB is set, offsets 0 and 1 reach the divisor latch instead of the data and interrupt
    // registers. It must be cleared again afterwards, or characters sent later would change the
    // baud rate.
    port_io_hooks.out_byte(lcr | UART_LCR_DLAB, (u16)(base + UART_LCR));
    port_io_hooks.out_byte(divisor & 0xff, (u16)(base + UART_DLL));
    port_io_hooks.out_byte(divisor >> 8, (u16)(base + UART_DLM));
    port_io_hooks.out_byte(lcr & (u8)~UART_LCR_DLAB, (u16)(base + UART_LCR));

    // Set last, so that console output starts using the port once it is fully programmed.
    serial_console_port = port;
}

static bool screen_present() { return screen_cols > 0 && screen_lines > 0; }

// The cursor lives in the boot information block, so without one there is no
// screen output either.
static bool screen_active() { return screen_present() && boot_info_ptr; }

static u8 *screen_cells() { return (u8 *)arch_phys_ptr((u64)(uintptr_t)screen_buffer); }

void screen_scroll_up()
{
    if (!screen_present())
        return;
    u8 *cells = screen_cells();
    size_t line_bytes = 2 * (size_t)screen_cols;
    // Source and destination overlap, which calls for mem_move. With a single line nothing is
    // moved and the line is just blanked.
    mem_move(cells, cells + line_bytes, line_bytes * (size_t)(screen_lines - 1));
    u8 *last = cells + line_bytes * (size_t)(screen_lines - 1);
    // A cell is a character byte followed by an attribute byte; writing the even offsets alone
    // keeps the colours.
    for (int x = 0; x < screen_cols; x++)
        last[2 * x] = ' ';
}

static void screen_write(const char *s)
{
    display_info &di = boot_info_ptr->display_info;
    int x = di.cursor_col, y = di.cursor_row;
    // A cursor the loader left outside the screen is pulled onto its edge.
    if (x >= screen_cols)
        x = screen_cols - 1;
    if (y >= screen_lines)
        y = screen_lines - 1;

    u8 *cells = screen_cells();
    for (; *s; s++) {
        bool new_line = *s == '\n';
        if (!new_line) {
            cells[2 * ((size_t)y * screen_cols + x)] = (u8)*s;
            // The wrap happens as soon as the last column is filled, so x stays below screen_cols.
            // On 80 columns, 80 characters followed by a line feed therefore move down two lines.
            new_line = ++x == screen_cols;
        }
        if (new_line) {
            x = 0;
            if (y + 1 < screen_lines)
                y++;
            else
                screen_scroll_up();
        }
    }

    di.cursor_col = (u8)x;
    di.cursor_row = (u8)y;
    // The hardware cursor takes a cell number split over two registers: row 2, column 5 on 80
    // columns is 165, sent as 0 and 0xa5.
    u32 pos = (u32)(y * screen_cols + x);
    u16 index = (u16)crtc_index_port;
    port_io_hooks.out_byte(CRTC_CURSOR_HIGH, index);
    port_io_hooks.out_byte((u8)(pos >> 8), (u16)(index + 1));
    port_io_hooks.out_byte(CRTC_CURSOR_LOW, index);
    port_io_hooks.out_byte((u8)pos, (u16)(index + 1));
}

void console_write_string(const char *s)
{
    if (!s)
        return;
    if (serial_console_port) {
        for (const char *p = s; *p; p++) {
            if (*p == '\n')
                serial_out_char('\r');
            serial_out_char(*p);
        }
    }
    if (screen_active())
        screen_write(s);
}

void console_write_number(u64 value, unsigned base, int min_digits)
{
    // Base 2 needs up to 64 digits for a u64, so every value fits; the limit really cuts only the
    // zero padding.
    constexpr int max_digits = 79;
    if (base < 2 || base > 36)
        return;
    if (min_digits > max_digits)
        min_digits = max_digits;
    char text[max_digits + 1];
    char *p = text + max_digits;
    *p = 0;
    int n = 0;
    // Digits are produced from the lowest up, filling the buffer backwards. The body runs at least
    // once, so 0 prints as "0"; 0x2a in base 16 with min_digits 4 gives "002a".
    do {
        unsigned d = (unsigned)(value % base);
        *--p = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
        n++;
    } while (value || n < min_digits);
    console_write_string(p);
}

void console_write_hex64(u64 value) { console_write_number(value, 16, 16); }

void console_write_decimal(u64 value) { console_write_number(value, 10, 1); }

void console_warn(const char *msg)
{
    console_write_string("\n\n");
    console_write_string(msg);
    console_write_string("\n\n");
}

void fatal_error(const char *msg)
{
    console_warn(msg);
    console_write_string(" -- System halted");
    arch_halt_forever();
}

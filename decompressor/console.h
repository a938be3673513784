// The decompressor's console: a serial port and the text screen, both
// reached through the port-access hooks, and the one way to stop on an error.
#pragma once

#include "arch/types.h"

// Every port access of the decompressor goes through these three slots, so a
// guest that cannot execute IN/OUT directly (TDX) only has to rebind them.
// The output slots take the value first and the port second.
struct port_io_ops {
    u8 (*in_byte)(u16 port);
    void (*out_byte)(u8 value, u16 port);
    void (*out_word)(u16 value, u16 port);
};

// Zero at load; decompressor_main binds the defaults below before any output.
extern port_io_ops port_io_hooks;

// The default hooks: the plain IN and OUT instructions of each width.
u8 port_in_byte(u16 port);
void port_out_byte(u8 value, u16 port);
void port_out_word(u16 value, u16 port);
// Binds port_io_hooks to those defaults.
void port_io_hooks_bind_plain();

// Base I/O port of the serial console (low 16 bits used); 0 = no serial
// output. Written only by serial_port_program.
extern int serial_console_port;

// Text screen, filled in by decompressor_main. screen_buffer holds the frame
// buffer's physical address (0xb8000, or 0xb0000 for mode 7); the console
// reaches it through arch_phys_ptr. The data port of the CRT controller is
// crtc_index_port + 1. Screen output happens only while both screen_cols and
// screen_lines are positive.
extern u8 *screen_buffer;
extern int crtc_index_port;
extern int screen_cols;
extern int screen_lines;

// 8250 register offsets from the base port.
inline constexpr u16 UART_THR = 0;  // transmit holding / divisor latch low
inline constexpr u16 UART_DLL = 0;
inline constexpr u16 UART_IER = 1;  // interrupt enable / divisor latch high
inline constexpr u16 UART_DLM = 1;
inline constexpr u16 UART_FCR = 2;
inline constexpr u16 UART_LCR = 3;
inline constexpr u16 UART_MCR = 4;
inline constexpr u16 UART_LSR = 5;
inline constexpr u8 UART_LCR_8N1 = 0x03;
inline constexpr u8 UART_LCR_DLAB = 0x80;
inline constexpr u8 UART_MCR_DTR_RTS = 0x03;
inline constexpr u8 UART_LSR_THRE = 0x20;
inline constexpr int UART_BASE_RATE = 115200;
// Status reads spent waiting for the transmitter before a byte is sent anyway.
inline constexpr int UART_TX_WAIT_READS = 65535;

// CRT controller registers holding the hardware cursor location.
inline constexpr u8 CRTC_CURSOR_HIGH = 14;
inline constexpr u8 CRTC_CURSOR_LOW = 15;

// Sends one byte to serial_console_port, after waiting (bounded) for the
// transmitter to be empty.
void serial_out_char(char c);

// Programs the UART at port for 8N1 at baud and makes it the serial console.
// The divisor 115200 / baud is kept to what an 8250 accepts, 1-0xffff: a rate
// above 115200 (also one too large for an int, which arrives negative)
// programs divisor 1; a rate of 0 or 1 programs 0xffff.
void serial_port_program(int port, int baud);

// Scrolls the text screen up by one line; the new last line holds spaces
// with the attributes it had.
void screen_scroll_up();

// Writes s to the serial console (line feeds as CR LF) and to the text
// screen, and moves the cursor kept in the boot information block. A NULL s
// writes nothing.
void console_write_string(const char *s);

// Writes value in base (2-36; any other base writes nothing), lower-case
// digits, with at least min_digits digits (at most 79 are honoured); no sign,
// no prefix.
void console_write_number(u64 value, unsigned base, int min_digits);

// Exactly 16 lower-case hexadecimal digits.
void console_write_hex64(u64 value);

// At least one decimal digit.
void console_write_decimal(u64 value);

// Writes "\n\n", msg, "\n\n".
void console_warn(const char *msg);

// Writes "\n\n", msg, "\n\n", " -- System halted" and halts for good.
[[noreturn]] void fatal_error(const char *msg);

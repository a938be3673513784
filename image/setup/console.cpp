// Port hooks, console text through the BIOS and the serial port, and the
// serial-console options of the setup program.
#include "arch/realmode.h"
#include "image/setup/setup.h"

// Serial output and port_delay go through these pointers, so setup_port_hooks_bind must run before
// either is used.
port_hooks16 setup_port_hooks;
// 0 means no serial console; setup_put_char then writes to the screen alone.
u32 setup_serial_port;

static u8 plain_in_byte(u16 port) { return rm_inb(port); }
static void plain_out_byte(u8 v, u16 port) { rm_outb(v, port); }
static void plain_out_word(u16 v, u16 port) { rm_outw(v, port); }

void setup_port_hooks_bind()
{
    setup_port_hooks.in_byte = plain_in_byte;
    setup_port_hooks.out_byte = plain_out_byte;
    setup_port_hooks.out_word = plain_out_word;
}

// Port 0x80 is the PC's diagnostic port; a write there is the customary short I/O delay.
void port_delay() { setup_port_hooks.out_byte(0, 0x80); }

void bios_regs_init(bios_reg_block *r)
{
    memset(r, 0, sizeof *r);
    // A service that returns without touching the flags reads as failed.
    r->eflags = FLAG_CF;
    // Both segments point at this program's data, so a service given a pointer in ES finds it
    // there too.
    r->ds = rm_ds();
    r->es = rm_ds();
#ifndef BOOT_HOST
    asm("movw %%fs, %0" : "=rm"(r->fs));
    asm("movw %%gs, %0" : "=rm"(r->gs));
#endif
}

static void serial_put(u8 c)
{
    u16 port = (u16)setup_serial_port;
    // Waits for the transmitter-empty bit (0x20) of the line status register. After 65535 tries
    // the byte is written anyway, so an absent or stuck port slows output but cannot hang it.
    for (u32 i = 0; i < 0xffff; i++) {
        if (setup_port_hooks.in_byte((u16)(port + 5)) & 0x20)
            break;
        rm_pause();
    }
    setup_port_hooks.out_byte(c, port);
}

void setup_put_char(int c)
{
    // Both outputs need a carriage return before the line feed; the nested call gets '\r' and so
    // goes no deeper.
    if (c == '\n')
        setup_put_char('\r');
    bios_reg_block r;
    bios_regs_init(&r);
    // BIOS teletype output: it prints AL and advances the cursor, here on page 0 with colour 7.
    r.ah = 0x0e;
    r.al = (u8)c;
    r.bx = 0x0007;
    r.cx = 1;
    bios_call(0x10, &r, nullptr);
    if (setup_serial_port)
        serial_put((u8)c);
}

extern "C" void setup_put_string(const char *s)
{
    while (*s)
        setup_put_char(*s++);
}

int setup_print(const char *fmt, ...)
{
    // Not on the stack: the stack has 0x400 bytes above the heap end, and
    // a 1024-byte buffer there would run into the heap's top.
    static char buf[1024];
    va_list va;
    va_start(va, fmt);
    // The formatter receives no size, so the text must fit the buffer with its terminator. Each
    // call overwrites the previous text.
    int n = setup_vformat(buf, fmt, va);
    va_end(va);
    setup_put_string(buf);
    return n;
}

void setup_serial_program(u32 port, u32 baud)
{
    u16 p = (u16)port;
    // Sets 8 data bits, no parity and one stop bit, then turns off the interrupts and the FIFO and
    // raises DTR and RTS; output here is polled.
    setup_port_hooks.out_byte(0x03, (u16)(p + 3));
    setup_port_hooks.out_byte(0, (u16)(p + 1));
    setup_port_hooks.out_byte(0, (u16)(p + 2));
    setup_port_hooks.out_byte(0x03, (u16)(p + 4));
    // No 8250 takes a divisor of 0, nor one above 16 bits: a rate above
    // 115200 programs the fastest divisor, a tiny one the slowest.
    u32 divisor = baud ? 115200 / baud : 0xffff;
    if (divisor == 0)
        divisor = 1;
    if (divisor > 0xffff)
        divisor = 0xffff;
    u8 c = setup_port_hooks.in_byte((u16)(p + 3));
    // While bit 7 of the line control register is set, the first two ports hold the divisor
    // instead of data and interrupt enable. 9600 baud gives divisor 12: low byte 12, high byte 0.
    // Clearing the bit brings the data register back for serial_put.
    setup_port_hooks.out_byte((u8)(c | 0x80), (u16)(p + 3));
    setup_port_hooks.out_byte((u8)(divisor & 0xff), p);
    setup_port_hooks.out_byte((u8)((divisor >> 8) & 0xff), (u16)(p + 1));
    setup_port_hooks.out_byte((u8)(c & 0x7f), (u16)(p + 3));
    // From here on setup_put_char copies its output to this port.
    setup_serial_port = port;
}

static bool starts_with(const char *s, const char *prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

// The earlyprintk forms: serial[,0xPORT][,rate], [,]ttyS<n>[,rate].
static void earlyprintk_parse(const char *v, u32 *port_out, u32 *rate_out)
{
    u32 port = 0;
    const char *p = v;
    bool done_port = false;
    if (starts_with(v, "serial")) {
        port = 0x3f8;
        p = v + 6;
        if (*p == ',') {
            p++;
            if (starts_with(p, "0x")) {
                const char *e;
                port = (u32)parse_unsigned(p + 2, &e, 16);
                // A port that parses to 0 falls back to 0x3f8 and leaves p on the "0x" text, which
                // is then read as the rate. Otherwise "serial,0x2f8,115200" leaves p at ",115200".
                if (port == 0)
                    port = 0x3f8;
                else
                    p = e;
                done_port = true;
            }
        }
    }
    if (!done_port) {
        if (!starts_with(v, "serial")) {
            // Neither form has matched yet; the port stays 0 unless ttyS follows, and 0 tells the
            // caller to try console= instead.
            port = 0;
            p = v + (*v == ',' ? 1 : 0);
        }
        if (starts_with(p, "ttyS")) {
            // Only the digit 1 selects the second port. For "ttyS1,9600" the port is 0x2f8 and p
            // ends at ",9600", past the digit.
            port = p[4] == '1' ? 0x2f8 : 0x3f8;
            p += 4;
            if (*p)
                p++;
        }
    }
    if (*p == ',')
        p++;
    u32 rate = (u32)parse_unsigned(p, nullptr, 0);
    *port_out = port;
    *rate_out = rate ? rate : 9600;
}

// A usable earlyprintk option wins over everything. console= is consulted only when no serial port
// is active yet, so it never replaces one already programmed.
void setup_serial_from_options()
{
    u32 cmdline = setup_block.boot_header.cmdline_addr;
    if (setup_cmdline_unreachable(cmdline))
        return;
    char buf[64];
    // At most 31 characters of the value are kept; an empty value counts as absent.
    if (setup_cmdline_value(cmdline, "earlyprintk", buf, 32) > 0) {
        u32 port, rate;
        earlyprintk_parse(buf, &port, &rate);
        if (port) {
            setup_serial_program(port, rate);
            return;
        }
    }
    if (setup_serial_port)
        return;
    if (setup_cmdline_value(cmdline, "console", buf, 64) <= 0)
        return;
    const char *p;
    if (starts_with(buf, "uart8250,io,"))
        p = buf + 12;
    else if (starts_with(buf, "uart,io,"))
        p = buf + 8;
    else
        return;
    const char *e;
    // In "uart8250,io,0x3f8,115200n8" the port ends at the comma, and the rate below ends at the
    // n, so the mode suffix is ignored.
    u32 port = (u32)parse_unsigned(p, &e, 0);
    if (port == 0)
        return;
    u32 rate;
    if (*e == ',') {
        rate = (u32)parse_unsigned(e + 1, nullptr, 0);
        if (rate == 0)
            rate = 9600;
    } else {
        // Without a rate, the speed already in the port is kept: its divisor is read back with bit
        // 7 of line control set, and the old control value is restored. A divisor of 12 gives
        // 9600, as does a divisor of 0, which would otherwise divide by zero.
        u16 pp = (u16)port;
        u8 c = setup_port_hooks.in_byte((u16)(pp + 3));
        setup_port_hooks.out_byte((u8)(c | 0x80), (u16)(pp + 3));
        u8 lo = setup_port_hooks.in_byte(pp);
        u8 hi = setup_port_hooks.in_byte((u16)(pp + 1));
        setup_port_hooks.out_byte(c, (u16)(pp + 3));
        u32 divisor = (u32)hi << 8 | lo;
        rate = divisor ? 115200 / divisor : 9600;
    }
    setup_serial_program(port, rate);
}

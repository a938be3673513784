/*
 * Sends the report through the serial port by polling, then ends the run through the exit port.
 * report_begin has to run first because it programs the port; later lines go through put and
 * serial_putc one character at a time. One static flag links the checks to the end: report_check
 * sets it on a failure, nothing clears it, and report_finish picks the result and exit code from
 * it.
 */
#include "sample_kernel/report.h"

static bool report_failed;

static inline void outb(uint8_t value, uint16_t port)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

static inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static void serial_init()
{
    const uint16_t p = REPORT_SERIAL_PORT;
    outb(0x00, p + 1);  // no interrupts
    outb(0x80, p + 3);  // divisor latch
    outb(0x01, p + 0);  // 115200 baud
    outb(0x00, p + 1);
    outb(0x03, p + 3);  // 8N1
    outb(0x00, p + 2);  // no FIFO
    outb(0x03, p + 4);  // DTR, RTS
}

static void serial_putc(char c)
{
    // Bit 0x20 of the line status says the transmitter can take a byte. The wait is bounded, so a
    // port that never becomes ready delays the report but cannot hang it.
    for (int i = 0; i < 100000 && !(inb(REPORT_SERIAL_PORT + 5) & 0x20); i++)
        asm volatile("pause");
    outb((uint8_t)c, REPORT_SERIAL_PORT);
}

static void put(const char *s)
{
    for (; *s; s++) {
        if (*s == '\n')
            serial_putc('\r');
        serial_putc(*s);
    }
}

char *report_format_number(char *out, uint64_t v, unsigned base)
{
    char buf[64];
    int n = 0;
    // Runs at least once, so that 0 prints as "0". Digits come out lowest first (0x1f gives 'f',
    // then '1') and are reversed below.
    do {
        unsigned d = (unsigned)(v % base);
        buf[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v);
    while (n)
        *out++ = buf[--n];
    *out = 0;
    return out;
}

static void put_number(uint64_t v, unsigned base)
{
    char out[66];
    report_format_number(out, v, base);
    put(out);
}

void report_begin()
{
    serial_init();
    put("\nreport=begin\n");
}

void report_hex(const char *key, uint64_t value)
{
    put(key);
    put("=0x");
    put_number(value, 16);
    put("\n");
}

void report_decimal(const char *key, uint64_t value)
{
    put(key);
    put("=");
    put_number(value, 10);
    put("\n");
}

void report_text(const char *key, const char *value)
{
    put(key);
    put("=");
    put(value);
    put("\n");
}

bool report_check(const char *key, bool ok)
{
    report_text(key, ok ? "ok" : "fail");
    if (!ok)
        report_failed = true;
    return ok;
}

void report_finish()
{
    report_text("result", report_failed ? "fail" : "pass");
    outb(report_failed ? REPORT_EXIT_FAIL : REPORT_EXIT_PASS, REPORT_EXIT_PORT);
    for (;;)
        asm volatile("cli; hlt");
}

// An 8250 UART on the fake processor's ports: its registers, the divisor
// latch behind DLAB, the line status and the bytes it transmitted. Attach it
// after fake_cpu_reset(); other ports keep whatever handlers were set.
#pragma once

#include <string>

#include "tests/fakes/arch_fake.h"

struct fake_uart {
    u16 base = 0x3f8;
    u8 lcr = 0, ier = 0, fcr = 0, mcr = 0, dll = 0, dlm = 0, scratch = 0;
    // Line status reads that report "transmitter busy" before it turns empty;
    // a negative count keeps it busy for ever.
    int busy_reads = 0;
    int lsr_reads = 0;
    // Bytes written to the transmit register (DLAB clear), in order.
    std::string sent;

    u16 divisor() const { return (u16)(dll | dlm << 8); }
};

// Routes the eight ports from u.base to u; u must outlive the test.
void fake_uart_attach(fake_uart &u);

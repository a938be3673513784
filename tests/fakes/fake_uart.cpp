/*
 * Models the UART by wrapping the port hooks of g_fake_cpu: byte accesses to its eight ports act
 * on the fake_uart, and everything else passes to the hooks that were there before. The lambdas
 * keep a reference to u, so later changes to its fields, base included, take effect at once.
 */
#include "tests/fakes/fake_uart.h"

static constexpr u8 LSR_THRE = 0x20, LSR_TEMT = 0x40, LCR_DLAB = 0x80;

void fake_uart_attach(fake_uart &u)
{
    // Copied before being replaced, or the new hooks would call themselves.
    auto next_in = g_fake_cpu.port_in;
    auto next_out = g_fake_cpu.port_out;
    g_fake_cpu.port_in = [&u, next_in](u16 port, int width) -> u32 {
        if (width != 1 || port < u.base || port >= u.base + 8)
            return next_in ? next_in(port, width) : 0xffffffffu;
        bool dlab = u.lcr & LCR_DLAB;
        switch (port - u.base) {
        case 0:
            return dlab ? u.dll : 0;
        case 1:
            return dlab ? u.dlm : u.ier;
        case 3:
            return u.lcr;
        case 4:
            return u.mcr;
        case 5:
            u.lsr_reads++;
            // With busy_reads = 2, two status reads return 0 and the third reports the transmitter
            // empty. A negative count is not decremented, so it stays busy.
            if (u.busy_reads != 0) {
                if (u.busy_reads > 0)
                    u.busy_reads--;
                return 0;
            }
            return LSR_THRE | LSR_TEMT;
        case 7:
            return u.scratch;
        default:
            return 0;
        }
    };
    g_fake_cpu.port_out = [&u, next_out](u16 port, int width, u32 value) {
        if (width != 1 || port < u.base || port >= u.base + 8) {
            if (next_out)
                next_out(port, width, value);
            return;
        }
        bool dlab = u.lcr & LCR_DLAB;
        u8 v = (u8)value;
        switch (port - u.base) {
        case 0:
            // With DLAB set, port 0 is the low divisor byte and nothing is transmitted.
            if (dlab)
                u.dll = v;
            else
                u.sent.push_back((char)v);
            break;
        case 1:
            (dlab ? u.dlm : u.ier) = v;
            break;
        case 2:
            u.fcr = v;
            break;
        case 3:
            u.lcr = v;
            break;
        case 4:
            u.mcr = v;
            break;
        case 7:
            u.scratch = v;
            break;
        default:
            break;
        }
    };
}

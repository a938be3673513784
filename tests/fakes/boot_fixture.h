// The set-up the decompressor's host tests share: a clean fake processor
// and simulated RAM, the plain port hooks, a fake UART on COM1 and, for the
// tests that want them, the UART as the serial console and a zeroed block in
// simulated RAM as the current one. A test class derives from boot_test,
// calls rig_up() from its own SetUp() and adds what is its own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "decompressor/console.h"
#include "image/boot_format.h"
#include "image/boot_info.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/fake_uart.h"
#include "tests/fakes/phys_mem.h"

enum boot_rig_options : unsigned {
    RIG_PLAIN = 0,
    RIG_CONSOLE = 1u << 0,  // the UART is the serial console
    RIG_BLOCK = 1u << 1,    // a block at the given address is boot_info_ptr
};

class boot_test : public ::testing::Test {
protected:
    fake_uart uart;
    boot_info_block *bp = nullptr;

    void SetUp() override { rig_up(RIG_CONSOLE); }
    void TearDown() override
    {
        serial_console_port = 0;
        port_io_hooks = {};
        boot_info_ptr = nullptr;
    }

    // Also callable in the middle of a test to start again from a clean
    // platform (the block, when asked for, lies at block_phys).
    void rig_up(unsigned options, u64 block_phys = 0)
    {
        fake_cpu_reset();
        phys_mem_reset();
        port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
        uart = fake_uart{};
        fake_uart_attach(uart);
        serial_console_port = options & RIG_CONSOLE ? uart.base : 0;
        bp = options & RIG_BLOCK ? phys_at<boot_info_block>(block_phys) : nullptr;
        boot_info_ptr = bp;
    }

    // Whether the serial line carried text, exactly as sent.
    bool printed(const std::string &text) const { return uart.sent.find(text) != std::string::npos; }
    // What the serial line carried, line ends as written by the code.
    std::string console() const
    {
        std::string s;
        for (char c : uart.sent)
            if (c != '\r')
                s += c;
        return s;
    }
};

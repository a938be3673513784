// Shared set-up of the paging tests: simulated RAM, a fresh processor, the
// paging and SEV globals at their image values, and the serial console
// captured so that fatal messages can be read.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/fakes/arch_fake.h"
#include "tests/fakes/fake_uart.h"
#include "tests/fakes/phys_mem.h"

#include "decompressor/confidential/sev.h"
#include "decompressor/console.h"
#include "decompressor/placement/paging_switch.h"
#include "image/boot_format.h"

class PagingFixture : public ::testing::Test {
protected:
    fake_uart uart;

    void SetUp() override
    {
        phys_mem_reset();
        fake_cpu_reset();
        paging_level5 = 0;
        top_level_shift = 39;
        pml4_entries = 1;
        pte_phys_mask = (1ull << 52) - 1;
        sev_status_word = 0;
        encryption_mask = 0;
        stub_ghcb = nullptr;
        boot_info_ptr = nullptr;
        port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
        fake_uart_attach(uart);
        serial_console_port = uart.base;
        screen_cols = screen_lines = 0;
    }
    void TearDown() override
    {
        port_io_hooks = {};
        serial_console_port = 0;
        boot_info_ptr = nullptr;
    }
    // What the serial console received, line ends as written by the code.
    std::string console() const
    {
        std::string s;
        for (char c : uart.sent)
            if (c != '\r')
                s += c;
        return s;
    }
    void set_level5()
    {
        paging_level5 = 1;
        top_level_shift = 48;
        pml4_entries = 512;
    }
};

// Shared set-up of the SEV tests: simulated RAM, a fresh processor with the
// simulated SEV platform behind it, every SEV global at its image value, and
// the serial console captured.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "tests/fakes/arch_fake.h"
#include "tests/fakes/fake_uart.h"
#include "tests/fakes/phys_mem.h"
#include "tests/fakes/sev_platform.h"

#include "decompressor/confidential/sev.h"
#include "decompressor/console.h"
#include "image/boot_format.h"

using term_pair = std::pair<u32, u32>;

class SevFixture : public ::testing::Test {
protected:
    static constexpr u64 BLOCK = 0x80000;
    static constexpr u64 BLOB = 0x90000;
    static constexpr u64 CPUID_TABLE = 0x91000;
    static constexpr u64 SECRETS = 0x93000;
    static constexpr u64 CALLING_AREA = 0x94000;
    static constexpr u64 NODE = 0x95000;

    sev_platform hv;
    fake_uart uart;
    boot_info_block *bp = nullptr;

    void SetUp() override
    {
        phys_mem_reset();
        fake_cpu_reset();
        // Tables of cases run SetUp again for each row.
        hv = sev_platform{};
        uart = fake_uart{};
        sev_status_word = 0;
        encryption_mask = 0;
        cbit_check_word = 0;
        cache_eviction_needed = 0;
        ghcb_protocol_version = 0;
        svsm_vmpl = 0;
        svsm_calling_area = 0;
        snp_detected = 0;
        std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
        std::memset(cpuid_table_max_leaves, 0, sizeof cpuid_table_max_leaves);
        stub_ghcb = nullptr;
        bp = phys_at<boot_info_block>(BLOCK);
        boot_info_ptr = bp;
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
        stub_ghcb = nullptr;
    }
    void install() { sev_platform_install(&hv); }
    std::string console() const
    {
        std::string s;
        for (char c : uart.sent)
            if (c != '\r')
                s += c;
        return s;
    }
    // The GHCB page in use and shared, as the set-up leaves it, without the
    // page tables that stub_ghcb_setup changes.
    ghcb_page *ghcb_in_use()
    {
        std::memset(stub_ghcb_page, 0, sizeof stub_ghcb_page);
        stub_ghcb = stub_ghcb_page;
        hv.page((u64)(uintptr_t)stub_ghcb_page).private_page = false;
        hv.page((u64)(uintptr_t)stub_ghcb_page).validated = false;
        opcode_tables_bind();
        return (ghcb_page *)stub_ghcb_page;
    }
};

// Runs f, which must end in a termination request; gives the pair the
// hypervisor received (none when it received none).
template <typename F> std::optional<term_pair> termination_of(sev_platform &hv, F f)
{
    try {
        f();
    } catch (const fake_halted &) {
        return hv.terminated;
    }
    ADD_FAILURE() << "returned instead of halting";
    return std::nullopt;
}

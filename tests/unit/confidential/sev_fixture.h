// Shared set-up of the SEV tests: simulated RAM, a fresh processor with the
// simulated SEV platform behind it, every SEV global at its image value, and
// the serial console captured.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "tests/fakes/boot_fixture.h"
#include "tests/fakes/sev_platform.h"

#include "decompressor/confidential/sev.h"
#include "decompressor/console.h"
#include "image/boot_format.h"

using term_pair = std::pair<u32, u32>;

class SevFixture : public boot_test {
protected:
    static constexpr u64 BLOCK = 0x80000;
    static constexpr u64 BLOB = 0x90000;
    static constexpr u64 CPUID_TABLE = 0x91000;
    static constexpr u64 SECRETS = 0x93000;
    static constexpr u64 CALLING_AREA = 0x94000;
    static constexpr u64 NODE = 0x95000;

    sev_platform hv;

    void SetUp() override
    {
        // Tables of cases run SetUp again for each row.
        rig_up(RIG_CONSOLE | RIG_BLOCK, BLOCK);
        hv = sev_platform{};
        sev_globals_reset();
        screen_cols = screen_lines = 0;
    }
    void TearDown() override
    {
        boot_test::TearDown();
        stub_ghcb = nullptr;
    }
    void install() { sev_platform_install(&hv); }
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

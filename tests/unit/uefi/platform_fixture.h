// The fixture of the initrd, graphics, measurement and quirk tests: a fresh
// fake firmware of the test's width with the platform protocols of
// tests/fakes/uefi/fake_platform.h, and the stub's globals at their start.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/uefi/fake_platform.h"
#include "tests/fakes/uefi/fake_uefi.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/stub_state.h"

class PlatformTest : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override;
    bool wide() const { return GetParam() == 64; }

    // The console as UTF-8 with CR LF turned into LF.
    std::string console() const;
    // Pages and pool the stub holds now.
    size_t pages_held() const { return g_uefi.pages.size(); }
    size_t pool_held() const { return g_uefi.pool.size(); }
    // Bytes at a simulated physical address.
    static std::vector<u8> bytes_at(u64 addr, u64 n);
};

#define PLATFORM_BOTH_WIDTHS(suite)                                                                          \
    INSTANTIATE_TEST_SUITE_P(                                                                                \
        Widths, suite, ::testing::Values(64u, 32u), [](const ::testing::TestParamInfo<unsigned> &i) {        \
            return i.param == 64 ? std::string("Firmware64") : std::string("Firmware32");                    \
        })

std::vector<u8> utf16_of(const std::u16string &s);
// n bytes of a recognisable pattern.
std::vector<u8> pattern(size_t n, u8 seed);

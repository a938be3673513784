// The fixture the stub's host tests share: a fresh fake firmware of the
// width the test runs in, and the stub's globals back at their start.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/uefi/fake_uefi.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/stub_state.h"

class UefiTest : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override;
    bool wide() const { return GetParam() == 64; }
};

// Runs a suite in both firmware widths.
#define UEFI_BOTH_WIDTHS(suite)                                                                              \
    INSTANTIATE_TEST_SUITE_P(                                                                                \
        Widths, suite, ::testing::Values(64u, 32u), [](const ::testing::TestParamInfo<unsigned> &i) {        \
            return i.param == 64 ? std::string("Firmware64") : std::string("Firmware32");                    \
        })

// UTF-16 load options from ASCII text.
std::vector<u8> utf16_bytes(const std::u16string &s);

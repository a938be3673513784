// The one fixture of the stub's host tests: a fresh fake firmware of the
// test's width with the platform protocols of fake_platform.h, the fake
// processor at its start, and the stub's run state (stub_state.h) and the
// decompressor state the stub shares back at their start.
//
// StubTest runs under 64-bit firmware; a suite of StubWidthTest runs in
// both widths (STUB_BOTH_WIDTHS).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/uefi/fake_platform.h"
#include "tests/fakes/uefi/fake_uefi.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/stub_state.h"

class StubTest : public ::testing::Test {
protected:
    void SetUp() override { start(firmware_width()); }
    virtual unsigned firmware_width() const { return 64; }

    // A fresh firmware of width_bits (64 or 32) and everything at its start.
    static void start(unsigned width_bits);
    // The stub's run state at its start, on the firmware in place: the one
    // assignment efi_stub_entry makes, and the system table it records next.
    static void restart_stub_state();
    // Information messages too (the level of the item "debug" of "efi"),
    // for the steps whose information messages are part of what they promise.
    static void show_information_messages() { stub_state.stub_loglevel = 10; }

    bool wide() const { return g_uefi.wide(); }
    // The console as UTF-8 with CR LF turned into LF, and as its lines.
    static std::string console();
    static std::vector<std::string> lines();
    // Pages and pool the stub holds now.
    static size_t pages_held() { return g_uefi.pages.size(); }
    static size_t pool_held() { return g_uefi.pool.size(); }
    // Bytes at a simulated physical address.
    static std::vector<u8> bytes_at(u64 addr, u64 n);
};

class StubWidthTest : public StubTest, public ::testing::WithParamInterface<unsigned> {
protected:
    unsigned firmware_width() const override { return GetParam(); }
};

// Runs a StubWidthTest suite under 64-bit and under 32-bit firmware.
#define STUB_BOTH_WIDTHS(suite)                                                                              \
    INSTANTIATE_TEST_SUITE_P(                                                                                \
        Widths, suite, ::testing::Values(64u, 32u), [](const ::testing::TestParamInfo<unsigned> &i) {        \
            return i.param == 64 ? std::string("Firmware64") : std::string("Firmware32");                    \
        })

// ASCII text widened to UTF-16 (utf16_bytes, fake_uefi.h, gives its bytes).
std::u16string ascii16(const std::string &s);
// n bytes of a recognisable pattern.
std::vector<u8> pattern(size_t n, u8 seed);

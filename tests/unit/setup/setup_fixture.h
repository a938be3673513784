// Common ground of the setup program's tests: a clean program state, a
// fake machine with a command line where the tests put it, and helpers to
// read what the program did.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/realmode.h"
#include "image/setup/setup.h"
#include "image/setup/video.h"
#include "tests/fakes/bios/fake_bios.h"

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Puts a NUL-terminated command line at this linear address.
    void set_cmdline(const std::string &text, u32 linear = 0x20000);
    // Ports written, in order, as (port, value).
    std::vector<std::pair<u16, u32>> port_writes() const;
    // Calls of one interrupt, with AH (or AX when ah_only is false) equal to fn.
    int count_calls(u8 int_no, u16 fn, bool ah_only = true) const;
    boot_header &hdr() { return setup_block.boot_header; }
};

// Resets every global of the program to its load-time value.
void setup_globals_reset();

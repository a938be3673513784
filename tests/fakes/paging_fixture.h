// Shared set-up of the paging tests: simulated RAM, a fresh processor, the
// paging and SEV globals at their image values, and the serial console
// captured so that fatal messages can be read.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/fakes/boot_fixture.h"

#include "decompressor/confidential/sev.h"
#include "decompressor/console.h"
#include "decompressor/placement/paging_switch.h"
#include "image/boot_format.h"

class PagingFixture : public boot_test {
protected:
    void SetUp() override
    {
        rig_up(RIG_CONSOLE);
        paging_level5 = 0;
        top_level_shift = 39;
        pml4_entries = 1;
        pte_phys_mask = (1ull << 52) - 1;
        sev_status_word = 0;
        encryption_mask = 0;
        stub_ghcb = nullptr;
        screen_cols = screen_lines = 0;
    }
    void set_level5()
    {
        paging_level5 = 1;
        top_level_shift = 48;
        pml4_entries = 512;
    }
};

// The graphics step against the fake firmware in both widths: which device,
// which mode for each "efifb:" request, the listing with its key wait, and
// the display_info the kernel gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/boot_format.h"
#include "tests/fakes/uefi/stub_fixture.h"
#include "uefi_stub/graphics.h"
#include "uefi_stub/stub_options.h"

namespace {

// These three builders pass the width a second time as the scan-line length, so a row has no
// padding and a line's byte count is simply width times bytes per pixel.
efi_gop_mode_info rgb(u32 w, u32 h) { return {0, w, h, PIXEL_RGB_RESERVED_8BIT, {}, w}; }
efi_gop_mode_info bgr(u32 w, u32 h) { return {0, w, h, PIXEL_BGR_RESERVED_8BIT, {}, w}; }
efi_gop_mode_info blt(u32 w, u32 h) { return {0, w, h, PIXEL_BLT_ONLY, {}, w}; }
// The colour masks decide the depth of a bit-mask mode: 0xf800, 0x07e0 and 0x001f cover 16 bits,
// while 0xff0000, 0xff00 and 0xff with the default x of 0 give depth 24, not 32.
efi_gop_mode_info mask(u32 w, u32 h, u32 r, u32 g, u32 b, u32 x = 0)
{
    return {0, w, h, PIXEL_BIT_MASK, {r, g, b, x}, w};
}

class Graphics : public StubWidthTest {
protected:
    display_info di{};
    // Tests with several cases call this again by hand, because gtest runs it only once per test.
    // It drops the devices and recorded calls of the previous case and clears di, so a leftover
    // width can't satisfy the next check.
    void SetUp() override
    {
        StubWidthTest::SetUp();
        show_information_messages();
        di = display_info{};
    }
    // The defaults of -1 for format and 0 for depth put no restriction on either. For
    // GRAPHICS_MODE a is the mode number; for GRAPHICS_RESOLUTION a and b are width and height.
    void want(u32 kind, u32 a = 0, u32 b = 0, s32 format = -1, u8 depth = 0)
    {
        stub_state.graphics_option = {kind, a, b, format, depth};
    }
};

TEST_P(Graphics, DeviceChoice)
{
    struct row {
        const char *what;
        bool first_blt, first_console, second_console;
        // The two devices differ in width, so the width alone tells which one was picked: 640 is
        // the first, 800 the second.
        u32 want_width;
    } rows[] = {
        {"console device wins", false, false, true, 800},
        {"first usable without a console device", false, false, false, 640},
        {"blt-only current mode is passed over", true, false, false, 800},
        {"blt-only console device is passed over", true, true, false, 800},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        g_platform.add_gop({r.first_blt ? blt(640, 480) : rgb(640, 480)}, 0, r.first_console);
        g_platform.add_gop({bgr(800, 600)}, 0, r.second_console);
        EXPECT_EQ(setup_graphics_output(&di), EFI_SUCCESS);
        EXPECT_EQ(di.fb_width, r.want_width);
        EXPECT_EQ(pool_held(), 0u);  // handle buffer freed
    }
    // With no graphics device at all the step reports EFI_NOT_FOUND.
    SetUp();
    EXPECT_EQ(setup_graphics_output(&di), EFI_NOT_FOUND);
    SetUp();
    // A console device whose only mode is blt-only is no better than none: the result is again
    // EFI_NOT_FOUND, and display_kind stays 0 so that no frame buffer is described.
    g_platform.add_gop({blt(640, 480)}, 0, true);
    EXPECT_EQ(setup_graphics_output(&di), EFI_NOT_FOUND);
    EXPECT_EQ(di.display_kind, 0);
    EXPECT_EQ(pool_held(), 0u);
}

TEST_P(Graphics, ModeRequests)
{
    // The positions are the mode numbers that the rows below rely on, so inserting or reordering
    // an entry changes what they expect. Four entries share 1024x768 to separate the choice by
    // usability, format and depth.
    const std::vector<efi_gop_mode_info> modes = {
        rgb(800, 600),                             // 0 (current)
        blt(1024, 768),                            // 1
        bgr(1024, 768),                            // 2
        rgb(1024, 768),                            // 3
        mask(1024, 768, 0xf800, 0x07e0, 0x001f),   // 4: depth 16
        rgb(1280, 1024),                           // 5
        mask(1280, 1024, 0xff0000, 0xff00, 0xff),  // 6: depth 24, same area as 5
    };
    struct row {
        const char *what;
        graphics_option_record option;
        // Makes the query of mode 2 fail. That is an error when mode 2 was named by number, but a
        // search by resolution passes over it and takes mode 3.
        bool query_fails_2;
        // Empty when the device is to stay in its current mode, either because the request was
        // refused or because that mode already fits.
        std::vector<u32> set;  // SetMode calls
        // Compared with the whole console output, so an empty string requires that nothing was
        // printed.
        const char *message;
    } rows[] = {
        {"nothing asked", {GRAPHICS_NONE, 0, 0, -1, 0}, false, {}, ""},
        {"mode=current", {GRAPHICS_MODE, 0, 0, -1, 0}, false, {}, ""},
        {"mode=3", {GRAPHICS_MODE, 3, 0, -1, 0}, false, {3}, ""},
        {"mode beyond MaxMode",
         {GRAPHICS_MODE, 7, 0, -1, 0},
         false,
         {},
         "EFI stub: ERROR: Requested mode is invalid\n"},
        {"mode that cannot be queried",
         {GRAPHICS_MODE, 2, 0, -1, 0},
         true,
         {},
         "EFI stub: ERROR: Couldn't get mode information\n"},
        {"blt-only mode", {GRAPHICS_MODE, 1, 0, -1, 0}, false, {}, "EFI stub: ERROR: Invalid PixelFormat\n"},
        {"resolution, any format and depth", {GRAPHICS_RESOLUTION, 1024, 768, -1, 0}, false, {2}, ""},
        {"resolution rgb", {GRAPHICS_RESOLUTION, 1024, 768, 0, 0}, false, {3}, ""},
        {"resolution depth 16", {GRAPHICS_RESOLUTION, 1024, 768, -1, 16}, false, {4}, ""},
        {"resolution already current", {GRAPHICS_RESOLUTION, 800, 600, -1, 0}, false, {}, ""},
        {"resolution not offered", {GRAPHICS_RESOLUTION, 1920, 1080, -1, 0}, false, {}, ""},
        {"resolution skips a failing query", {GRAPHICS_RESOLUTION, 1024, 768, -1, 0}, true, {3}, ""},
        {"auto: area, then depth", {GRAPHICS_AUTO, 0, 0, -1, 0}, false, {5}, ""},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        fake_gop &g = g_platform.add_gop(modes, 0, true);
        g.query_fails[2] = r.query_fails_2;
        stub_state.graphics_option = r.option;
        // A request that can't be met isn't fatal: each row ends in EFI_SUCCESS, with the current
        // mode described instead.
        EXPECT_EQ(setup_graphics_output(&di), EFI_SUCCESS);
        EXPECT_EQ(g_platform.set_modes, r.set);
        EXPECT_EQ(console(), r.message);
        // The mode in force is the last one set, or mode 0 if SetMode was not called.
        const efi_gop_mode_info &now = modes[r.set.empty() ? 0 : r.set.back()];
        EXPECT_EQ(di.fb_width, now.horizontal_resolution);
        EXPECT_EQ(pool_held(), 0u);  // every queried mode's information freed
    }
}

TEST_P(Graphics, AutoTiesAndDepth)
{
    // 1024x768 depth 32 against 1280x1024 depth 24: the larger area wins.
    g_platform.add_gop({rgb(640, 480), rgb(1024, 768), mask(1280, 1024, 0xff0000, 0xff00, 0xff)}, 0, true);
    // The areas are 786432 and 1310720 pixels, so mode 2 wins although mode 1 is deeper; depth
    // only decides between equal areas.
    want(GRAPHICS_AUTO);
    setup_graphics_output(&di);
    EXPECT_EQ(g_platform.set_modes, std::vector<u32>{2});

    // Equal area and depth: the lower mode number.
    SetUp();
    // Modes 1 and 2 differ only in channel order, which doesn't count in the ranking. A later mode
    // has to be strictly better to replace an earlier one.
    g_platform.add_gop({rgb(640, 480), bgr(1024, 768), rgb(1024, 768)}, 0, true);
    want(GRAPHICS_AUTO);
    setup_graphics_output(&di);
    EXPECT_EQ(g_platform.set_modes, std::vector<u32>{1});
}

TEST_P(Graphics, SetModeFailureDescribesTheModeTheDeviceKeeps)
{
    g_platform.add_gop({rgb(800, 600), rgb(1024, 768)}, 0, true);
    g_uefi.fail_call("SetMode", EFI_DEVICE_ERROR);
    want(GRAPHICS_MODE, 1);
    // The failure is only printed. The description must come from the mode still active, 800 wide,
    // since describing the requested 1024 would give the kernel a wrong line length.
    EXPECT_EQ(setup_graphics_output(&di), EFI_SUCCESS);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\n");
    EXPECT_EQ(di.fb_width, 800);
}

TEST_P(Graphics, DisplayInfoOfTheChosenMode)
{
    // The frame buffer base lies above 4 GiB, so it has to be split: 0x4000000000 has a low half
    // of 0 and a high half of 0x40.
    g_platform.add_gop({rgb(800, 600), mask(1024, 768, 0xf800, 0x07e0, 0x001f)}, 0, true, 0x4000000000ull);
    want(GRAPHICS_MODE, 1);
    setup_graphics_output(&di);
    EXPECT_EQ(di.display_kind, DISPLAY_EFI_FB);
    EXPECT_EQ(di.fb_depth, 16);
    // 1024 pixels at 2 bytes each make 2048 bytes a line, and 768 such lines make 1572864 bytes.
    EXPECT_EQ(di.fb_line_bytes, 2048);
    EXPECT_EQ(di.fb_size, 2048u * 768);
    EXPECT_EQ(di.fb_base_low, 0u);
    EXPECT_EQ(di.fb_base_high, 0x40u);
    EXPECT_EQ(di.fb_caps, FB_CAPS_NO_QUIRKS | FB_CAPS_BASE_ABOVE_4G);
    // Shift and width are read off the masks: the lowest set bit of 0xf800 is bit 11, and 0x07e0
    // has six bits set.
    EXPECT_EQ(di.red_shift, 11);
    EXPECT_EQ(di.green_bits, 6);
}

TEST_P(Graphics, ListWaitsForAKeyOrTheTimeout)
{
    // The full text is compared, so spacing matters. A bit-mask mode is shown by its depth, 16,
    // where the others show a format name.
    const std::string listing = "Available graphics modes are 0-2\n"
                                "  * = current mode\n  - = unusable mode\n"
                                "Mode   0 * : Resolution 800x600-rgb\n"
                                "Mode   1  -: Resolution 1024x768-blt\n"
                                "Mode   2   : Resolution 640x480-16\n"
                                "\nPress any key to continue (or wait 10 seconds)\n";
    struct row {
        const char *what;
        // How the wait ends; one flag is set in each row.
        bool key, timer, no_input, wait_fails;
        const char *tail;
        // When the wait can't be done, the step stalls for the same 10 seconds: 10000000
        // microseconds.
        u64 stall;
    } rows[] = {
        {"a key", true, false, false, false, "", 0},
        {"the timeout", false, true, false, false, "", 0},
        {"no console input", false, false, true, false,
         "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n", 10000000},
        {"wait fails", false, false, false, true,
         "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n", 10000000},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        g_platform.add_gop({rgb(800, 600), blt(1024, 768), mask(640, 480, 0xf800, 0x07e0, 0x001f)}, 0, true);
        want(GRAPHICS_LIST);
        if (r.key)
            g_uefi.keys.push_back({0, u'x'});
        // WaitForEvent returns the index of the signalled event through its third argument.
        // Storing 1 there reports the second event, the timer, without any time passing.
        if (r.timer)
            g_uefi.before["WaitForEvent"] = [](const fake_uefi_call &c) -> efi_status {
                c.put_word(2, 1);
                return EFI_SUCCESS;
            };
        if (r.wait_fails)
            g_uefi.fail_call("WaitForEvent", EFI_DEVICE_ERROR);
        // Clears the console input pointer in the system table; the field has a different offset
        // in each width, hence the two offsetof values.
        if (r.no_input)
            g_uefi.put_slot((u64)(uintptr_t)g_uefi.system_table(), offsetof(efi_system_table_t<u64>, con_in),
                            offsetof(efi_system_table_t<u32>, con_in), 0);
        EXPECT_EQ(setup_graphics_output(&di), EFI_SUCCESS);
        EXPECT_EQ(console(), listing + r.tail);
        EXPECT_EQ(g_platform.set_modes, std::vector<u32>{});
        EXPECT_EQ(g_uefi.stall_microseconds, r.stall);
        // The key is read once if one was pressed and not at all otherwise; the added 1 makes both
        // cases compare with 1.
        EXPECT_EQ(g_uefi.count_of("ReadKeyStroke") + (r.key ? 0u : 1u), 1u);
        // The timer event must be closed even when the wait fails. Without console input none is
        // closed.
        EXPECT_EQ(g_uefi.count_of("CloseEvent"), r.no_input ? 0u : 1u);
        EXPECT_EQ(pool_held(), 0u);
    }
}

TEST_P(Graphics, WaitKeyTimesItsTimer)
{
    efi_input_key key{};
    u64 trigger = 0;
    // Records the trigger time, the third argument of SetTimer.
    g_uefi.before["SetTimer"] = [&trigger](const fake_uefi_call &c) -> efi_status {
        trigger = c.arg(2);
        return ~0ull;
    };
    g_uefi.keys.push_back({0, u'q'});
    EXPECT_EQ(wait_key_or_timeout(250000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.unicode_char, u'q');
    // The wait is given in microseconds, so 250000 becomes 2500000, a factor of ten.
    EXPECT_EQ(trigger, 2500000u);  // 100 ns units

    // If the timer event can't be created, the caller gets that status unchanged.
    g_uefi.fail_call("CreateEvent", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(wait_key_or_timeout(1, &key), EFI_OUT_OF_RESOURCES);
}

STUB_BOTH_WIDTHS(Graphics);

}  // namespace

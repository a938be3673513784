// Video mode selection against a scripted video BIOS: the VGA text modes,
// VESA modes, the prompt and the menu with typed keys.
#include <deque>

#include "tests/unit/setup/setup_fixture.h"

namespace {

// A video BIOS with a VGA (or EGA, CGA) adapter and optionally VBE 2.0
// with one text and one linear-frame-buffer graphics mode.
class SetupVideo : public SetupTest {
  protected:
    int adapter = 2;  // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
    bool vbe = false;
    u8 mode = 3;
    u16 cols = 80;
    u8 lines = 25;
    std::deque<int> keys;  // 0: a key without a character; -1: no key for a while
    int seconds = 0;
    std::vector<u8> modes_set;
    std::vector<u16> vbe_modes_set;

    void SetUp() override
    {
        SetupTest::SetUp();
        adapter = 2, vbe = false, mode = 3, cols = 80, lines = 25, seconds = 0;
        keys.clear(), modes_set.clear(), vbe_modes_set.clear();
        hdr().load_mode_flags = LMF_HEAP_OK;
        setup_heap.heap_end = 0xf000;
        g_rm.bios = [this](u8 n, bios_reg_block &r) { bios(n, r); };
        bda();
    }
    void bda()
    {
        g_rm.mem[0x44a] = (u8)cols;
        g_rm.mem[0x44b] = (u8)(cols >> 8);
        g_rm.mem[0x484] = (u8)(lines - 1);
        g_rm.mem[0x485] = lines > 25 ? 8 : 16;
    }
    void bios(u8 n, bios_reg_block &r)
    {
        if (n == 0x16) {
            if (r.ah == 0x01) {
                if (!keys.empty() && keys.front() == -1) {
                    keys.pop_front();
                    r.eflags |= FLAG_ZF;
                } else if (keys.empty()) {
                    r.eflags |= FLAG_ZF;
                } else {
                    r.eflags &= ~FLAG_ZF;
                }
            } else if (r.ah == 0x00) {
                if (keys.empty())
                    throw std::runtime_error("waiting for a key that never comes");
                r.al = (u8)keys.front();
                keys.pop_front();
            }
            return;
        }
        if (n == 0x1a && r.ah == 0x02) {
            r.dh = (u8)(seconds++ % 60);
            return;
        }
        if (n != 0x10)
            return;
        switch (r.ah) {
        case 0x00:
            mode = r.al & 0x7f;
            modes_set.push_back(mode);
            cols = 80, lines = 25;
            bda();
            return;
        case 0x0f:
            r.al = mode, r.bh = 0;
            return;
        case 0x03:
            r.dx = 0x0510, r.cx = 0x0607;
            return;
        case 0x11:
            if (r.al == 0x12) {  // 8x8 font
                lines = cols == 80 && lines == 25 ? (adapter == 2 ? 50 : 43) : lines;
                bda();
            }
            return;
        case 0x12:
            if (r.bl == 0x10 && adapter > 0)
                r.bx = 0x0003;
            return;
        case 0x1a:
            if (r.al == 0 && adapter == 2)
                r.al = 0x1a;
            return;
        case 0x4f:
            vbe_call(r);
            return;
        }
    }
    void vbe_call(bios_reg_block &r)
    {
        if (!vbe)
            return;
        u8 *p = fake_rm_at(r.es, r.edi);
        switch (r.al) {
        case 0x00: {
            std::memset(p, 0, 256);
            std::memcpy(p, "VESA", 4);
            p[4] = 0x00, p[5] = 0x02;                // 2.0
            p[14] = 0x00, p[15] = 0x70, p[16] = 0, p[17] = 0x7;  // mode list at 0700:7000
            p[18] = 0x40;                              // 64 x 64 KiB
            u16 list[] = {0x108, 0x101, 0x2ff, 0xffff};
            std::memcpy(fake_rm_linear(0x7000 + 0x7000), list, sizeof list);
            r.ax = 0x004f;
            return;
        }
        case 0x01:
            if (r.cx == 0x108) {  // 80x60 text
                p[0] = 0x07, p[18] = 80, p[20] = 60;
            } else if (r.cx == 0x101) {  // 640x480x8 with a frame buffer
                p[0] = 0x9b, p[16] = 0x80, p[17] = 0x02, p[18] = 0x80, p[19] = 0x02, p[20] = 0xe0, p[21] = 0x01;
                p[24] = 1, p[25] = 8, p[27] = 4, p[29] = 3;
                u32 base = 0xfd000000;
                std::memcpy(p + 40, &base, 4);
            } else {
                return;
            }
            r.ax = 0x004f;
            return;
        case 0x02:
            vbe_modes_set.push_back(r.bx);
            r.ax = 0x004f;
            return;
        case 0x0a:
            r.ax = 0x004f, r.es = 0xc000, r.di = 0x1234;
            return;
        case 0x15:
            if (r.bl == 0) {
                r.ax = 0x004f;
            } else {
                std::memset(p, 0xed, 128);
                r.ax = 0x004f;
            }
            return;
        }
    }
    std::string select(u16 request)
    {
        hdr().video_mode_req = request;
        video_select();
        return g_rm.teletype;
    }
    void screen_text(const char *text)
    {
        for (int i = 0; text[i]; i++) {
            g_rm.mem[0xb8000 + 2 * i] = (u8)text[i];
            g_rm.mem[0xb8000 + 2 * i + 1] = 0x07;
        }
    }
};

TEST_F(SetupVideo, NormalRequestOnAVga)
{
    screen_text("hello");
    std::string out = select(VIDEO_MODE_NORMAL);
    EXPECT_EQ(out, "");
    EXPECT_EQ(modes_set, (std::vector<u8>{3}));
    EXPECT_EQ(hdr().video_mode_req, VIDEO_MODE_NORMAL);
    const display_info &d = setup_block.display_info;
    EXPECT_EQ(d.text_cols, 80);
    EXPECT_EQ(d.text_lines, 25);
    EXPECT_EQ(d.display_kind, DISPLAY_VGA_TEXT);
    EXPECT_EQ(d.cursor_col, 0x10);
    EXPECT_EQ(d.cursor_row, 0x05);
    EXPECT_EQ(g_rm.mem[0xb8000], 'h');  // the saved text came back
    EXPECT_EQ(g_rm.mem[0xb8008], 'o');
    EXPECT_EQ(setup_block.display_edid[0], BOOT_INFO_EDID_FILL);
}

TEST_F(SetupVideo, ExtendedRequestByAdapter)
{
    EXPECT_EQ(select(VIDEO_MODE_EXTENDED), "");
    EXPECT_EQ(setup_block.display_info.text_lines, 50);

    SetUp();
    adapter = 1;
    EXPECT_EQ(select(VIDEO_MODE_EXTENDED), "");
    EXPECT_EQ(setup_block.display_info.text_lines, 43);

    // A CGA knows no extended mode: the request is refused and the prompt
    // lets the user keep the current mode.
    SetUp();
    adapter = 0;
    keys = {-1, ' '};
    std::string out = select(VIDEO_MODE_EXTENDED);
    EXPECT_EQ(out, "Undefined video mode number: fffe\r\n"
                   "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n");
    EXPECT_EQ(hdr().video_mode_req, 0x0f04);
}

TEST_F(SetupVideo, AskWithoutAKey)
{
    keys = {};
    select(VIDEO_MODE_ASK);
    EXPECT_EQ(hdr().video_mode_req, 0x0f04);
    EXPECT_TRUE(modes_set.empty());
    EXPECT_GE(seconds, 31);
}

TEST_F(SetupVideo, MenuTextAndTypedChoices)
{
    vbe = true;
    keys = {-1, '\r', 'f', '0', '0', '\r'};
    std::string out = select(VIDEO_MODE_ASK);
    EXPECT_EQ(out,
              "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
              "Mode: Resolution:  Type: \r\n"
              "0 F00   80x25      VGA   \r\n"
              "1 F01   80x50      VGA   \r\n"
              "2 F02   80x43      VGA   \r\n"
              "3 F03   80x28      VGA   \r\n"
              "4 F05   80x30      VGA   \r\n"
              "5 F06   80x34      VGA   \r\n"
              "6 F07   80x60      VGA   \r\n"
              "7 308   80x60      VESA  \r\n"
              "8 301  640x480x8   VESA  \r\n"
              "Enter a video mode or \"scan\" to scan for additional modes: f00\r\n");
    EXPECT_EQ(hdr().video_mode_req, 0xf00);
    EXPECT_EQ(modes_set, (std::vector<u8>{3}));

    // By rows and columns, by menu position, and an empty entry.
    struct row {
        std::deque<int> keys;
        u16 req;
        u8 lines;
    } rows[] = {
        {{-1, '\r', '1', '9', '5', '0', '\r'}, 0x1950, 25},
        {{-1, '\r', '1', '\r'}, 0x1, 50},
        {{-1, '\r', '\r'}, 0x0f04, 25},
        {{-1, '\r', 'x', 8, '2', '\r'}, 0x2, 43},
    };
    for (auto &r : rows) {
        SetUp();
        keys = r.keys;
        select(VIDEO_MODE_ASK);
        EXPECT_EQ(hdr().video_mode_req, r.req);
        EXPECT_EQ(setup_block.display_info.text_lines, r.lines) << std::hex << r.req;
    }
}

TEST_F(SetupVideo, TypingKeys)
{
    keys = {-1, '\r', 'a', 'b', 'c', 'd', 'e', 8, 8, '-', '\r', ' '};
    std::string out = select(VIDEO_MODE_ASK);
    // The fifth letter is neither kept nor echoed; backspaces erase.
    EXPECT_NE(out.find("modes: abcd\b \b\b \b\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Undefined video mode number: ab\r\n"), std::string::npos);
    EXPECT_EQ(hdr().video_mode_req, 0x0f04);
}

TEST_F(SetupVideo, BellOnOtherKeys)
{
    keys = {-1, 'q', -1, ' '};
    std::string out = select(VIDEO_MODE_ASK);
    EXPECT_NE(out.find("30 sec\r\n\a"), std::string::npos);
    EXPECT_EQ(hdr().video_mode_req, 0x0f04);
}

TEST_F(SetupVideo, ScanProbesBiosModesOnce)
{
    keys = {-1, '\r', 's', 'C', 'a', 'n', '\r', 's', 'c', 'a', 'n', '\r', '\r'};
    select(VIDEO_MODE_ASK);
    // The BIOS card's probe tried every mode 0x14..0x7f once (plus putting
    // the original mode back), and the menu was shown three times.
    int switches = 0;
    for (u8 m : modes_set)
        switches += m >= 0x14;
    EXPECT_EQ(switches, 0x7f - 0x14 + 1);
    size_t menus = 0, at = 0;
    while ((at = g_rm.teletype.find("Mode: Resolution:", at)) != std::string::npos)
        menus++, at++;
    EXPECT_EQ(menus, 3u);
}

TEST_F(SetupVideo, VerticalRecalculation)
{
    select(0x8f01);
    // End line 50 x 8 - 1 = 399: register 0x12 = 0x8f, overflow bit 1 set.
    u32 misc = 0;
    (void)misc;
    std::vector<u32> crtc;
    for (auto &a : g_fake_cpu.ports)
        if (a.write && a.width == 2 && (a.port == 0x3d4 || a.port == 0x3b4))
            crtc.push_back(a.value);
    ASSERT_GE(crtc.size(), 3u);
    EXPECT_EQ(crtc[crtc.size() - 2], 0x8f12u);
    EXPECT_EQ(crtc.back() & 0xff, 0x07u);
    EXPECT_TRUE(crtc.back() & 0x0200);
    EXPECT_FALSE(crtc.back() & 0x4000);
}

TEST_F(SetupVideo, VesaGraphicsMode)
{
    vbe = true;
    g_rm.mem[0xb8000] = 'Z';
    select(0x0301);
    EXPECT_EQ(vbe_modes_set, (std::vector<u16>{0x4101}));
    const display_info &d = setup_block.display_info;
    EXPECT_EQ(d.display_kind, DISPLAY_VESA_LFB);
    EXPECT_EQ(d.fb_width, 640);
    EXPECT_EQ(d.fb_height, 480);
    EXPECT_EQ(d.fb_depth, 8);
    EXPECT_EQ(d.fb_line_bytes, 640);
    EXPECT_EQ(d.fb_base_low, 0xfd000000u);
    EXPECT_EQ(d.fb_size, 0x40u);
    EXPECT_EQ(d.fb_pages, 3);
    EXPECT_EQ(d.red_bits, 6);  // DAC not switchable
    EXPECT_EQ(d.vbe_pm_seg, 0xc000);
    EXPECT_EQ(d.vbe_pm_off, 0x1234);
    EXPECT_EQ(setup_block.display_edid[0], 0xed);  // read through VBE 2.0
    EXPECT_EQ(hdr().video_mode_req, 0x0301);
}

TEST_F(SetupVideo, NoHeapNoSaveNoVesaList)
{
    vbe = true;
    setup_heap.heap_end = setup_heap.heap_ptr;
    screen_text("keep");
    select(VIDEO_MODE_EXTENDED);
    EXPECT_EQ(video_state.saved_cells, 0u);
    EXPECT_EQ(video_cards[1].mode_count, 0u);
}

TEST_F(SetupVideo, RestoreCutsAndBlanks)
{
    // 25 saved lines come back into 50; the new lines are blank cells.
    screen_text("abc");
    g_rm.mem[0xb8000 + 80 * 2 * 30] = 'Q';
    select(VIDEO_MODE_EXTENDED);
    EXPECT_EQ(g_rm.mem[0xb8000], 'a');
    EXPECT_EQ(g_rm.mem[0xb8000 + 80 * 2 * 30], ' ');
    EXPECT_EQ(g_rm.mem[0xb8000 + 80 * 2 * 30 + 1], 0x07);
}

}  // namespace

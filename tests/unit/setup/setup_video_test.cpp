// Video mode selection against a scripted video BIOS: the VGA text modes,
// VESA modes, the prompt and the menu with typed keys.
#include <deque>
#include <map>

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
    int clock_div = 1;    // clock reads per change of the seconds
    u16 cursor = 0x0510;  // DH row, DL column
    u8 vbe_caps = 0;      // controller Capabilities (bit 0: DAC switchable)
    bool dac_switch_ok = true;
    std::vector<u16> vbe_text_extra;  // more VBE text modes: columns 100 + i, 40 rows
    struct bios_mode {
        u16 cols;
        u8 lines;
        bool graphics;  // attribute-controller mode bit
        u8 cursor_low;  // CRT register 0x0f
    };
    std::map<u8, bios_mode> bios_modes;  // plain BIOS modes 0x14.. that the BIOS takes
    u8 vga_index[0x400] = {};
    std::vector<u8> modes_set;
    std::vector<u16> vbe_modes_set;

    void SetUp() override
    {
        SetupTest::SetUp();
        adapter = 2, vbe = false, mode = 3, cols = 80, lines = 25, seconds = 0;
        clock_div = 1, cursor = 0x0510, vbe_caps = 0, dac_switch_ok = true;
        keys.clear(), modes_set.clear(), vbe_modes_set.clear(), vbe_text_extra.clear(), bios_modes.clear();
        hdr().load_mode_flags = LMF_HEAP_OK;
        setup_heap.heap_end = 0xf000;
        g_rm.bios = [this](u8 n, bios_reg_block &r) { bios(n, r); };
        bda();
        // VGA registers: a colour adapter; the attribute, graphics and CRT
        // registers read what the current BIOS mode makes them.
        g_fake_cpu.port_out = [this](u16 port, int width, u32 v) {
            if (port < sizeof vga_index)
                vga_index[port] = (u8)v;
        };
        g_fake_cpu.port_in = [this](u16 port, int) -> u32 {
            auto it = bios_modes.find(mode);
            const bios_mode *m = it == bios_modes.end() ? nullptr : &it->second;
            switch (port) {
            case 0x3cc:
                return 0x67;
            case 0x3c1:
                return vga_index[0x3c0] == 0x10 ? (m && m->graphics ? 0x01 : 0x0c) : 0;
            case 0x3cf:
                return vga_index[0x3ce] == 0x06 ? (m && m->graphics ? 0x05 : 0x0e) : 0;
            case 0x3d5:
                return vga_index[0x3d4] == 0x0f ? (m ? m->cursor_low : 0) : 0;
            }
            return 0xff;
        };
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
            r.dh = (u8)(seconds++ / clock_div % 60);
            return;
        }
        if (n != 0x10)
            return;
        switch (r.ah) {
        case 0x00: {
            u8 want = r.al & 0x7f;
            modes_set.push_back(want);
            auto it = bios_modes.find(want);
            if (want >= 0x14 && it == bios_modes.end())
                return;  // not a mode this BIOS knows: nothing changes
            mode = want;
            cols = it == bios_modes.end() ? 80 : it->second.cols;
            lines = it == bios_modes.end() ? 25 : it->second.lines;
            bda();
            return;
        }
        case 0x02:
            cursor = r.dx;
            return;
        case 0x0f:
            r.al = mode, r.bh = 0;
            return;
        case 0x03:
            r.dx = cursor, r.cx = 0x0607;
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
            vbe_controller_info c{};  // a VBE 2.0 controller block is 512 bytes
            std::memcpy(c.signature, "VESA", 4);
            c.version = 0x0200;
            c.capabilities = vbe_caps;
            c.mode_list = 0x07007000;  // 0700:7000
            c.total_memory = 0x40;     // 64 x 64 KiB
            std::memcpy(p, &c, sizeof c);
            std::vector<u16> list = {0x108, 0x101, 0x2ff};
            list.insert(list.end(), vbe_text_extra.begin(), vbe_text_extra.end());
            list.push_back(0xffff);
            std::memcpy(fake_rm_linear(0x7000 + 0x7000), list.data(), list.size() * 2);
            r.ax = 0x004f;
            return;
        }
        case 0x08:
            if (dac_switch_ok && r.bl == 0 && r.bh == 8)
                r.ax = 0x004f;
            return;
        case 0x01: {
            // Answers leave the rest of the caller's block as it was.
            vbe_mode_information m;
            std::memcpy(&m, p, sizeof m);
            bool known = true;
            if (r.cx == 0x1ff && !vbe_text_extra.empty()) {  // a text mode that reports no width
                m.attributes = 0x07, m.y_resolution = 40;
            } else if (auto it = std::find(vbe_text_extra.begin(), vbe_text_extra.end(), r.cx);
                       it != vbe_text_extra.end()) {
                m.attributes = 0x07, m.x_resolution = (u16)(100 + (it - vbe_text_extra.begin()));
                m.y_resolution = 40;
            } else if (r.cx == 0x108) {  // 80x60 text
                m.attributes = 0x07, m.x_resolution = 80, m.y_resolution = 60;
            } else if (r.cx == 0x101) {  // 640x480x8 with a frame buffer
                m.attributes = 0x9b, m.bytes_per_line = 640, m.x_resolution = 640, m.y_resolution = 480;
                m.planes = 1, m.bits_per_pixel = 8, m.memory_model = 4, m.image_pages = 3;
                m.phys_base = 0xfd000000;
            } else {
                known = false;
            }
            if (!known)
                return;
            std::memcpy(p, &m, sizeof m);
            r.ax = 0x004f;
            return;
        }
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

TEST_F(SetupVideo, HiddenCursorFlag)
{
    struct row {
        u16 cx;  // CH start line, CL end line
        bool hidden;
    } rows[] = {{0x0607, false}, {0x2607, true}, {0x0706, true}, {0x0d0e, false}};
    for (auto &r : rows) {
        SetUp();
        g_rm.bios = [&](u8 n, bios_reg_block &reg) {
            if (n == 0x10 && reg.ah == 0x03)
                reg.cx = r.cx;
        };
        setup_block.display_info.display_flags = 0;
        cursor_record();
        EXPECT_EQ((setup_block.display_info.display_flags & DISPLAY_FLAG_CURSOR_HIDDEN) != 0, r.hidden)
            << std::hex << r.cx;
    }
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

TEST_F(SetupVideo, KeepTheCurrentMode)
{
    screen_text("same");
    EXPECT_EQ(select(0x0f04), "");
    EXPECT_TRUE(modes_set.empty());
    EXPECT_EQ(count_calls(0x10, 0x02), 0);  // nothing set, nothing restored
    EXPECT_EQ(hdr().video_mode_req, 0x0f04);
    EXPECT_EQ(setup_block.display_info.text_lines, 25);
}

TEST_F(SetupVideo, AskWithoutAKey)
{
    keys = {};
    select(VIDEO_MODE_ASK);
    EXPECT_EQ(hdr().video_mode_req, 0x0f04);
    EXPECT_TRUE(modes_set.empty());
    EXPECT_GE(seconds, 31);
}

TEST_F(SetupVideo, ThirtySecondsAreThirtyClockChanges)
{
    // The wait ends after the seconds have changed 30 times, however many
    // reads that takes; a key other than space or return rings the bell and
    // starts a full 30 seconds again.
    struct row {
        int clock_div;
        std::deque<int> keys;  // after the one the prompt's flush sees
        int reads;
        bool bell;
    } rows[] = {
        {1, {}, 1 + 30, false},
        {2, {}, 1 + 2 * 30, false},
        {1, std::deque<int>(20, -1), 1 + 20 + 1 + 30, false},
    };
    rows[2].keys.push_back('q');
    rows[2].bell = true;
    for (auto &r : rows) {
        SetUp();
        clock_div = r.clock_div;
        keys = r.keys;
        keys.push_front(-1);
        std::string out = select(VIDEO_MODE_ASK);
        EXPECT_EQ(seconds, r.reads) << r.clock_div << " " << r.keys.size();
        EXPECT_EQ(out.find('\a') != std::string::npos, r.bell);
        EXPECT_EQ(hdr().video_mode_req, 0x0f04);
    }
}

TEST_F(SetupVideo, ThreeColumnMenu)
{
    // 7 VGA and 15 VESA modes: three columns, the 11th entry is "a" and
    // typing it picks position 10, the fourth VESA mode.
    vbe = true;
    for (u16 m = 0x110; m < 0x11d; m++)
        vbe_text_extra.push_back(m);
    keys = {-1, '\r', 'a', '\r'};
    std::string out = select(VIDEO_MODE_ASK);
    const char *header = "Mode: Resolution:  Type: ";
    std::string want = std::string(header) + header + header + "\r\n" +
                       "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"
                       "3 F03   80x28      VGA   4 F05   80x30      VGA   5 F06   80x34      VGA   \r\n"
                       "6 F07   80x60      VGA   7 308   80x60      VESA  8 301  640x480x8   VESA  \r\n"
                       "9 310  100x40      VESA  a 311  101x40      VESA  b 312  102x40      VESA  \r\n"
                       "c 313  103x40      VESA  d 314  104x40      VESA  e 315  105x40      VESA  \r\n"
                       "f 316  106x40      VESA  g 317  107x40      VESA  h 318  108x40      VESA  \r\n"
                       "i 319  109x40      VESA  j 31A  110x40      VESA  k 31B  111x40      VESA  \r\n"
                       "l 31C  112x40      VESA  \r\n"
                       "Enter a video mode or \"scan\" to scan for additional modes: a\r\n";
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_EQ(vbe_modes_set, (std::vector<u16>{0x111}));  // a text mode: no frame-buffer bit
    EXPECT_EQ(hdr().video_mode_req, 0x000a);
    EXPECT_EQ(setup_block.display_info.text_cols, 101);
    EXPECT_EQ(setup_block.display_info.text_lines, 40);
}

TEST_F(SetupVideo, MenuCharactersAndPositions)
{
    // A VESA mode without a width is not listed and takes no character, but
    // the position counter of a typed number still counts it; after "z" the
    // entries have no character.
    vbe = true;
    vbe_text_extra.push_back(0x1ff);
    for (u16 m = 0x110; m < 0x12c; m++)
        vbe_text_extra.push_back(m);
    keys = {-1, '\r', '9', '\r'};
    std::string out = select(VIDEO_MODE_ASK);
    EXPECT_EQ(out.find(" 3FF "), std::string::npos);
    EXPECT_NE(out.find("VESA  \r\n9 310  101x40      VESA  a 311  102x40"), std::string::npos) << out;
    EXPECT_NE(out.find("z 32A  127x40      VESA  \r\n  32B  128x40      VESA  \r\nEnter"), std::string::npos)
        << out;
    EXPECT_EQ(vbe_modes_set, (std::vector<u16>{0x1ff}));
    EXPECT_EQ(hdr().video_mode_req, 0x0009);
}

TEST_F(SetupVideo, ScanListsOnlyBiosTextModes)
{
    // The BIOS takes modes 0x54 and 0x55 as text modes; 0x60 is graphics,
    // 0x61 leaves the cursor register non-zero; everything else fails.
    bios_modes = {{0x54, {132, 43, false, 0}},
                  {0x55, {132, 25, false, 0}},
                  {0x60, {80, 25, true, 0}},
                  {0x61, {80, 25, false, 1}}};
    keys = {-1, '\r', 's', 'c', 'a', 'n', '\r', '7', '\r'};
    std::string out = select(VIDEO_MODE_ASK);
    EXPECT_NE(out.find("6 F07   80x60      VGA   \r\n"
                       "7 154  132x43      BIOS  \r\n"
                       "8 155  132x25      BIOS  \r\n"
                       "Enter"),
              std::string::npos)
        << out;
    EXPECT_EQ(video_cards[2].mode_count, 2u);
    // After the scan the first mode is back; then the choice is set.
    EXPECT_EQ(modes_set.back(), 0x54);
    EXPECT_EQ(modes_set[modes_set.size() - 2], 3);
    EXPECT_EQ(hdr().video_mode_req, 0x0007);
    EXPECT_EQ(setup_block.display_info.text_cols, 132);
    EXPECT_EQ(setup_block.display_info.text_lines, 43);

    // Below the EGA class nothing is scanned.
    SetUp();
    adapter = 0;
    bios_modes = {{0x54, {132, 43, false, 0}}};
    keys = {-1, '\r', 's', 'c', 'a', 'n', '\r', '\r'};
    select(VIDEO_MODE_ASK);
    EXPECT_EQ(modes_set, std::vector<u8>{});
    EXPECT_EQ(video_cards[2].mode_count, 0u);
}

TEST_F(SetupVideo, MenuTextAndTypedChoices)
{
    vbe = true;
    keys = {-1, '\r', 'f', '0', '0', '\r'};
    std::string out = select(VIDEO_MODE_ASK);
    EXPECT_EQ(out, "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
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
    EXPECT_EQ(count_calls(0x10, 0x02), 0);  // a graphics screen gets no text back
    EXPECT_EQ(g_rm.mem[0xb8000], 'Z');
}

TEST_F(SetupVideo, DacWidthOfPaletteModes)
{
    struct row {
        u8 caps;
        bool switch_ok;
        u8 width;
        int dac_calls;
    } rows[] = {
        {0, true, 6, 0},   // fixed 6-bit DAC: not asked
        {1, true, 8, 1},   // switchable: 8 bits as the BIOS answers
        {1, false, 6, 1},  // switching refused
    };
    for (auto &r : rows) {
        SetUp();
        vbe = true;
        vbe_caps = r.caps;
        dac_switch_ok = r.switch_ok;
        g_rm.bios = [this](u8 n, bios_reg_block &reg) {
            bool dac = n == 0x10 && reg.ax == 0x4f08;
            bios(n, reg);
            if (dac && reg.ax == 0x004f)
                reg.bh = 8;
        };
        select(0x0301);
        const display_info &d = setup_block.display_info;
        EXPECT_EQ(count_calls(0x10, 0x4f08, false), r.dac_calls) << (int)r.caps;
        for (u8 bits : {d.red_bits, d.green_bits, d.blue_bits, d.pad_bits})
            EXPECT_EQ(bits, r.width) << (int)r.caps << " " << r.switch_ok;
        for (u8 shift : {d.red_shift, d.green_shift, d.blue_shift, d.pad_shift})
            EXPECT_EQ(shift, 0);
    }
}

TEST_F(SetupVideo, RestoreIntoANarrowerScreen)
{
    // 132 columns saved, 80 after the switch: each line is cut to 80 cells
    // and the cursor column clamps to the last one.
    cols = 132;
    bda();
    cursor = 0x0a70;  // row 10, column 112
    u8 *screen = &g_rm.mem[0xb8000];
    screen[132 * 2] = 'L';  // line 1, column 0
    screen[79 * 2] = 'E';   // line 0, column 79
    screen[100 * 2] = 'X';  // line 0, column 100: cut away
    select(VIDEO_MODE_NORMAL);
    EXPECT_EQ(video_state.saved_cols, 132u);
    EXPECT_EQ(screen[80 * 2], 'L');
    EXPECT_EQ(screen[79 * 2], 'E');
    EXPECT_NE(screen[100 * 2], 'X');  // now line 1, column 20: saved line 1's cell
    EXPECT_EQ(cursor, 0x0a4f);
    EXPECT_EQ(setup_block.display_info.cursor_col, 79);
    EXPECT_EQ(setup_block.display_info.cursor_row, 10);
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
    // 25 saved lines come back into 50; the new lines are blank cells. A
    // screen of 50 lines counts as 25 before the adapter is known.
    lines = 50;
    bda();
    screen_text("abc");
    g_rm.mem[0xb8000 + 80 * 2 * 30] = 'Q';
    select(VIDEO_MODE_EXTENDED);
    EXPECT_EQ(video_state.saved_lines, 25u);
    EXPECT_EQ(g_rm.mem[0xb8000], 'a');
    EXPECT_EQ(g_rm.mem[0xb8000 + 80 * 2 * 30], ' ');
    EXPECT_EQ(g_rm.mem[0xb8000 + 80 * 2 * 30 + 1], 0x07);
}

}  // namespace

// Screen mode selection: the loader's request or the user's choice from a
// menu of the VGA, VESA and (on "scan") plain BIOS modes; the resulting
// screen is described in the block's display_info.
#include "image/setup/video.h"
#include "arch/realmode.h"
#include "image/setup/setup.h"

// Sets the screen mode and describes the resulting screen in setup_block.display_info.
// video_select records and saves the current text screen, probes the cards and applies the
// requested mode, turning to the menu when asked to or when a mode fails. The cards in video_cards
// supply a probe that lists modes and a set function that switches to one; the VESA and BIOS lists
// grow on the setup heap behind the saved screen. video_state carries the shared results, such as
// forced sizes and the need to restore the screen. card_vga_probe must run before the BIOS scan,
// which depends on its adapter_class.
video_select_state video_state;
vbe_mode_information vbe_mode_info;
vbe_controller_info vbe_ctrl_info;

static display_info &di() { return setup_block.display_info; }

static const video_mode_entry cga_modes[] = {{0x0f00, 80, 25, 0}};
static const video_mode_entry ega_modes[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
// 0x0f04 is absent because video_mode_apply takes it as "leave the screen as it is".
static const video_mode_entry vga_modes[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

struct vga_mode_list {
    const char *name;
    const video_mode_entry *modes;
    u32 count;
};
// Indexed by adapter_class, so the order must match the values card_vga_probe assigns: 0, 1 for
// EGA and 2 for VGA.
static const vga_mode_list vga_mode_lists[3] = {
    {"CGA/MDA/HGC", cga_modes, 1},
    {"EGA", ega_modes, 2},
    {"VGA", vga_modes, 7},
};

// The probes write to their own entries by index, so the order is fixed. The last two numbers give
// a range of IDs that can be tried without being listed: 0x200 to 0x3ff for VESA, 0x100 to 0x17f
// for BIOS.
video_card_record video_cards[VIDEO_CARD_COUNT] = {
    {"VGA", card_vga_set, card_vga_probe, nullptr, 0, 0, 0, 0},
    {"VESA", card_vesa_set, card_vesa_probe, nullptr, 0, 0, 0x200, 0x200},
    {"BIOS", card_bios_set, card_bios_probe, nullptr, 0, 1, 0x100, 0x80},
};

// ---------------------------------------------------------------------------
// BIOS helpers

static void int10(bios_reg_block *r) { bios_call(0x10, r, r); }

static void int10_ax_bl(u16 ax, u8 bl)
{
    bios_reg_block r;
    bios_regs_init(&r);
    r.ax = ax;
    r.bl = bl;
    int10(&r);
}

// Returns AX, where 0x004f means that the function is supported and succeeded.
static u16 vbe_call(bios_reg_block *r)
{
    bios_call(0x10, r, r);
    return r->ax;
}

bool key_waiting()
{
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x01;
    bios_call(0x16, &r, &r);
    return !(r.eflags & FLAG_ZF);
}

int key_read()
{
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x00;
    bios_call(0x16, &r, &r);
    return r.al;
}

void keys_flush()
{
    while (key_waiting())
        key_read();
}

// The BIOS gives the seconds in BCD, so the result is good for noticing a change, not for
// arithmetic.
int clock_seconds()
{
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x02;
    bios_call(0x1a, &r, &r);
    return r.dh;
}

int key_wait_30s()
{
    int last = clock_seconds();
    int changes = 0;
    for (;;) {
        if (key_waiting())
            return key_read();
        int now = clock_seconds();
        if (now != last) {
            last = now;
            // Counts changes of the second rather than subtracting times, so passing from 59 to 0
            // needs no care. The first change may come at once, which makes the wait between 29
            // and 30 seconds. A timeout returns 0.
            if (++changes >= 30)
                return 0;
        }
    }
}

// Bit 0 of the miscellaneous output register tells whether the CRTC answers at the colour or the
// monochrome ports.
u16 crtc_port() { return (setup_port_hooks.in_byte(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

static u8 vga_reg_read(u16 port, u8 index)
{
    setup_port_hooks.out_byte(index, port);
    return setup_port_hooks.in_byte((u16)(port + 1));
}

static void vga_reg_write(u16 port, u8 index, u8 value)
{
    // One word write reaches both ports: the low byte goes to the index port and the high byte to
    // the data port after it.
    setup_port_hooks.out_word((u16)(value << 8 | index), port);
}

// Leaves FS at 0, so a caller that was reading or writing through another segment must set FS
// again afterwards.
static u8 bda_byte(u32 off)
{
    rm_set_fs(0);
    return rm_rdfs8(off);
}

static u16 bda_word(u32 off)
{
    rm_set_fs(0);
    return rm_rdfs16(off);
}

// ---------------------------------------------------------------------------
// Screen state

void cursor_record()
{
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x03;
    r.bh = 0;
    int10(&r);
    di().cursor_col = r.dl;
    di().cursor_row = r.dh;
    // The cursor counts as hidden when bit 5 of CH is set or when its last scan line lies above
    // its first.
    if ((r.ch & 0x20) || (r.cl & 0x1f) < (r.ch & 0x1f))
        di().display_flags |= DISPLAY_FLAG_CURSOR_HIDDEN;
}

void video_state_record()
{
    cursor_record();
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x0f;
    int10(&r);
    di().text_mode = r.al & 0x7f;
    di().text_page = r.bh;
    video_state.text_segment = di().text_mode == DISPLAY_TEXT_MODE_MONO ? 0xb000 : 0xb800;
    di().char_height = bda_word(0x485);
    u32 cols = bda_word(0x44a);
    // The BIOS data area holds the row count minus one at 0x484; adapter class 0 does not use that
    // byte and gets 25 lines.
    u32 lines = video_state.adapter_class ? bda_byte(0x484) + 1u : 25u;
    // Forced sizes win because modes made by programming the CRTC directly are unknown to the BIOS
    // data area.
    if (video_state.forced_cols)
        cols = video_state.forced_cols;
    if (video_state.forced_lines)
        lines = video_state.forced_lines;
    di().text_cols = (u8)cols;
    di().text_lines = (u8)lines;
}

static void heap_align2() { setup_heap.heap_ptr = (setup_heap.heap_ptr + 1) & ~1u; }

static void screen_save()
{
    video_select_state &s = video_state;
    s.saved_cols = di().text_cols;
    s.saved_lines = di().text_lines;
    s.saved_cursor_col = di().cursor_col;
    s.saved_cursor_row = di().cursor_row;
    // A cell is a character and an attribute byte: 80x25 takes 4000 bytes.
    u32 bytes = s.saved_cols * s.saved_lines * 2;
    // Keeps 512 bytes free for the mode lists that follow on the heap. When there is no room,
    // saved_cells is not set here, and video_select skips the restore if it is zero.
    if (setup_heap_room() < bytes + 512)
        return;
    heap_align2();
    if (setup_heap_room() < bytes)
        return;
    rm_set_fs(s.text_segment);
    copy_in_from_segment(rm_ds_ptr(setup_heap.heap_ptr), 0, bytes);
    s.saved_cells = setup_heap.heap_ptr;
    setup_heap.heap_ptr += bytes;
}

// Copies row by row because the new width may differ from the saved one. Going from 80x25 to
// 80x50, rows 0 to 24 come from the copy and rows 25 to 49 are blanked; a smaller screen drops
// what does not fit.
static void screen_restore()
{
    video_select_state &s = video_state;
    u32 cols = di().text_cols, lines = di().text_lines;
    // A space with attribute 7, light grey on black.
    const u16 blank = 0x0720;
    rm_set_fs(s.text_segment);
    const u8 *saved = (const u8 *)rm_ds_ptr(s.saved_cells);
    for (u32 y = 0; y < lines; y++) {
        u32 dst = y * cols * 2;
        u32 x = 0;
        if (y < s.saved_lines) {
            u32 n = s.saved_cols < cols ? s.saved_cols : cols;
            copy_out_to_segment(dst, saved + y * s.saved_cols * 2, n * 2);
            x = n;
        }
        for (; x < cols; x++)
            rm_wrfs16(dst + x * 2, blank);
    }
    u32 col = s.saved_cursor_col, row = s.saved_cursor_row;
    // The saved position may lie outside a smaller screen, so it is moved to the last column or
    // row.
    if (col >= cols)
        col = cols - 1;
    if (row >= lines)
        row = lines - 1;
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x02;
    r.bh = 0;
    r.dh = (u8)row;
    r.dl = (u8)col;
    int10(&r);
    cursor_record();
}

// ---------------------------------------------------------------------------
// Cards

void video_cards_probe(int unsafe)
{
    // One pass per value of unsafe: a second "scan" neither switches through the modes again nor
    // takes more heap.
    if (video_state.cards_probed[unsafe])
        return;
    video_state.cards_probed[unsafe] = 1;
    for (auto &card : video_cards)
        if ((int)card.unsafe == unsafe)
            card.mode_count = card.probe ? (u32)card.probe() : 0;
}

bool video_mode_listed(u16 id)
{
    for (auto &card : video_cards)
        for (u32 i = 0; i < card.mode_count; i++)
            if (card.modes[i].id == id)
                return true;
    return false;
}

int card_vga_probe()
{
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x12;
    r.bl = 0x10;
    int10(&r);
    di().ega_info_bx = r.bx;
    u8 cls = 0;
    // BL comes back unchanged when there is no EGA or later adapter, which leaves class 0. The
    // next call is answered with 0x1a in AL only by a VGA, which separates class 2 from class 1.
    if (r.bl != 0x10) {
        bios_regs_init(&r);
        r.ax = 0x1a00;
        int10(&r);
        if (r.al == 0x1a) {
            cls = 2;
            di().display_kind = DISPLAY_VGA_TEXT;
        } else {
            cls = 1;
        }
    }
    video_state.adapter_class = cls;
    video_cards[0].name = vga_mode_lists[cls].name;
    video_cards[0].modes = (video_mode_entry *)vga_mode_lists[cls].modes;
    return (int)vga_mode_lists[cls].count;
}

static void font_8point()
{
    // Loads the 8x8 font, which turns 400 scan lines into 50 rows.
    int10_ax_bl(0x1112, 0);
    int10_ax_bl(0x1200, 0x20);
    int10_ax_bl(0x1201, 0x34);
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x01;
    r.cx = 0x0607;
    int10(&r);
}

static void font_14point()
{
    // Loads the 8x14 font: 400 scan lines then hold 28 rows.
    int10_ax_bl(0x1111, 0);
    int10_ax_bl(0x1201, 0x34);
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x01;
    r.cx = 0x0b0c;
    int10(&r);
}

static void timings_480()
{
    u16 port = crtc_port();
    // Register 0x11 must come first: its value has bit 7 clear, which lifts the write protection
    // of registers 0 to 7, and 0x06 and 0x07 are among those.
    static const u8 regs[][2] = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                                 {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}};
    for (auto &rv : regs)
        vga_reg_write(port, rv[0], rv[1]);
    u8 misc = setup_port_hooks.in_byte(0x3cc);
    // Keeps the colour/monochrome and clock bits and sets both sync polarities negative, which
    // tells the monitor to expect 480 lines.
    setup_port_hooks.out_byte((u8)((misc & 0x0d) | 0xe2), 0x3c2);
}

static void vertical_end(u32 n)
{
    u16 port = crtc_port();
    vga_reg_write(port, 0x07, 0x3e);
    // Holds only the low eight bits; bit 8 of the line number comes from the 0x3e written to
    // register 7. For 480 the end is 479, or 0x1df, and 0xdf goes here, so n must lie between 257
    // and 512.
    vga_reg_write(port, 0x12, (u8)((n - 1) & 0xff));
}

int card_vga_set(video_mode_entry *e)
{
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x0f;
    int10(&r);
    // Starts from a plain text mode, so that the fonts and timings below do not build on an
    // earlier choice. A monochrome screen stays in mode 7.
    u8 mode = (r.al & 0x7f) == 7 ? 7 : 3;
    bios_regs_init(&r);
    r.ah = 0x00;
    r.al = mode;
    int10(&r);
    video_state.restore_needed = 1;
    video_state.forced_cols = e->cols;
    video_state.forced_lines = e->rows;
    switch (e->id) {
    case 0x0f01:
        font_8point();
        break;
    case 0x0f02:
        // The choice of 350 scan lines takes effect at the next mode set, hence the second switch
        // to mode 3 before the font is loaded. 350 lines of 8-line characters give 43 rows.
        int10_ax_bl(0x1201, 0x30);
        int10_ax_bl(0x0003, 0);
        font_8point();
        break;
    case 0x0f03:
        font_14point();
        break;
    case 0x0f05:
        // With the 16-line font of the mode set above, 480 lines give 30 rows.
        timings_480();
        vertical_end(480);
        break;
    case 0x0f06:
        // 34 rows of 14 lines need 476 lines, so the display ends slightly early.
        timings_480();
        font_14point();
        vertical_end(476);
        break;
    case 0x0f07:
        // 480 lines divided by 8 give 60 rows.
        timings_480();
        font_8point();
        vertical_end(480);
        break;
    default:
        break;
    }
    return 0;
}

static bool vbe_mode_info_get(u16 mode)
{
    // Cleared first so that fields the BIOS does not fill in read as zero instead of keeping the
    // previous mode's values.
    memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
    bios_reg_block r;
    bios_regs_init(&r);
    r.ax = 0x4f01;
    r.cx = mode;
    r.edi = rm_ds_off(&vbe_mode_info);
    return vbe_call(&r) == 0x004f;
}

static bool vbe_text_mode(u16 attrs)
{
    return (attrs & (VBE_MODE_SUPPORTED | VBE_MODE_TTY_OUTPUT | VBE_MODE_GRAPHICS)) ==
           (VBE_MODE_SUPPORTED | VBE_MODE_TTY_OUTPUT);
}

static bool vbe_lfb_graphics(u16 attrs)
{
    constexpr u16 want = VBE_MODE_SUPPORTED | VBE_MODE_COLOR | VBE_MODE_GRAPHICS | VBE_MODE_LINEAR_FB;
    return (attrs & want) == want;
}

int card_vesa_probe()
{
    heap_align2();
    video_card_record &card = video_cards[1];
    card.modes = (video_mode_entry *)rm_ds_ptr(setup_heap.heap_ptr);
    bios_reg_block r;
    bios_regs_init(&r);
    r.ax = 0x4f00;
    r.edi = rm_ds_off(&vbe_ctrl_info);
    if (vbe_call(&r) != 0x004f)
        return 0;
    const char *sig = vbe_ctrl_info.signature;
    // Needs VBE 1.2 or later.
    if (sig[0] != 'V' || sig[1] != 'E' || sig[2] != 'S' || sig[3] != 'A' || vbe_ctrl_info.version <= 0x0101)
        return 0;
    u32 list = vbe_ctrl_info.mode_list;
    u16 seg = (u16)(list >> 16);
    u32 off = list & 0xffff;
    int added = 0;
    for (;; off += 2) {
        // Set again each round, so that the list read does not depend on what FS holds after the
        // mode query.
        rm_set_fs(seg);
        u16 mode = rm_rdfs16(off);
        if (mode == 0xffff)
            break;
        if (setup_heap_room() < sizeof(video_mode_entry))
            break;
        // Larger numbers would leave the card's ID range, whose last ID 0x3ff is 0x200 + 0x1ff.
        if (mode > 0x1ff)
            continue;
        if (!vbe_mode_info_get(mode))
            continue;
        u16 attrs = vbe_mode_info.attributes;
        // The ID is the VBE number plus 0x200, so 0x103 becomes 0x303; card_vesa_set subtracts it
        // again. A depth of 0 marks a text mode.
        video_mode_entry e{(u16)(0x200 + mode), vbe_mode_info.x_resolution, vbe_mode_info.y_resolution, 0};
        if (!vbe_text_mode(attrs)) {
            u8 model = vbe_mode_info.memory_model;
            // A graphics mode is listed only with a linear frame buffer, one plane and
            // packed-pixel or direct colour.
            if (!vbe_lfb_graphics(attrs) ||
                (model != VBE_MODEL_PACKED_PIXEL && model != VBE_MODEL_DIRECT_COLOR) ||
                vbe_mode_info.planes != 1)
                continue;
            e.depth = vbe_mode_info.bits_per_pixel;
        }
        *(video_mode_entry *)rm_ds_ptr(setup_heap.heap_ptr) = e;
        // The entries must lie back to back from card.modes, so nothing else may take heap during
        // this loop.
        setup_heap.heap_ptr += sizeof(video_mode_entry);
        added++;
    }
    return added;
}

int card_vesa_set(video_mode_entry *e)
{
    u16 mode = (u16)(e->id - 0x200);
    // Queried again because vbe_mode_info holds the last mode probed, and the ID may not come from
    // the list at all.
    if (!vbe_mode_info_get(mode))
        return -1;
    u16 attrs = vbe_mode_info.attributes;
    bool text = vbe_text_mode(attrs);
    if (!text) {
        if (!vbe_lfb_graphics(attrs))
            return -1;
        // Bit 14 asks the BIOS for the linear frame buffer instead of the banked window.
        mode |= 0x4000;
    }
    bios_reg_block r;
    bios_regs_init(&r);
    r.ax = 0x4f02;
    r.bx = mode;
    if (vbe_call(&r) != 0x004f)
        return -1;
    video_state.graphics_active = text ? 0 : 1;
    if (text) {
        video_state.forced_cols = e->cols;
        video_state.forced_lines = e->rows;
        video_state.restore_needed = 1;
        return 0;
    }
    display_info &d = di();
    const vbe_mode_information &m = vbe_mode_info;
    d.display_kind = DISPLAY_VESA_LFB;
    d.vbe_mode_attrs = attrs;
    d.fb_line_bytes = m.bytes_per_line;
    d.fb_width = m.x_resolution;
    d.fb_height = m.y_resolution;
    d.fb_depth = m.bits_per_pixel;
    d.fb_pages = m.image_pages;
    d.fb_base_low = m.phys_base;
    d.red_bits = m.red_mask_size;
    d.red_shift = m.red_field_position;
    d.green_bits = m.green_mask_size;
    d.green_shift = m.green_field_position;
    d.blue_bits = m.blue_mask_size;
    d.blue_shift = m.blue_field_position;
    d.pad_bits = m.rsvd_mask_size;
    d.pad_shift = m.rsvd_field_position;
    // VBE counts this memory in units of 64 KiB.
    d.fb_size = vbe_ctrl_info.total_memory;
    if (d.fb_depth <= 8) {
        // Palette modes have no colour fields of their own, so the DAC width is reported instead.
        // It is 6 bits unless the BIOS can switch it; BH then returns the width actually set,
        // which need not be the 8 requested.
        u8 width = 6;
        if (vbe_ctrl_info.capabilities & VBE_CAP_DAC_SWITCHABLE) {
            bios_regs_init(&r);
            r.ax = 0x4f08;
            r.bl = 0;
            r.bh = 8;
            if (vbe_call(&r) == 0x004f)
                width = r.bh;
        }
        d.red_bits = d.green_bits = d.blue_bits = d.pad_bits = width;
        d.red_shift = d.green_shift = d.blue_shift = d.pad_shift = 0;
    }
    bios_regs_init(&r);
    r.ax = 0x4f0a;
    r.bl = 0;
    // The protected-mode interface is optional: without it the mode still counts as set.
    if (vbe_call(&r) == 0x004f) {
        d.vbe_pm_seg = r.es;
        d.vbe_pm_off = r.di;
    }
    return 0;
}

// Reads the mode back to learn whether the switch worked. If the BIOS ended up in neither the
// requested nor the last recorded text mode, the recorded one is set again before failing.
int bios_mode_switch(u8 mode)
{
    bios_reg_block r;
    bios_regs_init(&r);
    r.ah = 0x00;
    r.al = mode;
    int10(&r);
    bios_regs_init(&r);
    r.ah = 0x0f;
    int10(&r);
    video_state.restore_needed = 1;
    if ((r.al & 0x7f) == mode)
        return 0;
    if ((r.al & 0x7f) != di().text_mode) {
        bios_regs_init(&r);
        r.ah = 0x00;
        r.al = di().text_mode;
        int10(&r);
    }
    return -1;
}

int card_bios_set(video_mode_entry *e) { return bios_mode_switch((u8)e->id); }

int card_bios_probe()
{
    if (video_state.adapter_class != 1 && video_state.adapter_class != 2)
        return 0;
    // The scan really switches through the modes, so the starting one is kept here and set again
    // at the end.
    u8 saved_mode = di().text_mode;
    heap_align2();
    video_card_record &card = video_cards[2];
    card.modes = (video_mode_entry *)rm_ds_ptr(setup_heap.heap_ptr);
    int added = 0;
    // IDs are the BIOS mode number plus 0x100, so this tries modes 0x14 to 0x7f.
    for (u16 id = 0x114; id <= 0x17f; id++) {
        if (setup_heap_room() < sizeof(video_mode_entry))
            break;
        if (video_mode_listed(id))
            continue;
        if (bios_mode_switch((u8)(id - 0x100)) != 0)
            continue;
        u8 attr = vga_reg_read(0x3c0, 0x10);
        u8 graphics = vga_reg_read(0x3ce, 0x06);
        // Bit 0 in either register means graphics, and only text modes are wanted.
        if ((attr & 1) || (graphics & 1))
            continue;
        // A fresh text mode has its cursor at the top left, so the low byte of the cursor address
        // should read 0.
        if (vga_reg_read(crtc_port(), 0x0f) != 0)
            continue;
        video_mode_entry e{id, bda_word(0x44a), (u16)(bda_byte(0x484) + 1), 0};
        *(video_mode_entry *)rm_ds_ptr(setup_heap.heap_ptr) = e;
        setup_heap.heap_ptr += sizeof(video_mode_entry);
        added++;
    }
    bios_mode_switch(saved_mode);
    return added;
}

// ---------------------------------------------------------------------------
// Applying a mode

int video_mode_apply(u16 mode)
{
    if (mode == 0x0f04)
        return 0;
    if (mode == VIDEO_MODE_NORMAL)
        mode = 0x0f00;
    else if (mode == VIDEO_MODE_EXTENDED)
        mode = 0x0f01;
    // Bit 15 is not part of the number; it asks for the vertical end to be recomputed below.
    u16 m = mode & 0x7fff;
    video_card_record *hit = nullptr;
    video_mode_entry *entry = nullptr;
    u32 p = 0;
    for (auto &card : video_cards) {
        for (u32 i = 0; i < card.mode_count && !hit; i++) {
            video_mode_entry &e = card.modes[i];
            bool shown = e.cols || e.rows;
            // A mode can be named by its position among the entries with a size, by its ID, or by
            // its rows and columns: 80x50 is 0x3250, as 50 is 0x32 and 80 is 0x50.
            if ((m == p && shown) || m == e.id || m == (u16)((e.rows << 8) + e.cols)) {
                hit = &card;
                entry = &e;
            } else if (shown) {
                p++;
            }
        }
        if (hit)
            break;
    }
    // Stands in for an unlisted mode. Its zero size means that no size is forced, so the BIOS data
    // decides.
    video_mode_entry temp{m, 0, 0, 0};
    if (!hit) {
        for (auto &card : video_cards) {
            if (card.ext_count && m >= card.ext_first && m < card.ext_first + card.ext_count) {
                hit = &card;
                entry = &temp;
                break;
            }
        }
        if (!hit)
            return -1;
    }
    int rc = hit->set(entry);
    if (rc)
        return rc;
    if (mode & 0x8000) {
        u32 h = bda_byte(0x485);
        u32 rows = video_state.forced_lines ? video_state.forced_lines : bda_byte(0x484) + 1u;
        // The last scan line shown: 25 rows of 16 lines give 399, or 0x18f.
        u32 end = rows * h - 1;
        u16 port = crtc_port();
        // Lifts the write protection of registers 0 to 7, without which the write to register 7
        // below would be lost.
        vga_reg_write(port, 0x11, (u8)(vga_reg_read(port, 0x11) & 0x7f));
        vga_reg_write(port, 0x12, (u8)(end & 0xff));
        u8 ov = vga_reg_read(port, 0x07);
        // Bits 8 and 9 of the end go to bits 1 and 6 of the overflow register; the mask 0xbd
        // clears just those two. For 0x18f, bit 1 is set and bit 6 stays clear.
        vga_reg_write(port, 0x07, (u8)((ov & 0xbd) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Menu

static void menu_show()
{
    u32 total = 0;
    for (auto &card : video_cards)
        total += card.mode_count;
    int columns = total > 19 ? 3 : 1;
    for (int c = 0; c < columns; c++)
        setup_put_string("Mode: Resolution:  Type: ");
    setup_put_char('\n');
    int index = 0, on_line = 0;
    for (auto &card : video_cards) {
        for (u32 i = 0; i < card.mode_count; i++) {
            const video_mode_entry &e = card.modes[i];
            if (!e.cols || !e.rows)
                continue;
            // The label is the digit that digit36 reads back, so "a" selects position 10. From
            // position 36 on there is no label and the mode must be given by its ID.
            char ch = index < 10 ? (char)('0' + index) : index < 36 ? (char)('a' + index - 10) : ' ';
            index++;
            char rows[16];
            if (e.depth)
                setup_format(rows, "%dx%d", e.rows, e.depth);
            else
                setup_format(rows, "%d", e.rows);
            u32 id = e.id ? e.id : (u32)(e.rows << 8) + e.cols;
            setup_print("%c %03X %4dx%-7s %-6s", ch, id, e.cols, rows, card.name);
            if (++on_line == columns) {
                setup_put_char('\n');
                on_line = 0;
            }
        }
    }
    if (on_line)
        setup_put_char('\n');
}

static bool is_alnum(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Expects a character that passed is_alnum; both cases give the same value.
static int digit36(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Up to four digits or letters; returns how many were entered.
static int menu_input(u32 *value)
{
    setup_put_string("Enter a video mode or \"scan\" to scan for additional modes: ");
    char typed[4];
    int n = 0;
    for (;;) {
        int k = key_read();
        if (k == 8) {
            if (n) {
                setup_put_string("\b \b");
                n--;
            }
        } else if (is_alnum(k)) {
            if (n < 4) {
                typed[n++] = (char)k;
                setup_put_char(k);
            }
        } else if (k == '\r') {
            setup_put_char('\n');
            break;
        }
    }
    // Digits count up to 35 but the base is 16, so hexadecimal IDs read normally while letters
    // beyond f carry over.
    u32 v = 0;
    for (int i = 0; i < n; i++)
        v = v * 16 + (u32)digit36(typed[i]);
    *value = v;
    return n;
}

// 28, 12, 10 and 23 in base 16 add up to 117943. Four hexadecimal digits reach only 0xffff, so no
// such number can be mistaken for it.
static constexpr u32 MODE_INPUT_SCAN = 0x1ccb7;  // "scan" in the menu's digits

static u16 ask_user()
{
    setup_put_string("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    // Drops keys pressed earlier, which would otherwise answer the prompt at once.
    keys_flush();
    for (;;) {
        int k = key_wait_30s();
        if (k == 0 || k == ' ')
            return 0x0f04;
        if (k == '\r')
            break;
        // Any other key rings the bell and starts the 30 seconds again.
        setup_put_char(7);
    }
    for (;;) {
        menu_show();
        u32 v;
        if (menu_input(&v) == 0)
            return 0x0f04;
        if (v != MODE_INPUT_SCAN)
            return (u16)v;
        // The loop then shows the menu again with the modes found by the BIOS scan added.
        video_cards_probe(1);
    }
}

void edid_record()
{
    // Filled first, so that the block holds a known pattern if the display cannot be read. The
    // version check relies on card_vesa_probe having run.
    memset(setup_block.display_edid, BOOT_INFO_EDID_FILL, sizeof setup_block.display_edid);
    if (vbe_ctrl_info.version < 0x0200)
        return;
    bios_reg_block r;
    bios_regs_init(&r);
    r.ax = 0x4f15;
    r.bl = 0;
    r.es = 0;
    r.di = 0;
    // The first call only asks whether the service exists; the second reads block 0 into the
    // buffer.
    if (vbe_call(&r) != 0x004f)
        return;
    bios_regs_init(&r);
    r.ax = 0x4f15;
    r.bl = 1;
    r.cx = 0;
    r.dx = 0;
    r.edi = rm_ds_off(setup_block.display_edid);
    vbe_call(&r);
}

void video_select()
{
    u16 mode = setup_block.boot_header.video_mode_req;
    // Starts the heap afresh: the saved screen comes first and the mode lists follow it, so the
    // save must precede the probes.
    setup_heap.heap_ptr = setup_mem_end();
    video_state_record();
    screen_save();
    video_cards_probe(0);
    bool ask = mode == VIDEO_MODE_ASK;
    for (;;) {
        if (ask)
            mode = ask_user();
        if (video_mode_apply(mode) == 0)
            break;
        setup_print("Undefined video mode number: %x\n", mode);
        // After a failure the menu is used whatever was requested, since the same number would
        // fail again.
        ask = true;
    }
    // Stores the mode that was applied, which may differ from the request after a visit to the
    // menu.
    setup_block.boot_header.video_mode_req = mode;
    edid_record();
    // In a graphics mode, card_vesa_set has already described the screen, and recording text
    // values would mix into that.
    if (!video_state.graphics_active)
        video_state_record();
    // Comes after the state is recorded, because the restore uses the new columns, lines and text
    // segment.
    if (video_state.restore_needed && !video_state.graphics_active && video_state.saved_cells)
        screen_restore();
}

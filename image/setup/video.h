// Video mode selection internals, shared with the tests.
#pragma once

#include "image/setup/setup.h"

struct video_mode_entry {
    u16 id;
    u16 cols;   // or width in pixels
    u16 rows;   // or height
    u16 depth;  // bits per pixel; 0 for text
};

struct video_card_record {
    const char *name;
    int (*set)(video_mode_entry *e);
    int (*probe)();
    video_mode_entry *modes;
    u32 mode_count;
    u32 unsafe;
    u16 ext_first;
    u16 ext_count;
};

inline constexpr int VIDEO_CARD_COUNT = 3;
extern video_card_record video_cards[VIDEO_CARD_COUNT];

struct video_select_state {
    u32 saved_cols, saved_lines, saved_cursor_col, saved_cursor_row;
    u32 saved_cells;  // heap offset of the saved screen; 0 = none
    u16 text_segment;
    u8 graphics_active;
    u8 restore_needed;
    u32 forced_lines, forced_cols;
    u8 adapter_class;
    u8 cards_probed[2];
};
extern video_select_state video_state;
extern u8 vbe_mode_info[256];
extern u8 vbe_ctrl_info[512];

void video_state_record();
void cursor_record();
void video_cards_probe(int unsafe);
bool video_mode_listed(u16 id);
int video_mode_apply(u16 mode);
int card_vga_probe();
int card_vga_set(video_mode_entry *e);
int card_vesa_probe();
int card_vesa_set(video_mode_entry *e);
int card_bios_probe();
int card_bios_set(video_mode_entry *e);
int bios_mode_switch(u8 mode);
void edid_record();
bool key_waiting();
int key_read();
void keys_flush();
int clock_seconds();
int key_wait_30s();
u16 crtc_port();

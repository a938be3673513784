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

// VBE controller information (function 4F00h). A VBE 2.0 or later BIOS
// fills 512 bytes, not the 256 of VBE 1.x: room for all of it, so nothing
// after it is hit.
struct [[gnu::packed]] vbe_controller_info {
    char signature[4];  // "VESA"
    u16 version;        // BCD, 0x0200 for 2.0
    u32 oem_string;     // real-mode far pointer
    u32 capabilities;
    u32 mode_list;     // real-mode far pointer (segment << 16 | offset)
    u16 total_memory;  // in 64 KiB blocks
    u8 rest[492];      // OEM fields and the BIOS's scratch area
};
static_assert(sizeof(vbe_controller_info) == 512);
static_assert(__builtin_offsetof(vbe_controller_info, version) == 4);
static_assert(__builtin_offsetof(vbe_controller_info, capabilities) == 10);
static_assert(__builtin_offsetof(vbe_controller_info, mode_list) == 14);
static_assert(__builtin_offsetof(vbe_controller_info, total_memory) == 18);

inline constexpr u32 VBE_CAP_DAC_SWITCHABLE = 1u << 0;

// VBE mode information (function 4F01h).
struct [[gnu::packed]] vbe_mode_information {
    u16 attributes;
    u8 window_a, window_b;
    u16 window_granularity, window_size;
    u16 window_a_segment, window_b_segment;
    u32 window_function;
    u16 bytes_per_line;
    u16 x_resolution, y_resolution;  // pixels, or characters in a text mode
    u8 x_char_size, y_char_size;
    u8 planes;
    u8 bits_per_pixel;
    u8 banks;
    u8 memory_model;
    u8 bank_size;
    u8 image_pages;
    u8 reserved_1e;
    u8 red_mask_size, red_field_position;
    u8 green_mask_size, green_field_position;
    u8 blue_mask_size, blue_field_position;
    u8 rsvd_mask_size, rsvd_field_position;
    u8 direct_color_mode_info;
    u32 phys_base;  // linear frame buffer (VBE 2.0)
    u8 rest[212];
};
static_assert(sizeof(vbe_mode_information) == 256);
static_assert(__builtin_offsetof(vbe_mode_information, bytes_per_line) == 16);
static_assert(__builtin_offsetof(vbe_mode_information, x_resolution) == 18);
static_assert(__builtin_offsetof(vbe_mode_information, y_resolution) == 20);
static_assert(__builtin_offsetof(vbe_mode_information, planes) == 24);
static_assert(__builtin_offsetof(vbe_mode_information, bits_per_pixel) == 25);
static_assert(__builtin_offsetof(vbe_mode_information, memory_model) == 27);
static_assert(__builtin_offsetof(vbe_mode_information, image_pages) == 29);
static_assert(__builtin_offsetof(vbe_mode_information, red_mask_size) == 31);
static_assert(__builtin_offsetof(vbe_mode_information, rsvd_field_position) == 38);
static_assert(__builtin_offsetof(vbe_mode_information, phys_base) == 40);

// Mode attribute bits.
inline constexpr u16 VBE_MODE_SUPPORTED = 1u << 0;
inline constexpr u16 VBE_MODE_TTY_OUTPUT = 1u << 2;
inline constexpr u16 VBE_MODE_COLOR = 1u << 3;
inline constexpr u16 VBE_MODE_GRAPHICS = 1u << 4;
inline constexpr u16 VBE_MODE_LINEAR_FB = 1u << 7;
// Memory models the frame buffer may use.
inline constexpr u8 VBE_MODEL_PACKED_PIXEL = 4;
inline constexpr u8 VBE_MODEL_DIRECT_COLOR = 6;

extern vbe_mode_information vbe_mode_info;
extern vbe_controller_info vbe_ctrl_info;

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

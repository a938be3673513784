// The command line from the image's load options, the options that steer
// the stub itself, the frame-buffer request of "video=efifb:" and the
// options that switch physical randomisation off. What they record lives in
// the run state (stub_state.h): stub_options, graphics_option,
// kaslr_disabling_option_found and stub_loglevel.
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"

struct stub_option_record {
    s32 mem_encrypt;  // 1 "mem_encrypt=on", -1 "=off", 0 not given
    u8 nokaslr;
    u8 nochunk;
    u8 disable_early_pci_dma;
    u8 nosoftreserve;
    u8 noinitrd;
    u8 no5lvl;
};

inline constexpr u32 GRAPHICS_NONE = 0;
inline constexpr u32 GRAPHICS_MODE = 1;
inline constexpr u32 GRAPHICS_RESOLUTION = 2;
inline constexpr u32 GRAPHICS_AUTO = 3;
inline constexpr u32 GRAPHICS_LIST = 4;

struct graphics_option_record {
    u32 kind;
    u32 mode_or_width;  // mode number (GRAPHICS_MODE) or width (GRAPHICS_RESOLUTION)
    u32 height;
    s32 pixel_format;  // -1 any, 0 rgb, 1 bgr
    u8 depth;          // bits per pixel, 0 any
};

inline constexpr u32 KASLR_DISABLING_OPTION_BYTES = 14;
inline constexpr u32 KASLR_DISABLING_OPTION_COUNT = 3;
// "mem=", "memmap=", "hugepages=", NUL-padded.
extern const char kaslr_disabling_options[KASLR_DISABLING_OPTION_COUNT][KASLR_DISABLING_OPTION_BYTES];

// The longest command line the stub makes, without its NUL.
inline constexpr u32 STUB_CMDLINE_MAX = 2047;

// The UTF-8 command line from the loaded image's load options (interface in
// the firmware's width), in EfiLoaderData pool; null only when that buffer
// could not be allocated. A null LoadOptions gives the empty text whatever
// LoadOptionsSize says.
char *load_options_to_cmdline(const void *loaded_image);

// Replaces a whole EFI_LOAD_OPTION record by its OptionalData (null when
// empty); leaves anything else unchanged.
void unwrap_load_option_descriptor(const void **options, u32 *size);

// Success, or the firmware's status when the scan copy was not allocated.
efi_status scan_cmdline_for_stub_options(const char *cmdline);

// s is the text after "efifb:".
void parse_framebuffer_option(const char *s);

// Sets kaslr_disabling_option_found: every occurrence of each row is
// examined, so "xmem=1 mem=2" matches "mem=".
void find_kaslr_disabling_option(const char *cmdline);

// True unless the item "nosoftreserve" of "efi" was given.
bool soft_reserve_in_effect();

// The first str_length(prefix) bytes of s equal prefix.
bool has_prefix(const char *s, const char *prefix);

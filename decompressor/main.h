// The decompressor's main routine on the boot-protocol roads.
#pragma once

#include "arch/types.h"

struct boot_info_block;

// The heap must lie below this for the kernel's early mapping.
inline constexpr u64 DECOMPRESS_HEAP_LIMIT = 1ull << 46;
// virt + needed may not exceed the kernel mapping area.
inline constexpr u64 KERNEL_MAPPING_AREA_BYTES = 0x40000000;

inline constexpr u8 TEXT_MODE_MONO = 7;
inline constexpr u64 SCREEN_COLOUR_BUFFER = 0xb8000;
inline constexpr int SCREEN_COLOUR_CRTC = 0x3d4;
inline constexpr u64 SCREEN_MONO_BUFFER = 0xb0000;
inline constexpr int SCREEN_MONO_CRTC = 0x3b4;

// The last steps, once the destination is checked: accepts the output area
// where the firmware left it unaccepted, unpacks the kernel proper there,
// reports early NMIs, turns the early exception table off and returns the
// kernel's entry address.
u8 *decompress_at(u64 output, u64 virt, u64 needed);

// Prepares the block and the console, lets placement choose, unpacks the
// kernel proper there and returns its entry address. Failures are fatal.
extern "C" u8 *decompressor_main(boot_info_block *bi, u8 *output);

// The random values behind the choice of load addresses.
#pragma once

#include "arch/types.h"

// The image's build-identification text: the NUL-terminated release banner
// (kernel release, builder, compiler and linker versions, build number,
// options, date). The image build generates it; the host tests bring their
// own. boot_build_banner_size is the size of its storage in bytes, text and
// NUL together; the storage is laid out and aligned as whole u64 words, which
// is how the entropy fold reads it (a partial last word counts as if padded
// with zeros).
extern const char boot_build_banner[];
extern const u32 boot_build_banner_size;

// i8254 ports and the read-back command that latches count and status of
// counter 0.
inline constexpr u16 PIT_DATA0_PORT = 0x40;
inline constexpr u16 PIT_COMMAND_PORT = 0x43;
inline constexpr u8 PIT_READBACK_COUNTER0 = 0xc2;
// Status bit: the counter has not loaded its count yet, the latched count is
// stale.
inline constexpr u8 PIT_STATUS_NULL_COUNT = 0x40;
// Read-backs tried while the status says "null count". A working timer
// clears it within one input clock (under a microsecond); without a timer
// the port reads 0xff for ever.
inline constexpr int PIT_READBACK_TRIES = 1000;

inline constexpr int RDRAND_TRIES = 10;
inline constexpr u64 ENTROPY_MIX_MULTIPLIER = 0x5d6008cbf3848dd3;

// One random value: the build banner and the boot information block folded
// together, with RDRAND, the time-stamp counter or, failing both, the i8254
// timer mixed in. No state survives between calls.
u64 placement_random_u64();

// The last step of placement_random_u64: h times the multiplier as a
// 128-bit product, the two halves added.
u64 entropy_mix(u64 h);

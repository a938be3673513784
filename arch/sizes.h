// One name for each size the boot code aligns to or steps by, and the one
// rounding helper. Page-table granules name them; segment alignment, load
// slots and the output's alignment are the same 2 MiB.
#pragma once

#include "arch/types.h"

inline constexpr u64 PAGE_SIZE_4K = 0x1000;
inline constexpr u64 PAGE_SIZE_2M = 0x200000;
inline constexpr u64 PAGE_SIZE_1G = 0x40000000;
inline constexpr u64 PAGE_SIZE_512G = 1ull << 39;

// Rounds to a multiple of a power of two.
inline constexpr u64 align_down(u64 v, u64 align) { return v & ~(align - 1); }
inline constexpr u64 align_up(u64 v, u64 align) { return align_down(v + align - 1, align); }
inline constexpr bool is_aligned(u64 v, u64 align) { return (v & (align - 1)) == 0; }

static_assert(align_up(1, PAGE_SIZE_2M) == PAGE_SIZE_2M &&
              align_up(PAGE_SIZE_2M, PAGE_SIZE_2M) == PAGE_SIZE_2M);
static_assert(align_down(PAGE_SIZE_1G - 1, PAGE_SIZE_2M) == PAGE_SIZE_1G - PAGE_SIZE_2M);

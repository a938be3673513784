// Randomised choice of the kernel's physical and virtual load addresses.
#pragma once

#include "arch/sizes.h"
#include "arch/types.h"

// A byte range; also the layout of avoided ranges and of the firmware's
// fixed (not hot-removable) memory ranges.
struct memory_region {
    u64 start;
    u64 size;
};

// Slots are 2 MiB apart: the alignment of every chosen output address.
inline constexpr u64 PLACEMENT_MINIMUM_CAP = 0x20000000;  // 512 MiB
inline constexpr u64 PLACEMENT_LIMIT_4LEVEL = 1ull << 46;
inline constexpr u64 PLACEMENT_LIMIT_5LEVEL = 1ull << 52;
// The virtual choice: 2 MiB steps from 16 MiB so that the image ends at or
// below 1 GiB.
inline constexpr u64 PLACEMENT_VIRT_BASE = 0x1000000;
inline constexpr u64 PLACEMENT_VIRT_SPAN = PAGE_SIZE_1G - PLACEMENT_VIRT_BASE;
static_assert(PLACEMENT_VIRT_SPAN == 0x3f000000);

inline constexpr int AVOID_RANGE_COUNT = 8;
inline constexpr int AVOID_PAYLOAD = 0;
inline constexpr int AVOID_INITRD = 1;
inline constexpr int AVOID_CMDLINE = 2;
inline constexpr int AVOID_BOOT_INFO = 3;
inline constexpr int AVOID_MEMMAP_FIRST = 4;
inline constexpr int MEMMAP_REGIONS_MAX = 4;
inline constexpr u64 PLACEMENT_CMDLINE_MAX = 2047;

inline constexpr int PLACEMENT_AREAS_MAX = 100;

// All zero at load and filled by the one call of choose_load_addresses.
extern memory_region avoid_ranges[AVOID_RANGE_COUNT];
extern int memmap_region_count;
extern bool memmap_overflow;
extern u64 usable_memory_limit;
extern bool gb_pagesize_selected;
extern u64 gb_pages_to_skip;
extern int fixed_range_count;

// The image fits at start, start + 2 MiB, ..., start + (slot_count - 1) x 2 MiB.
struct placement_area {
    u64 start;
    u64 slot_count;
};

extern placement_area placement_areas[PLACEMENT_AREAS_MAX];
extern int placement_area_count;
extern u64 placement_slot_total;

// input: run-time address of the compressed payload. *output: on entry the
// head's output address (the fallback), on return the chosen physical
// address. image_size: the memory the kernel needs, a multiple of 2 MiB.
// *virt_addr: 16 MiB on entry, the chosen virtual address on return.
void choose_load_addresses(u64 input, u64 *output, u64 image_size, u64 *virt_addr);

// Feeds one region of usable memory into the area table; true when the
// table is full and the memory walk should stop.
bool memory_region_consider(const memory_region *r, u64 minimum, u64 image_size);

// Records the parts of one region that hold the image and touch no avoided
// range.
void region_add_placement_areas(u64 start, u64 size, u64 minimum, u64 image_size);

// Turns one clear region (at least image_size long, 2 MiB-aligned start)
// into one or two areas, leaving out whole 1 GiB blocks still to be skipped.
void placement_area_add(const memory_region *r, u64 image_size);

// The address of slot (random mod placement_slot_total) of the area table,
// 0 when there is no slot.
u64 placement_slot_address(u64 random);

// 16 MiB + (random mod the number of 2 MiB steps that keep the image below
// 1 GiB) x 2 MiB.
u64 placement_virtual_address(u64 random, u64 image_size);

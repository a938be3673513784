// The firmware memory map as the stub fetches it, the firmware's random
// numbers, and allocation at a random aligned place in conventional memory.
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"

// A fetched map: this head, then buff_size bytes of descriptors desc_size
// apart. Installed for the kernel proper as the table STUB_MEMMAP_TABLE_GUID,
// so its layout is shared with it.
struct memory_map_record {
    u64 map_size;
    u64 desc_size;
    u32 desc_ver;
    u32 unused_14;
    u64 map_key;
    u64 buff_size;
    u8 descriptors[];
};
static_assert(__builtin_offsetof(memory_map_record, map_size) == 0x00);
static_assert(__builtin_offsetof(memory_map_record, desc_size) == 0x08);
static_assert(__builtin_offsetof(memory_map_record, desc_ver) == 0x10);
static_assert(__builtin_offsetof(memory_map_record, map_key) == 0x18);
static_assert(__builtin_offsetof(memory_map_record, buff_size) == 0x20);
static_assert(__builtin_offsetof(memory_map_record, descriptors) == 0x28);
static_assert(sizeof(memory_map_record) == 0x28);

// Room for this many more descriptors than the size query asked for.
inline constexpr u32 MEMORY_MAP_SLACK_DESCRIPTORS = 32;

// Each descriptor is copied out whole and back (read_memory_descriptor),
// never read or written in place.
static inline efi_memory_descriptor memory_map_entry(const memory_map_record *map, u64 i)
{
    return read_memory_descriptor(map->descriptors + i * map->desc_size);
}

static inline void memory_map_set_entry(memory_map_record *map, u64 i, const efi_memory_descriptor &d)
{
    __builtin_memcpy(map->descriptors + i * map->desc_size, &d, sizeof d);
}

// On success *out is a new record holding the current map, in EfiLoaderData
// pool, or EfiACPIReclaimMemory pool installed as STUB_MEMMAP_TABLE_GUID when
// install is set. Nothing stays allocated or installed after a failure. A
// descriptor size under the record's 40 bytes fails as EFI_LOAD_ERROR.
efi_status fetch_memory_map(memory_map_record **out, bool install);

// GetMemoryMap into the whole of map's buffer again (the fetch's own call,
// and the retry after a stale key), refusing a descriptor size under the
// record's 40 bytes as EFI_LOAD_ERROR.
efi_status refill_memory_map(memory_map_record *map);

// size bytes from the firmware's RNG protocol.
efi_status get_firmware_random(u64 size, u8 *out);

// Allocates size bytes (whole pages) at a multiple of align (a power of two),
// not below min, with its last byte at most max, chosen by seed among all
// such places in conventional memory.
efi_status alloc_at_random_slot(u64 size, u64 align, u64 *addr, u32 seed, u32 memory_type, u64 min, u64 max);

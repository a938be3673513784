// Leaving boot services: the work that still needs the firmware (memory
// acceptance protocol, room for rows beyond the block's 128, the
// unaccepted-memory table), the exit itself with its one retry, and the
// conversion of the final map into the block's rows, which needs no
// firmware.
#pragma once

#include "arch/types.h"
#include "image/boot_format.h"
#include "uefi_stub/memory_map.h"

struct exit_boot_context {
    boot_info_block *block;
    efi_handoff_info *info;
    setup_data_node *extra_rows;  // the NODE_MEM_RANGES_EXT node, or null
    u32 extra_rows_bytes;         // its size in bytes
};

// A map of more descriptors than this gets the extra-rows node: with the
// block's rows it then holds every descriptor of the final map, which may
// have grown by the slack the fetch leaves room for.
inline constexpr u32 EXTRA_ROWS_THRESHOLD = BOOT_INFO_MEM_RANGES_MAX - MEMORY_MAP_SLACK_DESCRIPTORS;
static_assert(EXTRA_ROWS_THRESHOLD == 96);

// Prepares and leaves boot services; sets exit_boot_services_called
// (stub_state.h) as ExitBootServices is called. On success boot services are
// gone and ctx describes the extra-rows node for the conversion. The row
// capacity is checked against the final map before ExitBootServices: a map
// whose rows would not fit returns EFI_BUFFER_TOO_SMALL with boot services
// still there.
efi_status exit_boot(efi_handle handle, boot_info_block *block, exit_boot_context *ctx);

typedef efi_status (*leave_boot_services_callback)(memory_map_record *map, void *context);

// Fetches and installs the final map, runs callback on it and calls
// ExitBootServices, retrying once with a refreshed map when the key was stale.
efi_status leave_boot_services(efi_handle handle, void *context, leave_boot_services_callback callback);

// The callback of exit_boot: fills efi_handoff_info from the map, then
// checks that its rows fit the block and the extra-rows node.
efi_status fill_efi_info_from_map(memory_map_record *map, exit_boot_context *ctx);

// The number of rows the conversion makes of n descriptors desc_size apart
// (merging included). Reads memory only; exit_boot calls it before the exit.
u32 memory_map_rows_needed(const u8 *descriptors, u32 n, u32 desc_size);

// Fills high_mem_kib, mem_ranges and mem_range_count from the map that
// efi_handoff_info names, appending the extra-rows node when more than 128
// rows come out. No firmware call; EFI_BUFFER_TOO_SMALL when the rows do not
// fit (exit_boot has ruled that out for the final map).
efi_status convert_memory_map_to_mem_ranges(boot_info_block *block, setup_data_node *node, u32 node_size);

// EFI memory type to a mem_range kind; 0 for types above 15. Type 15 records
// the descriptor as unaccepted first when record is set.
u32 efi_type_to_range_kind(const efi_memory_descriptor *d, bool record);

efi_status create_unaccepted_bitmap_table(u32 count, memory_map_record *map);

// [start, end) is unaccepted memory: recorded in the bitmap table, or
// accepted at once where the table cannot hold it.
void record_unaccepted_range(u64 start, u64 end);

// Sets bits start .. start + count - 1 (bit i in word i / 64, LSB first).
void bitmap_set_range(u64 *bitmap, u32 start, u32 count);

// Leaving boot services, the memory-map rows and the unaccepted-memory
// bitmap.
#include "uefi_stub/exit_boot.h"

#include "arch/sizes.h"
#include "decompressor/confidential/tdx.h"
#include "decompressor/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/installed_tables.h"
#include "uefi_stub/quirks.h"
#include "uefi_stub/stub_console.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/stub_state.h"

static constexpr u32 ROW_BYTES = sizeof(mem_range);
// A table built here has 2 MiB units; one bitmap byte covers eight of them.
static constexpr u64 BITMAP_BYTE_SPAN = PAGE_SIZE_2M * 8;
// The legacy E801h figure (KiB above 1 MiB). This road has no BIOS to ask
// and hands the real map in the rows; a reader that still looks at the old
// field finds a fixed 32 MiB, enough to start on, never 0.
static constexpr u32 HIGH_MEM_KIB = 0x8000;

// Division rather than masking, so unit need not be a power of two; record_unaccepted_range passes
// the unit size of a table it may not have created. unit must not be zero. With a unit of
// 0x200000, 0x2F0000 rounds up to 0x400000 and down to 0x200000.
static u64 round_up(u64 v, u64 unit) { return (v + unit - 1) / unit * unit; }
static u64 round_down(u64 v, u64 unit) { return v / unit * unit; }

u32 efi_type_to_range_kind(const efi_memory_descriptor *d, bool record)
{
    switch (d->type) {
    case EFI_RESERVED_MEMORY:
    case EFI_RUNTIME_SERVICES_CODE:
    case EFI_RUNTIME_SERVICES_DATA:
    case EFI_MEMORY_MAPPED_IO:
    case EFI_MEMORY_MAPPED_IO_PORT_SPACE:
    case EFI_PAL_CODE:
        return RANGE_RESERVED;
    case EFI_LOADER_CODE:
    case EFI_LOADER_DATA:
    case EFI_BOOT_SERVICES_CODE:
    case EFI_BOOT_SERVICES_DATA:
    case EFI_CONVENTIONAL_MEMORY:
        if (soft_reserve_in_effect() && (d->attribute & EFI_MEMORY_SP))
            return RANGE_SOFT_RESERVED;
        return RANGE_USABLE;
    case EFI_UNUSABLE_MEMORY:
        return RANGE_UNUSABLE;
    case EFI_ACPI_RECLAIM_MEMORY:
        return RANGE_ACPI_RECLAIM;
    case EFI_ACPI_MEMORY_NVS:
        return RANGE_ACPI_NVS;
    case EFI_PERSISTENT_MEMORY:
        return RANGE_PERSISTENT;
    case EFI_UNACCEPTED_MEMORY:
        // Recording changes the bitmap or accepts memory, so it must happen on the conversion walk
        // and not on the walk that merely counts rows. The range is usable either way: it is
        // accepted now or marked for later acceptance.
        if (record)
            record_unaccepted_range(d->phys_start, d->phys_start + d->pages * EFI_PAGE_SIZE);
        return RANGE_USABLE;
    default:
        return 0;
    }
}

// The one walk behind the row count and the conversion: calls emit for each
// row that starts, extend for each descriptor merged into the last row.
template <typename Emit, typename Extend>
static u32 walk_rows(const u8 *descriptors, u32 n, u32 desc_size, bool record, Emit emit, Extend extend)
{
    u32 rows = 0;
    bool have_prev = false;
    u32 prev_kind = 0;
    u64 prev_end = 0;
    for (u32 i = 0; i < n; i++) {
        const efi_memory_descriptor d = read_memory_descriptor(descriptors + (u64)i * desc_size);
        if (d.type >= EFI_MAX_MEMORY_TYPE)
            continue;
        u32 kind = efi_type_to_range_kind(&d, record);
        u64 bytes = d.pages * EFI_PAGE_SIZE;
        if (have_prev && kind == prev_kind && prev_end == d.phys_start) {
            if (!extend(bytes))
                return ~0u;
            prev_end += bytes;
            continue;
        }
        if (!emit(rows, d.phys_start, bytes, kind))
            return ~0u;
        rows++;
        have_prev = true;
        prev_kind = kind;
        prev_end = d.phys_start + bytes;
    }
    return rows;
}

// Uses the same walk as the conversion with callbacks that accept everything, so the count checked
// before the exit cannot differ from the rows written after it for the same map.
u32 memory_map_rows_needed(const u8 *descriptors, u32 n, u32 desc_size)
{
    return walk_rows(
        descriptors, n, desc_size, false, [](u32, u64, u64, u32) { return true; }, [](u64) { return true; });
}

// Rows beyond the block's 128 go into the node's body.
static bool rows_fit(u32 rows, u32 node_size)
{
    if (rows <= BOOT_INFO_MEM_RANGES_MAX)
        return true;
    return node_size >= SETUP_DATA_NODE_HEADER_BYTES &&
           (u64)(rows - BOOT_INFO_MEM_RANGES_MAX) * ROW_BYTES <= node_size - SETUP_DATA_NODE_HEADER_BYTES;
}

efi_status convert_memory_map_to_mem_ranges(boot_info_block *block, setup_data_node *node, u32 node_size)
{
    efi_handoff_info *info = &block->efi_handoff_info;
    block->high_mem_kib = HIGH_MEM_KIB;
    u32 n = (u32)memory_descriptor_count(info->mmap_bytes, info->mmap_desc_size);
    const u8 *map = (const u8 *)(uintptr_t)boot_info_efi_mmap_addr(info);
    mem_range *extra = node ? (mem_range *)node->body : nullptr;
    mem_range *last = nullptr;

    u32 rows = walk_rows(
        map, n, info->mmap_desc_size, true,
        [&](u32 row, u64 start, u64 bytes, u32 kind) {
            if (row >= BOOT_INFO_MEM_RANGES_MAX && (!node || !rows_fit(row + 1, node_size)))
                return false;
            last = row < BOOT_INFO_MEM_RANGES_MAX ? &block->mem_ranges[row]
                                                  : &extra[row - BOOT_INFO_MEM_RANGES_MAX];
            last->range_start = start;
            last->range_length = bytes;
            last->range_kind = kind;
            return true;
        },
        [&](u64 bytes) {
            last->range_length += bytes;
            return true;
        });
    if (rows == ~0u)
        return EFI_BUFFER_TOO_SMALL;

    if (rows > BOOT_INFO_MEM_RANGES_MAX) {
        node->node_type = NODE_MEM_RANGES_EXT;
        node->body_len = (rows - BOOT_INFO_MEM_RANGES_MAX) * ROW_BYTES;
        boot_info_append_node(block, node);
        rows = BOOT_INFO_MEM_RANGES_MAX;
    }
    block->mem_range_count = (u8)rows;
    return EFI_SUCCESS;
}

efi_status fill_efi_info_from_map(memory_map_record *map, exit_boot_context *ctx)
{
    efi_handoff_info *info = ctx->info;
    const char *tag = firmware_is_64bit ? EFI_LOADER_TAG_64 : EFI_LOADER_TAG_32;
    for (u32 i = 0; i < EFI_LOADER_TAG_BYTES; i++)
        info->loader_tag[i] = tag[i];
    boot_info_set_efi_systab(info, (u64)(uintptr_t)stub_state.system_table);
    info->mmap_desc_size = (u32)map->desc_size;
    info->mmap_desc_version = map->desc_ver;
    boot_info_set_efi_mmap_addr(info, (u64)(uintptr_t)map->descriptors);
    info->mmap_bytes = (u32)map->map_size;
    // The rows must fit while a failure can still be reported: after the
    // exit nothing may call the firmware.
    u32 n = (u32)memory_descriptor_count(info->mmap_bytes, info->mmap_desc_size);
    u32 rows = memory_map_rows_needed(map->descriptors, n, info->mmap_desc_size);
    if (!rows_fit(rows, ctx->extra_rows ? ctx->extra_rows_bytes : 0))
        return EFI_BUFFER_TOO_SMALL;
    return EFI_SUCCESS;
}

static efi_status fill_callback(memory_map_record *map, void *context)
{
    return fill_efi_info_from_map(map, (exit_boot_context *)context);
}

efi_status leave_boot_services(efi_handle handle, void *context, leave_boot_services_callback callback)
{
    if (stub_state.stub_options.disable_early_pci_dma)
        stop_pci_bridge_dma();
    memory_map_record *map = nullptr;
    efi_status status = fetch_memory_map(&map, true);
    if (efi_is_error(status))
        return status;
    status = callback(map, context);
    if (efi_is_error(status)) {
        // Boot services remain: take the installed map back.
        efi_install_configuration_table(&STUB_MEMMAP_TABLE_GUID, nullptr);
        efi_free_pool(map);
        return status;
    }
    stub_state.exit_boot_services_called = 1;
    status = efi_exit_boot_services(handle, map->map_key);
    if (status == EFI_INVALID_PARAMETER) {
        // The key went stale. Only GetMemoryMap may come before the retry.
        status = refill_memory_map(map);
        if (efi_is_error(status))
            return status;
        status = callback(map, context);
        if (efi_is_error(status))
            return status;
        status = efi_exit_boot_services(handle, map->map_key);
    }
    return status;
}

efi_status exit_boot(efi_handle handle, boot_info_block *block, exit_boot_context *ctx)
{
    void *acceptance = nullptr;
    if (!efi_is_error(efi_locate_protocol(&MEMORY_ACCEPTANCE_PROTOCOL_GUID, nullptr, &acceptance))) {
        if (efi_is_error(efi_allocate_unaccepted_memory(acceptance)))
            stub_log(STUB_LOG_ERR "ERROR: Memory acceptance protocol failed\n");
    }
    *ctx = exit_boot_context{block, &block->efi_handoff_info, nullptr, 0};

    memory_map_record *map = nullptr;
    efi_status status = fetch_memory_map(&map, false);
    if (efi_is_error(status))
        return status;
    efi_pool_buffer map_owner(map);
    u32 n = (u32)memory_descriptor_count(map->map_size, map->desc_size);
    if (n > EXTRA_ROWS_THRESHOLD) {
        // With the block's 128 rows: room for every descriptor of a map that
        // grows by the 32 the final fetch leaves room for.
        u32 bytes = (n - EXTRA_ROWS_THRESHOLD) * ROW_BYTES + SETUP_DATA_NODE_HEADER_BYTES;
        void *node = nullptr;
        status = efi_allocate_pool(EFI_LOADER_DATA, bytes, &node);
        if (efi_is_error(status))
            return status;
        ctx->extra_rows = (setup_data_node *)node;
        ctx->extra_rows_bytes = bytes;
    }
    status = create_unaccepted_bitmap_table(n, map);
    map_owner.reset();
    if (!efi_is_error(status))
        status = leave_boot_services(handle, ctx, fill_callback);
    if (efi_is_error(status) && ctx->extra_rows && !stub_state.exit_boot_services_called) {
        // Nothing will use it; after an attempted exit nothing may free it.
        efi_free_pool(ctx->extra_rows);
        ctx->extra_rows = nullptr;
        ctx->extra_rows_bytes = 0;
    }
    return status;
}

efi_status create_unaccepted_bitmap_table(u32 count, memory_map_record *map)
{
    accept_bitmap_table_pointer = find_config_table(ACCEPT_BITMAP_TABLE_GUID);
    if (accept_bitmap_table_pointer) {
        accept_bitmap_table *t = (accept_bitmap_table *)(uintptr_t)accept_bitmap_table_pointer;
        if (t->table_version == ACCEPT_BITMAP_TABLE_VERSION)
            return EFI_SUCCESS;
        stub_log(STUB_LOG_ERR "ERROR: Unknown version of unaccepted memory table\n");
        return EFI_UNSUPPORTED;
    }
    u64 lo = ~0ull, hi = 0;
    for (u32 i = 0; i < count; i++) {
        const efi_memory_descriptor d = memory_map_entry(map, i);
        if (d.type != EFI_UNACCEPTED_MEMORY)
            continue;
        u64 end = d.phys_start + d.pages * EFI_PAGE_SIZE;
        if (d.phys_start < lo)
            lo = d.phys_start;
        if (end > hi)
            hi = end;
    }
    if (hi == 0)
        return EFI_SUCCESS;
    u64 base = round_down(lo, PAGE_SIZE_2M);
    u64 bytes = round_up(round_up(hi, PAGE_SIZE_2M) - base, BITMAP_BYTE_SPAN) / BITMAP_BYTE_SPAN;
    // The bitmap routines work in whole u64 words: allocate whole words.
    u64 alloc = sizeof(accept_bitmap_table) + round_up(bytes, sizeof(u64));
    efi_pool_buffer pool;
    efi_status status = efi_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, alloc, pool.out());
    if (efi_is_error(status)) {
        stub_log(STUB_LOG_ERR "ERROR: Failed to allocate unaccepted memory config table\n");
        return status;
    }
    void *table = pool.get();
    mem_fill(table, 0, alloc);
    accept_bitmap_table *t = (accept_bitmap_table *)table;
    t->table_version = ACCEPT_BITMAP_TABLE_VERSION;
    t->unit_bytes = PAGE_SIZE_2M;
    t->first_unit_addr = base;
    t->bitmap_bytes = bytes;
    status = efi_install_configuration_table(&ACCEPT_BITMAP_TABLE_GUID, table);
    if (efi_is_error(status)) {
        pool.reset();
        accept_bitmap_table_pointer = 0;
        stub_log(STUB_LOG_ERR "ERROR: Failed to install unaccepted memory config table!\n");
        return status;
    }
    accept_bitmap_table_pointer = (u64)(uintptr_t)pool.release();
    // Taken out again should the boot fail before the exit.
    stub_table_installed(&ACCEPT_BITMAP_TABLE_GUID, table, 0, 0, 0);
    return EFI_SUCCESS;
}

void bitmap_set_range(u64 *bitmap, u32 start, u32 count)
{
    if (count == 0)
        return;
    // last is taken from end - 1 so that a range ending on a word boundary does not touch the next
    // word. Bits 60 to 67 have start 60 and end 68: word 0 gets its top four bits and word 1 gets
    // 0xF.
    u32 end = start + count;
    u32 first = start / 64, last = (end - 1) / 64;
    for (u32 w = first; w <= last; w++) {
        u64 mask = ~0ull;
        if (w == first)
            mask &= ~0ull << (start % 64);
        // When end is a multiple of 64 the last word is used in full; the test also avoids a shift
        // by 64, which is undefined.
        if (w == last && end % 64)
            mask &= ~0ull >> (64 - end % 64);
        bitmap[w] |= mask;
    }
}

// Sets bits of a bitmap of bytes bytes: whole words through bitmap_set_range,
// a partial last word byte by byte, so an adopted table whose size is not a
// multiple of 8 is never touched beyond its end.
static void bitmap_set_range_bounded(u64 *bitmap, u64 bytes, u32 start, u32 count)
{
    // A 12-byte bitmap has 64 bits in whole words. Setting bits 60 to 69 sends 60 to 63 through
    // the word routine and 64 to 69 into byte 8. Both number bits alike because the words are
    // little-endian.
    u64 word_bits = bytes / sizeof(u64) * 64;
    u32 end = start + count;
    if (start < word_bits) {
        u32 stop = end < word_bits ? end : (u32)word_bits;
        bitmap_set_range(bitmap, start, stop - start);
        start = stop;
    }
    u8 *b = (u8 *)bitmap;
    for (u32 i = start; i < end; i++)
        b[i / 8] |= (u8)(1u << (i % 8));
}

void record_unaccepted_range(u64 start, u64 end)
{
    accept_bitmap_table *t = (accept_bitmap_table *)(uintptr_t)accept_bitmap_table_pointer;
    // Without a table, or one without a unit size, nothing can be recorded.
    if (!t || t->unit_bytes == 0) {
        accept_memory_dispatch(start, end);
        return;
    }
    u64 u = t->unit_bytes, base = t->first_unit_addr;
    if (end - start < 2 * u) {
        accept_memory_dispatch(start, end);
        return;
    }
    if (start < base) {
        accept_memory_dispatch(start, end < base ? end : base);
        start = base;
        if (end <= base)
            return;
    }
    // Units are counted from the base, which need not be a multiple of the
    // unit: round to that grid, the one the decompressor's acceptance reads.
    if ((start - base) % u) {
        u64 up = base + round_up(start - base, u);
        accept_memory_dispatch(start, up < end ? up : end);
        start = up;
    }
    if (end > start && (end - base) % u) {
        u64 down = base + round_down(end - base, u);
        accept_memory_dispatch(down, end);
        end = down;
    }
    u64 covered_end = base + t->bitmap_bytes * u * 8;
    if (end > covered_end) {
        u64 from = start > covered_end ? start : covered_end;
        accept_memory_dispatch(from, end);
        end = from;
    }
    if (end > start)
        bitmap_set_range_bounded(t->unaccepted_bits, t->bitmap_bytes, (u32)((start - base) / u),
                                 (u32)((end - start) / u));
}

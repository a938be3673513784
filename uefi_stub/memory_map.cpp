// Fetching the firmware memory map, the firmware's random numbers, and the
// allocation at a random slot.
#include "uefi_stub/memory_map.h"

#include "arch/sizes.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/stub_options.h"

efi_status refill_memory_map(memory_map_record *map)
{
    map->map_size = map->buff_size;
    efi_status status =
        efi_get_memory_map(&map->map_size, map->descriptors, &map->map_key, &map->desc_size, &map->desc_ver);
    // A stride under the record's size cannot be a memory map.
    if (!efi_is_error(status) && map->desc_size < sizeof(efi_memory_descriptor))
        status = EFI_LOAD_ERROR;
    return status;
}

efi_status fetch_memory_map(memory_map_record **out, bool install)
{
    u32 pool_type = install ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA;
    u64 map_size = 0, key = 0, desc_size = 0;
    u32 desc_ver = 0;
    efi_status status = efi_get_memory_map(&map_size, nullptr, &key, &desc_size, &desc_ver);
    // Only "too small" answers the size query; anything else, success with
    // an empty map included, gives nothing to work with.
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    u64 room = map_size + MEMORY_MAP_SLACK_DESCRIPTORS * desc_size;
    efi_pool_buffer buffer;
    status = efi_allocate_pool(pool_type, sizeof(memory_map_record) + room, buffer.out());
    if (efi_is_error(status))
        return status;
    memory_map_record *map = buffer.as<memory_map_record>();

    if (install) {
        // Installed first, so that the map fetched next already holds it.
        status = efi_install_configuration_table(&STUB_MEMMAP_TABLE_GUID, map);
        if (efi_is_error(status))
            return status;
    }

    map->buff_size = room;
    map->desc_size = 0;
    map->desc_ver = 0;
    map->unused_14 = 0;
    map->map_key = 0;
    status = refill_memory_map(map);
    if (efi_is_error(status)) {
        if (install)
            efi_install_configuration_table(&STUB_MEMMAP_TABLE_GUID, nullptr);
        return status;
    }
    *out = (memory_map_record *)buffer.release();
    return EFI_SUCCESS;
}

efi_status get_firmware_random(u64 size, u8 *out)
{
    void *rng = nullptr;
    efi_status status = efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
    if (efi_is_error(status))
        return status;
    return efi_rng_get(rng, nullptr, size, out);
}

static bool slot_candidate(const efi_memory_descriptor &d)
{
    if (d.type != EFI_CONVENTIONAL_MEMORY || (d.attribute & EFI_MEMORY_HOT_PLUGGABLE))
        return false;
    return !(soft_reserve_in_effect() && (d.attribute & EFI_MEMORY_SP));
}

efi_status alloc_at_random_slot(u64 size, u64 align, u64 *addr, u32 seed, u32 memory_type, u64 min, u64 max)
{
    memory_map_record *map = nullptr;
    efi_status status = fetch_memory_map(&map, false);
    if (efi_is_error(status))
        return status;
    efi_pool_buffer private_map(map);

    if (align < EFI_PAGE_SIZE)
        align = EFI_PAGE_SIZE;
    if (min == 0)
        min = align;
    unsigned k = 63 - __builtin_clzll(align);
    u64 p = 1ull << k;
    u64 sz = align_up(size, EFI_PAGE_SIZE);

    u64 n = memory_descriptor_count(map->map_size, map->desc_size);
    u64 total = 0, reliable_total = 0;
    for (u64 i = 0; i < n; i++) {
        efi_memory_descriptor d = memory_map_entry(map, i);
        u64 slots = 0, bytes, end;
        // A descriptor whose end, or whose start rounded up to the step, lies
        // past 2^64 would count slots nowhere in memory: it has none.
        if (slot_candidate(d) && d.pages != 0 && !__builtin_mul_overflow(d.pages, EFI_PAGE_SIZE, &bytes) &&
            !__builtin_add_overflow(d.phys_start, bytes - 1, &end)) {
            u64 from = d.phys_start > min ? d.phys_start : min;
            if (end > max)
                end = max;
            if (end >= sz && from <= ~0ull - (p - 1)) {
                u64 first = align_up(from, p);
                u64 last = (end - sz + 1) & ~(p - 1);
                if (last >= first)
                    slots = ((last - first) >> k) + 1;
            }
        }
        // The private copy keeps each descriptor's count for the second pass.
        d.virt_start = slots;
        memory_map_set_entry(map, i, d);
        total += slots;
        if (d.attribute & EFI_MEMORY_MORE_RELIABLE)
            reliable_total += slots;
    }
    if (reliable_total != 0)
        total = reliable_total;

    u64 target = (u64)(((unsigned __int128)total * seed) >> 32);
    for (u64 i = 0; i < n; i++) {
        efi_memory_descriptor d = memory_map_entry(map, i);
        if (reliable_total != 0 && !(d.attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        u64 count = d.virt_start;
        if (target >= count) {
            target -= count;
            continue;
        }
        // Placed by the same power-of-two step the slots were counted in.
        u64 a = align_up(d.phys_start > min ? d.phys_start : min, p) + target * p;
        status = efi_allocate_pages(EFI_ALLOCATE_ADDRESS, memory_type, sz / EFI_PAGE_SIZE, &a);
        if (!efi_is_error(status))
            *addr = a;
        return status;
    }
    return EFI_OUT_OF_RESOURCES;
}

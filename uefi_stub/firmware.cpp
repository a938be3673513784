// Firmware access under the call rule, and the stub's firmware primitives.
#include "uefi_stub/firmware.h"

#include "decompressor/string.h"
#include "uefi_stub/stub_state.h"

// Initialised data: a 32-bit entry clears it before the first call.
u8 firmware_is_64bit = 1;

// The lowest layer holds the record every unit of the stub reaches.
constinit stub_run_state stub_state = {};

u64 efi_boot_services_table()
{
    return EFI_FIELD(stub_state.system_table, efi_system_table_t, boot_services);
}

u64 efi_runtime_services_table()
{
    return EFI_FIELD(stub_state.system_table, efi_system_table_t, runtime_services);
}

// These three tag each argument for efi_call. A plain value takes w. A pointer to data whose
// layout does not depend on the firmware's width, such as a u32 or a GUID, takes p. A pointer to a
// u64 slot for a size, key, handle or pointer, which is only 4 bytes wide on 32-bit firmware,
// takes out.
static efi_word w(u64 v) { return efi_word{v}; }
static efi_ptr p(const void *ptr) { return efi_ptr{ptr}; }
static efi_out out(void *ptr) { return efi_out{(u64 *)ptr}; }

efi_status efi_allocate_pages(u32 alloc_type, u32 memory_type, u64 pages, u64 *addr)
{
    // The address is an EFI_PHYSICAL_ADDRESS: 64 bits in both widths.
    return efi_call(EFI_BS(allocate_pages), w(alloc_type), w(memory_type), w(pages), p(addr));
}

efi_status efi_free_pages(u64 addr, u64 pages)
{
    // A physical address is 64 bits even on 32-bit firmware, so it is passed as efi_wide; page
    // counts are firmware width.
    return efi_call(EFI_BS(free_pages), efi_wide{addr}, w(pages));
}

efi_status efi_get_memory_map(u64 *map_size, void *map, u64 *map_key, u64 *desc_size, u32 *desc_ver)
{
    // desc_ver is a 32-bit field in both widths and so is passed with p, unlike the sizes and the
    // key.
    return efi_call(EFI_BS(get_memory_map), out(map_size), p(map), out(map_key), out(desc_size), p(desc_ver));
}

efi_status efi_allocate_pool(u32 memory_type, u64 size, void **buffer)
{
    efi_status st = efi_call(EFI_BS(allocate_pool), w(memory_type), w(size), out(buffer));
    // What a failed call left there is no buffer: an owner filled through
    // buffer must not free it.
    if (efi_is_error(st))
        *buffer = nullptr;
    return st;
}

efi_status efi_free_pool(void *buffer) { return efi_call(EFI_BS(free_pool), p(buffer)); }

efi_status efi_create_event(u32 type, u64 notify_tpl, u64 notify_fn, void *notify_ctx, efi_event *event)
{
    return efi_call(EFI_BS(create_event), w(type), w(notify_tpl), w(notify_fn), p(notify_ctx), out(event));
}

efi_status efi_set_timer(efi_event event, u32 type, u64 trigger_time)
{
    // The trigger time is 64 bits in both widths and counts units of 100 ns.
    return efi_call(EFI_BS(set_timer), p(event), w(type), efi_wide{trigger_time});
}

efi_status efi_wait_for_event(u64 count, efi_event *events, u64 *index)
{
    // events is an array of firmware-width handles the caller built.
    return efi_call(EFI_BS(wait_for_event), w(count), p(events), out(index));
}

efi_status efi_close_event(efi_event event) { return efi_call(EFI_BS(close_event), p(event)); }

efi_status efi_handle_protocol(efi_handle handle, const efi_guid *protocol, void **iface)
{
    return efi_call(EFI_BS(handle_protocol), p(handle), p(protocol), out(iface));
}

efi_status efi_locate_device_path(const efi_guid *protocol, void **device_path, efi_handle *device)
{
    return efi_call(EFI_BS(locate_device_path), p(protocol), out(device_path), out(device));
}

// Passing a null table removes the entry for guid, which is how leave_boot_services withdraws its
// map.
efi_status efi_install_configuration_table(const efi_guid *guid, void *table)
{
    return efi_call(EFI_BS(install_configuration_table), p(guid), p(table));
}

efi_status efi_exit(efi_handle handle, efi_status status, u64 data_size, void *data)
{
    return efi_call(EFI_BS(exit), p(handle), w(status), w(data_size), p(data));
}

efi_status efi_exit_boot_services(efi_handle handle, u64 map_key)
{
    return efi_call(EFI_BS(exit_boot_services), p(handle), w(map_key));
}

efi_status efi_stall(u64 microseconds) { return efi_call(EFI_BS(stall), w(microseconds)); }

efi_status efi_disconnect_controller(efi_handle controller, efi_handle driver, efi_handle child)
{
    return efi_call(EFI_BS(disconnect_controller), p(controller), p(driver), p(child));
}

efi_status efi_locate_handle_buffer(u32 search_type, const efi_guid *protocol, void *search_key, u64 *count,
                                    void **buffer)
{
    efi_status st = efi_call(EFI_BS(locate_handle_buffer), w(search_type), p(protocol), p(search_key),
                             out(count), out(buffer));
    if (efi_is_error(st))
        *buffer = nullptr;
    return st;
}

efi_status efi_locate_protocol(const efi_guid *protocol, void *registration, void **iface)
{
    return efi_call(EFI_BS(locate_protocol), p(protocol), p(registration), out(iface));
}

efi_status efi_get_variable(const u16 *name, const efi_guid *vendor, u32 *attributes, u64 *size, void *data)
{
    // size carries the buffer's capacity in and the variable's length out; when the buffer is too
    // small, it returns the length needed.
    return efi_call(EFI_RT(get_variable), p(name), p(vendor), p(attributes), out(size), p(data));
}

efi_status efi_set_variable(const u16 *name, const efi_guid *vendor, u32 attributes, u64 size,
                            const void *data)
{
    return efi_call(EFI_RT(set_variable), p(name), p(vendor), w(attributes), w(size), p(data));
}

efi_status efi_text_output_string(void *con_out, const u16 *text)
{
    return efi_call(EFI_FIELD(con_out, efi_simple_text_output_t, output_string), p(con_out), p(text));
}

efi_status efi_text_input_read_key_stroke(void *con_in, efi_input_key *key)
{
    return efi_call(EFI_FIELD(con_in, efi_simple_text_input_t, read_key_stroke), p(con_in), p(key));
}

efi_status efi_memattr_get(void *memattr, u64 base, u64 length, u64 *attributes)
{
    return efi_call(EFI_FIELD(memattr, efi_memory_attribute_protocol_t, get_memory_attributes), p(memattr),
                    efi_wide{base}, efi_wide{length}, p(attributes));
}

efi_status efi_memattr_set(void *memattr, u64 base, u64 length, u64 attributes)
{
    return efi_call(EFI_FIELD(memattr, efi_memory_attribute_protocol_t, set_memory_attributes), p(memattr),
                    efi_wide{base}, efi_wide{length}, efi_wide{attributes});
}

efi_status efi_memattr_clear(void *memattr, u64 base, u64 length, u64 attributes)
{
    return efi_call(EFI_FIELD(memattr, efi_memory_attribute_protocol_t, clear_memory_attributes), p(memattr),
                    efi_wide{base}, efi_wide{length}, efi_wide{attributes});
}

efi_status efi_rng_get(void *rng, const efi_guid *algorithm, u64 size, void *out)
{
    return efi_call(EFI_FIELD(rng, efi_rng_protocol_t, get_rng), p(rng), p(algorithm), w(size), p(out));
}

efi_status efi_allocate_unaccepted_memory(void *acceptance)
{
    return efi_call(EFI_FIELD(acceptance, memory_acceptance_protocol_t, allocate_unaccepted_memory),
                    p(acceptance));
}

efi_status efi_dxe_get_memory_space_descriptor(void *dxe, u64 addr, void *descriptor)
{
    return efi_call(EFI_FIELD(dxe, efi_dxe_services_t, get_memory_space_descriptor), efi_wide{addr},
                    p(descriptor));
}

efi_status efi_dxe_set_memory_space_attributes(void *dxe, u64 base, u64 length, u64 attributes)
{
    return efi_call(EFI_FIELD(dxe, efi_dxe_services_t, set_memory_space_attributes), efi_wide{base},
                    efi_wide{length}, efi_wide{attributes});
}

efi_handle efi_handle_at(const void *array, u64 i)
{
    // Element 1 lies at byte 8 of an array from 64-bit firmware but at byte 4 from 32-bit
    // firmware, so a plain pointer array cannot be used.
    if (firmware_is_64bit)
        return (efi_handle)(uintptr_t)((const u64 *)array)[i];
    return (efi_handle)(uintptr_t)((const u32 *)array)[i];
}

u64 find_config_table(efi_guid guid)
{
    u64 st = (u64)(uintptr_t)stub_state.system_table;
    // Only the low 32 bits of the count are read; a negative count finds nothing.
    s32 count = (s32)(u32)EFI_FIELD(st, efi_system_table_t, number_of_table_entries);
    u64 array = EFI_FIELD(st, efi_system_table_t, configuration_table);
    u64 entry_bytes =
        firmware_is_64bit ? sizeof(efi_configuration_table_t<u64>) : sizeof(efi_configuration_table_t<u32>);
    for (s32 i = 0; i < count; i++) {
        u64 entry = array + (u64)i * entry_bytes;
        if (mem_compare((const void *)(uintptr_t)entry, &guid, sizeof(guid)) == 0)
            return EFI_FIELD(entry, efi_configuration_table_t, vendor_table);
    }
    return 0;
}

// Takes the address of the pointer, so it frees whatever the variable holds at that moment. *ptr
// is not cleared, so it must not run twice on the same allocation.
void free_pool_cleanup(void **ptr)
{
    if (*ptr)
        efi_free_pool(*ptr);
}

efi_status alloc_pages_below(u64 size, u64 *addr, u64 max)
{
    u64 limit = firmware_is_64bit ? ~0ull : 0xffffffffull;
    if (max < limit)
        limit = max;
    // No page lies wholly below a limit under 4095; rounding down would
    // otherwise wrap the limit round to "anywhere".
    if (limit < EFI_PAGE_SIZE - 1)
        return EFI_OUT_OF_RESOURCES;
    u64 a = limit == ~0ull ? ~0ull : ((limit + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    u64 pages = efi_pages_for(size);
    efi_status status = efi_allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages, &a);
    if (!efi_is_error(status))
        *addr = a;
    return status;
}

void free_pages_range(u64 size, u64 addr)
{
    // size must be the one given to alloc_pages_below, so that both round to the same page count.
    // Zero means nothing was allocated.
    if (size == 0)
        return;
    efi_free_pages(addr, efi_pages_for(size));
}

efi_status read_firmware_variable(const u16 *name, const efi_guid *vendor, u32 *attributes, u64 *size,
                                  void *data)
{
    return efi_get_variable(name, vendor, attributes, size, data);
}

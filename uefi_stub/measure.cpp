#include "uefi_stub/measure.h"

#include "arch/efi/efi_tables.h"
#include "decompressor/string.h"
#include "image/boot_format.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/installed_tables.h"
#include "uefi_stub/stub_console.h"

efi_status measure_data_as_tagged_event(u64 address, u64 size, u32 event_id)
{
    const tagged_event_row *row = tagged_event_row_for(event_id);
    if (!row)
        return EFI_INVALID_PARAMETER;

    void *proto = nullptr;
    bool cc = false;
    u32 index = row->pcr_index;
    efi_status st;
    if (efi_is_error(efi_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &proto)) || !proto) {
        proto = nullptr;
        if (efi_is_error(efi_locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &proto)) || !proto)
            return EFI_UNSUPPORTED;
        cc = true;
        st = efi_cc_map_pcr_to_mr_index(proto, row->pcr_index, &index);
        if (efi_is_error(st))
            goto out;
    }

    {
        efi_pool_buffer event;
        st = efi_allocate_pool(EFI_LOADER_DATA, tagged_event_bytes(row), event.out());
        if (efi_is_error(st))
            goto out;
        tagged_event_fill(event.as<tagged_event>(), row, index);
        st = cc ? efi_cc_hash_log_extend_event(proto, 0, address, size, event.get())
                : efi_tcg2_hash_log_extend_event(proto, 0, address, size, event.get());
    }

out:
    if (efi_is_error(st))
        stub_log(STUB_LOG_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n", (int)event_id, st);
    return st;
}

// A one-byte variable; the status of the read.
static efi_status read_byte_variable(const char16_t *name, const efi_guid *vendor, u32 *attributes, u8 *value)
{
    u64 size = 1;
    return read_firmware_variable((const u16 *)name, vendor, attributes, &size, value);
}

u8 query_secure_boot_mode()
{
    u8 secure_boot = 0, setup_mode = 0;
    efi_status st = read_byte_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &secure_boot);
    if (st == EFI_NOT_FOUND)
        return SECURE_BOOT_DISABLED;
    if (efi_is_error(st)) {
        stub_log(STUB_LOG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNKNOWN;
    }
    if (efi_is_error(read_byte_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &setup_mode)))
        setup_mode = 0;
    if (secure_boot == 0 || setup_mode == 1)
        return SECURE_BOOT_DISABLED;

    // A shim that was told to skip verification leaves a volatile marker; a
    // non-volatile one could have been planted by anyone and counts for
    // nothing.
    u8 mok = 0;
    u32 attributes = 0;
    if (!efi_is_error(read_byte_variable(u"MokSBStateRT", &mok_variable_guid, &attributes, &mok)) &&
        !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok == 1)
        return SECURE_BOOT_DISABLED;

    stub_log(STUB_LOG_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

static const char16_t mor_name[] = u"MemoryOverwriteRequestControl";

void request_memory_overwrite_on_reset()
{
    u64 size = 0;
    // A size query with no buffer: an existing variable also answers with an error, "too small",
    // so only EFI_NOT_FOUND means there is nothing to set.
    if (efi_get_variable((const u16 *)mor_name, &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &size, nullptr) ==
        EFI_NOT_FOUND)
        return;
    const u8 one = 1;
    // The attributes have to match those of the existing variable, or SetVariable refuses the
    // write. The status is dropped, as the boot goes on either way.
    efi_set_variable(
        (const u16 *)mor_name, &MEMORY_ONLY_RESET_CONTROL_GUID,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &one);
}

static const char16_t random_seed_name[] = u"RandomSeed";

static void warn_keeping_previous(bool previous)
{
    if (previous)
        stub_log(STUB_LOG_WARN "WARNING: Retaining bootloader-supplied seed only");
}

efi_status install_random_seed_table()
{
    void *rng = nullptr;
    efi_status located = efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
    if (efi_is_error(located))
        rng = nullptr;
    u64 var_size = 0;
    if (efi_get_variable((const u16 *)random_seed_name, &seed_table_guid, nullptr, &var_size, nullptr) !=
        EFI_BUFFER_TOO_SMALL)
        var_size = 0;
    if (!rng && !var_size)
        return located;

    auto *previous = (seed_table *)(uintptr_t)find_config_table(seed_table_guid);
    // A table of 0 bytes contributes too: it is consumed all the same.
    bool contributes = previous && previous->size <= SEED_TABLE_MERGE_MAX;
    u32 merged = contributes ? previous->size : 0;

    u64 rng_room = rng ? SEED_RNG_BYTES : 0;
    u64 bytes = 4 + rng_room + var_size + merged;
    // Wiped and freed unless it is installed.
    efi_pool_buffer pool;
    efi_status st = bytes < var_size ? EFI_OUT_OF_RESOURCES
                                     : efi_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, bytes, pool.out());
    if (efi_is_error(st)) {
        stub_log(STUB_LOG_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_keeping_previous(previous);
        return st;
    }
    auto *seed = pool.as<seed_table>();
    u64 count = 0;

    // Seed bytes count only on a plain EFI_SUCCESS: a warning does not say
    // that the firmware delivered them, and bytes it did not deliver (the
    // pool's old contents) must not pass for entropy.
    if (rng) {
        st = efi_rng_get(rng, &EFI_RNG_ALGORITHM_RAW, SEED_RNG_BYTES, seed->bytes);
        if (st == EFI_UNSUPPORTED)
            st = efi_rng_get(rng, nullptr, SEED_RNG_BYTES, seed->bytes);
        if (st == EFI_SUCCESS)
            count = SEED_RNG_BYTES;
    }

    if (var_size) {
        u64 got = var_size;
        st = efi_get_variable((const u16 *)random_seed_name, &seed_table_guid, nullptr, &got,
                              seed->bytes + count);
        // The seed must not be handed out twice: its bytes count only once
        // the variable is surely gone, so a warning from the read or the
        // deletion counts as failure too.
        if (st == EFI_SUCCESS)
            st = efi_set_variable((const u16 *)random_seed_name, &seed_table_guid, 0, 0, nullptr);
        if (st == EFI_SUCCESS && got <= var_size)
            count += got;
        else
            mem_fill(seed->bytes + count, 0, var_size);
    }

    if (count) {
        if (merged)
            memcpy(seed->bytes + count, previous->bytes, merged);
        seed->size = (u32)(count + merged);
        st = efi_install_configuration_table(&seed_table_guid, seed);
        if (!efi_is_error(st)) {
            if (contributes) {
                mem_fill(previous->bytes, 0, merged);
                efi_free_pool(previous);
            }
            stub_table_installed(&seed_table_guid, pool.release(), bytes, 0, 0);
            return EFI_SUCCESS;
        }
    } else {
        st = EFI_NOT_FOUND;
    }

    mem_fill(seed, 0, bytes);
    pool.reset();
    stub_log(STUB_LOG_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_keeping_previous(previous);
    return st;
}

void install_tpm_event_log_table()
{
    void *proto = nullptr;
    u64 location = 0, last_entry = 0, final_table = 0;
    u8 truncated = 0, version = 2;
    efi_status st;
    if (!efi_is_error(efi_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &proto)) && proto) {
        st = efi_tcg2_get_event_log(proto, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry,
                                    &truncated);
        if (efi_is_error(st) || !location) {
            version = 1;
            location = last_entry = 0;
            st = efi_tcg2_get_event_log(proto, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry,
                                        &truncated);
        } else {
            final_table = find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        }
    } else {
        proto = nullptr;
        if (efi_is_error(efi_locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &proto)) || !proto)
            return;
        st = efi_cc_get_event_log(proto, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
        final_table = find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
    }
    if (efi_is_error(st) || !location)
        return;

    u64 log_bytes = event_log_bytes(location, last_entry, version);
    efi_pool_buffer pool;
    if (efi_is_error(efi_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, log_bytes + EVENT_LOG_TABLE_HEADER_BYTES,
                                       pool.out()))) {
        stub_log(STUB_LOG_ERR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    u32 final_bytes = 0;
    if (final_table) {
        const u8 *f = (const u8 *)(uintptr_t)final_table;
        u64 events;
        memcpy(&events, f + FINAL_EVENTS_COUNT_OFFSET, 8);
        if (events)
            final_bytes =
                final_events_bytes(f + FINAL_EVENTS_FIRST_OFFSET, events, (const u8 *)(uintptr_t)location);
    }

    auto *t = pool.as<event_log_table>();
    mem_fill(t, 0, log_bytes + EVENT_LOG_TABLE_HEADER_BYTES);
    t->size = (u32)log_bytes;
    t->final_events_size = final_bytes;
    t->version = version;
    memcpy(t->log, (const void *)(uintptr_t)location, log_bytes);
    if (!efi_is_error(efi_install_configuration_table(&event_log_table_guid, t)))
        stub_table_installed(&event_log_table_guid, pool.release(), 0, 0, 0);
}

#include "uefi_stub/installed_tables.h"

#include "decompressor/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/stub_state.h"

void stub_table_installed(const efi_guid *guid, void *table, u64 wipe_bytes, u64 pages_addr, u64 pages_bytes)
{
    // The stub installs fewer tables than there are records.
    if (stub_state.installed_count == STUB_TABLES_MAX)
        return;
    stub_state.installed[stub_state.installed_count++] = {*guid, table, wipe_bytes, pages_addr, pages_bytes};
}

void uninstall_stub_tables()
{
    while (stub_state.installed_count) {
        installed_table &t = stub_state.installed[--stub_state.installed_count];
        efi_install_configuration_table(&t.guid, nullptr);
        if (t.wipe_bytes)
            mem_fill(t.table, 0, t.wipe_bytes);
        efi_free_pool(t.table);
        free_pages_range(t.pages_bytes, t.pages_addr);
    }
}

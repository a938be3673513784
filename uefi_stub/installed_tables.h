// The configuration tables this boot installed for the kernel proper. When
// the boot fails after installing some, the failure path takes them out
// again before the stub exits to the firmware: the next boot option must
// not find this boot's initrd, seed or memory map.
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"

inline constexpr u32 STUB_TABLES_MAX = 8;

// One installed table, as the run state (stub_state.h) keeps it.
struct installed_table {
    efi_guid guid;
    void *table;
    u64 wipe_bytes;
    u64 pages_addr;
    u64 pages_bytes;
};

// Records an installed table: the pool record itself, how many of its bytes
// hold secrets to wipe before it is freed, and pages it describes that go
// with it (0 and 0 for none).
void stub_table_installed(const efi_guid *guid, void *table, u64 wipe_bytes, u64 pages_addr, u64 pages_bytes);

// Uninstalls every recorded table, newest first, wipes and frees it and its
// pages, and forgets it. Statuses are ignored: this runs on the way out.
void uninstall_stub_tables();

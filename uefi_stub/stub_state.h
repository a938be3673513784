// The stub's run state: everything a run changes as it goes, in one record
// that one assignment puts back at its start (stub_state = {}, as
// efi_stub_entry does first and the host tests' fixture does before each
// test). Only firmware_is_64bit (firmware.h) stays outside: the 32-bit
// entries fix it before the record's first use, and no reset may undo that.
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"
#include "uefi_stub/installed_tables.h"
#include "uefi_stub/stub_options.h"

// What this run allocated for a kernel that a failure will not start: given
// back before the exit, so that a firmware which goes on to another boot
// option has its memory again. A loader's block and command line are not
// ours to free.
struct stub_allocations {
    u64 block_page;
    char *cmdline;
    u64 kernel_addr, kernel_bytes;
};

struct stub_run_state {
    // The firmware and what was probed from it: firmware addresses,
    // zero-extended in mixed mode. The EFI_SYSTEM_TABLE handed to the entry,
    // which every firmware call reads:
    void *system_table;
    // The stub's own EFI_LOADED_IMAGE_PROTOCOL interface (PE entries only).
    void *loaded_image;
    // The PI DXE services table (null when absent or its signature is
    // wrong) and the memory attribute protocol (null when absent).
    void *dxe_services;
    void *memattr_protocol;
    // The device-path-from-text protocol, found once and kept.
    void *devpath_from_text;

    // The options (stub_options.h), and what reading them leaves behind:
    // the record of scan_cmdline_for_stub_options, the frame-buffer request
    // of parse_framebuffer_option and the KASLR-disabling row that matched
    // (or null).
    stub_option_record stub_options;
    graphics_option_record graphics_option;
    const char *kaslr_disabling_option_found;
    // A message prints only when its level is below this: errors and
    // warnings at first; "quiet" sets 4, the item "debug" of "efi" sets 10.
    s32 stub_loglevel = 5;
    // Each firmware-bug warning of an unwrapped load option prints once.
    bool warned_load_option, warned_optional_data;

    // What a failure before the exit gives back.
    stub_allocations made;
    // Set once ExitBootServices has been called, whatever it answered: from
    // then on no firmware service other than GetMemoryMap and
    // ExitBootServices may be called, so a failure must stop without the
    // firmware.
    u8 exit_boot_services_called;
    // The two pages below 4 GiB (code, then the new top table); 0 until
    // efi_setup_5level_paging set them up on a processor with 5-level paging.
    u64 trampoline_page;
    // The configuration tables this boot installed, oldest first.
    installed_table installed[STUB_TABLES_MAX];
    u32 installed_count;
};

extern stub_run_state stub_state;

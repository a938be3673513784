// What the decompressor reads from the firmware's tables once the firmware
// is gone: the ACPI root pointer, the memory that cannot be hot-removed (from
// the SRAT) and the UEFI configuration tables, all through the boot
// information block.
#pragma once

#include "arch/efi/efi_tables.h"
#include "arch/types.h"
#include "decompressor/placement/kaslr.h"

struct boot_info_block;

inline constexpr efi_guid ACPI_20_TABLE_GUID =
    make_efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
inline constexpr efi_guid ACPI_10_TABLE_GUID =
    make_efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// bootinfo_efi_kind results.
inline constexpr int EFI_KIND_64 = 0;
inline constexpr int EFI_KIND_32 = 1;
inline constexpr int EFI_KIND_NONE = 2;

inline constexpr int FIRMWARE_TABLES_EINVAL = -22;

// Where the reader finds the configuration tables in the system table of
// either width, and the entries' layout: the firmware's own records. The
// tables lie in firmware memory, which is read field by field at these
// offsets rather than copied.
inline constexpr u64 EFI_SYSTAB64_TABLE_COUNT =
    __builtin_offsetof(efi_system_table64, number_of_table_entries);
inline constexpr u64 EFI_SYSTAB64_TABLES = __builtin_offsetof(efi_system_table64, configuration_table);
inline constexpr u64 EFI_SYSTAB32_TABLE_COUNT =
    __builtin_offsetof(efi_system_table32, number_of_table_entries);
inline constexpr u64 EFI_SYSTAB32_TABLES = __builtin_offsetof(efi_system_table32, configuration_table);
inline constexpr u64 EFI_CONFIG_ENTRY64_BYTES = sizeof(efi_configuration_table_t<u64>);
inline constexpr u64 EFI_CONFIG_ENTRY32_BYTES = sizeof(efi_configuration_table_t<u32>);
inline constexpr u64 EFI_CONFIG_ENTRY_TABLE =
    __builtin_offsetof(efi_configuration_table_t<u64>, vendor_table);
static_assert(EFI_CONFIG_ENTRY_TABLE == __builtin_offsetof(efi_configuration_table_t<u32>, vendor_table));
// Firmware installs a few dozen configuration tables; a larger count is
// garbage, and walking it would read gigabytes once per GUID.
inline constexpr u32 EFI_CONFIG_TABLES_MAX = 1024;

// ACPI layouts, read field by field at these offsets.
struct [[gnu::packed]] acpi_rsdp {
    char signature[8];
    u8 checksum;
    char oem_id[6];
    u8 revision;
    u32 rsdt_address;
    // From revision 2 on:
    u32 length;
    u64 xsdt_address;
    u8 extended_checksum;
    u8 reserved[3];
};
static_assert(sizeof(acpi_rsdp) == 36 && __builtin_offsetof(acpi_rsdp, length) == 20);
static_assert(__builtin_offsetof(acpi_rsdp, revision) == 15 &&
              __builtin_offsetof(acpi_rsdp, xsdt_address) == 24);

struct [[gnu::packed]] acpi_table_header {
    char signature[4];
    u32 length;
    u8 revision;
    u8 checksum;
    char oem_id[6];
    char oem_table_id[8];
    u32 oem_revision;
    u32 creator_id;
    u32 creator_revision;
};
static_assert(sizeof(acpi_table_header) == 36);

struct [[gnu::packed]] acpi_srat_head {
    acpi_table_header header;
    u32 table_revision;
    u64 reserved;
};
static_assert(sizeof(acpi_srat_head) == 48);

struct [[gnu::packed]] acpi_srat_memory_affinity {
    u8 type;
    u8 length;
    u32 proximity_domain;
    u16 reserved_06;
    u64 base_address;
    u64 range_length;
    u32 reserved_18;
    u32 flags;
    u64 reserved_20;
};
static_assert(sizeof(acpi_srat_memory_affinity) == 40);
static_assert(__builtin_offsetof(acpi_srat_memory_affinity, base_address) == 8);
static_assert(__builtin_offsetof(acpi_srat_memory_affinity, range_length) == 16);
static_assert(__builtin_offsetof(acpi_srat_memory_affinity, flags) == 28);

inline constexpr char ACPI_RSDP_SIGNATURE[9] = "RSD PTR ";
inline constexpr u64 ACPI_RSDP_REVISION = __builtin_offsetof(acpi_rsdp, revision);
inline constexpr u64 ACPI_RSDP_RSDT = __builtin_offsetof(acpi_rsdp, rsdt_address);
inline constexpr u64 ACPI_RSDP_XSDT = __builtin_offsetof(acpi_rsdp, xsdt_address);
// Revision 0 and 1 stop after the RSDT address, and their checksum covers
// only those bytes.
inline constexpr u64 ACPI_RSDP_V1_BYTES = __builtin_offsetof(acpi_rsdp, length);
inline constexpr u64 ACPI_RSDP_V2_BYTES = sizeof(acpi_rsdp);
inline constexpr u64 ACPI_TABLE_LENGTH = __builtin_offsetof(acpi_table_header, length);
inline constexpr u64 ACPI_TABLE_HEADER_BYTES = sizeof(acpi_table_header);
// Firmware points its root table at a few dozen tables; a Length that gives
// more entries than this is a malformed table, not one to walk.
inline constexpr u64 ACPI_ROOT_ENTRIES_MAX = 1024;
inline constexpr u64 ACPI_SRAT_SUBTABLES = sizeof(acpi_srat_head);
inline constexpr u8 ACPI_SRAT_MEMORY_AFFINITY = 1;
inline constexpr u64 ACPI_SRAT_MEM_BASE = __builtin_offsetof(acpi_srat_memory_affinity, base_address);
inline constexpr u64 ACPI_SRAT_MEM_LENGTH = __builtin_offsetof(acpi_srat_memory_affinity, range_length);
inline constexpr u64 ACPI_SRAT_MEM_FLAGS = __builtin_offsetof(acpi_srat_memory_affinity, flags);
// The bytes of a Memory Affinity subtable that are read: through its flags.
inline constexpr u64 ACPI_SRAT_MEM_READ_BYTES = ACPI_SRAT_MEM_FLAGS + sizeof(u32);
inline constexpr u32 ACPI_SRAT_MEM_HOT_PLUGGABLE = 1u << 1;

// Legacy BIOS areas searched for the RSDP.
inline constexpr u64 BIOS_EBDA_SEGMENT_PTR = 0x40e;
inline constexpr u64 BIOS_EBDA_SCAN_BYTES = 0x400;
inline constexpr u64 BIOS_ROM_AREA_START = 0xe0000;
inline constexpr u64 BIOS_ROM_AREA_END = 0x100000;

inline constexpr int FIXED_MEMORY_RANGES_MAX = 2048;

// Filled from index 0 by srat_collect_fixed_ranges; its result says how many
// entries are valid.
extern memory_region fixed_memory_ranges[FIXED_MEMORY_RANGES_MAX];

// EFI_KIND_64 for "EL64", EFI_KIND_32 for "EL32", EFI_KIND_NONE otherwise.
int bootinfo_efi_kind(boot_info_block *bp);

// The system table's physical address, whatever the tag says.
u64 bootinfo_efi_systab(boot_info_block *bp);

// 0 with the configuration-table array's address and entry count;
// FIRMWARE_TABLES_EINVAL for a null out-pointer, no system table or no UEFI
// firmware.
int bootinfo_efi_config_tables(boot_info_block *bp, u64 *array, u32 *count);

// The table address of the first entry whose GUID is guid; 0 when none
// matches or there is no UEFI firmware.
u64 bootinfo_efi_find_table(boot_info_block *bp, u64 array, u32 count, efi_guid guid);

// The RSDP's physical address (from the block, the configuration tables or
// the BIOS areas), or 0.
u64 acpi_locate_rsdp();

// Collects the SRAT's memory that cannot be hot-removed into
// fixed_memory_ranges; 0 means placement is not restricted.
int srat_collect_fixed_ranges();

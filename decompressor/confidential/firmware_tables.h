// What the decompressor reads from the firmware's tables once the firmware
// is gone: the ACPI root pointer, the memory that cannot be hot-removed (from
// the SRAT) and the UEFI configuration tables, all through the boot
// information block.
#pragma once

#include "arch/types.h"
#include "decompressor/placement/kaslr.h"

struct boot_info_block;

// A GUID in its published memory layout: data1, data2 and data3
// little-endian, then the eight data4 bytes.
struct efi_guid {
    u8 bytes[16];
};

constexpr efi_guid make_efi_guid(u32 d1, u16 d2, u16 d3, u8 d40, u8 d41, u8 d42, u8 d43, u8 d44,
                                 u8 d45, u8 d46, u8 d47)
{
    return efi_guid{{(u8)d1, (u8)(d1 >> 8), (u8)(d1 >> 16), (u8)(d1 >> 24), (u8)d2, (u8)(d2 >> 8),
                     (u8)d3, (u8)(d3 >> 8), d40, d41, d42, d43, d44, d45, d46, d47}};
}

inline constexpr efi_guid ACPI_20_TABLE_GUID =
    make_efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
inline constexpr efi_guid ACPI_10_TABLE_GUID =
    make_efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// bootinfo_efi_kind results.
inline constexpr int EFI_KIND_64 = 0;
inline constexpr int EFI_KIND_32 = 1;
inline constexpr int EFI_KIND_NONE = 2;

inline constexpr int FIRMWARE_TABLES_EINVAL = -22;

// The firmware system table, fields read here.
inline constexpr u64 EFI_SYSTAB64_TABLE_COUNT = 0x68;
inline constexpr u64 EFI_SYSTAB64_TABLES = 0x70;
inline constexpr u64 EFI_SYSTAB32_TABLE_COUNT = 0x40;
inline constexpr u64 EFI_SYSTAB32_TABLES = 0x44;
inline constexpr u64 EFI_CONFIG_ENTRY64_BYTES = 24;
inline constexpr u64 EFI_CONFIG_ENTRY32_BYTES = 20;
inline constexpr u64 EFI_CONFIG_ENTRY_TABLE = 16;
// Firmware installs a few dozen configuration tables; a larger count is
// garbage, and walking it would read gigabytes once per GUID.
inline constexpr u32 EFI_CONFIG_TABLES_MAX = 1024;

// ACPI layouts, fields read here.
inline constexpr char ACPI_RSDP_SIGNATURE[9] = "RSD PTR ";
inline constexpr u64 ACPI_RSDP_REVISION = 15;
inline constexpr u64 ACPI_RSDP_RSDT = 16;
inline constexpr u64 ACPI_RSDP_XSDT = 24;
inline constexpr u64 ACPI_RSDP_V1_BYTES = 20;
inline constexpr u64 ACPI_RSDP_V2_BYTES = 36;
inline constexpr u64 ACPI_TABLE_LENGTH = 4;
inline constexpr u64 ACPI_TABLE_HEADER_BYTES = 36;
// Firmware points its root table at a few dozen tables; a Length that gives
// more entries than this is a malformed table, not one to walk.
inline constexpr u64 ACPI_ROOT_ENTRIES_MAX = 1024;
inline constexpr u64 ACPI_SRAT_SUBTABLES = 48;
inline constexpr u8 ACPI_SRAT_MEMORY_AFFINITY = 1;
inline constexpr u64 ACPI_SRAT_MEM_BASE = 8;
inline constexpr u64 ACPI_SRAT_MEM_LENGTH = 16;
inline constexpr u64 ACPI_SRAT_MEM_FLAGS = 28;
// The bytes of a Memory Affinity subtable that are read: through its flags.
inline constexpr u64 ACPI_SRAT_MEM_READ_BYTES = 32;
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

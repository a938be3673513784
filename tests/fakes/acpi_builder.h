// ACPI tables in simulated physical memory, laid out as the published ACPI
// structures: the RSDP (revision 1 or 2, checksums filled in), system
// description tables with their 36-byte header, RSDT/XSDT root tables and
// the SRAT with its subtables.
#pragma once

#include <cstddef>
#include <vector>

#include "arch/types.h"

// Byte-wise writes through the simulated memory, so a structure may straddle
// the separately kept first page.
void phys_write(u64 phys, const void *data, size_t n);
void phys_write_u16(u64 phys, u16 v);
void phys_write_u32(u64 phys, u32 v);
void phys_write_u64(u64 phys, u64 v);

// An RSDP at phys: 20 bytes for revision 0 or 1, 36 from revision 2 on, both
// checksums correct. Returns the bytes so a test can spoil them.
std::vector<u8> acpi_rsdp_bytes(u8 revision, u32 rsdt, u64 xsdt);
void acpi_put_rsdp(u64 phys, u8 revision, u32 rsdt, u64 xsdt);

// A table: the 36-byte header (signature, Length = 36 + body, revision 1,
// checksum) and the body.
std::vector<u8> acpi_table_bytes(const char *signature, const std::vector<u8> &body);
void acpi_put_table(u64 phys, const char *signature, const std::vector<u8> &body);
void acpi_put_rsdt(u64 phys, const std::vector<u32> &tables);
void acpi_put_xsdt(u64 phys, const std::vector<u64> &tables);

struct srat_subtables {
    std::vector<u8> bytes;
    // A 40-byte Memory Affinity subtable (type 1).
    void memory(u64 base, u64 length, u32 flags, u32 domain = 0);
    // Any subtable: type, length byte, then filler up to the length (at
    // least the two header bytes are stored even for a length below 2).
    void other(u8 type, u8 length);
};

inline constexpr u32 SRAT_MEM_ENABLED = 1u << 0;
inline constexpr u32 SRAT_MEM_HOT_PLUGGABLE = 1u << 1;
inline constexpr u32 SRAT_MEM_NON_VOLATILE = 1u << 2;

// The SRAT: header, 12 reserved bytes, the subtables.
std::vector<u8> acpi_srat_bytes(const srat_subtables &subtables);
void acpi_put_srat(u64 phys, const srat_subtables &subtables);

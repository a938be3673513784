/*
 * Builds ACPI tables as byte vectors and copies them into the fake physical memory. The *_bytes
 * functions return a finished table for a test to alter or place itself, and the acpi_put_*
 * functions write one at a physical address. RSDT, XSDT and SRAT bodies all go through
 * acpi_table_bytes, which adds the common header and the checksum. SRAT entries are gathered in
 * srat_subtables first.
 */
#include "tests/fakes/acpi_builder.h"

#include <cstring>

#include "tests/fakes/phys_mem.h"

void phys_write(u64 phys, const void *data, size_t n)
{
    const u8 *b = static_cast<const u8 *>(data);
    for (size_t i = 0; i < n; i++)
        *phys_at<u8>(phys + i) = b[i];
}

void phys_write_u16(u64 phys, u16 v) { phys_write(phys, &v, sizeof v); }
void phys_write_u32(u64 phys, u32 v) { phys_write(phys, &v, sizeof v); }
void phys_write_u64(u64 phys, u64 v) { phys_write(phys, &v, sizeof v); }

static void put_le(std::vector<u8> &b, size_t at, u64 v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        b[at + i] = (u8)(v >> (8 * i));
}

// Returns the byte that brings the sum to 0 modulo 256: a sum of 0xf0 gives 0x10. The checksum
// field itself must still be 0 when this is called.
static u8 checksum_for(const std::vector<u8> &b, size_t n)
{
    u8 sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += b[i];
    return (u8)-sum;
}

std::vector<u8> acpi_rsdp_bytes(u8 revision, u32 rsdt, u64 xsdt)
{
    std::vector<u8> b(revision >= 2 ? 36 : 20, 0);
    std::memcpy(b.data(), "RSD PTR ", 8);
    std::memcpy(b.data() + 9, "FAKEID", 6);
    b[15] = revision;
    put_le(b, 16, rsdt, 4);
    // This covers only the first 20 bytes and must be set before the extended checksum, whose 36
    // bytes include it.
    b[8] = checksum_for(b, 20);
    if (revision >= 2) {
        put_le(b, 20, 36, 4);
        put_le(b, 24, xsdt, 8);
        b[32] = checksum_for(b, 36);
    }
    return b;
}

void acpi_put_rsdp(u64 phys, u8 revision, u32 rsdt, u64 xsdt)
{
    auto b = acpi_rsdp_bytes(revision, rsdt, xsdt);
    phys_write(phys, b.data(), b.size());
}

std::vector<u8> acpi_table_bytes(const char *signature, const std::vector<u8> &body)
{
    std::vector<u8> b(36, 0);
    std::memcpy(b.data(), signature, 4);
    // The length counts the 36-byte header as well as the body.
    put_le(b, 4, 36 + body.size(), 4);
    b[8] = 1;
    std::memcpy(b.data() + 10, "FAKEID", 6);
    b.insert(b.end(), body.begin(), body.end());
    // Comes last, since a byte changed afterwards would break the sum.
    b[9] = checksum_for(b, b.size());
    return b;
}

void acpi_put_table(u64 phys, const char *signature, const std::vector<u8> &body)
{
    auto b = acpi_table_bytes(signature, body);
    phys_write(phys, b.data(), b.size());
}

void acpi_put_rsdt(u64 phys, const std::vector<u32> &tables)
{
    std::vector<u8> body(tables.size() * 4);
    for (size_t i = 0; i < tables.size(); i++)
        put_le(body, i * 4, tables[i], 4);
    acpi_put_table(phys, "RSDT", body);
}

void acpi_put_xsdt(u64 phys, const std::vector<u64> &tables)
{
    std::vector<u8> body(tables.size() * 8);
    for (size_t i = 0; i < tables.size(); i++)
        put_le(body, i * 8, tables[i], 8);
    acpi_put_table(phys, "XSDT", body);
}

void srat_subtables::memory(u64 base, u64 length, u32 flags, u32 domain)
{
    // Entries are appended, so each field is placed relative to the old end of the buffer.
    size_t at = bytes.size();
    bytes.resize(at + 40, 0);
    bytes[at] = 1;
    bytes[at + 1] = 40;
    put_le(bytes, at + 2, domain, 4);
    put_le(bytes, at + 8, base, 8);
    put_le(bytes, at + 16, length, 8);
    put_le(bytes, at + 28, flags, 4);
}

void srat_subtables::other(u8 type, u8 length)
{
    size_t at = bytes.size();
    // At least two bytes are added so that type and length fit, but the length is stored as given,
    // which lets a test make an entry that claims 0 or 1.
    bytes.resize(at + (length < 2 ? 2 : length), 0);
    bytes[at] = type;
    bytes[at + 1] = length;
}

std::vector<u8> acpi_srat_bytes(const srat_subtables &subtables)
{
    // Twelve bytes stand between the common header and the first entry.
    std::vector<u8> body(12, 0);
    body[0] = 1;  // reserved, 1 by convention
    body.insert(body.end(), subtables.bytes.begin(), subtables.bytes.end());
    return acpi_table_bytes("SRAT", body);
}

void acpi_put_srat(u64 phys, const srat_subtables &subtables)
{
    auto b = acpi_srat_bytes(subtables);
    phys_write(phys, b.data(), b.size());
}

/*
 * Reads UEFI and ACPI tables out of physical memory, starting from the boot information block. The
 * RSDP comes from the block itself, else from the UEFI configuration tables matched by GUID, else
 * from a scan of the BIOS areas. The SRAT is reached through the RSDP and its root table, and its
 * memory entries fill the shared array. srat_collect_fixed_ranges does not search for the RSDP: it
 * uses only rsdp_phys in the block or the acpi_rsdp option, so a pointer found by acpi_locate_rsdp
 * must be stored there first.
 */
#include "decompressor/confidential/firmware_tables.h"

#include "arch/x86.h"
#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/string.h"
#include "image/boot_format.h"

// Entries at or past the returned count may hold leftovers: a walk that gives up midway returns 0
// without clearing what it stored.
memory_region fixed_memory_ranges[FIXED_MEMORY_RANGES_MAX];

// A chain longer than this is taken to loop back on itself.
static constexpr int NODE_CHAIN_WALK_MAX = 65536;

// Physical memory is read byte by byte: the BIOS areas start in the first
// page, which need not be contiguous with the rest in every environment. The
// empty asm keeps the compiler from judging fixed low addresses as objects.
static u8 phys_u8(u64 phys)
{
    const u8 *p = (const u8 *)arch_phys_ptr(phys);
    asm("" : "+r"(p));
    return *p;
}

// Little-endian: byte i lands at bit 8 * i, so the bytes 34 12 give 0x1234. bytes must not exceed
// 8. Unaligned fields are fine, such as root table entries, which start at offset 36.
static u64 phys_le(u64 phys, int bytes)
{
    u64 v = 0;
    for (int i = 0; i < bytes; i++)
        v |= (u64)phys_u8(phys + i) << (8 * i);
    return v;
}

static u32 phys_u32(u64 phys) { return (u32)phys_le(phys, 4); }
static u64 phys_u64(u64 phys) { return phys_le(phys, 8); }

static bool phys_equal(u64 phys, const void *bytes, u64 n)
{
    const u8 *b = (const u8 *)bytes;
    for (u64 i = 0; i < n; i++)
        if (phys_u8(phys + i) != b[i])
            return false;
    return true;
}

// The sum wraps modulo 256 on purpose: a valid ACPI structure adds up to 0 with its checksum byte
// included.
static u8 phys_sum(u64 phys, u64 n)
{
    u8 sum = 0;
    for (u64 i = 0; i < n; i++)
        sum += phys_u8(phys + i);
    return sum;
}

// --- Firmware information in the block -------------------------------------

int bootinfo_efi_kind(boot_info_block *bp)
{
    const char *tag = bp->efi_handoff_info.loader_tag;
    if (!mem_compare(tag, EFI_LOADER_TAG_64, EFI_LOADER_TAG_BYTES))
        return EFI_KIND_64;
    if (!mem_compare(tag, EFI_LOADER_TAG_32, EFI_LOADER_TAG_BYTES))
        return EFI_KIND_32;
    return EFI_KIND_NONE;
}

u64 bootinfo_efi_systab(boot_info_block *bp) { return boot_info_efi_systab(&bp->efi_handoff_info); }

// config_tables_addr of the first NODE_EFI_SETUP node, 0 when there is none.
static u64 efi_setup_tables(boot_info_block *bp)
{
    // Nodes are linked by physical address and the chain ends at 0.
    u64 node = bp->boot_header.node_list_head;
    for (int walked = 0; node && walked < NODE_CHAIN_WALK_MAX; walked++) {
        if (phys_u32(node + __builtin_offsetof(setup_data_node, node_type)) == NODE_EFI_SETUP)
            return phys_u64(node + SETUP_DATA_NODE_HEADER_BYTES +
                            __builtin_offsetof(efi_setup_body, config_tables_addr));
        node = phys_u64(node + __builtin_offsetof(setup_data_node, next_node));
    }
    return 0;
}

// An implausible count makes the array a malformed one in which no table is
// found, rather than a walk through gigabytes of memory.
static u32 plausible_config_count(u32 count)
{
    // Exactly EFI_CONFIG_TABLES_MAX entries are still accepted.
    if (count <= EFI_CONFIG_TABLES_MAX)
        return count;
    console_warn("EFI configuration table count implausible; ignoring the tables");
    return 0;
}

int bootinfo_efi_config_tables(boot_info_block *bp, u64 *array, u32 *count)
{
    if (!array || !count)
        return FIRMWARE_TABLES_EINVAL;
    u64 systab = bootinfo_efi_systab(bp);
    if (!systab)
        return FIRMWARE_TABLES_EINVAL;
    switch (bootinfo_efi_kind(bp)) {
    case EFI_KIND_64: {
        // An address handed over in a setup node wins over the system table's own pointer; the
        // count comes from the system table either way.
        u64 tables = efi_setup_tables(bp);
        *array = tables ? tables : phys_u64(systab + EFI_SYSTAB64_TABLES);
        *count = plausible_config_count(phys_u32(systab + EFI_SYSTAB64_TABLE_COUNT));
        // Success does not promise a usable array: the address may be 0, which acpi_locate_rsdp
        // checks for itself.
        return 0;
    }
    case EFI_KIND_32:
        *array = phys_u32(systab + EFI_SYSTAB32_TABLES);
        *count = plausible_config_count(phys_u32(systab + EFI_SYSTAB32_TABLE_COUNT));
        return 0;
    default:
        return FIRMWARE_TABLES_EINVAL;
    }
}

u64 bootinfo_efi_find_table(boot_info_block *bp, u64 array, u32 count, efi_guid guid)
{
    int kind = bootinfo_efi_kind(bp);
    if (kind == EFI_KIND_NONE)
        return 0;
    // Repeats the bound because the count is the caller's and need not have come through
    // plausible_config_count.
    if (count > EFI_CONFIG_TABLES_MAX)
        return 0;
    // A GUID takes 16 bytes and the table pointer 8 or 4, so entries lie 24 or 20 bytes apart.
    u64 stride = kind == EFI_KIND_64 ? EFI_CONFIG_ENTRY64_BYTES : EFI_CONFIG_ENTRY32_BYTES;
    for (u32 i = 0; i < count; i++) {
        u64 entry = array + i * stride;
        if (phys_equal(entry, guid.bytes, sizeof guid.bytes))
            return kind == EFI_KIND_64 ? phys_u64(entry + EFI_CONFIG_ENTRY_TABLE)
                                       : phys_u32(entry + EFI_CONFIG_ENTRY_TABLE);
    }
    return 0;
}

// --- RSDP search -----------------------------------------------------------

static bool rsdp_at(u64 p)
{
    if (!phys_equal(p, ACPI_RSDP_SIGNATURE, 8) || phys_sum(p, ACPI_RSDP_V1_BYTES))
        return false;
    // Revisions 0 and 1 end after 20 bytes; later ones must also sum to 0 over all 36.
    return phys_u8(p + ACPI_RSDP_REVISION) <= 1 || !phys_sum(p, ACPI_RSDP_V2_BYTES);
}

// An RSDP starts on a 16-byte boundary, so the ROM area from 0xe0000 to 0x100000 gives 8192
// candidates. Only the start of a candidate has to lie below end.
static u64 rsdp_scan(u64 start, u64 end)
{
    for (u64 p = start; p < end; p += 16)
        if (rsdp_at(p))
            return p;
    return 0;
}

u64 acpi_locate_rsdp()
{
    boot_info_block *bp = boot_info_ptr;
    // An address already in the block is returned as it is, with no signature or checksum test.
    if (bp->rsdp_phys)
        return bp->rsdp_phys;

    if (bootinfo_efi_kind(bp) != EFI_KIND_NONE) {
        if (!bootinfo_efi_systab(bp))
            fatal_error("EFI support advertised, but unable to locate system table.");
        u64 array;
        u32 count;
        if (bootinfo_efi_config_tables(bp, &array, &count) || !array)
            fatal_error("EFI config table not found.");
        // The ACPI 2.0 entry is tried first because its RSDP can carry the 64-bit XSDT address. If
        // neither GUID is present, the BIOS areas are still searched.
        u64 rsdp = bootinfo_efi_find_table(bp, array, count, ACPI_20_TABLE_GUID);
        if (!rsdp)
            rsdp = bootinfo_efi_find_table(bp, array, count, ACPI_10_TABLE_GUID);
        if (rsdp)
            return rsdp;
    }

    // The word holds a real-mode segment, so 0x9fc0 stands for address 0x9fc00. Segments up to
    // 0x40 are taken as no EBDA.
    u64 segment = phys_le(BIOS_EBDA_SEGMENT_PTR, 2);
    if (segment > 0x40) {
        u64 rsdp = rsdp_scan(segment * 16, segment * 16 + BIOS_EBDA_SCAN_BYTES);
        if (rsdp)
            return rsdp;
    }
    return rsdp_scan(BIOS_ROM_AREA_START, BIOS_ROM_AREA_END);
}

// --- SRAT walk -------------------------------------------------------------

static u64 table_end(u64 start, u64 length)
{
    // A sum that wraps is clamped to the top of the address space, so the end never lies before
    // the start.
    u64 end = start + length;
    return end < start ? ~0ull : end;
}

// The table the root table points to under signature, or 0.
static u64 root_table_find(u64 root, u64 entry_bytes, const char *signature)
{
    u32 length = phys_u32(root + ACPI_TABLE_LENGTH);
    // Requires room for one entry, which also keeps the subtraction below from wrapping.
    if (length < ACPI_TABLE_HEADER_BYTES + entry_bytes)
        return 0;
    // A trailing partial entry is dropped: length 56 with 8-byte entries gives (56 - 36) / 8 = 2.
    u64 entries = (length - ACPI_TABLE_HEADER_BYTES) / entry_bytes;
    if (entries > ACPI_ROOT_ENTRIES_MAX) {
        console_warn("ACPI root table length implausible; ignoring it");
        return 0;
    }
    for (u64 i = 0; i < entries; i++) {
        u64 table = phys_le(root + ACPI_TABLE_HEADER_BYTES + i * entry_bytes, (int)entry_bytes);
        if (table && phys_equal(table, signature, 4))
            return table;
    }
    return 0;
}

int srat_collect_fixed_ranges()
{
    char acpi[10];
    // The full value length is tested before the bytes, so "offline" does not match "off" and the
    // buffer is not read when the option is absent.
    int acpi_len = cmdline_get_option("acpi", acpi, sizeof acpi);
    if (acpi_len == 3 && !mem_compare(acpi, "off", 3))
        return 0;

    u64 rsdp = boot_info_ptr->rsdp_phys;
    // Room for "0x", 16 hexadecimal digits and the NUL.
    char value[19] = {};
    int len = cmdline_get_option("acpi_rsdp", value, sizeof value);
    if (len > (int)sizeof value - 1) {
        console_warn("acpi_rsdp= value too long; ignoring");
    } else if (len >= 0) {
        // A value that fails to parse, or is 0, leaves the block's pointer in force.
        u64 parsed;
        if (!parse_u64_strict(value, 16, &parsed) && parsed)
            rsdp = parsed;
    }
    if (!rsdp)
        return 0;

    u64 root, entry_bytes;
    // In a revision 0 or 1 RSDP these bytes lie past the structure; the revision test below
    // discards them.
    u64 xsdt = phys_u64(rsdp + ACPI_RSDP_XSDT);
    if ((acpi_len == 4 && !mem_compare(acpi, "rsdt", 4)) || !xsdt ||
        phys_u8(rsdp + ACPI_RSDP_REVISION) <= 1) {
        root = phys_u32(rsdp + ACPI_RSDP_RSDT);
        entry_bytes = 4;
    } else {
        root = xsdt;
        entry_bytes = 8;
    }
    if (!root)
        return 0;
    u64 srat = root_table_find(root, entry_bytes, "SRAT");
    if (!srat)
        return 0;

    // A subtable too short for what is read from it, or reaching past the
    // table, means the table cannot be trusted: placement then goes
    // unrestricted, as for any other malformed table.
    u64 end = table_end(srat, phys_u32(srat + ACPI_TABLE_LENGTH));
    int count = 0;
    // More than two bytes must remain, so the type and length bytes can be read before the length
    // is checked.
    for (u64 p = srat + ACPI_SRAT_SUBTABLES; p + 2 < end;) {
        u8 type = phys_u8(p);
        u8 length = phys_u8(p + 1);
        // A length of 0 would keep p in place forever, and 1 would not clear the subtable's own
        // header.
        if (length < 2 || length > end - p)
            return 0;
        if (type == ACPI_SRAT_MEMORY_AFFINITY) {
            if (length < ACPI_SRAT_MEM_READ_BYTES)
                return 0;
            u64 base = phys_u64(p + ACPI_SRAT_MEM_BASE);
            u64 size = phys_u64(p + ACPI_SRAT_MEM_LENGTH);
            u32 flags = phys_u32(p + ACPI_SRAT_MEM_FLAGS);
            if (!(flags & ACPI_SRAT_MEM_HOT_PLUGGABLE) && size)
                fixed_memory_ranges[count++] = {base, size};
            // Reaching 2048 entries gives up the whole table, so the store above never goes past
            // index 2047.
            if (count > FIXED_MEMORY_RANGES_MAX - 1)
                return 0;
        }
        p += length;
    }
    return count;
}

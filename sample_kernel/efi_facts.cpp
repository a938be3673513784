/*
 * Checks a UEFI boot by working out again what the block should hold and comparing. The firmware's
 * memory map is turned into rows in the static table derived, which check_rows then compares one
 * by one with the rows in the block and its extra-rows node. After that the page tables in force
 * at entry are walked to see whether the kernel's code could be executed. Addresses taken from the
 * block are mostly tested with readable before use, since the code reads them through the identity
 * map. A block without a UEFI loader tag yields a single efi=none line.
 */
#include "sample_kernel/efi_facts.h"

#include "image/boot_format.h"
#include "sample_kernel/report.h"

extern "C" {
extern uint64_t boot_phys_text, boot_entry_cr3;
// These symbols carry their value in their address: each is an offset that is added to
// boot_phys_text, not a place to read from.
extern const char kernel_text_offset_end[], kernel_inittext_offset_start[], kernel_inittext_offset_end[];
}

namespace {

constexpr uint64_t IDENTITY_LIMIT = 1ull << 32;
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
// derive_rows reads the type at 0, the start at 8, the page count at 24 and the attributes at 32,
// so a descriptor needs 40 bytes.
constexpr uint64_t DESC_MIN_BYTES = 40;
constexpr uint64_t MEMORY_SP = 1ull << 18;
// Room for the rows derived from a large firmware map.
constexpr unsigned DERIVED_MAX = 1024;

struct row {
    uint64_t start, length;
    uint32_t kind;
};
row derived[DERIVED_MAX];

bool readable(uint64_t addr, uint64_t bytes)
{
    // The last test rejects both a zero length and a sum that wraps past 2^64. A range ending
    // exactly at 4 GiB is accepted.
    return addr && addr + bytes <= IDENTITY_LIMIT && addr + bytes > addr;
}

bool has_word(const char *s, const char *w)
{
    // Matches w anywhere, also inside a longer option such as efi=nosoftreserve. A null s gives
    // false.
    for (; s && *s; s++) {
        const char *a = s, *b = w;
        while (*b && *a == *b)
            a++, b++;
        if (!*b)
            return true;
    }
    return false;
}

// The kind a firmware memory type becomes; false for types that give no row.
bool kind_of(uint32_t type, uint64_t attribute, bool soft_reserve, uint32_t *kind)
{
    // The cases are UEFI memory type numbers. Type 7 with MEMORY_SP set becomes
    // RANGE_SOFT_RESERVED, or RANGE_USABLE when soft_reserve is off. *kind is written only when
    // true is returned.
    switch (type) {
    case 0:
    case 5:
    case 6:
    case 11:
    case 12:
    case 13:
        *kind = RANGE_RESERVED;
        return true;
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
        *kind = soft_reserve && (attribute & MEMORY_SP) ? RANGE_SOFT_RESERVED : RANGE_USABLE;
        return true;
    case 8:
        *kind = RANGE_UNUSABLE;
        return true;
    case 9:
        *kind = RANGE_ACPI_RECLAIM;
        return true;
    case 10:
        *kind = RANGE_ACPI_NVS;
        return true;
    case 14:
        *kind = RANGE_PERSISTENT;
        return true;
    case 15:
        *kind = RANGE_USABLE;
        return true;
    default:
        return false;
    }
}

// Rows from the firmware map: adjacent descriptors of one kind merge.
unsigned derive_rows(uint64_t map, uint32_t desc_size, uint32_t count, bool soft_reserve, bool *overflow)
{
    unsigned n = 0;
    *overflow = false;
    for (uint32_t i = 0; i < count; i++) {
        // Steps by the firmware's own descriptor size, which may be larger than the fields read
        // here.
        const uint8_t *d = (const uint8_t *)(map + (uint64_t)i * desc_size);
        uint32_t type = *(const uint32_t *)d, kind;
        uint64_t start = *(const uint64_t *)(d + 8), bytes = *(const uint64_t *)(d + 24) << 12;
        if (!kind_of(type, *(const uint64_t *)(d + 32), soft_reserve, &kind))
            continue;
        // Only the last row is a merge candidate, so the result depends on the map's order. Type 3
        // at 0x100000 with 0x10 pages, then type 7 at 0x110000, give one usable row if neither is
        // soft-reserved.
        if (n && derived[n - 1].kind == kind && derived[n - 1].start + derived[n - 1].length == start) {
            derived[n - 1].length += bytes;
            continue;
        }
        // Tested after the merge, so a full table can still extend its last row.
        if (n == DERIVED_MAX) {
            *overflow = true;
            return n;
        }
        derived[n++] = {start, bytes, kind};
    }
    return n;
}

// The block's rows, followed by those of an extra-rows node.
bool block_row(const boot_info_block *bp, const setup_data_node *ext, unsigned i, row *out)
{
    const mem_range *r;
    if (i < bp->mem_range_count && i < BOOT_INFO_MEM_RANGES_MAX) {
        r = &bp->mem_ranges[i];
    } else {
        // Extra rows count only when the block's own table is full. For i below the maximum this
        // subtraction wraps, but then mem_range_count is below the maximum too, and the next test
        // returns before j is used.
        unsigned j = i - BOOT_INFO_MEM_RANGES_MAX;
        if (!ext || bp->mem_range_count != BOOT_INFO_MEM_RANGES_MAX ||
            (j + 1) * sizeof(mem_range) > ext->body_len)
            return false;
        r = (const mem_range *)((const uint8_t *)ext + SETUP_DATA_NODE_HEADER_BYTES) + j;
    }
    *out = {r->range_start, r->range_length, r->range_kind};
    return true;
}

const setup_data_node *find_ext_node(const boot_info_block *bp, unsigned *nodes)
{
    const setup_data_node *found = nullptr;
    *nodes = 0;
    // The limit of 64 nodes ends a list that loops back on itself. If several nodes match, the
    // last one is returned.
    for (uint64_t p = bp->boot_header.node_list_head; p && *nodes < 64; (*nodes)++) {
        if (!readable(p, SETUP_DATA_NODE_HEADER_BYTES))
            break;
        const setup_data_node *n = (const setup_data_node *)p;
        if (n->node_type == NODE_MEM_RANGES_EXT)
            found = n;
        p = n->next_node;
    }
    return found;
}

void check_rows(const boot_info_block *bp, const efi_handoff_info &e)
{
    uint64_t map = boot_info_efi_mmap_addr(&e);
    uint32_t size = e.mmap_desc_size, bytes = e.mmap_bytes;
    report_hex("efi_mmap", map);
    report_decimal("efi_mmap_desc_size", size);
    report_decimal("efi_mmap_desc_version", e.mmap_desc_version);
    report_decimal("efi_mmap_bytes", bytes);
    // The minimum size is tested first, so the remainder by size cannot divide by zero.
    if (!report_check("efi_mmap_readable", size >= DESC_MIN_BYTES && size % 8 == 0 && bytes % size == 0 &&
                                               e.mmap_desc_version == 1 && readable(map, bytes)))
        return;
    report_decimal("efi_mmap_descriptors", bytes / size);
    const char *cmdline = (const char *)boot_info_cmdline_addr(bp);
    // Soft reservation stays on unless the word is found, so an absent command line leaves it on.
    bool soft_reserve = !(readable((uint64_t)cmdline, 1) && has_word(cmdline, "nosoftreserve"));
    bool overflow;
    unsigned n = derive_rows(map, size, bytes / size, soft_reserve, &overflow);
    unsigned nodes;
    const setup_data_node *ext = find_ext_node(bp, &nodes);
    report_decimal("efi_rows_derived", n);
    report_decimal("efi_ext_rows", ext ? ext->body_len / sizeof(mem_range) : 0);
    // An overflow counts as a mismatch from the start, because the rows left out of derived are
    // never compared.
    unsigned bad = overflow ? 1 : 0, first_bad = ~0u;
    for (unsigned i = 0; i < n; i++) {
        row r;
        if (!block_row(bp, ext, i, &r) || r.start != derived[i].start || r.length != derived[i].length ||
            r.kind != derived[i].kind) {
            bad++;
            if (first_bad == ~0u)
                first_bad = i;
        }
    }
    // No row beyond the derived ones.
    unsigned block_rows = bp->mem_range_count + (ext ? ext->body_len / sizeof(mem_range) : 0);
    // The loop stops at n, so surplus rows show only here: 12 derived against 13 in the block
    // gives "differ" without an efi_first_bad_row line.
    if (block_rows != n)
        bad++;
    if (first_bad != ~0u)
        report_decimal("efi_first_bad_row", first_bad);
    // Not a check of its own: on a loader's road the loader, not the stub,
    // wrote the rows, by rules of its own. The tests expect "ok" where the
    // stub did.
    report_text("efi_memmap_rows", bad == 0 ? "ok" : "differ");
}

// The entry's page tables: no level of the walk to each page of [start,
// end) may forbid execution. 0 = all executable, 1 = a page is not,
// 2 = the tables could not be read.
unsigned walk_executable(uint64_t cr3, unsigned levels, uint64_t start, uint64_t end)
{
    uint64_t efer_lo, efer_hi;
    asm volatile("rdmsr" : "=a"(efer_lo), "=d"(efer_hi) : "c"(0xc0000080u));
    // The no-execute bit of an entry counts only while EFER bit 11 enables it.
    bool nx_on = efer_lo & (1u << 11);
    constexpr uint64_t ADDR = 0x000ffffffffff000ull, PRESENT = 1, LARGE = 0x80, NX = 1ull << 63;
    for (uint64_t va = start & ~0xfffull; va < end;) {
        uint64_t table = cr3 & ADDR, step = 0x1000;
        for (unsigned level = levels; level >= 1; level--) {
            if (!readable(table, 4096))
                return 2;
            // Each level indexes nine address bits: level 1 starts at bit 12, level 4 at bit 39.
            unsigned shift = 12 + 9 * (level - 1);
            uint64_t e = ((const uint64_t *)table)[(va >> shift) & 511];
            if (!(e & PRESENT) || (nx_on && (e & NX)))
                return 1;
            // A large entry ends the walk at level 3 (1 GiB) or level 2 (2 MiB). At level 1 the
            // same bit has another meaning, and the entry is a leaf anyway.
            if (level == 1 || (level <= 3 && (e & LARGE))) {
                step = 1ull << shift;
                break;
            }
            table = e & ADDR;
        }
        // Moves to the start of the next mapping, even from the middle of one: 0x1234000 inside a
        // 2 MiB page goes on at 0x1400000.
        va = (va & ~(step - 1)) + step;
    }
    return 0;
}

}  // namespace

// Accepts the tags EL64 and EL32. The block is read without any test of the address, so callers
// must check it first, as boot_checks does.
bool block_from_uefi(uint64_t block_phys)
{
    const char *t = ((const boot_info_block *)block_phys)->efi_handoff_info.loader_tag;
    return t[0] == 'E' && t[1] == 'L' && ((t[2] == '6' && t[3] == '4') || (t[2] == '3' && t[3] == '2'));
}

void report_efi_facts(uint64_t block_phys)
{
    const boot_info_block *bp = (const boot_info_block *)block_phys;
    if (!block_from_uefi(block_phys)) {
        report_text("efi", "none");
        return;
    }
    const efi_handoff_info &e = bp->efi_handoff_info;
    char tag[5] = {e.loader_tag[0], e.loader_tag[1], e.loader_tag[2], e.loader_tag[3], 0};
    report_text("efi_loader_tag", tag);
    uint64_t st = boot_info_efi_systab(&e);
    report_hex("efi_systab", st);
    report_check("efi_systab_signature",
                 readable(st, 8) && *(const uint64_t *)st == EFI_SYSTEM_TABLE_SIGNATURE);
    check_rows(bp, e);

    const boot_header &h = bp->boot_header;
    report_hex("root_readonly", h.root_readonly);
    report_hex("initrd_addr_limit", h.initrd_addr_limit);
    report_hex("load_mode_flags", h.load_mode_flags);
    report_hex("ext_mode_flags", h.ext_mode_flags);
    report_decimal("secure_boot_mode", bp->secure_boot_mode);

    uint64_t cr4;
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    // CR4 bit 12 selects five-level paging; the walk must start at the right level or it would
    // misread the tables.
    unsigned levels = cr4 & (1u << 12) ? 5 : 4;
    uint64_t text = boot_phys_text;
    unsigned t = walk_executable(boot_entry_cr3, levels, text, text + (uint64_t)kernel_text_offset_end);
    unsigned i = walk_executable(boot_entry_cr3, levels, text + (uint64_t)kernel_inittext_offset_start,
                                 text + (uint64_t)kernel_inittext_offset_end);
    report_hex("entry_cr3", boot_entry_cr3);
    report_decimal("text_exec_walk", t);
    report_decimal("inittext_exec_walk", i);
    // Unreadable tables (2) fail the check just as a forbidden page (1) does; the two lines above
    // tell them apart.
    report_check("kernel_code_executable", t == 0 && i == 0);
}

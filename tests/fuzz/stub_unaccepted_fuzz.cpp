// Unaccepted memory through the stub's recording: either a table the stub
// makes from a map of unaccepted descriptors, or one adopted from the
// firmware with any unit (a multiple of 4 KiB), any page-aligned base
// (no multiple of the unit, too) and a small bitmap, then ranges below,
// across and beyond what the bitmap covers. Every unaccepted byte must be
// accepted at once or lie in a marked unit; no unit is marked, and nothing
// accepted, outside the range recorded; the bitmap is never touched beyond
// its last byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "decompressor/confidential/tdx.h"
#include "tests/fuzz/stub_fuzz_firmware.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/stub_options.h"

namespace {

using range = std::pair<u64, u64>;
using u128 = unsigned __int128;

bool bit(const accept_bitmap_table *t, u64 i)
{
    return ((const u8 *)t->unaccepted_bits)[i / 8] >> (i % 8) & 1;
}

// One recording checked against its range.
void record_and_check(accept_bitmap_table *t, u64 start, u64 end)
{
    std::vector<u8> before((const u8 *)t->unaccepted_bits, (const u8 *)t->unaccepted_bits + t->bitmap_bytes);
    stub_fuzz::fw.accepted.clear();
    record_unaccepted_range(start, end);

    std::vector<range> covered = stub_fuzz::fw.accepted;
    for (const range &a : covered)
        if (a.first < start || a.second > end || a.first % EFI_PAGE_SIZE || a.second % EFI_PAGE_SIZE)
            abort();  // accepted outside the range, or not in whole pages
    u64 units = t->bitmap_bytes * 8;
    for (u64 i = 0; i < units; i++) {
        bool was = before[i / 8] >> (i % 8) & 1;
        if (was && !bit(t, i))
            abort();  // a mark was lost
        if (!bit(t, i))
            continue;
        u128 lo = (u128)t->first_unit_addr + (u128)i * t->unit_bytes, hi = lo + t->unit_bytes;
        if (!was && (lo < start || hi > end))
            abort();  // marked beyond the range
        covered.push_back({(u64)lo, (u64)hi});
    }
    std::sort(covered.begin(), covered.end());
    u64 reach = start;
    for (const range &c : covered) {
        if (reach >= end)
            break;
        if (c.first > reach)
            abort();  // a gap: neither accepted nor marked
        reach = std::max(reach, c.second);
    }
    if (reach < end)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    stub_fuzz::reset();
    auto page = [&](u64 limit) { return in.ConsumeIntegralInRange<u64>(0, limit) * EFI_PAGE_SIZE; };

    if (in.ConsumeBool()) {
        // The stub's own table, from the map; then each descriptor recorded
        // as the conversion records it.
        std::vector<efi_memory_descriptor> m;
        u32 n = in.ConsumeIntegralInRange<u32>(1, 8);
        u64 at = page(1 << 20);
        for (u32 i = 0; i < n; i++) {
            efi_memory_descriptor d{};
            d.type = in.ConsumeBool() ? EFI_UNACCEPTED_MEMORY : EFI_CONVENTIONAL_MEMORY;
            d.phys_start = at + page(4096);
            d.pages = in.ConsumeIntegralInRange<u64>(1, 16384);
            at = d.phys_start + d.pages * EFI_PAGE_SIZE;
            m.push_back(d);
        }
        std::vector<u8> bytes = efi_map_bytes(m, 48);
        auto *map = (memory_map_record *)std::malloc(sizeof(memory_map_record) + bytes.size());
        *map = memory_map_record{bytes.size(), 48, 1, 0, 7, bytes.size()};
        std::memcpy(map->descriptors, bytes.data(), bytes.size());
        if (create_unaccepted_bitmap_table(n, map) != EFI_SUCCESS)
            abort();
        std::free(map);
        auto *t = (accept_bitmap_table *)(uintptr_t)accept_bitmap_table_pointer;
        bool any = false;
        for (const auto &d : m)
            any |= d.type == EFI_UNACCEPTED_MEMORY;
        if (!t != !any)
            abort();  // a table exactly when there is unaccepted memory
        for (const auto &d : m) {
            if (d.type != EFI_UNACCEPTED_MEMORY)
                continue;
            u64 start = d.phys_start, end = start + d.pages * EFI_PAGE_SIZE;
            // The table the stub made covers all of its own map.
            if (start < t->first_unit_addr || end > t->first_unit_addr + t->bitmap_bytes * 8 * t->unit_bytes)
                abort();
            record_and_check(t, start, end);
        }
        return 0;
    }

    // An adopted table, in a block of exactly its size.
    u32 unit = (u32)(EFI_PAGE_SIZE * in.ConsumeIntegralInRange<u32>(1, 1024));
    if (in.ConsumeBool())
        unit = 0x200000;
    u64 base = page(1 << 24);
    u64 bitmap_bytes = in.ConsumeIntegralInRange<u64>(1, 64);
    u8 *block = (u8 *)std::calloc(1, sizeof(accept_bitmap_table) + bitmap_bytes);
    auto *t = (accept_bitmap_table *)block;
    t->table_version = ACCEPT_BITMAP_TABLE_VERSION;
    t->unit_bytes = unit;
    t->first_unit_addr = base;
    t->bitmap_bytes = bitmap_bytes;
    stub_fuzz::fw.tables.push_back({ACCEPT_BITMAP_TABLE_GUID, (u64)(uintptr_t)t});
    if (create_unaccepted_bitmap_table(0, nullptr) != EFI_SUCCESS ||
        accept_bitmap_table_pointer != (u64)(uintptr_t)t)
        abort();
    u64 span = bitmap_bytes * 8 * unit;
    while (in.remaining_bytes()) {
        // Ranges around the covered span: below the base, across it, beyond.
        u64 from = (base > span ? base - span : 0) + page(span / EFI_PAGE_SIZE * 3);
        u64 end = from + page(span / EFI_PAGE_SIZE + 64);
        record_and_check(t, from, end);
    }
    std::free(block);
    return 0;
}

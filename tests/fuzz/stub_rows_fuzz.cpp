// The final firmware map through the check made before ExitBootServices and
// the conversion into the block's rows after it: up to 400 descriptors of
// every type (merging neighbours often), any stride, an extra-rows node of
// any size or none, a chain of nodes already there. The rows must be the
// descriptors merged in map order as the conversion rule says, the bytes of
// each kind kept, every row starting at a descriptor of its kind, the rows
// within the block's 128 and the node or refused, and the check must agree
// with the conversion.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "image/boot_format.h"
#include "tests/fuzz/stub_fuzz_firmware.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/stub_state.h"

namespace {

// EFI memory type to row kind, from the conversion table; 0 for no row.
u32 kind_of(const efi_memory_descriptor &d, bool soft_reserve)
{
    static const u32 kinds[16] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 1};
    if (d.type > 15)
        return 0;
    bool sp_kind = d.type >= 1 && d.type <= 4 ? true : d.type == 7;
    if (sp_kind && soft_reserve && (d.attribute & EFI_MEMORY_SP))
        return 0xefffffff;
    return kinds[d.type];
}

struct row {
    u64 start, length;
    u32 kind;
    bool operator==(const row &o) const { return start == o.start && length == o.length && kind == o.kind; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    stub_fuzz::reset();
    bool soft_reserve = !in.ConsumeBool();
    stub_state.stub_options.nosoftreserve = !soft_reserve;
    static const u64 strides[] = {40, 44, 48};
    u64 stride = strides[in.ConsumeIntegralInRange<u32>(0, 2)];

    bool with_node = in.ConsumeBool();
    u32 node_size = with_node ? in.ConsumeIntegralInRange<u32>(0, 16 + 300 * 20) : 0;
    u32 chain = in.ConsumeIntegralInRange<u32>(0, 2);
    u32 n = in.ConsumeIntegralInRange<u32>(0, 400);
    // Short inputs still make long maps: once the input is used up, a
    // generator seeded from it goes on.
    u64 state = in.ConsumeIntegral<u64>() | 1;
    auto word = [&]() -> u64 {
        if (in.remaining_bytes() >= 8)
            return in.ConsumeIntegral<u64>();
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<efi_memory_descriptor> m;
    u64 next = 0;
    for (u32 i = 0; i < n; i++) {
        u64 w = word();
        efi_memory_descriptor d{};
        static const u32 common[] = {7, 7, 1, 4, 0, 15, 16, 9};
        d.type = w & 1 ? common[w >> 1 & 7] : (u32)(w >> 1 & 63) % 41;
        d.phys_start = w >> 7 & 3 ? next : word() & ~(EFI_PAGE_SIZE - 1);
        d.pages = w >> 10 & 1023;
        if (d.type != EFI_UNACCEPTED_MEMORY && (w >> 20 & 31) == 0)
            d.pages = word();  // lengths that wrap
        if (d.type == EFI_UNACCEPTED_MEMORY && d.phys_start > ~0ull - d.pages * EFI_PAGE_SIZE)
            d.phys_start = 0;  // unaccepted memory the recording could not name
        d.attribute = EFI_MEMORY_WB | (w >> 9 & 1 ? EFI_MEMORY_SP : 0);
        next = d.phys_start + d.pages * EFI_PAGE_SIZE;
        m.push_back(d);
    }

    // The installed record, and the node, in blocks of exactly their size.
    std::vector<u8> descriptors = efi_map_bytes(m, stride);
    auto *map = (memory_map_record *)std::malloc(sizeof(memory_map_record) + descriptors.size());
    *map = memory_map_record{descriptors.size(), stride, 1, 0, 7, descriptors.size()};
    if (!descriptors.empty())
        std::memcpy(map->descriptors, descriptors.data(), descriptors.size());
    auto *node = with_node ? (setup_data_node *)std::malloc(node_size ? node_size : 1) : nullptr;

    auto *block = (boot_info_block *)std::calloc(1, sizeof(boot_info_block));
    setup_data_node earlier[2] = {};
    for (u32 i = 0; i < chain; i++) {
        earlier[i].node_type = 100 + i;
        if (i == 0)
            block->boot_header.node_list_head = (u64)(uintptr_t)&earlier[0];
        else
            earlier[0].next_node = (u64)(uintptr_t)&earlier[1];
    }

    // What the conversion must make of it.
    std::vector<row> want;
    std::map<u32, u64> bytes_of_kind;
    for (const auto &d : m) {
        u32 kind = kind_of(d, soft_reserve);
        if (!kind)
            continue;
        u64 bytes = d.pages * EFI_PAGE_SIZE;
        bytes_of_kind[kind] += bytes;
        if (!want.empty() && want.back().kind == kind &&
            want.back().start + want.back().length == d.phys_start)
            want.back().length += bytes;
        else
            want.push_back({d.phys_start, bytes, kind});
    }
    u64 capacity = BOOT_INFO_MEM_RANGES_MAX + (node && node_size >= 16 ? (node_size - 16) / 20 : 0);
    bool fits = want.size() <= capacity;

    exit_boot_context ctx{block, &block->efi_handoff_info, node, node_size};
    if (fill_efi_info_from_map(map, &ctx) != (fits ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL))
        abort();  // the check before the exit must agree with the conversion
    efi_status st = convert_memory_map_to_mem_ranges(block, node, node_size);
    if (st != (fits ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL))
        abort();
    if (fits) {
        if (block->high_mem_kib != 0x8000)
            abort();
        u32 in_block = want.size() < BOOT_INFO_MEM_RANGES_MAX ? (u32)want.size() : BOOT_INFO_MEM_RANGES_MAX;
        if (block->mem_range_count != in_block)
            abort();
        std::vector<row> got;
        for (u32 i = 0; i < in_block; i++)
            got.push_back({block->mem_ranges[i].range_start, block->mem_ranges[i].range_length,
                           block->mem_ranges[i].range_kind});
        // The node is linked at the tail of the chain exactly when used.
        u64 linked = chain ? earlier[chain - 1].next_node : block->boot_header.node_list_head;
        if (want.size() > BOOT_INFO_MEM_RANGES_MAX) {
            if (linked != (u64)(uintptr_t)node || node->next_node != 0 ||
                node->node_type != NODE_MEM_RANGES_EXT ||
                node->body_len != (want.size() - BOOT_INFO_MEM_RANGES_MAX) * 20)
                abort();
            for (size_t i = BOOT_INFO_MEM_RANGES_MAX; i < want.size(); i++) {
                mem_range r;
                std::memcpy(&r, node->body + (i - BOOT_INFO_MEM_RANGES_MAX) * 20, sizeof r);
                got.push_back({r.range_start, r.range_length, r.range_kind});
            }
        } else if (linked != 0) {
            abort();
        }
        if (got != want)
            abort();
        // Bytes per kind kept; each row starts where a descriptor of its kind does.
        std::map<u32, u64> seen;
        for (const row &r : got) {
            seen[r.kind] += r.length;
            bool starts = false;
            for (const auto &d : m)
                starts |= d.phys_start == r.start && kind_of(d, soft_reserve) == r.kind;
            if (!starts)
                abort();
        }
        if (seen != bytes_of_kind)
            abort();
    }
    std::free(block);
    std::free(node);
    std::free(map);
    return 0;
}

// A firmware memory map of a few descriptors anywhere in the address space
// (the top of it included), any stride, through the allocation at a random
// slot. The address asked for must be a slot: inside one conventional
// descriptor that may take it, aligned to the step, the whole span within
// it and within [min, max]. And it must be the slot the seed picks from a
// brute-force list of every slot, so that the count is right too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/fuzz/stub_fuzz_firmware.h"
#include "uefi_stub/memory_map.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/stub_state.h"

namespace {

using u128 = unsigned __int128;

struct slot {
    u64 addr;
    bool reliable;
};

// Whether the slot search may use a descriptor at all.
bool usable(const efi_memory_descriptor &d, bool soft_reserve)
{
    if (d.type != EFI_CONVENTIONAL_MEMORY || (d.attribute & EFI_MEMORY_HOT_PLUGGABLE))
        return false;
    return !(soft_reserve && (d.attribute & EFI_MEMORY_SP));
}

// Every slot, descriptor by descriptor in map order, in exact arithmetic: a
// descriptor that reaches past 2^64 describes no memory and has none.
std::vector<slot> all_slots(const std::vector<efi_memory_descriptor> &m, u64 sz, u64 step, u64 min, u64 max,
                            bool soft_reserve)
{
    std::vector<slot> s;
    for (const auto &d : m) {
        u128 end = (u128)d.phys_start + (u128)d.pages * EFI_PAGE_SIZE;  // exclusive
        if (!usable(d, soft_reserve) || d.pages == 0 || end > ((u128)1 << 64))
            continue;
        if (end > (u128)max + 1)
            end = (u128)max + 1;
        u128 a = d.phys_start > min ? d.phys_start : min;
        a = (a + step - 1) / step * step;
        for (; a + sz <= end; a += step)
            s.push_back({(u64)a, (d.attribute & EFI_MEMORY_MORE_RELIABLE) != 0});
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    stub_fuzz::reset();
    bool soft_reserve = !in.ConsumeBool();
    stub_state.stub_options.nosoftreserve = !soft_reserve;

    static const u64 strides[] = {40, 44, 48, 56, 24};
    u64 stride = strides[in.ConsumeIntegralInRange<u32>(0, 4)];
    u64 step = 1ull << in.ConsumeIntegralInRange<u32>(12, 30);
    u64 sz = EFI_PAGE_SIZE * in.ConsumeIntegralInRange<u64>(1, 1024);
    u64 min = in.ConsumeBool() ? 0 : in.ConsumeIntegral<u64>();
    u64 max = in.ConsumeBool() ? ~0ull : in.ConsumeIntegral<u64>();
    u32 seed = in.ConsumeIntegral<u32>();
    bool refuse = in.ConsumeBool();

    // Small descriptors (at most 4096 slots each) so that the brute force
    // stays brief; starts anywhere, often near 2^64 or just below a step.
    std::vector<efi_memory_descriptor> m;
    u32 n = in.ConsumeIntegralInRange<u32>(0, 8);
    for (u32 i = 0; i < n; i++) {
        efi_memory_descriptor d{};
        d.type = in.ConsumeBool() ? EFI_CONVENTIONAL_MEMORY : in.ConsumeIntegralInRange<u32>(0, 20);
        u64 pages = in.ConsumeIntegralInRange<u64>(0, 4096 * 4);
        u64 base = in.ConsumeIntegral<u64>() & ~(EFI_PAGE_SIZE - 1);
        switch (in.ConsumeIntegralInRange<u32>(0, 3)) {
        case 0:
            d.phys_start = base;
            break;
        case 1:  // ends at or near 2^64
            d.phys_start = 0 - pages * EFI_PAGE_SIZE - (base & 0xffff000);
            break;
        case 2:  // below 4 GiB
            d.phys_start = base & 0xffffffffull;
            break;
        default:  // a page or so short of a step
            d.phys_start = (base & ~(step - 1)) - EFI_PAGE_SIZE * in.ConsumeIntegralInRange<u32>(0, 2);
            break;
        }
        d.pages = in.ConsumeBool() ? pages : in.ConsumeIntegral<u64>();
        d.attribute = EFI_MEMORY_WB;
        if (in.ConsumeBool())
            d.attribute |= EFI_MEMORY_MORE_RELIABLE;
        if (in.ConsumeBool())
            d.attribute |= in.ConsumeBool() ? EFI_MEMORY_SP : EFI_MEMORY_HOT_PLUGGABLE;
        m.push_back(d);
    }
    stub_fuzz::fw.desc_size = stride;
    stub_fuzz::fw.map_bytes = efi_map_bytes(m, stride);
    stub_fuzz::fw.allocate_pages_status = refuse ? EFI_NOT_FOUND : EFI_SUCCESS;

    u64 addr = 0x1234;
    efi_status st = alloc_at_random_slot(sz, step, &addr, seed, EFI_LOADER_CODE, min, max);
    if (!stub_fuzz::fw.pool.empty())
        abort();  // the private map goes back on every path
    if (stride < sizeof(efi_memory_descriptor)) {
        if (st != EFI_LOAD_ERROR || !stub_fuzz::fw.page_requests.empty())
            abort();
        return 0;
    }

    // The brute force counts only maps of small descriptors; one that
    // reaches past 2^64 has no slots to count, however large.
    for (const auto &d : m)
        if (usable(d, soft_reserve) && d.pages > 4096 * 4 &&
            (u128)d.phys_start + (u128)d.pages * EFI_PAGE_SIZE <= ((u128)1 << 64))
            return 0;
    if (min == 0)
        min = step;
    std::vector<slot> slots = all_slots(m, sz, step, min, max, soft_reserve);
    std::vector<slot> pool;
    for (const slot &s : slots)
        if (s.reliable)
            pool.push_back(s);
    if (pool.empty())
        pool = slots;
    if (pool.empty()) {
        if (st != EFI_OUT_OF_RESOURCES || !stub_fuzz::fw.page_requests.empty() || addr != 0x1234)
            abort();
        return 0;
    }
    u64 want = pool[(size_t)(((u128)pool.size() * seed) >> 32)].addr;
    if (stub_fuzz::fw.page_requests.size() != 1)
        abort();
    auto [asked, pages] = stub_fuzz::fw.page_requests[0];
    if (asked != want || pages != sz / EFI_PAGE_SIZE)
        abort();
    // The slot on its own terms: aligned, within the limits, inside one
    // descriptor that the search may use.
    bool inside = false;
    for (const auto &d : m)
        inside |= usable(d, soft_reserve) && asked >= d.phys_start &&
                  (u128)asked + sz <= (u128)d.phys_start + (u128)d.pages * EFI_PAGE_SIZE;
    if (asked % step || asked < min || (u128)asked + sz - 1 > max || !inside)
        abort();
    if (refuse ? (st != EFI_NOT_FOUND || addr != 0x1234) : (st != EFI_SUCCESS || addr != asked))
        abort();
    return 0;
}

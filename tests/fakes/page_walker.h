// An independent reader of x86-64 page tables for the tests: walks 4- or
// 5-level trees the way the processor does and lists what they map.
#pragma once

#include <optional>
#include <vector>

#include "arch/types.h"

struct page_leaf {
    u64 virt;   // first address the leaf maps
    u64 phys;   // where it points
    u64 size;   // 4 KiB, 2 MiB or 1 GiB
    u64 entry;  // the leaf entry as stored
};

struct page_walker {
    u64 top;  // physical address of the top table
    bool level5;
    u64 addr_mask = 0x000ffffffffff000ull;  // address bits of a table entry

    // The leaf mapping addr, if a present one does.
    std::optional<page_leaf> lookup(u64 addr) const;
    // Every present leaf, in address order.
    std::vector<page_leaf> leaves() const;
    // The entry at each level on the way to addr (top first), stopping at
    // the first leaf or absent entry.
    std::vector<u64> path(u64 addr) const;
};

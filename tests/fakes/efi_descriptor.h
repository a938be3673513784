// Memory-map rows for the UEFI stub's tests, in the firmware's descriptor
// layout.
#pragma once

#include <cstring>
#include <vector>

#include "arch/efi/efi_memory.h"
#include "arch/types.h"

inline constexpr u64 MiB = 1ull << 20;
inline constexpr u64 GiB = 1ull << 30;

// One row covering [start, start + bytes); bytes is a whole number of pages.
inline efi_memory_descriptor efi_desc(u32 type, u64 start, u64 bytes, u64 attribute = EFI_MEMORY_WB)
{
    efi_memory_descriptor d{};
    d.type = type;
    d.phys_start = start;
    d.pages = bytes / EFI_PAGE_SIZE;
    d.attribute = attribute;
    return d;
}

// Descriptors desc_size apart, as GetMemoryMap lays them out, the bytes past
// each record (a firmware's larger stride) filled with fill. A stride under
// the record's size keeps of each only what fits before the next.
inline std::vector<u8> efi_map_bytes(const std::vector<efi_memory_descriptor> &d, u64 desc_size,
                                     u8 fill = 0xee)
{
    std::vector<u8> b(d.size() * desc_size, fill);
    u64 n = desc_size < sizeof(efi_memory_descriptor) ? desc_size : sizeof(efi_memory_descriptor);
    for (size_t i = 0; i < d.size(); i++)
        if (n)
            std::memcpy(b.data() + i * desc_size, &d[i], n);
    return b;
}

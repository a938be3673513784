// Memory-map rows for the UEFI stub's tests, in the firmware's descriptor
// layout.
#pragma once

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

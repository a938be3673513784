// The firmware memory map's record: one EFI_MEMORY_DESCRIPTOR, the same in
// both firmware widths (every field is fixed-size). The map's stride is the
// DescriptorSize the firmware returns, which may exceed the record; walk a
// map by that stride and read the fields through this record.
#pragma once

#include "arch/types.h"

struct efi_memory_descriptor {
    u32 type;
    u32 unused_04;
    u64 phys_start;
    u64 virt_start;
    u64 pages;
    u64 attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40);
static_assert(__builtin_offsetof(efi_memory_descriptor, type) == 0);
static_assert(__builtin_offsetof(efi_memory_descriptor, phys_start) == 8);
static_assert(__builtin_offsetof(efi_memory_descriptor, virt_start) == 16);
static_assert(__builtin_offsetof(efi_memory_descriptor, pages) == 24);
static_assert(__builtin_offsetof(efi_memory_descriptor, attribute) == 32);

// Descriptors lie DescriptorSize apart, which need not keep their u64
// fields aligned: each is copied out whole, never read in place.
static inline efi_memory_descriptor read_memory_descriptor(const void *at)
{
    efi_memory_descriptor d;
    __builtin_memcpy(&d, at, sizeof d);
    return d;
}

// The descriptors in bytes of a map stride apart; a stride under the
// record's size cannot be a memory map and gives none.
static inline u64 memory_descriptor_count(u64 bytes, u64 stride)
{
    return stride < sizeof(efi_memory_descriptor) ? 0 : bytes / stride;
}

inline constexpr u32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
inline constexpr u64 EFI_PAGE_SIZE = 4096;
inline constexpr u32 EFI_PAGE_SHIFT = 12;

// EFI_MEMORY_TYPE
enum efi_memory_type : u32 {
    EFI_RESERVED_MEMORY = 0,
    EFI_LOADER_CODE = 1,
    EFI_LOADER_DATA = 2,
    EFI_BOOT_SERVICES_CODE = 3,
    EFI_BOOT_SERVICES_DATA = 4,
    EFI_RUNTIME_SERVICES_CODE = 5,
    EFI_RUNTIME_SERVICES_DATA = 6,
    EFI_CONVENTIONAL_MEMORY = 7,
    EFI_UNUSABLE_MEMORY = 8,
    EFI_ACPI_RECLAIM_MEMORY = 9,
    EFI_ACPI_MEMORY_NVS = 10,
    EFI_MEMORY_MAPPED_IO = 11,
    EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12,
    EFI_PAL_CODE = 13,
    EFI_PERSISTENT_MEMORY = 14,
    EFI_UNACCEPTED_MEMORY = 15,
    EFI_MAX_MEMORY_TYPE = 16,
};

// Attribute bits of a descriptor.
inline constexpr u64 EFI_MEMORY_UC = 1ull << 0;
inline constexpr u64 EFI_MEMORY_WC = 1ull << 1;
inline constexpr u64 EFI_MEMORY_WT = 1ull << 2;
inline constexpr u64 EFI_MEMORY_WB = 1ull << 3;
inline constexpr u64 EFI_MEMORY_UCE = 1ull << 4;
inline constexpr u64 EFI_MEMORY_WP = 1ull << 12;
inline constexpr u64 EFI_MEMORY_RP = 1ull << 13;
inline constexpr u64 EFI_MEMORY_XP = 1ull << 14;
inline constexpr u64 EFI_MEMORY_NV = 1ull << 15;
inline constexpr u64 EFI_MEMORY_MORE_RELIABLE = 1ull << 16;
inline constexpr u64 EFI_MEMORY_RO = 1ull << 17;
inline constexpr u64 EFI_MEMORY_SP = 1ull << 18;
inline constexpr u64 EFI_MEMORY_CPU_CRYPTO = 1ull << 19;
inline constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = 1ull << 20;
inline constexpr u64 EFI_MEMORY_ISA_VALID = 1ull << 62;
inline constexpr u64 EFI_MEMORY_RUNTIME = 1ull << 63;

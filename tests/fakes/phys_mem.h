// Simulated physical memory for host tests. The process maps one fixed range
// of its own address space, so that physical address p of the code under
// test is the host address p and pointers need no translation. The first
// page cannot be mapped by a process; physical addresses below 4 KiB (the
// interrupt table and BIOS data area) go to a separate buffer that only
// arch_phys_ptr reaches.
#pragma once

#include "arch/types.h"

inline constexpr u64 PHYS_MEM_BASE = 0x1000;
inline constexpr u64 PHYS_MEM_TOP = 0x7fff0000;

// Maps the range on first use (idempotent) and clears it; the first page's
// buffer is cleared too. Aborts the test program when the range is taken.
void phys_mem_reset();

// Host pointer for a physical address (the identity above the first page).
void *phys_mem_ptr(u64 phys);

template <typename T> inline T *phys_at(u64 phys) { return static_cast<T *>(phys_mem_ptr(phys)); }

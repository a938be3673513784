// A minimal 64-bit firmware for the stub's fuzz targets: the boot services
// and primitives the option, memory-map and exit units call, written
// directly (no call rule, no gtest), so that each target links only the
// units it fuzzes. Pool buffers are heap blocks of exactly their size, so
// the address sanitizer sees any access beyond one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "arch/efi/efi_memory.h"
#include "arch/efi/efi_types.h"
#include "tests/fakes/efi_descriptor.h"

namespace stub_fuzz {

struct firmware_state {
    // What GetMemoryMap hands out: bytes of descriptors desc_size apart
    // (efi_map_bytes).
    std::vector<u8> map_bytes;
    u64 desc_size = 48;
    u64 map_key = 1;
    std::map<u64, u64> pool;                         // address -> size
    std::vector<std::pair<u64, u64>> page_requests;  // AllocatePages(AllocateAddress): address, pages
    efi_status allocate_pages_status = EFI_SUCCESS;
    std::vector<std::pair<u64, u64>> accepted;  // accept_memory_dispatch ranges, in call order
    std::vector<std::pair<u64, u64>> measured;  // address, size
    std::string log;                            // every stub_log text
    std::vector<std::pair<efi_guid, u64>> tables;
};

extern firmware_state fw;

// Frees what a run left in the pool and starts afresh; the stub's globals
// that the stand-ins own are reset too.
void reset();

}  // namespace stub_fuzz

#include "tests/fakes/phys_mem.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool mapped;
// Addresses below the mapped range. Normally only the first page; a host
// whose mmap_min_addr is higher maps from there and serves the rest of the
// low range from this buffer too.
static constexpr u64 LOW_BUFFER_BYTES = 0x10000;
alignas(4096) static u8 first_page[LOW_BUFFER_BYTES];
static u64 mapped_base = PHYS_MEM_BASE;

void phys_mem_reset()
{
    const u64 size = PHYS_MEM_TOP - PHYS_MEM_BASE;
    if (!mapped) {
        void *p = mmap((void *)PHYS_MEM_BASE, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
        if (p != (void *)PHYS_MEM_BASE) {
            if (p != MAP_FAILED)  // a kernel that ignores NOREPLACE placed it elsewhere
                munmap(p, size);
            mapped_base = LOW_BUFFER_BYTES;
            p = mmap((void *)mapped_base, PHYS_MEM_TOP - mapped_base, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
        }
        if (p != (void *)mapped_base) {
            std::fprintf(stderr, "phys_mem: cannot map simulated RAM at %#llx: %s\n",
                         (unsigned long long)mapped_base, std::strerror(errno));
            std::abort();
        }
        mapped = true;
    } else {
        // Dropping the pages gives back zero-filled memory without touching it.
        madvise((void *)mapped_base, PHYS_MEM_TOP - mapped_base, MADV_DONTNEED);
    }
    std::memset(first_page, 0, sizeof first_page);
}

void *phys_mem_ptr(u64 phys)
{
    if (phys < mapped_base)
        return first_page + phys;
    return (void *)(uintptr_t)phys;
}

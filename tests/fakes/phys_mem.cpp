#include "tests/fakes/phys_mem.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool mapped;
alignas(4096) static u8 first_page[PHYS_MEM_BASE];

void phys_mem_reset()
{
    const u64 size = PHYS_MEM_TOP - PHYS_MEM_BASE;
    if (!mapped) {
        void *p = mmap((void *)PHYS_MEM_BASE, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
        if (p != (void *)PHYS_MEM_BASE) {
            std::fprintf(stderr, "phys_mem: cannot map simulated RAM at %#llx: %s\n",
                         (unsigned long long)PHYS_MEM_BASE, std::strerror(errno));
            std::abort();
        }
        mapped = true;
    } else {
        // Dropping the pages gives back zero-filled memory without touching it.
        madvise((void *)PHYS_MEM_BASE, size, MADV_DONTNEED);
    }
    std::memset(first_page, 0, sizeof first_page);
}

void *phys_mem_ptr(u64 phys)
{
    if (phys < PHYS_MEM_BASE)
        return first_page + phys;
    return (void *)(uintptr_t)phys;
}

// The module loader's memory and unwinder-format hash in the hosted programs
// and the fuzz target: module images in a low window of the address space,
// bookkeeping from the C library, the hash from OpenSSL.
#include <openssl/sha.h>
#include <sys/mman.h>

#include <cstdlib>
#include <mutex>

#include "tests/fakes/hostkernel/loader_env.h"
#include "tools/module/orc_format.h"

namespace {

// The window modules live in: sign-extended 32-bit addresses reach it, and
// so does a 32-bit displacement from the host's own image, which the test
// programs link at a fixed low address.
constexpr u64 WINDOW_START = 0x40000000;
constexpr u64 WINDOW_END = 0x7fff0000;
constexpr u64 WINDOW_STEP = 0x200000;

std::mutex window_mutex;

}  // namespace

void *loader_map_module(u64 size)
{
    std::lock_guard g(window_mutex);
    for (u64 at = WINDOW_START; at + size <= WINDOW_END; at += WINDOW_STEP) {
        void *p = mmap(reinterpret_cast<void *>(at), size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED)
            continue;
        if (p != reinterpret_cast<void *>(at)) {  // an old kernel ignoring the flag
            munmap(p, size);
            continue;
        }
        return p;
    }
    return nullptr;
}

void loader_unmap_module(void *base, u64 size)
{
    std::lock_guard g(window_mutex);
    munmap(base, size);
}

bool loader_protect(void *base, u64 size, int prot)
{
    int p = (prot & LOADER_PROT_READ ? PROT_READ : 0) | (prot & LOADER_PROT_WRITE ? PROT_WRITE : 0) |
            (prot & LOADER_PROT_EXEC ? PROT_EXEC : 0);
    return mprotect(base, size, p) == 0;
}

void *loader_alloc(u64 size) { return std::malloc(size ? size : 1); }
void loader_free(void *p) { std::free(p); }

void loader_orc_format_hash(u8 out[20])
{
    static_assert(SHA_DIGEST_LENGTH == ORC_HEADER_SIZE);
    SHA1(reinterpret_cast<const unsigned char *>(orc_format_text), sizeof orc_format_text - 1, out);
}

// What the module loader needs of the program that embeds it. The loader
// itself is freestanding (no C library, no exceptions, no allocation of its
// own); the hosted test programs implement these functions with the C
// library and OpenSSL (loader_env_hosted.cpp), a freestanding test kernel
// with its own allocator, page tables and console. Besides these the loader
// needs only what every freestanding compile may call: memcpy, memset,
// memmove and memcmp.
#pragma once

#include "arch/types.h"

inline constexpr int LOADER_PROT_READ = 1, LOADER_PROT_WRITE = 2, LOADER_PROT_EXEC = 4;

// Zero-filled, page-aligned, writable memory for one module image, where the
// kernel code model reaches it: sign-extended 32-bit absolute addresses and
// 32-bit displacements to and from the host's own code. Null when there is
// no room.
void *loader_map_module(u64 size);
// Gives back whole pages of a module image (all of it, or its init part).
void loader_unmap_module(void *base, u64 size);
// Sets the protection of whole pages; false when it cannot.
bool loader_protect(void *base, u64 size, int prot);

// The loader's own bookkeeping; any address, not zero-filled. Null when
// there is no memory.
void *loader_alloc(u64 size);
void loader_free(void *p);

// Serialise the loader's shared state (its list of modules and their
// exports) between threads or processors. Not held while module code runs.
void loader_lock();
void loader_unlock();

// Checks a detached PKCS#7 signature over `image` against the key the host
// trusts for modules. Returns 0, or -126 (no trusted key), -129 (rejected)
// or -74 (malformed block) with a reason that stays valid.
int loader_verify_signature(const u8 *image, u64 image_len, const u8 *sig, u64 sig_len, const char **why);

// The 20-byte hash that a module's .orc_header must hold for this host to
// read its unwinder records.
void loader_orc_format_hash(u8 out[20]);

// An exported symbol of the host itself; false when it has none by that name.
bool loader_host_symbol(const char *name, u64 *addr);
// The version magic this host accepts (after "vermagic=").
const char *loader_vermagic();

// One line of the host's log (a module's unknown parameter, for one).
void loader_log(const char *text);

// Called on the loading thread just before a module's load or unload
// function runs: the host makes sure the caller is one of its processors.
void loader_enter_module_code();

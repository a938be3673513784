// The module loader's environment in the lan test kernel: module memory
// from the page allocator (identity-mapped low memory, which the kernel code
// model reaches), the freestanding signature check against the build's
// certificate, and the host's symbols.
#include "tests/fakes/hostkernel/loader_env.h"

#include "tests/lan_kernel/host.h"
#include "tests/lan_kernel/kernel.h"
#include "tests/lan_kernel/module_crypto.h"
#include "tools/module/orc_format.h"

extern "C" const u8 trusted_certificate[], trusted_certificate_end[];

namespace {
trusted_key key;
bool key_ready, key_checked;
const char *key_error = "no trusted key";
unsigned long lock_flags;
int lock_depth;
}  // namespace

void *loader_map_module(u64 size) { return page_alloc(size); }
void loader_unmap_module(void *base, u64 size) { page_free(base, size); }
// One 2 MiB identity map for everything: the kernel keeps no per-page
// protection, so there is nothing to change.
bool loader_protect(void *, u64, int) { return true; }
void *loader_alloc(u64 size) { return kmalloc(size); }
void loader_free(void *p) { kfree(p); }

// The loader's lists under the kernel's own lock. Holds may nest; the
// interrupt state of the outermost one is restored at its release.
void loader_lock()
{
    unsigned long f = kernel_lock();
    if (lock_depth++ == 0)
        lock_flags = f;
}
void loader_unlock()
{
    unsigned long f = --lock_depth == 0 ? lock_flags : 0;
    kernel_unlock(f);
}

int loader_verify_signature(const u8 *image, u64 image_len, const u8 *sig, u64 sig_len, const char **why)
{
    if (!key_checked) {
        key_checked = true;
        u64 len = u64(trusted_certificate_end - trusted_certificate);
        key_ready = parse_certificate(trusted_certificate, len, &key, &key_error);
    }
    if (!key_ready) {
        *why = key_error;
        return -126;
    }
    return verify_module_signature(key, image, image_len, sig, sig_len, why);
}

void loader_orc_format_hash(u8 out[20])
{
    sha1(reinterpret_cast<const u8 *>(orc_format_text), sizeof orc_format_text - 1, out);
}

bool loader_host_symbol(const char *name, u64 *addr) { return host_symbol(name, addr); }
const char *loader_vermagic() { return BOOT_RELEASE_STRING " SMP preempt mod_unload "; }
void loader_log(const char *text) { kprintf("loader: %s\n", text); }
void loader_enter_module_code() {}

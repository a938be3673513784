// The module loader's parser against a valid signed module edited in place.
// Whole-file mutation stops at the signature; here the signature check of
// the loader's environment accepts every block, and the input is a list of
// edits of the good image, so the fuzzer reaches the section and symbol
// tables, the lists and the records with files that are nearly right.
// Nothing of a module runs: module_check_file stops before its code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "arch/elf64.h"
#include "tests/fakes/hostkernel/loader_env.h"
#include "tests/fakes/hostkernel/module_loader.h"

namespace {

// The good modules the edits start from: dummy and lancore, chosen by the
// first input byte.
struct seed_module {
    std::vector<u8> file;
    u64 image_len = 0;
};
seed_module seeds[2];

// Every host symbol resolves, each to its own place in this area, so that
// binding never stops the parse early and the checks that compare targets
// (tracing hook, thunks, parameter operations) see stable addresses.
alignas(4096) u8 host_area[1 << 16];

u64 name_slot(const char *name)
{
    u64 h = 1469598103934665603ull;
    for (; *name; name++)
        h = (h ^ u8(*name)) * 1099511628211ull;
    return (h % (sizeof host_area / 16)) * 16;
}

}  // namespace

void loader_lock() {}
void loader_unlock() {}
int loader_verify_signature(const u8 *, u64, const u8 *, u64, const char **) { return 0; }
bool loader_host_symbol(const char *name, u64 *addr)
{
    // lancore's own exports are not the host's (else they would collide).
    for (const char *own : {"ei_", "NS8390_init", "__alloc_ei_netdev"})
        if (std::strncmp(name, own, std::strlen(own)) == 0)
            return false;
    *addr = reinterpret_cast<u64>(host_area) + name_slot(name);
    return true;
}
const char *loader_vermagic() { return BOOT_RELEASE_STRING " SMP preempt mod_unload "; }
void loader_log(const char *) {}
void loader_enter_module_code()
{
    std::fprintf(stderr, "module code would run\n");
    std::abort();
}

seed_module read_seed(const char *path)
{
    seed_module m;
    std::ifstream in(path, std::ios::binary);
    m.file.assign(std::istreambuf_iterator<char>(in), {});
    if (m.file.size() < 1000) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::abort();
    }
    // The trailer's last 4 bytes before the magic give the block length.
    const u8 *p = m.file.data() + m.file.size() - 28 - 4;
    u32 n = u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
    m.image_len = m.file.size() - 40 - n;
    char why[LOADER_WHY_LEN];
    if (module_check_file(m.file.data(), m.file.size(), "", why) != 0) {
        std::fprintf(stderr, "the unedited module %s does not pass: %s\n", path, why);
        std::abort();
    }
    return m;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    seeds[0] = read_seed(MODULE_KO);
    seeds[1] = read_seed(LANCORE_KO);
    return 0;
}

// After the selector byte, each 6-byte record is one edit: a 32-bit place,
// a mode and a byte. Modes aim at the section headers as often as at any
// byte of the image.
extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    if (size < 1)
        return 0;
    const seed_module &seed = seeds[data[0] & 1];
    std::vector<u8> file = seed.file;
    u64 image_len = seed.image_len;
    elf64::Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    u64 headers = u64(eh.e_shnum) * sizeof(elf64::Shdr);
    for (size_t i = 1; i + 6 <= size; i += 6) {
        u32 place;
        std::memcpy(&place, data + i, 4);
        u8 mode = data[i + 4], value = data[i + 5];
        u64 at;
        switch (mode % 3) {
        case 0:
            at = place % image_len;
            break;
        case 1:
            at = eh.e_shoff + place % headers;
            break;
        default:
            at = place % image_len;
            value = u8(file[at] ^ value);
            break;
        }
        if (mode & 0x80)
            value = u8(file[at] + (value & 0x0f) - 8);
        file[at] = value;
    }
    char why[LOADER_WHY_LEN];
    module_check_file(file.data(), file.size(), "numdummies=2 msg_enable=3", why);
    return 0;
}

/*
 * Sets up and checks the state around a module test, and lets tests take a signed module apart and
 * sign it again. A file is split at its signature trailer, the bare image can be edited at offsets
 * looked up by section name, and signing yields a loadable file. The fixture trusts the build's
 * certificate before a test; afterwards it unloads first and then expects no module, mapping,
 * device or lock to remain.
 */
#include "tests/unit/modules/module_fixture.h"

#include <elf.h>

#include <cstring>

#include "tools/module/module_sign.h"
#include "tools/module/module_signature.h"

std::vector<u8> read_file(const std::string &path)
{
    std::vector<u8> data;
    std::string error;
    EXPECT_TRUE(module_read_file(path, data, error)) << error;
    return data;
}

signed_module split_module(const std::vector<u8> &file)
{
    size_t tail = sizeof(module_signature) + MODULE_SIG_MAGIC_LEN;
    if (file.size() < tail)
        return {file, file.size()};
    // Bytes 8 to 11 of the fixed record hold the signature length, high byte first: 00 00 02 00
    // means 512 signature bytes between the image and the record.
    const u8 *p = file.data() + file.size() - tail + 8;
    u32 n = u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
    return {file, file.size() - tail - n};
}

section_ref find_section(const std::vector<u8> &image, const std::string &name)
{
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    auto shdr = [&](u32 i) {
        Elf64_Shdr h;
        std::memcpy(&h, image.data() + eh.e_shoff + u64(i) * sizeof h, sizeof h);
        return h;
    };
    Elf64_Shdr names = shdr(eh.e_shstrndx);
    for (u32 i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr h = shdr(i);
        const char *n = reinterpret_cast<const char *>(image.data() + names.sh_offset + h.sh_name);
        if (name == n)
            return {h.sh_offset, h.sh_size, i, true};
    }
    return {};
}

std::vector<u8> sign_with_build_key(const std::vector<u8> &image)
{
    std::vector<u8> out;
    std::string error;
    EXPECT_TRUE(module_sign_image(image, MODULE_KEY, MODULE_CERT, out, error)) << error;
    return out;
}

void modules_host::SetUp()
{
    hostkernel_enter_cpu(0);
    ASSERT_TRUE(hostkernel_reset());
    module_trust_certificate(read_file(MODULE_CERT));
    dummy_file = read_file(DUMMY_KO);
    ASSERT_FALSE(dummy_file.empty());
}

void modules_host::TearDown()
{
    unload();
    EXPECT_EQ(module_count(), 0);
    EXPECT_EQ(module_mapped_bytes(), 0u);
    host_counters c = hostkernel_counters();
    EXPECT_EQ(c.allocated_devices, 0);
    EXPECT_EQ(c.registered_devices, 0);
    EXPECT_EQ(c.percpu_bytes_in_use, 0u);
    EXPECT_EQ(c.rtnl_lock_depth, 0);
    EXPECT_EQ(c.rtnl_held_violations, 0);
    EXPECT_TRUE(hostkernel_reset());
}

int modules_host::load(const std::vector<u8> &file, const std::string &params)
{
    return module_load(file, params, &mod, &why);
}

void modules_host::unload()
{
    // Clearing the pointer lets a test unload by itself and TearDown call this again.
    if (mod)
        module_unload(mod);
    mod = nullptr;
}

#include "tests/unit/uefi/platform_fixture.h"

#include <cstring>

#include "tests/fakes/phys_mem.h"
#include "uefi_stub/initrd.h"
#include "uefi_stub/installed_tables.h"
#include "uefi_stub/stub_console.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/stub_state.h"

void PlatformTest::SetUp()
{
    g_uefi.reset(GetParam());
    g_platform.reset();
    firmware_is_64bit = GetParam() == 64;
    stub_state = {};
    stub_state.system_table = g_uefi.system_table();
    u64 path = g_uefi.alloc_firmware(sizeof initrd_media_path);
    std::memcpy(phys_mem_ptr(path), &initrd_media_path, sizeof initrd_media_path);
    initrd_media_path_for_firmware = (const void *)(uintptr_t)path;
    // Information messages are part of what these steps promise.
    stub_state.stub_loglevel = 10;
}

std::string PlatformTest::console() const
{
    std::string s = g_uefi.console_utf8(), out;
    for (size_t i = 0; i < s.size(); i++)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            out.push_back(s[i]);
    return out;
}

std::vector<u8> PlatformTest::bytes_at(u64 addr, u64 n)
{
    const u8 *p = (const u8 *)phys_mem_ptr(addr);
    return std::vector<u8>(p, p + n);
}

std::vector<u8> utf16_of(const std::u16string &s)
{
    std::vector<u8> b;
    for (char16_t c : s)
        b.push_back((u8)c), b.push_back((u8)(c >> 8));
    return b;
}

std::vector<u8> pattern(size_t n, u8 seed)
{
    std::vector<u8> v(n);
    // Since 131 is odd the bytes would repeat every 256; i >> 9 shifts each 512-byte stretch. With
    // seed 1, v[0] is 1 and v[512] is 2.
    for (size_t i = 0; i < n; i++)
        v[i] = (u8)(seed + i * 131 + (i >> 9));
    return v;
}

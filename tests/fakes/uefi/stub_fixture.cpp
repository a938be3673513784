#include "tests/fakes/uefi/stub_fixture.h"

#include <cstring>

#include "decompressor/confidential/sev.h"
#include "decompressor/confidential/tdx.h"
#include "decompressor/placement/paging_switch.h"
#include "image/boot_info.h"
#include "tests/fakes/arch_fake.h"
#include "tests/fakes/phys_mem.h"
#include "uefi_stub/initrd.h"

void StubTest::start(unsigned width_bits)
{
    fake_cpu_reset();
    // The firmware runs the stub with interrupts on.
    g_fake_cpu.interrupts_enabled = true;
    g_uefi.reset(width_bits);
    g_platform.reset();
    firmware_is_64bit = width_bits == 64;
    restart_stub_state();
    boot_info_ptr = nullptr;
    pte_phys_mask = (1ull << 52) - 1;
    encryption_mask = 0;
    sev_status_word = 0;
    accept_bitmap_table_pointer = 0;
    // The image lies below 4 GiB, its initrd media path with it; a copy in
    // firmware memory stands in for it under either width.
    u64 path = g_uefi.alloc_firmware(sizeof initrd_media_path);
    std::memcpy(phys_mem_ptr(path), &initrd_media_path, sizeof initrd_media_path);
    initrd_media_path_for_firmware = (const void *)(uintptr_t)path;
}

void StubTest::restart_stub_state()
{
    stub_state = {};
    // For the routines called on their own, outside efi_stub_entry.
    stub_state.system_table = g_uefi.system_table();
}

std::string StubTest::console()
{
    std::string s = g_uefi.console_utf8(), out;
    for (size_t i = 0; i < s.size(); i++)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            out.push_back(s[i]);
    return out;
}

std::vector<std::string> StubTest::lines()
{
    std::vector<std::string> out;
    std::string text = console(), line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        out.push_back(line);
    return out;
}

std::vector<u8> StubTest::bytes_at(u64 addr, u64 n)
{
    const u8 *p = (const u8 *)phys_mem_ptr(addr);
    return std::vector<u8>(p, p + n);
}

std::u16string ascii16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

std::vector<u8> pattern(size_t n, u8 seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (u8)(seed + i * 131 + (i >> 9));
    return v;
}

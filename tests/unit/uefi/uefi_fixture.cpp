#include "tests/unit/uefi/uefi_fixture.h"

#include "decompressor/confidential/tdx.h"
#include "tests/fakes/uefi/fake_platform.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/stub_console.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/stub_state.h"

void UefiTest::SetUp()
{
    g_uefi.reset(GetParam());
    g_platform.reset();
    firmware_is_64bit = GetParam() == 64;
    stub_state = {};
    stub_state.system_table = g_uefi.system_table();
    accept_bitmap_table_pointer = 0;
}

std::vector<u8> utf16_bytes(const std::u16string &s)
{
    std::vector<u8> b;
    for (char16_t c : s) {
        b.push_back((u8)c);
        b.push_back((u8)(c >> 8));
    }
    return b;
}

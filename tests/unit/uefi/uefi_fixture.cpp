#include "tests/unit/uefi/uefi_fixture.h"

#include "decompressor/confidential/tdx.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/stub_console.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/stub_state.h"

void UefiTest::SetUp()
{
    g_uefi.reset(GetParam());
    firmware_is_64bit = GetParam() == 64;
    stub_state = {};
    stub_state.system_table = g_uefi.system_table();
    accept_bitmap_table_pointer = 0;
    measured.clear();
    pci_dma_stops = 0;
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

// The measured-boot and PCI steps the core calls, recorded.
std::vector<measured_data> measured;
unsigned pci_dma_stops;

efi_status measure_data_as_tagged_event(u64 address, u64 size, u32 event_id)
{
    measured.push_back({address, size, event_id});
    return EFI_UNSUPPORTED;
}

void stop_pci_bridge_dma() { pci_dma_stops++; }

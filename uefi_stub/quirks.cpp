#include "uefi_stub/quirks.h"

#include "decompressor/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/stub_console.h"

static efi_status pci_config_read16(void *pci, u32 offset, u16 *value)
{
    return efi_pci_io_pci_read(pci, EFI_PCI_IO_WIDTH_UINT16, offset, 1, value);
}

static efi_status pci_config_write16(void *pci, u32 offset, const u16 *value)
{
    return efi_pci_io_pci_write(pci, EFI_PCI_IO_WIDTH_UINT16, offset, 1, value);
}

// On success the caller owns the handle array and gives it back with efi_free_pool.
static efi_status pci_handles(u64 *count, void **handles)
{
    return efi_locate_handle_buffer(EFI_BY_PROTOCOL, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, count, handles);
}

static void *pci_io_of(efi_handle h)
{
    void *pci = nullptr;
    if (efi_is_error(efi_handle_protocol(h, &EFI_PCI_IO_PROTOCOL_GUID, &pci)))
        return nullptr;
    return pci;
}

void collect_pci_option_roms(boot_info_block *block)
{
    u64 count = 0;
    efi_pool_buffer handles;
    if (efi_is_error(pci_handles(&count, handles.out())))
        return;

    for (u64 i = 0; i < count; i++) {
        void *pci = pci_io_of(efi_handle_at(handles.get(), i));
        if (!pci)
            continue;
        u64 rom_size = EFI_FIELD(pci, efi_pci_io_protocol_t, rom_size);
        u64 rom_image = EFI_FIELD(pci, efi_pci_io_protocol_t, rom_image);
        if (!pci_rom_size_taken(rom_size) || !rom_image)
            continue;

        // Freed when it cannot be filled; once appended it is the kernel's.
        efi_pool_buffer pool;
        if (efi_is_error(efi_allocate_pool(
                EFI_LOADER_DATA, rom_size + SETUP_DATA_NODE_HEADER_BYTES + PCI_ROM_BODY_HEADER_BYTES,
                pool.out()))) {
            stub_log(STUB_LOG_ERR "ERROR: Failed to allocate memory for 'rom'\n");
            continue;
        }
        auto *node = pool.as<setup_data_node>();
        auto *rom = (pci_rom_body *)node->body;
        mem_fill(node, 0, SETUP_DATA_NODE_HEADER_BYTES + PCI_ROM_BODY_HEADER_BYTES);
        node->node_type = NODE_PCI_ROM;
        node->body_len = (u32)rom_size + PCI_ROM_BODY_HEADER_BYTES;
        rom->rom_size = rom_size;

        u16 vendor = 0, device = 0;
        if (efi_is_error(pci_config_read16(pci, PCI_VENDOR_ID, &vendor))) {
            stub_log(STUB_LOG_ERR "ERROR: Failed to read rom->vendor\n");
            continue;
        }
        if (efi_is_error(pci_config_read16(pci, PCI_DEVICE_ID, &device))) {
            stub_log(STUB_LOG_ERR "ERROR: Failed to read rom->devid\n");
            continue;
        }
        u64 segment = 0, bus = 0, dev = 0, function = 0;
        if (efi_is_error(efi_pci_io_get_location(pci, &segment, &bus, &dev, &function)))
            continue;
        rom->vendor_id = vendor;
        rom->device_id = device;
        rom->pci_segment = segment;
        rom->pci_bus = bus;
        rom->pci_device = dev;
        rom->pci_function = function;
        memcpy(rom->rom_image, (const void *)(uintptr_t)rom_image, rom_size);
        boot_info_append_node(block, (setup_data_node *)pool.release());
    }
}

void collect_apple_device_properties(boot_info_block *block)
{
    void *proto = nullptr;
    if (efi_is_error(efi_locate_protocol(&apple_device_properties_protocol_guid, nullptr, &proto)) || !proto)
        return;
    if (EFI_FIELD(proto, apple_device_properties_protocol_t, version) != APPLE_PROPERTIES_PROTOCOL_VERSION) {
        stub_log(STUB_LOG_ERR "ERROR: Unsupported properties proto version\n");
        return;
    }
    u32 size = 0;
    efi_apple_properties_get_all(proto, nullptr, &size);
    while (size) {
        efi_pool_buffer pool;
        if (efi_is_error(
                efi_allocate_pool(EFI_LOADER_DATA, (u64)size + SETUP_DATA_NODE_HEADER_BYTES, pool.out()))) {
            stub_log(STUB_LOG_ERR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        auto *node = pool.as<setup_data_node>();
        u32 room = size;
        efi_status st = efi_apple_properties_get_all(proto, node->body, &size);
        if (st == EFI_BUFFER_TOO_SMALL && size > room)
            continue;
        // Only a blob the firmware says it delivered, and that fits.
        if (efi_is_error(st) || size > room) {
            stub_log(STUB_LOG_ERR "ERROR: Failed to get device properties: 0x%lx\n", st);
            return;
        }
        node->node_type = NODE_APPLE_PROPS;
        node->body_len = size;
        boot_info_append_node(block, (setup_data_node *)pool.release());
        return;
    }
}

const void *find_smbios_record(u8 type)
{
    void *proto = nullptr;
    if (efi_is_error(efi_locate_protocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, &proto)) || !proto)
        return nullptr;
    u16 handle = SMBIOS_HANDLE_PI_RESERVED;
    u64 record = 0;
    if (efi_is_error(efi_smbios_get_next(proto, &handle, &type, &record, nullptr)))
        return nullptr;
    return (const void *)(uintptr_t)record;
}

void apple_set_os()
{
    // The protocol's calls have no 32-bit form.
    if (!firmware_is_64bit)
        return;
    const void *record = find_smbios_record(SMBIOS_TYPE_SYSTEM_INFORMATION);
    if (!record)
        return;
    const char *product =
        smbios_record_string(record, (const u8 *)record + SMBIOS_SYSTEM_PRODUCT_NAME_OFFSET);
    if (!product || !apple_set_os_model_listed(product))
        return;

    void *proto = nullptr;
    if (efi_is_error(efi_locate_protocol(&apple_set_os_protocol_guid, nullptr, &proto)) || !proto)
        return;
    u64 version = ((const apple_set_os_protocol_t<u64> *)proto)->version;
    if (version >= 2 && efi_is_error(efi_apple_set_os_vendor(proto, "Apple Inc.")))
        stub_log(STUB_LOG_ERR "ERROR: Failed to set OS vendor via apple_set_os\n");
    if (version >= 1 && efi_is_error(efi_apple_set_os_version(proto, "Mac OS X 10.9")))
        stub_log(STUB_LOG_ERR "ERROR: Failed to set OS version via apple_set_os\n");
}

void stop_pci_bridge_dma()
{
    u64 count = 0;
    efi_pool_buffer handles;
    if (efi_is_error(pci_handles(&count, handles.out()))) {
        stub_log(STUB_LOG_ERR "ERROR: Failed to locate PCI I/O handles\n");
        return;
    }

    // Drivers off every device behind a bridge but the display, whose
    // driver keeps the console alive until the kernel takes over.
    for (u64 i = 0; i < count; i++) {
        efi_handle h = efi_handle_at(handles.get(), i);
        void *pci = pci_io_of(h);
        if (!pci)
            continue;
        u64 segment = 0, bus = 0, dev = 0, function = 0;
        u16 class_word = 0;
        if (efi_is_error(efi_pci_io_get_location(pci, &segment, &bus, &dev, &function)) ||
            efi_is_error(pci_config_read16(pci, PCI_CLASS_DEVICE, &class_word)))
            continue;
        if (bus == 0 || class_word == PCI_CLASS_DISPLAY_VGA)
            continue;
        efi_disconnect_controller(h, nullptr, nullptr);
    }

    for (u64 i = 0; i < count; i++) {
        void *pci = pci_io_of(efi_handle_at(handles.get(), i));
        if (!pci)
            continue;
        u16 class_word = 0, command = 0;
        if (efi_is_error(pci_config_read16(pci, PCI_CLASS_DEVICE, &class_word)) ||
            class_word != PCI_CLASS_BRIDGE_PCI)
            continue;
        if (efi_is_error(pci_config_read16(pci, PCI_COMMAND, &command)) || !(command & PCI_COMMAND_MASTER))
            continue;
        command &= (u16)~PCI_COMMAND_MASTER;
        if (efi_is_error(pci_config_write16(pci, PCI_COMMAND, &command)))
            stub_log(STUB_LOG_ERR "ERROR: Failed to disable PCI busmastering\n");
    }
}

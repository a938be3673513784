// PCI I/O, the SMBIOS protocol and records, and Apple's vendor protocols,
// as the UEFI, PI and SMBIOS documents lay them out (W = the firmware's
// pointer and UINTN type), and the calls of their members.
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"
#include "uefi_stub/firmware.h"

inline constexpr efi_guid EFI_SMBIOS_PROTOCOL_GUID =
    make_efi_guid(0x03583ff6, 0xcb36, 0x4940, 0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7);
inline constexpr efi_guid apple_device_properties_protocol_guid =
    make_efi_guid(0x91bd12fe, 0xf6c3, 0x44fb, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0);
inline constexpr efi_guid apple_set_os_protocol_guid =
    make_efi_guid(0xc5c5da95, 0x7d5c, 0x45e6, 0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77);

// EFI_PCI_IO_PROTOCOL_WIDTH
inline constexpr u32 EFI_PCI_IO_WIDTH_UINT16 = 1;

// Configuration-space words the quirks read.
inline constexpr u32 PCI_VENDOR_ID = 0x00;
inline constexpr u32 PCI_DEVICE_ID = 0x02;
inline constexpr u32 PCI_COMMAND = 0x04;
inline constexpr u32 PCI_CLASS_DEVICE = 0x0a;
inline constexpr u16 PCI_COMMAND_MASTER = 0x0004;
inline constexpr u16 PCI_CLASS_DISPLAY_VGA = 0x0300;
inline constexpr u16 PCI_CLASS_BRIDGE_PCI = 0x0604;

// An access pair of the PCI I/O protocol: Read/Write(This, Width, u32
// Offset, UINTN Count, *Buffer).
template <typename W> struct efi_pci_io_access_t {
    W read;
    W write;
};

// EFI_PCI_IO_PROTOCOL: GetLocation(This, *Segment, *Bus, *Device,
// *Function), each a UINTN.
template <typename W> struct efi_pci_io_protocol_t {
    W poll_mem;
    W poll_io;
    efi_pci_io_access_t<W> mem;
    efi_pci_io_access_t<W> io;
    efi_pci_io_access_t<W> pci;
    W copy_mem;
    W map;
    W unmap;
    W allocate_buffer;
    W free_buffer;
    W flush;
    W get_location;
    W attributes;
    W get_bar_attributes;
    W set_bar_attributes;
    u64 rom_size;
    W rom_image;
};
static_assert(__builtin_offsetof(efi_pci_io_protocol_t<u64>, pci) == 48);
static_assert(__builtin_offsetof(efi_pci_io_protocol_t<u64>, get_location) == 112);
static_assert(__builtin_offsetof(efi_pci_io_protocol_t<u64>, rom_size) == 144);
static_assert(__builtin_offsetof(efi_pci_io_protocol_t<u64>, rom_image) == 152);
static_assert(__builtin_offsetof(efi_pci_io_protocol_t<u32>, pci) == 24);
static_assert(__builtin_offsetof(efi_pci_io_protocol_t<u32>, get_location) == 56);
static_assert(__builtin_offsetof(efi_pci_io_protocol_t<u32>, rom_size) == 72);
static_assert(__builtin_offsetof(efi_pci_io_protocol_t<u32>, rom_image) == 80);

// EFI_SMBIOS_PROTOCOL (PI): GetNext(This, u16 *Handle, u8 *Type,
// **Record, *ProducerHandle).
template <typename W> struct efi_smbios_protocol_t {
    W add;
    W update_string;
    W remove;
    W get_next;
    u8 major_version;
    u8 minor_version;
};
static_assert(__builtin_offsetof(efi_smbios_protocol_t<u64>, get_next) == 24);
static_assert(__builtin_offsetof(efi_smbios_protocol_t<u32>, get_next) == 12);

inline constexpr u16 SMBIOS_HANDLE_PI_RESERVED = 0xfffe;
inline constexpr u8 SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
// Type 1: the string number of the product name.
inline constexpr u32 SMBIOS_SYSTEM_PRODUCT_NAME_OFFSET = 5;

// Every SMBIOS record starts so; its string set follows the formatted part.
struct smbios_record_header {
    u8 type;
    u8 length;
    u16 handle;
} __attribute__((packed));

// Apple's device-properties protocol; GetAll(This, *Buffer, u32 *Size).
template <typename W> struct apple_device_properties_protocol_t {
    W version;
    W get_device_property;
    W set_device_property;
    W delete_device_property;
    W get_all;
};
static_assert(__builtin_offsetof(apple_device_properties_protocol_t<u64>, get_all) == 32);
static_assert(__builtin_offsetof(apple_device_properties_protocol_t<u32>, get_all) == 16);
inline constexpr u64 APPLE_PROPERTIES_PROTOCOL_VERSION = 0x10000;

// Apple's set-OS protocol: set-OS-version(const char *), set-OS-vendor(...).
template <typename W> struct apple_set_os_protocol_t {
    u64 version;
    W set_os_version;
    W set_os_vendor;
};
static_assert(__builtin_offsetof(apple_set_os_protocol_t<u64>, set_os_version) == 8);
static_assert(__builtin_offsetof(apple_set_os_protocol_t<u64>, set_os_vendor) == 16);

// ---------------------------------------------------------------------------
// The members, under the call rule (uefi_stub/firmware.h); the interface is
// a firmware address.

static inline efi_status efi_pci_io_pci_read(void *pci, u32 width, u32 offset, u64 count, void *buffer)
{
    return efi_call(EFI_FIELD(pci, efi_pci_io_protocol_t, pci.read), efi_ptr{pci}, efi_word{width},
                    efi_word{offset}, efi_word{count}, efi_ptr{buffer});
}

static inline efi_status efi_pci_io_pci_write(void *pci, u32 width, u32 offset, u64 count, const void *buffer)
{
    return efi_call(EFI_FIELD(pci, efi_pci_io_protocol_t, pci.write), efi_ptr{pci}, efi_word{width},
                    efi_word{offset}, efi_word{count}, efi_ptr{buffer});
}

static inline efi_status efi_pci_io_get_location(void *pci, u64 *segment, u64 *bus, u64 *device,
                                                 u64 *function)
{
    return efi_call(EFI_FIELD(pci, efi_pci_io_protocol_t, get_location), efi_ptr{pci}, efi_out{segment},
                    efi_out{bus}, efi_out{device}, efi_out{function});
}

// *record becomes the record's address.
static inline efi_status efi_smbios_get_next(void *smbios, u16 *handle, u8 *type, u64 *record, void *producer)
{
    return efi_call(EFI_FIELD(smbios, efi_smbios_protocol_t, get_next), efi_ptr{smbios}, efi_ptr{handle},
                    efi_ptr{type}, efi_out{record}, efi_ptr{producer});
}

static inline efi_status efi_apple_properties_get_all(void *properties, void *buffer, u32 *size)
{
    return efi_call(EFI_FIELD(properties, apple_device_properties_protocol_t, get_all), efi_ptr{properties},
                    efi_ptr{buffer}, efi_ptr{size});
}

// The set-OS members take no This.
static inline efi_status efi_apple_set_os_version(void *set_os, const char *version)
{
    return efi_call(EFI_FIELD(set_os, apple_set_os_protocol_t, set_os_version), efi_ptr{version});
}

static inline efi_status efi_apple_set_os_vendor(void *set_os, const char *vendor)
{
    return efi_call(EFI_FIELD(set_os, apple_set_os_protocol_t, set_os_vendor), efi_ptr{vendor});
}

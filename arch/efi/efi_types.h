// The base of the UEFI definitions: status codes in both firmware widths,
// the GUID record and the GUIDs the stub names, the table header, the
// device-path node header and the width parameter of every firmware record.
//
// Firmware records are templates over the firmware's natural word W: u64
// under 64-bit firmware, u32 under 32-bit firmware. Every pointer and UINTN
// field is a W, every fixed-width field keeps its size, and the records are
// naturally aligned, so the 32-bit forms get the padding that 32-bit
// firmware lays out before a u64 field. A pointer read from a record is a
// firmware address zero-extended to 64 bits.
#pragma once

#include "arch/efi/efi_memory.h"
#include "arch/types.h"

typedef u64 efi_status;
// Handles and events are firmware addresses (zero-extended in mixed mode).
typedef void *efi_handle;
typedef void *efi_event;

// Bit 63 marks an error in the 64-bit form, bit 31 in the 32-bit form.
inline constexpr efi_status EFI_ERROR_BIT = 1ull << 63;
inline constexpr u32 EFI_ERROR_BIT_32 = 1u << 31;

static inline constexpr efi_status efi_error(u64 n) { return EFI_ERROR_BIT | n; }
static inline constexpr bool efi_is_error(efi_status s) { return (s & EFI_ERROR_BIT) != 0; }

// A 32-bit firmware status in the stub's 64-bit form: bit 31 moves to bit 63,
// bits 31-62 stay zero, so 0 stays 0 and warnings keep their value.
static inline constexpr efi_status efi_widen_status(u32 s)
{
    return (efi_status)(s & 0x7fffffffu) | ((efi_status)(s >> 31) << 63);
}

// The 32-bit form of a status handed to 32-bit firmware: the high half is
// folded into the low one, so bit 63 of an error lands in bit 31.
static inline constexpr u32 efi_narrow_status(efi_status s) { return (u32)s | (u32)(s >> 32); }

inline constexpr efi_status EFI_SUCCESS = 0;
inline constexpr efi_status EFI_LOAD_ERROR = efi_error(1);
inline constexpr efi_status EFI_INVALID_PARAMETER = efi_error(2);
inline constexpr efi_status EFI_UNSUPPORTED = efi_error(3);
inline constexpr efi_status EFI_BAD_BUFFER_SIZE = efi_error(4);
inline constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error(5);
inline constexpr efi_status EFI_NOT_READY = efi_error(6);
inline constexpr efi_status EFI_DEVICE_ERROR = efi_error(7);
inline constexpr efi_status EFI_WRITE_PROTECTED = efi_error(8);
inline constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error(9);
inline constexpr efi_status EFI_VOLUME_CORRUPTED = efi_error(10);
inline constexpr efi_status EFI_VOLUME_FULL = efi_error(11);
inline constexpr efi_status EFI_NO_MEDIA = efi_error(12);
inline constexpr efi_status EFI_MEDIA_CHANGED = efi_error(13);
inline constexpr efi_status EFI_NOT_FOUND = efi_error(14);
inline constexpr efi_status EFI_ACCESS_DENIED = efi_error(15);
inline constexpr efi_status EFI_NO_RESPONSE = efi_error(16);
inline constexpr efi_status EFI_NO_MAPPING = efi_error(17);
inline constexpr efi_status EFI_TIMEOUT = efi_error(18);
inline constexpr efi_status EFI_NOT_STARTED = efi_error(19);
inline constexpr efi_status EFI_ALREADY_STARTED = efi_error(20);
inline constexpr efi_status EFI_ABORTED = efi_error(21);
inline constexpr efi_status EFI_ICMP_ERROR = efi_error(22);
inline constexpr efi_status EFI_TFTP_ERROR = efi_error(23);
inline constexpr efi_status EFI_PROTOCOL_ERROR = efi_error(24);
inline constexpr efi_status EFI_INCOMPATIBLE_VERSION = efi_error(25);
inline constexpr efi_status EFI_SECURITY_VIOLATION = efi_error(26);
inline constexpr efi_status EFI_CRC_ERROR = efi_error(27);
inline constexpr efi_status EFI_END_OF_MEDIA = efi_error(28);
inline constexpr efi_status EFI_END_OF_FILE = efi_error(31);
inline constexpr efi_status EFI_INVALID_LANGUAGE = efi_error(32);
inline constexpr efi_status EFI_COMPROMISED_DATA = efi_error(33);
inline constexpr efi_status EFI_IP_ADDRESS_CONFLICT = efi_error(34);
inline constexpr efi_status EFI_HTTP_ERROR = efi_error(35);

inline constexpr efi_status EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr efi_status EFI_WARN_DELETE_FAILURE = 2;
inline constexpr efi_status EFI_WARN_WRITE_FAILURE = 3;
inline constexpr efi_status EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr efi_status EFI_WARN_STALE_DATA = 5;
inline constexpr efi_status EFI_WARN_FILE_SYSTEM = 6;
inline constexpr efi_status EFI_WARN_RESET_REQUIRED = 7;

// ---------------------------------------------------------------------------
// GUIDs. The record is shared with the decompressor's firmware-table reader.

// A GUID in its published memory layout: data1, data2 and data3
// little-endian, then the eight data4 bytes.
struct efi_guid {
    u8 bytes[16];
};
static_assert(sizeof(efi_guid) == 16);

constexpr efi_guid make_efi_guid(u32 d1, u16 d2, u16 d3, u8 d40, u8 d41, u8 d42, u8 d43, u8 d44, u8 d45,
                                 u8 d46, u8 d47)
{
    return efi_guid{{(u8)d1, (u8)(d1 >> 8), (u8)(d1 >> 16), (u8)(d1 >> 24), (u8)d2, (u8)(d2 >> 8), (u8)d3,
                     (u8)(d3 >> 8), d40, d41, d42, d43, d44, d45, d46, d47}};
}

static inline bool efi_guid_equal(const efi_guid &a, const efi_guid &b)
{
    for (unsigned i = 0; i < sizeof(efi_guid); i++)
        if (a.bytes[i] != b.bytes[i])
            return false;
    return true;
}

inline constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID =
    make_efi_guid(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr efi_guid EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID =
    make_efi_guid(0xbc62157e, 0x3e33, 0x4fec, 0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf);
inline constexpr efi_guid EFI_DEVICE_PATH_PROTOCOL_GUID =
    make_efi_guid(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr efi_guid EFI_DXE_SERVICES_TABLE_GUID =
    make_efi_guid(0x05ad34ba, 0x6f02, 0x4214, 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9);
inline constexpr efi_guid EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    make_efi_guid(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89);
inline constexpr efi_guid EFI_LOAD_FILE_PROTOCOL_GUID =
    make_efi_guid(0x56ec3091, 0x954c, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr efi_guid EFI_LOAD_FILE2_PROTOCOL_GUID =
    make_efi_guid(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);
inline constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    make_efi_guid(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr efi_guid EFI_FILE_INFO_ID_GUID =
    make_efi_guid(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr efi_guid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    make_efi_guid(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
inline constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID =
    make_efi_guid(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);
inline constexpr efi_guid EFI_GLOBAL_VARIABLE_GUID =
    make_efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
inline constexpr efi_guid EFI_RNG_PROTOCOL_GUID =
    make_efi_guid(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
inline constexpr efi_guid EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID =
    make_efi_guid(0x387477c1, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr efi_guid EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID =
    make_efi_guid(0x387477c2, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// The stub's own tables for the kernel proper: the final memory map
// (memory_map_record) and the unaccepted-memory bitmap.
inline constexpr efi_guid STUB_MEMMAP_TABLE_GUID =
    make_efi_guid(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4);
// The firmware's memory-acceptance protocol (its first member accepts all).
inline constexpr efi_guid MEMORY_ACCEPTANCE_PROTOCOL_GUID =
    make_efi_guid(0xc5a010fe, 0x38a7, 0x4531, 0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49);

// ---------------------------------------------------------------------------
// Table header of the system table and of the service tables.

struct efi_table_header {
    u64 signature;
    u32 revision;
    u32 header_size;
    u32 crc32;
    u32 reserved;
};
static_assert(sizeof(efi_table_header) == 24);
static_assert(__builtin_offsetof(efi_table_header, revision) == 8);
static_assert(__builtin_offsetof(efi_table_header, header_size) == 12);
static_assert(__builtin_offsetof(efi_table_header, crc32) == 16);

inline constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;      // "IBI SYST"
inline constexpr u64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;     // "BOOTSERV"
inline constexpr u64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"
inline constexpr u64 EFI_DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;      // "DXE_SERV"

// ---------------------------------------------------------------------------
// Device paths: nodes {Type, SubType, Length (u16, unaligned)}, a path ends
// with the node of type 0x7f, subtype 0xff.

struct efi_device_path_node {
    u8 type;
    u8 subtype;
    u8 length[2];
};
static_assert(sizeof(efi_device_path_node) == 4);

inline constexpr u8 EFI_DEVICE_PATH_HARDWARE = 0x01;
inline constexpr u8 EFI_DEVICE_PATH_ACPI = 0x02;
inline constexpr u8 EFI_DEVICE_PATH_MESSAGING = 0x03;
inline constexpr u8 EFI_DEVICE_PATH_MEDIA = 0x04;
inline constexpr u8 EFI_DEVICE_PATH_BIOS_BOOT = 0x05;
inline constexpr u8 EFI_DEVICE_PATH_END = 0x7f;
inline constexpr u8 EFI_DEVICE_PATH_END_ENTIRE = 0xff;
inline constexpr u8 EFI_DEVICE_PATH_END_INSTANCE = 0x01;
inline constexpr u8 EFI_DEVICE_PATH_MEDIA_FILE_PATH = 0x04;
inline constexpr u8 EFI_DEVICE_PATH_MEDIA_VENDOR = 0x03;

static inline u16 efi_device_path_length(const efi_device_path_node *n)
{
    return (u16)(n->length[0] | n->length[1] << 8);
}

// ---------------------------------------------------------------------------
// Service arguments.

// EFI_ALLOCATE_TYPE
inline constexpr u32 EFI_ALLOCATE_ANY_PAGES = 0;
inline constexpr u32 EFI_ALLOCATE_MAX_ADDRESS = 1;
inline constexpr u32 EFI_ALLOCATE_ADDRESS = 2;

// EFI_LOCATE_SEARCH_TYPE
inline constexpr u32 EFI_ALL_HANDLES = 0;
inline constexpr u32 EFI_BY_REGISTER_NOTIFY = 1;
inline constexpr u32 EFI_BY_PROTOCOL = 2;

// Events and timers.
inline constexpr u32 EFI_EVT_TIMER = 0x80000000;
inline constexpr u32 EFI_EVT_RUNTIME = 0x40000000;
inline constexpr u32 EFI_EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr u32 EFI_EVT_NOTIFY_SIGNAL = 0x00000200;
inline constexpr u32 EFI_TIMER_CANCEL = 0;
inline constexpr u32 EFI_TIMER_PERIODIC = 1;
inline constexpr u32 EFI_TIMER_RELATIVE = 2;
inline constexpr u64 EFI_TPL_APPLICATION = 4;
inline constexpr u64 EFI_TPL_CALLBACK = 8;
inline constexpr u64 EFI_TPL_NOTIFY = 16;

// Variable attributes.
inline constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

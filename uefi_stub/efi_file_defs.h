// Device paths, the load-file-2 protocol, text-to-device-path conversion and
// the simple file system with its file protocol, in the firmware's own
// layout, and the calls of their members under the call rule. Records whose
// pointers and UINTN fields change size with the firmware's width are
// templates over that field type W (u64 or u32); the host build lays them
// out with natural alignment, as the firmware does.
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"
#include "uefi_stub/firmware.h"

inline constexpr efi_guid EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    make_efi_guid(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e);
// The vendor media node a loader registers its initrd provider under; also
// the configuration table that describes the loaded initrd.
inline constexpr efi_guid TOVRA_EFI_INITRD_MEDIA_GUID =
    make_efi_guid(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);

// ---------------------------------------------------------------------------
// Device path nodes: byte-aligned, the same in both widths.

struct efi_vendor_media_path {
    efi_device_path_node header;
    u8 vendor[16];  // an efi_guid, unaligned here
    efi_device_path_node end;
};
static_assert(sizeof(efi_vendor_media_path) == 24);
static_assert(__builtin_offsetof(efi_vendor_media_path, vendor) == 4);
static_assert(__builtin_offsetof(efi_vendor_media_path, end) == 20);

// A file-path node: the header and a NUL-terminated UTF-16 path.
struct efi_file_path_node {
    efi_device_path_node header;
    u8 path[];  // UTF-16 units, unaligned
};

// ---------------------------------------------------------------------------
// Protocols (W = the firmware's pointer and UINTN type)

// EFI_LOAD_FILE2_PROTOCOL: LoadFile(This, FilePath, BootPolicy, *BufferSize,
// Buffer).
template <typename W> struct efi_load_file2_protocol_t {
    W load_file;
};
static_assert(sizeof(efi_load_file2_protocol_t<u64>) == 8);
static_assert(sizeof(efi_load_file2_protocol_t<u32>) == 4);

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL.
template <typename W> struct efi_devpath_from_text_protocol_t {
    W convert_text_to_device_node;
    W convert_text_to_device_path;
};
static_assert(__builtin_offsetof(efi_devpath_from_text_protocol_t<u64>, convert_text_to_device_path) == 8);
static_assert(__builtin_offsetof(efi_devpath_from_text_protocol_t<u32>, convert_text_to_device_path) == 4);

// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: OpenVolume(This, **Root).
template <typename W> struct efi_simple_file_system_protocol_t {
    u64 revision;
    W open_volume;
};
static_assert(__builtin_offsetof(efi_simple_file_system_protocol_t<u64>, open_volume) == 8);
static_assert(__builtin_offsetof(efi_simple_file_system_protocol_t<u32>, open_volume) == 8);

// EFI_FILE_PROTOCOL, the members up to GetInfo. Open(This, **New, Name,
// u64 OpenMode, u64 Attributes); Read(This, *BufferSize, Buffer);
// GetInfo(This, *InformationType, *BufferSize, Buffer).
template <typename W> struct efi_file_protocol_t {
    u64 revision;
    W open;
    W close;
    W delete_file;
    W read;
    W write;
    W get_position;
    W set_position;
    W get_info;
    W set_info;
    W flush;
};
static_assert(__builtin_offsetof(efi_file_protocol_t<u64>, open) == 8);
static_assert(__builtin_offsetof(efi_file_protocol_t<u64>, close) == 16);
static_assert(__builtin_offsetof(efi_file_protocol_t<u64>, read) == 32);
static_assert(__builtin_offsetof(efi_file_protocol_t<u64>, get_info) == 64);
static_assert(__builtin_offsetof(efi_file_protocol_t<u32>, open) == 8);
static_assert(__builtin_offsetof(efi_file_protocol_t<u32>, close) == 12);
static_assert(__builtin_offsetof(efi_file_protocol_t<u32>, read) == 20);
static_assert(__builtin_offsetof(efi_file_protocol_t<u32>, get_info) == 36);

inline constexpr u64 EFI_FILE_MODE_READ = 1;

// EFI_FILE_INFO: fixed fields, then the UTF-16 name; the same in both widths.
struct efi_time {
    u16 year;
    u8 month, day, hour, minute, second, pad1;
    u32 nanosecond;
    s16 time_zone;
    u8 daylight, pad2;
};
static_assert(sizeof(efi_time) == 16);

struct efi_file_info {
    u64 size;
    u64 file_size;
    u64 physical_size;
    efi_time create_time;
    efi_time last_access_time;
    efi_time modification_time;
    u64 attribute;
    u16 file_name[];
};
static_assert(__builtin_offsetof(efi_file_info, file_size) == 8);
static_assert(__builtin_offsetof(efi_file_info, attribute) == 72);
static_assert(__builtin_offsetof(efi_file_info, file_name) == 80);

// ---------------------------------------------------------------------------
// The members, under the call rule (uefi_stub/firmware.h). Interfaces and
// files are firmware addresses; an out-pointer to an interface or a file is
// a 64-bit variable.

static inline efi_status efi_load_file2_load_file(void *lf2, const void *path, bool boot_policy, u64 *size,
                                                  void *buffer)
{
    return efi_call(EFI_FIELD(lf2, efi_load_file2_protocol_t, load_file), efi_ptr{lf2}, efi_ptr{path},
                    efi_word{boot_policy}, efi_out{size}, efi_ptr{buffer});
}

// ConvertTextToDevicePath: a new device path in firmware pool (the caller's
// to free), or null.
static inline void *efi_devpath_convert_text_to_path(void *devpath_from_text, const u16 *text)
{
    u64 r =
        efi_call(EFI_FIELD(devpath_from_text, efi_devpath_from_text_protocol_t, convert_text_to_device_path),
                 efi_ptr{text});
    // A pointer, not a status: under 32-bit firmware efi_call widened it as
    // one, which moved bit 31 to bit 63.
    if (!firmware_is_64bit)
        r = (u32)r | (u32)(r >> 63) << 31;
    return (void *)(uintptr_t)r;
}

static inline efi_status efi_fs_open_volume(void *fs, void **root)
{
    return efi_call(EFI_FIELD(fs, efi_simple_file_system_protocol_t, open_volume), efi_ptr{fs},
                    efi_out{(u64 *)(void *)root});
}

static inline efi_status efi_file_open(void *dir, void **file, const u16 *name, u64 mode, u64 attributes)
{
    return efi_call(EFI_FIELD(dir, efi_file_protocol_t, open), efi_ptr{dir}, efi_out{(u64 *)(void *)file},
                    efi_ptr{name}, efi_wide{mode}, efi_wide{attributes});
}

static inline efi_status efi_file_close(void *file)
{
    return efi_call(EFI_FIELD(file, efi_file_protocol_t, close), efi_ptr{file});
}

// *size: in the room at buffer, out the bytes read.
static inline efi_status efi_file_read(void *file, u64 *size, void *buffer)
{
    return efi_call(EFI_FIELD(file, efi_file_protocol_t, read), efi_ptr{file}, efi_out{size},
                    efi_ptr{buffer});
}

static inline efi_status efi_file_get_info(void *file, const efi_guid *type, u64 *size, void *buffer)
{
    return efi_call(EFI_FIELD(file, efi_file_protocol_t, get_info), efi_ptr{file}, efi_ptr{type},
                    efi_out{size}, efi_ptr{buffer});
}

// An open file or volume root that a step owns: closed when the owner goes
// out of scope, or earlier by close(). It takes the handle only once Open or
// OpenVolume succeeded.
struct efi_open_file {
    void *file = nullptr;

    efi_open_file() = default;
    efi_open_file(const efi_open_file &) = delete;
    efi_open_file &operator=(const efi_open_file &) = delete;
    ~efi_open_file() { close(); }

    void *get() const { return file; }
    void close()
    {
        if (file)
            efi_file_close(file);
        file = nullptr;
    }
};

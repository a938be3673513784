// A fake UEFI firmware for host tests, in either width. Its tables live in
// simulated RAM (tests/fakes/phys_mem.h) below 2 GiB, in the layout real
// 64-bit or 32-bit firmware uses, so the stub reads them exactly as it reads
// real ones.
//
// 64-bit width: each service slot holds the address of a Microsoft-x64
// function. 32-bit width: each slot holds a u32 token that the fake's
// call_32bit_firmware dispatches, decoding the u32 slots by the service's
// argument kinds and checking that no slot beyond them is used. Pointers the
// stub hands over that lie above 4 GiB on the host (its stack, its static
// data) reach the 32-bit side through efi_host_pointer_slot.
//
// What it models: boot services (pages and pool with accounting, a memory
// map with its key, events, Stall, Exit, ExitBootServices with its stale-key
// refusal), runtime variables, configuration tables, a protocol registry
// with LocateDevicePath, ConOut capture, per-call failure injection and a
// call log. After a successful ExitBootServices every firmware call fails
// the test; after a refused one only GetMemoryMap and ExitBootServices may
// follow.
//
// Other fakes add protocols from their own files: build the interface with
// alloc_firmware() and function() and register it with install_protocol().
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/efi/efi_memory.h"
#include "arch/efi/efi_tables.h"
#include "arch/efi/efi_types.h"
#include "arch/types.h"

// Kinds of a service's arguments, one letter each: 'w' a pointer, UINTN or
// value of at most 32 bits (one 32-bit slot), 'q' a 64-bit value (two slots).
struct fake_uefi_call {
    bool wide_firmware;  // 64-bit firmware
    const char *kinds;
    u64 raw[10];   // 64-bit: the registers and stack arguments
    u32 slots[8];  // 32-bit: the slots

    unsigned count() const;
    // Argument i (by its position in the service's list) as a number.
    u64 arg(unsigned i) const;
    // Argument i as a host pointer (null for 0).
    void *ptr(unsigned i) const;
    template <typename T> T *as(unsigned i) const { return static_cast<T *>(ptr(i)); }
    // Writes a pointer or UINTN through out-parameter i: 8 bytes under
    // 64-bit firmware, 4 bytes under 32-bit firmware.
    void put_word(unsigned i, u64 value) const;
    // Reads a pointer or UINTN through parameter i in the firmware's width.
    u64 get_word(unsigned i) const;
    // Writes a u64 (EFI_PHYSICAL_ADDRESS and the like) through parameter i.
    void put_u64(unsigned i, u64 value) const;
};

// Thrown by the Exit service, so that a test sees the stub's exit instead
// of the code after it (Exit never returns on real firmware).
struct fake_uefi_exit {
    efi_status status;
};

using fake_uefi_handler = std::function<efi_status(const fake_uefi_call &)>;

struct fake_uefi_protocol {
    u64 handle;
    efi_guid guid;
    u64 iface;
};

struct fake_uefi_variable {
    u32 attributes;
    std::vector<u8> data;
};

// Where the fake keeps its own things in simulated RAM.
inline constexpr u64 FAKE_UEFI_FIRMWARE_BASE = 0x100000;
inline constexpr u64 FAKE_UEFI_FIRMWARE_TOP = 0x200000;
inline constexpr u64 FAKE_UEFI_POOL_BASE = 0x200000;
inline constexpr u64 FAKE_UEFI_POOL_TOP = 0x1000000;
// Conventional memory of the default map: [16 MiB, 1 GiB).
inline constexpr u64 FAKE_UEFI_RAM_BASE = 0x1000000;
inline constexpr u64 FAKE_UEFI_RAM_TOP = 0x40000000;

class fake_uefi {
public:
    // Back to a fresh firmware of the given width (64 or 32): default map,
    // no variables, no tables, ConOut and ConIn, an image handle with a
    // loaded-image interface and no load options. Resets simulated RAM.
    void reset(unsigned width_bits = 64);

    bool wide() const { return width == 64; }
    // The EFI_SYSTEM_TABLE and the image handle, as the firmware passes them.
    void *system_table() const { return (void *)(uintptr_t)systab; }
    void *image_handle() const { return (void *)(uintptr_t)image; }
    u64 loaded_image() const { return loaded_image_iface; }
    u64 boot_services() const { return bs; }
    u64 runtime_services() const { return rt; }

    // Firmware memory for interfaces and data of the fake's own making
    // (zeroed, 16-byte aligned, never in the memory map).
    u64 alloc_firmware(u64 bytes);
    // A firmware function: its slot value for this width.
    u64 function(const char *name, const char *kinds, fake_uefi_handler handler);
    // Writes a slot value into a record of the firmware's width: the field
    // at offset64 under 64-bit firmware, at offset32 under 32-bit firmware.
    void put_slot(u64 record, u32 offset64, u32 offset32, u64 value);
    // A new handle.
    u64 new_handle();
    // Installs iface under guid on handle (0: a new handle); returns the handle.
    u64 install_protocol(u64 handle, const efi_guid &guid, u64 iface);
    void uninstall_protocol(u64 handle, const efi_guid &guid);
    // A device path of the firmware's making, from its raw node bytes
    // (terminated by the caller), installed on handle.
    u64 install_device_path(u64 handle, const std::vector<u8> &nodes);

    // System table fields.
    void set_vendor(const std::u16string &vendor);  // in firmware memory
    void set_vendor_address(u64 address);           // raw, also 0
    void set_revision(u32 revision);
    void set_signature(u64 signature);
    // LoadOptions of the image's loaded-image interface (bytes copied into
    // firmware memory), or a raw pointer and size.
    void set_load_options(const std::vector<u8> &bytes);
    void set_load_options_raw(u64 address, u32 size);

    // The memory map. Descriptors are kept in address order; page
    // allocations carve conventional memory and freeing gives it back.
    void set_memory_map(const std::vector<efi_memory_descriptor> &map);
    const std::vector<efi_memory_descriptor> &memory_map() const { return map; }
    u64 map_key() const { return key; }
    // Changes the key as if the firmware changed its map.
    void touch_memory_map() { key++; }
    u32 descriptor_size = 48;

    // Accounting: page ranges and pool buffers the stub holds now.
    std::map<u64, std::pair<u64, u32>> pages;  // addr -> (page count, type)
    std::map<u64, std::pair<u64, u32>> pool;   // addr -> (bytes, type)
    u64 pool_bytes_of_type(u32 type) const;

    // Configuration tables as installed now (also the ones set up below).
    std::vector<std::pair<efi_guid, u64>> config_tables() const;
    u64 config_table(const efi_guid &guid) const;
    void add_config_table(const efi_guid &guid, u64 table);

    // Variables, by name and vendor.
    std::map<std::pair<std::u16string, std::string>, fake_uefi_variable> variables;
    void set_variable(const std::u16string &name, const efi_guid &vendor, u32 attributes,
                      const std::vector<u8> &data);
    const fake_uefi_variable *variable(const std::u16string &name, const efi_guid &vendor) const;

    // Failure injection: the nth call (1 = the next) of the named service
    // (or protocol function) answers status without doing anything.
    void fail_call(const std::string &name, efi_status status, unsigned nth = 1);
    // Runs before the named service does its work; a hook that returns a
    // status other than ~0 answers with it instead.
    std::map<std::string, std::function<efi_status(const fake_uefi_call &)>> before;

    // Every call, by name, in order.
    std::vector<std::string> calls;
    unsigned count_of(const std::string &name) const;

    // ConOut: the units of every OutputString, and each call's units.
    std::u16string console;
    std::vector<std::u16string> console_chunks;
    // The console text as UTF-8, each unit up to 0x7f as a byte, others as
    // their UTF-8 encoding (surrogates paired where they pair).
    std::string console_utf8() const;

    // Keys that ConIn.ReadKeyStroke hands out, in order.
    std::vector<efi_input_key> keys;

    bool boot_services_gone = false;
    bool exit_refused_once = false;
    u64 stall_microseconds = 0;
    std::vector<efi_status> exits;

    std::vector<fake_uefi_protocol> protocols;

    // Internal, used by the dispatch.
    efi_status dispatch(unsigned index, fake_uefi_call &c);

private:
    unsigned width = 64;
    u64 systab = 0, bs = 0, rt = 0, con_out = 0, con_in = 0, image = 0, loaded_image_iface = 0;
    u64 config_array = 0;
    u64 fw_next = 0;
    u64 key = 1;
    std::vector<efi_memory_descriptor> map;
    std::vector<u32> map_origin;
    std::map<u64, u64> pool_free;  // free ranges of the pool arena: addr -> bytes
    std::map<std::string, std::vector<std::pair<unsigned, efi_status>>> failures;
    std::map<std::string, unsigned> call_counts;
    u64 next_event = 0;

    void build_tables();
    void install_services();
    void write_config_array(const std::vector<std::pair<efi_guid, u64>> &tables);
    efi_status allocate_pages(u32 type, u32 memory_type, u64 count, u64 *addr);
    efi_status free_pages(u64 addr, u64 count);
    efi_status allocate_pool(u32 memory_type, u64 bytes, u64 *addr);
    efi_status free_pool(u64 addr);
    void carve(u64 start, u64 count, u32 type);
    void coalesce();
    efi_status locate_device_path(const fake_uefi_call &c);
};

extern fake_uefi g_uefi;

// The GUID bytes as a map key.
std::string fake_uefi_guid_key(const efi_guid &guid);
// The NUL-terminated UTF-16 text at p (empty for null), read byte-wise.
std::u16string fake_uefi_read_u16(const void *p);
// UTF-16 text as the little-endian bytes the firmware holds.
std::vector<u8> utf16_bytes(const std::u16string &s);

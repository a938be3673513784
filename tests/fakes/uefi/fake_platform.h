// Platform protocols on top of the fake UEFI firmware (fake_uefi.h), in
// either width: a loader's LoadFile2 initrd provider, volumes with files
// (simple file system and file protocols), text-to-device-path conversion,
// graphics devices with modes, the TCG2 and confidential-computing
// measurement protocols with their event logs, an RNG, PCI devices with
// option ROMs and bridges, SMBIOS records and Apple's vendor protocols.
// Every function is a fake_uefi function, so failure injection and the call
// log work on them by name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/fakes/uefi/fake_uefi.h"
#include "uefi_stub/efi_gop_defs.h"

struct fake_file {
    std::vector<u8> data;
    u64 reported_size;  // FileSize of GetInfo (normally data.size())
};

struct fake_volume {
    u64 handle;
    std::map<std::u16string, fake_file> files;  // by name without leading '\'
};

struct fake_gop {
    u64 handle;
    u64 iface;
    std::vector<efi_gop_mode_info> modes;
    std::vector<u64> fb_bases;  // per mode
    std::vector<bool> query_fails;
};

struct fake_measurement {
    u64 flags, address, length;
    std::vector<u8> data;   // the bytes hashed
    std::vector<u8> event;  // the event record as handed over
};

struct fake_pci_device {
    u64 handle;
    u64 iface;
    u8 config[256];
    u64 segment, bus, device, function;
    std::vector<u8> rom;
    bool read_fails, write_fails;
};

class fake_platform {
public:
    // After g_uefi.reset(): drops every protocol of this file.
    void reset();

    // Volumes. The path of volume n is a hardware vendor node whose GUID
    // starts with n, then the end node.
    u64 add_volume(unsigned n);
    void add_file(unsigned volume, const std::u16string &name, const std::vector<u8> &data);
    void set_reported_size(unsigned volume, const std::u16string &name, u64 size);
    // The loaded image's DeviceHandle.
    void set_image_device(u64 handle);
    fake_volume &volume(unsigned n) { return volumes.at(n); }
    // Most bytes one Read delivers (0: what was asked); a Read at or beyond
    // zero_read_at delivers nothing.
    u64 read_cap = 0;
    u64 zero_read_at = ~0ull;
    std::vector<u64> read_requests;
    std::vector<std::u16string> opened;
    unsigned open_files() const { return (unsigned)files_open.size(); }

    // ConvertTextToDevicePath: "Vol(n)/rest" gives volume n's node and a
    // file-path node of rest ("Vol(n)/Pci(0)" a PCI node instead); any other
    // text one file-path node.
    void install_devpath_from_text();
    unsigned converted_paths = 0;

    // A LoadFile2 provider on the initrd media path.
    void install_initrd_provider(const std::vector<u8> &data, bool first_call_succeeds = false);

    // Graphics devices.
    fake_gop &add_gop(const std::vector<efi_gop_mode_info> &modes, u32 current, bool console_out,
                      u64 fb_base = 0x80000000);
    std::vector<fake_gop> gops;
    std::vector<u32> set_modes;

    // Measurement protocols. An event log is bytes in firmware memory with
    // the offset of its last record (or none).
    void install_tcg2();
    void install_cc(u32 mr_index = 3);
    void set_event_log(u32 format, const std::vector<u8> &log, long last_offset);
    void set_final_events(const efi_guid &table, u64 count, const std::vector<u8> &events);
    std::vector<fake_measurement> measurements;
    u64 event_log_address(u32 format) const;

    // RNG: 32 bytes 0x40, 0x41, ...; refuses the raw algorithm when asked.
    void install_rng(bool raw_supported = true);
    std::vector<bool> rng_raw_requests;  // per call: raw algorithm asked

    // PCI devices.
    fake_pci_device &add_pci(u16 vendor, u16 device, u16 class_word, u64 bus, u64 dev, u64 fn,
                             const std::vector<u8> &rom = {}, u64 rom_size_override = ~0ull);
    std::vector<fake_pci_device> pci;
    std::vector<u64> disconnected;
    u16 command_of(unsigned i) const { return (u16)(pci[i].config[4] | pci[i].config[5] << 8); }

    // SMBIOS: records (formatted part and string set, double NUL included).
    void install_smbios(const std::vector<std::vector<u8>> &records);

    // Apple: GetAll delivers blob; with fail_status set, the call that
    // gets a buffer answers that status and reports report_size.
    void install_apple_properties(const std::vector<u8> &blob, u64 version = 0x10000);
    efi_status apple_fail_status = 0;
    u32 apple_report_size = 0;
    void install_apple_set_os(u64 version);
    std::vector<std::string> set_os_calls;

private:
    std::map<unsigned, fake_volume> volumes;
    std::map<u64, unsigned> fs_ifaces;  // SFS interface -> volume
    struct open_file {
        unsigned volume;
        bool root;
        std::u16string name;
        u64 pos;
    };
    std::map<u64, open_file> files_open;  // file interface -> state
    u64 f_open = 0, f_close = 0, f_read = 0, f_get_info = 0;
    std::vector<u8> initrd_data;
    bool initrd_first_call_succeeds = false;
    std::map<u32, std::pair<u64, u64>> logs;  // format -> (location, last entry)
    u32 cc_mr = 3;
    bool rng_raw = true;
    std::vector<u8> props;

    u64 file_iface(unsigned volume, bool root, const std::u16string &name);
    void install_measure(const efi_guid &guid, bool cc);
};

extern fake_platform g_platform;

// Pool of the firmware's, allocated from inside a fake function (the stub
// frees it with FreePool). Pointers of the running call must be resolved
// before: under 32-bit firmware this is a nested firmware call.
u64 fake_firmware_pool(u64 bytes);

/*
 * Builds UEFI protocols on top of g_uefi for the boot stub under test: file systems, LoadFile2,
 * graphics, measurement, random numbers, PCI, SMBIOS and Apple's. An install or add method
 * allocates a record in firmware memory, registers handlers, writes their addresses into the slots
 * for the current firmware width and publishes the record under its GUID. The handlers capture the
 * platform object, take their answers from what the test configured there and log requests in it
 * for the test to check. The width of g_uefi must be settled before these calls, because the
 * records are laid out for it.
 */
#include "tests/fakes/uefi/fake_platform.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "tests/fakes/phys_mem.h"
#include "uefi_stub/efi_file_defs.h"
#include "uefi_stub/efi_pci_defs.h"
#include "uefi_stub/efi_tcg_defs.h"

fake_platform g_platform;

u32 efi_host_pointer_slot(const void *p);
extern "C" u32 call_32bit_firmware(u32 function, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7,
                                   u32 a8);

namespace {

// Refers straight into simulated RAM without a bounds check, so an assignment through it is at
// once what the code under test reads.
template <typename T> T &at(u64 addr, u64 off = 0) { return *(T *)phys_mem_ptr(addr + off); }

// A slot of a record in both widths: SLOT(record, type_t, member, value).
#define SLOT(rec, tmpl, member, value)                                                                       \
    g_uefi.put_slot(rec, offsetof(tmpl<u64>, member), offsetof(tmpl<u32>, member), value)

// The length in bytes 2 and 3 is little-endian and counts the four header bytes: a 16-byte body
// gives 20, stored as 0x14, 0x00.
std::vector<u8> node(u8 type, u8 subtype, const std::vector<u8> &body)
{
    std::vector<u8> n = {type, subtype, (u8)(body.size() + 4), (u8)((body.size() + 4) >> 8)};
    n.insert(n.end(), body.begin(), body.end());
    return n;
}

// The volume number goes into the first GUID byte, which is what tells volumes apart. add_volume
// and the text converter both use this function, so a converted path matches the volume's device
// path byte for byte.
std::vector<u8> volume_node(unsigned n)
{
    std::vector<u8> guid(16, 0x5a);
    guid[0] = (u8)n;
    return node(EFI_DEVICE_PATH_HARDWARE, 4, guid);
}

// The terminating NUL is part of the node: a name of one character gives a 4-byte body and a node
// length of 8.
std::vector<u8> file_node(const std::u16string &text)
{
    std::vector<u8> body = utf16_bytes(text + u'\0');
    return node(EFI_DEVICE_PATH_MEDIA, EFI_DEVICE_PATH_MEDIA_FILE_PATH, body);
}

const std::vector<u8> end_node = {EFI_DEVICE_PATH_END, EFI_DEVICE_PATH_END_ENTIRE, 4, 0};

// Empty data still gets a one-byte allocation and thus an address of its own; the copy is skipped,
// since data() of an empty vector may be null.
u64 data_in_firmware(const std::vector<u8> &bytes)
{
    u64 a = g_uefi.alloc_firmware(bytes.size() ? bytes.size() : 1);
    if (!bytes.empty())
        std::memcpy(phys_mem_ptr(a), bytes.data(), bytes.size());
    return a;
}

// A null pointer compares as no match, so handlers can pass an optional argument without checking
// it first.
bool guid_at(const void *p, const efi_guid &g) { return p && !std::memcmp(p, g.bytes, 16); }

}  // namespace

// Allocates through the boot services table, as the code under test would, so that memory handed
// out by a handler comes from the same pool service as any other. Handlers call it while they are
// themselves being served, which makes it a nested firmware call. A failure is reported to the
// test, and the result is then whatever out holds.
u64 fake_firmware_pool(u64 bytes)
{
    u64 bs = g_uefi.boot_services();
    // Must start at zero: 32-bit firmware stores a four-byte pointer, and the upper half is
    // returned as it was.
    u64 out = 0;
    efi_status st;
    if (g_uefi.wide()) {
        using fn = u64(__attribute__((ms_abi)) *)(u64, u64, u64 *);
        st = ((fn)(uintptr_t)at<u64>(bs, offsetof(efi_boot_services_t<u64>, allocate_pool)))(
            EFI_BOOT_SERVICES_DATA, bytes, &out);
    } else {
        // out lives on the host stack, whose address need not fit in 32 bits, so the firmware is
        // given a 32-bit slot for it instead.
        st = call_32bit_firmware(at<u32>(bs, offsetof(efi_boot_services_t<u32>, allocate_pool)),
                                 EFI_BOOT_SERVICES_DATA, (u32)bytes, efi_host_pointer_slot(&out), 0, 0, 0, 0,
                                 0);
    }
    EXPECT_EQ(st, 0u) << "fake firmware pool";
    return out;
}

// Assigns over the object in place, so the address that handlers captured as this does not change.
void fake_platform::reset() { *this = fake_platform{}; }

// ---------------------------------------------------------------------------
// Volumes and files

u64 fake_platform::file_iface(unsigned volume, bool root, const std::u16string &name)
{
    if (!f_open) {
        f_open = g_uefi.function("File.Open", "wwwqq", [this](const fake_uefi_call &c) -> efi_status {
            auto it = files_open.find(c.arg(0));
            if (it == files_open.end() || !it->second.root)
                return EFI_INVALID_PARAMETER;
            std::u16string name = fake_uefi_read_u16(c.ptr(2));
            // Logged as the caller spelled it and before any check, so failed opens appear in the
            // list too.
            opened.push_back(name);
            std::u16string key = name;
            // Drops leading backslashes only: \EFI\a becomes EFI\a, the form in which add_file
            // must have been given the name.
            while (!key.empty() && key[0] == u'\\')
                key.erase(0, 1);
            if (c.arg(3) != EFI_FILE_MODE_READ)
                return EFI_WRITE_PROTECTED;
            fake_volume &v = volumes.at(it->second.volume);
            if (!v.files.count(key))
                return EFI_NOT_FOUND;
            c.put_word(1, file_iface(it->second.volume, false, key));
            return EFI_SUCCESS;
        });
        f_close = g_uefi.function("File.Close", "w", [this](const fake_uefi_call &c) -> efi_status {
            // Closing a record twice, or one never opened, fails the test, yet the caller still
            // sees success and carries on.
            if (!files_open.erase(c.arg(0)))
                ADD_FAILURE() << "Close of a file that is not open";
            return EFI_SUCCESS;
        });
        f_read = g_uefi.function("File.Read", "www", [this](const fake_uefi_call &c) -> efi_status {
            auto it = files_open.find(c.arg(0));
            if (it == files_open.end() || it->second.root)
                return EFI_INVALID_PARAMETER;
            const fake_file &f = volumes.at(it->second.volume).files.at(it->second.name);
            u64 asked = c.get_word(1);
            read_requests.push_back(asked);
            u64 pos = it->second.pos;
            // The count is cut in turn by what is left, what was asked and read_cap. With 10000
            // bytes, position 8000, 4096 asked and a cap of 1000 it goes 2000, 2000, 1000. A cap
            // of 0 means none.
            u64 n = pos < f.data.size() ? f.data.size() - pos : 0;
            n = std::min(n, asked);
            if (read_cap)
                n = std::min(n, read_cap);
            // Simulates a file that ends early: from this position on, reads succeed with zero
            // bytes although data remains.
            if (pos >= zero_read_at)
                n = 0;
            std::memcpy(c.ptr(2), f.data.data() + pos, n);
            it->second.pos += n;
            c.put_word(1, n);
            return EFI_SUCCESS;
        });
        f_get_info = g_uefi.function("File.GetInfo", "wwww", [this](const fake_uefi_call &c) -> efi_status {
            auto it = files_open.find(c.arg(0));
            if (it == files_open.end() || !guid_at(c.ptr(1), EFI_FILE_INFO_ID_GUID))
                return EFI_INVALID_PARAMETER;
            const std::u16string &name = it->second.name;
            // The needed size includes the name and its NUL, so a name of 6 characters adds 14
            // bytes. It is written back before the room is checked, which lets a caller size its
            // buffer from the failed call.
            u64 need = sizeof(efi_file_info) + 2 * (name.size() + 1);
            u64 room = c.get_word(2);
            c.put_word(2, need);
            if (room < need)
                return EFI_BUFFER_TOO_SMALL;
            auto *info = c.as<efi_file_info>(3);
            // The clearing also supplies the name's terminator, as the copy below leaves the NUL
            // out, and a file size of 0 for a root.
            std::memset(info, 0, need);
            info->size = need;
            if (!it->second.root)
                info->file_size = volumes.at(it->second.volume).files.at(name).reported_size;
            std::memcpy(info->file_name, name.data(), 2 * name.size());
            return EFI_SUCCESS;
        });
    }
    u64 rec = g_uefi.alloc_firmware(sizeof(efi_file_protocol_t<u64>));
    at<u64>(rec) = 0x00010000;
    SLOT(rec, efi_file_protocol_t, open, f_open);
    SLOT(rec, efi_file_protocol_t, close, f_close);
    SLOT(rec, efi_file_protocol_t, read, f_read);
    SLOT(rec, efi_file_protocol_t, get_info, f_get_info);
    files_open[rec] = {volume, root, name, 0};
    return rec;
}

u64 fake_platform::add_volume(unsigned n)
{
    // The 8-byte revision puts open_volume at offset 8 in the 32-bit layout, so 16 bytes hold the
    // record in either width.
    static_assert(offsetof(efi_simple_file_system_protocol_t<u32>, open_volume) == 8);
    u64 sfs = g_uefi.alloc_firmware(16);
    at<u64>(sfs) = 0x00010000;
    u64 fn = g_uefi.function("OpenVolume", "ww", [this](const fake_uefi_call &c) -> efi_status {
        auto it = fs_ifaces.find(c.arg(0));
        if (it == fs_ifaces.end())
            return EFI_INVALID_PARAMETER;
        c.put_word(1, file_iface(it->second, true, u""));
        return EFI_SUCCESS;
    });
    SLOT(sfs, efi_simple_file_system_protocol_t, open_volume, fn);
    u64 h = g_uefi.install_protocol(0, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, sfs);
    std::vector<u8> path = volume_node(n);
    path.insert(path.end(), end_node.begin(), end_node.end());
    g_uefi.install_device_path(h, path);
    fs_ifaces[sfs] = n;
    // Adding a number again starts it with no files and a new handle; earlier files under that
    // number are gone.
    volumes[n] = {h, {}};
    return h;
}

void fake_platform::add_file(unsigned v, const std::u16string &name, const std::vector<u8> &data)
{
    // The volume must exist, or at() throws. Replacing a file also sets its reported size back to
    // the real one, so set_reported_size has to come after this.
    volumes.at(v).files[name] = {data, data.size()};
}

void fake_platform::set_reported_size(unsigned v, const std::u16string &name, u64 size)
{
    volumes.at(v).files.at(name).reported_size = size;
}

void fake_platform::set_image_device(u64 handle)
{
    SLOT(g_uefi.loaded_image(), efi_loaded_image_t, device_handle, handle);
}

void fake_platform::install_devpath_from_text()
{
    u64 rec = g_uefi.alloc_firmware(sizeof(efi_devpath_from_text_protocol_t<u64>));
    u64 fn = g_uefi.function("ConvertTextToDevicePath", "w", [this](const fake_uefi_call &c) -> efi_status {
        std::u16string text = fake_uefi_read_u16(c.ptr(0));
        std::vector<u8> path;
        // Text such as Vol(3)/\a.efi takes its volume from the one digit at index 4; the rest from
        // index 6 on, less one slash, becomes the file node \a.efi. A bare Vol(3) has only 6
        // characters and is treated as a file name.
        if (text.rfind(u"Vol(", 0) == 0 && text.size() > 6 && text[5] == u')') {
            path = volume_node((unsigned)(text[4] - u'0'));
            std::u16string rest = text.substr(6);
            if (!rest.empty() && rest[0] == u'/')
                rest.erase(0, 1);
            std::vector<u8> next =
                rest.rfind(u"Pci(", 0) == 0 ? node(EFI_DEVICE_PATH_HARDWARE, 1, {0, 0}) : file_node(rest);
            path.insert(path.end(), next.begin(), next.end());
        } else {
            path = file_node(text);
        }
        path.insert(path.end(), end_node.begin(), end_node.end());
        u64 pool = fake_firmware_pool(path.size());
        std::memcpy(phys_mem_ptr(pool), path.data(), path.size());
        converted_paths++;
        return pool;  // the function returns the path, not a status
    });
    SLOT(rec, efi_devpath_from_text_protocol_t, convert_text_to_device_path, fn);
    g_uefi.install_protocol(0, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, rec);
}

// ---------------------------------------------------------------------------
// LoadFile2

void fake_platform::install_initrd_provider(const std::vector<u8> &data, bool first_call_succeeds)
{
    initrd_data = data;
    initrd_first_call_succeeds = first_call_succeeds;
    u64 rec = g_uefi.alloc_firmware(8);
    u64 fn = g_uefi.function("LoadFile", "wwwww", [this](const fake_uefi_call &c) -> efi_status {
        if (c.arg(2) != 0)
            return EFI_UNSUPPORTED;  // BootPolicy must be FALSE
        const auto *rest = c.as<efi_device_path_node>(1);
        // The provider's own vendor node must already have been consumed, so only the end node may
        // remain in the path passed here.
        if (!rest || rest->type != EFI_DEVICE_PATH_END)
            return EFI_INVALID_PARAMETER;
        // Tested on every call: success is returned with neither the size nor the buffer written.
        if (initrd_first_call_succeeds)
            return EFI_SUCCESS;
        u64 room = c.get_word(3);
        c.put_word(3, initrd_data.size());
        // A null buffer is refused even when the data is empty, so the caller always goes through
        // a sizing call first. The size written above tells it how much to allocate.
        if (!c.ptr(4) || room < initrd_data.size())
            return EFI_BUFFER_TOO_SMALL;
        std::memcpy(c.ptr(4), initrd_data.data(), initrd_data.size());
        return EFI_SUCCESS;
    });
    SLOT(rec, efi_load_file2_protocol_t, load_file, fn);
    u64 h = g_uefi.install_protocol(0, EFI_LOAD_FILE2_PROTOCOL_GUID, rec);
    std::vector<u8> path =
        node(EFI_DEVICE_PATH_MEDIA, EFI_DEVICE_PATH_MEDIA_VENDOR,
             std::vector<u8>(TOVRA_EFI_INITRD_MEDIA_GUID.bytes, TOVRA_EFI_INITRD_MEDIA_GUID.bytes + 16));
    path.insert(path.end(), end_node.begin(), end_node.end());
    g_uefi.install_device_path(h, path);
}

// ---------------------------------------------------------------------------
// Graphics

fake_gop &fake_platform::add_gop(const std::vector<efi_gop_mode_info> &modes, u32 current, bool console_out,
                                 u64 fb_base)
{
    size_t index = gops.size();
    gops.push_back({0, 0, modes, std::vector<u64>(modes.size(), fb_base), std::vector<bool>(modes.size())});
    u64 rec = g_uefi.alloc_firmware(sizeof(efi_gop_protocol_t<u64>));
    u64 mode_rec = g_uefi.alloc_firmware(sizeof(efi_gop_mode_t<u64>));
    u64 info = g_uefi.alloc_firmware(sizeof(efi_gop_mode_info));
    // Rewrites the one mode record and its info block for mode m, so pointers the caller already
    // holds see the new mode. Captures are by value because SetMode's handler keeps a copy after
    // this method returns.
    auto describe = [this, index, mode_rec, info](u32 m) {
        const fake_gop &g = gops[index];
        at<u32>(mode_rec, 0) = (u32)g.modes.size();
        at<u32>(mode_rec, 4) = m;
        SLOT(mode_rec, efi_gop_mode_t, info, info);
        SLOT(mode_rec, efi_gop_mode_t, size_of_info, sizeof(efi_gop_mode_info));
        // The frame buffer address is 64 bits wide in both layouts and only its offset differs, so
        // SLOT, which stores a value of pointer size, does not fit.
        if (g_uefi.wide())
            at<u64>(mode_rec, offsetof(efi_gop_mode_t<u64>, frame_buffer_base)) = g.fb_bases[m];
        else
            at<u64>(mode_rec, offsetof(efi_gop_mode_t<u32>, frame_buffer_base)) = g.fb_bases[m];
        at<efi_gop_mode_info>(info) = g.modes[m];
    };
    describe(current);
    u64 query = g_uefi.function("QueryMode", "wwww", [this, index](const fake_uefi_call &c) -> efi_status {
        const fake_gop &g = gops[index];
        u32 m = (u32)c.arg(1);
        if (m >= g.modes.size() || g.query_fails[m])
            return EFI_DEVICE_ERROR;
        // Resolved before the nested pool call.
        void *size_out = c.ptr(2), *info_out = c.ptr(3);
        bool wide = c.wide_firmware;
        u64 pool = fake_firmware_pool(sizeof(efi_gop_mode_info));
        at<efi_gop_mode_info>(pool) = g.modes[m];
        u64 size = sizeof(efi_gop_mode_info);
        // Copies the low 4 or 8 bytes of a little-endian u64, so 32-bit firmware does not write
        // past the caller's four-byte variable.
        std::memcpy(size_out, &size, wide ? 8 : 4);
        std::memcpy(info_out, &pool, wide ? 8 : 4);
        return EFI_SUCCESS;
    });
    u64 set =
        g_uefi.function("SetMode", "ww", [this, index, describe](const fake_uefi_call &c) -> efi_status {
            u32 m = (u32)c.arg(1);
            // Refused modes are logged as well, before the range check.
            set_modes.push_back(m);
            if (m >= gops[index].modes.size())
                return EFI_UNSUPPORTED;
            describe(m);
            return EFI_SUCCESS;
        });
    SLOT(rec, efi_gop_protocol_t, query_mode, query);
    SLOT(rec, efi_gop_protocol_t, set_mode, set);
    SLOT(rec, efi_gop_protocol_t, mode, mode_rec);
    u64 h = g_uefi.install_protocol(0, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, rec);
    // The console marker goes on the same handle with a null interface; its presence alone carries
    // the meaning.
    if (console_out)
        g_uefi.install_protocol(h, EFI_CONSOLE_OUT_DEVICE_GUID, 0);
    gops[index].handle = h;
    gops[index].iface = rec;
    return gops[index];
}

// ---------------------------------------------------------------------------
// Measurement

void fake_platform::install_measure(const efi_guid &guid, bool cc)
{
    u64 rec = g_uefi.alloc_firmware(sizeof(efi_tcg2_protocol_t<u64>));
    u64 get_log = g_uefi.function("GetEventLog", "wwwww", [this](const fake_uefi_call &c) -> efi_status {
        auto it = logs.find((u32)c.arg(1));
        if (it == logs.end())
            return EFI_INVALID_PARAMETER;
        // Log addresses are 64-bit values in both firmware widths, unlike the pointer-sized
        // results elsewhere.
        c.put_u64(2, it->second.first);
        c.put_u64(3, it->second.second);
        *c.as<u8>(4) = 0;
        return EFI_SUCCESS;
    });
    u64 extend =
        g_uefi.function("HashLogExtendEvent", "wqqqw", [this](const fake_uefi_call &c) -> efi_status {
            const u8 *event = c.as<u8>(4);
            u32 size;
            std::memcpy(&size, event, 4);
            const u8 *data = c.arg(2) ? (const u8 *)phys_mem_ptr(c.arg(2)) : nullptr;
            // The data and the event are copied during the call, so the caller may reuse its
            // buffers. The event's first four bytes give its whole size, themselves included.
            measurements.push_back({c.arg(1), c.arg(2), c.arg(3),
                                    data ? std::vector<u8>(data, data + c.arg(3)) : std::vector<u8>{},
                                    std::vector<u8>(event, event + size)});
            return EFI_SUCCESS;
        });
    if (cc) {
        u64 map = g_uefi.function("MapPcrToMrIndex", "www", [this](const fake_uefi_call &c) -> efi_status {
            *c.as<u32>(2) = c.arg(1) == 9 ? cc_mr : 0;
            return EFI_SUCCESS;
        });
        SLOT(rec, efi_cc_measurement_protocol_t, get_event_log, get_log);
        SLOT(rec, efi_cc_measurement_protocol_t, hash_log_extend_event, extend);
        SLOT(rec, efi_cc_measurement_protocol_t, map_pcr_to_mr_index, map);
    } else {
        SLOT(rec, efi_tcg2_protocol_t, get_event_log, get_log);
        SLOT(rec, efi_tcg2_protocol_t, hash_log_extend_event, extend);
    }
    g_uefi.install_protocol(0, guid, rec);
}

void fake_platform::install_tcg2() { install_measure(EFI_TCG2_PROTOCOL_GUID, false); }

void fake_platform::install_cc(u32 mr_index)
{
    cc_mr = mr_index;
    install_measure(EFI_CC_MEASUREMENT_PROTOCOL_GUID, true);
}

void fake_platform::set_event_log(u32 format, const std::vector<u8> &log, long last_offset)
{
    u64 a = data_in_firmware(log);
    // A negative offset stores 0 as the last entry, meaning no events. Offset 0 is different: it
    // names the first event, at the log's own address.
    logs[format] = {a, last_offset < 0 ? 0 : a + (u64)last_offset};
}

u64 fake_platform::event_log_address(u32 format) const
{
    auto it = logs.find(format);
    return it == logs.end() ? 0 : it->second.first;
}

void fake_platform::set_final_events(const efi_guid &table, u64 count, const std::vector<u8> &events)
{
    // The table starts with a 64-bit version of 1 and a 64-bit count, and the events follow at
    // byte 16. The count is the caller's and is not checked against the events.
    std::vector<u8> t(16, 0);
    t[0] = 1;
    std::memcpy(&t[8], &count, 8);
    t.insert(t.end(), events.begin(), events.end());
    g_uefi.add_config_table(table, data_in_firmware(t));
}

void fake_platform::install_rng(bool raw_supported)
{
    rng_raw = raw_supported;
    u64 rec = g_uefi.alloc_firmware(sizeof(efi_rng_protocol_t<u64>));
    u64 fn = g_uefi.function("GetRNG", "wwww", [this](const fake_uefi_call &c) -> efi_status {
        bool raw = c.ptr(1) != nullptr;
        rng_raw_requests.push_back(raw);
        // A null algorithm asks for the default and is always served; a named one must be the raw
        // algorithm and enabled by the test. The request is logged either way.
        if (raw && (!guid_at(c.ptr(1), EFI_RNG_ALGORITHM_RAW) || !rng_raw))
            return EFI_UNSUPPORTED;
        u8 *out = c.as<u8>(3);
        for (u64 i = 0; i < c.arg(2); i++)
            out[i] = (u8)(0x40 + i);
        return EFI_SUCCESS;
    });
    SLOT(rec, efi_rng_protocol_t, get_rng, fn);
    g_uefi.install_protocol(0, EFI_RNG_PROTOCOL_GUID, rec);
}

// ---------------------------------------------------------------------------
// PCI

fake_pci_device &fake_platform::add_pci(u16 vendor, u16 device, u16 class_word, u64 bus, u64 dev, u64 fn,
                                        const std::vector<u8> &rom, u64 rom_size_override)
{
    size_t index = pci.size();
    pci.push_back({});
    fake_pci_device &d = pci.back();
    std::memset(d.config, 0, sizeof d.config);
    std::memcpy(d.config + 0, &vendor, 2);
    std::memcpy(d.config + 2, &device, 2);
    // Stored little-endian, so the base class lands at 0x0b: 0x0300 puts 0x00 at 0x0a and 0x03 at
    // 0x0b.
    std::memcpy(d.config + 0x0a, &class_word, 2);
    d.config[4] = 0x07;  // I/O, memory, bus master
    d.segment = 0, d.bus = bus, d.device = dev, d.function = fn;
    d.rom = rom;

    u64 rec = g_uefi.alloc_firmware(sizeof(efi_pci_io_protocol_t<u64>));
    u64 rd = g_uefi.function("Pci.Read", "wwwww", [this, index](const fake_uefi_call &c) -> efi_status {
        fake_pci_device &p = pci[index];
        // Accepts one 16-bit access at a time, and 254 is the last offset whose two bytes stay
        // within 256 bytes of configuration space. Other widths and counts get a device error.
        if (p.read_fails || c.arg(1) != EFI_PCI_IO_WIDTH_UINT16 || c.arg(3) != 1 || c.arg(2) > 254)
            return EFI_DEVICE_ERROR;
        std::memcpy(c.ptr(4), p.config + c.arg(2), 2);
        return EFI_SUCCESS;
    });
    u64 wr = g_uefi.function("Pci.Write", "wwwww", [this, index](const fake_uefi_call &c) -> efi_status {
        fake_pci_device &p = pci[index];
        if (p.write_fails || c.arg(1) != EFI_PCI_IO_WIDTH_UINT16 || c.arg(3) != 1 || c.arg(2) > 254)
            return EFI_DEVICE_ERROR;
        std::memcpy(p.config + c.arg(2), c.ptr(4), 2);
        return EFI_SUCCESS;
    });
    u64 loc = g_uefi.function("GetLocation", "wwwww", [this, index](const fake_uefi_call &c) -> efi_status {
        const fake_pci_device &p = pci[index];
        c.put_word(1, p.segment);
        c.put_word(2, p.bus);
        c.put_word(3, p.device);
        c.put_word(4, p.function);
        return EFI_SUCCESS;
    });
    SLOT(rec, efi_pci_io_protocol_t, pci.read, rd);
    SLOT(rec, efi_pci_io_protocol_t, pci.write, wr);
    SLOT(rec, efi_pci_io_protocol_t, get_location, loc);
    // All ones means no override; any other value, 0 included, is reported in place of the ROM's
    // true length.
    u64 size = rom_size_override != ~0ull ? rom_size_override : rom.size();
    if (g_uefi.wide())
        at<u64>(rec, offsetof(efi_pci_io_protocol_t<u64>, rom_size)) = size;
    else
        at<u64>(rec, offsetof(efi_pci_io_protocol_t<u32>, rom_size)) = size;
    if (!rom.empty())
        SLOT(rec, efi_pci_io_protocol_t, rom_image, data_in_firmware(rom));
    d.iface = rec;
    d.handle = g_uefi.install_protocol(0, EFI_PCI_IO_PROTOCOL_GUID, rec);
    // Assigned under the service's name, so adding several devices leaves a single hook, and each
    // disconnect is logged once.
    g_uefi.before["DisconnectController"] = [this](const fake_uefi_call &c) -> efi_status {
        disconnected.push_back(c.arg(0));
        return ~0ull;
    };
    return d;
}

// ---------------------------------------------------------------------------
// SMBIOS and Apple

void fake_platform::install_smbios(const std::vector<std::vector<u8>> &records)
{
    // The records are copied into firmware memory now and the handler keeps its own list of
    // addresses, so the caller's vectors may go away.
    std::vector<u64> addrs;
    for (const auto &r : records)
        addrs.push_back(data_in_firmware(r));
    u64 rec = g_uefi.alloc_firmware(sizeof(efi_smbios_protocol_t<u64>));
    u64 fn = g_uefi.function("GetNext", "wwwww", [addrs](const fake_uefi_call &c) -> efi_status {
        u16 *handle = c.as<u16>(1);
        const u8 *type = c.as<u8>(2);
        // Handles are the record's index + 1; 0xfffe starts the walk.
        size_t from = *handle == SMBIOS_HANDLE_PI_RESERVED ? 0 : *handle;
        // The returned handle is also where the next search begins: 0xfffe starts at index 0, a
        // hit there returns 1, and the next call goes on from index 1.
        for (size_t i = from; i < addrs.size(); i++) {
            // A record's first byte is its type; a null type pointer matches every record.
            if (type && at<u8>(addrs[i]) != *type)
                continue;
            *handle = (u16)(i + 1);
            c.put_word(3, addrs[i]);
            return EFI_SUCCESS;
        }
        return EFI_NOT_FOUND;
    });
    SLOT(rec, efi_smbios_protocol_t, get_next, fn);
    g_uefi.install_protocol(0, EFI_SMBIOS_PROTOCOL_GUID, rec);
}

void fake_platform::install_apple_properties(const std::vector<u8> &blob, u64 version)
{
    props = blob;
    u64 rec = g_uefi.alloc_firmware(sizeof(apple_device_properties_protocol_t<u64>));
    SLOT(rec, apple_device_properties_protocol_t, version, version);
    u64 fn = g_uefi.function("GetAll", "www", [this](const fake_uefi_call &c) -> efi_status {
        u32 *size = c.as<u32>(2);
        // The configured failure hits only calls with a buffer, so the sizing call still works and
        // the error comes at the second step, with a size of the test's choosing.
        if (c.ptr(1) && apple_fail_status) {
            *size = apple_report_size;
            return apple_fail_status;
        }
        // The caller's size has to be saved before the real one overwrites it in the same
        // variable.
        u32 room = *size;
        *size = (u32)props.size();
        if (!c.ptr(1) || room < props.size())
            return EFI_BUFFER_TOO_SMALL;
        std::memcpy(c.ptr(1), props.data(), props.size());
        return EFI_SUCCESS;
    });
    SLOT(rec, apple_device_properties_protocol_t, get_all, fn);
    g_uefi.install_protocol(0, apple_device_properties_protocol_guid, rec);
}

void fake_platform::install_apple_set_os(u64 version)
{
    u64 rec = g_uefi.alloc_firmware(sizeof(apple_set_os_protocol_t<u64>));
    at<u64>(rec) = version;
    u64 os_version = g_uefi.function("SetOsVersion", "w", [this](const fake_uefi_call &c) -> efi_status {
        // Both setters append to one list, so a test can check the order of the calls too. The
        // text is argument 0, as these functions take no protocol pointer.
        set_os_calls.push_back(std::string("version:") + c.as<char>(0));
        return EFI_SUCCESS;
    });
    u64 os_vendor = g_uefi.function("SetOsVendor", "w", [this](const fake_uefi_call &c) -> efi_status {
        set_os_calls.push_back(std::string("vendor:") + c.as<char>(0));
        return EFI_SUCCESS;
    });
    SLOT(rec, apple_set_os_protocol_t, set_os_version, os_version);
    SLOT(rec, apple_set_os_protocol_t, set_os_vendor, os_vendor);
    g_uefi.install_protocol(0, apple_set_os_protocol_guid, rec);
}

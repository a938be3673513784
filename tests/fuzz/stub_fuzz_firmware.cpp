/*
 * Acts as the firmware for one fuzz run: a target fills fw with a map and results, runs the unit,
 * then reads back from fw what the unit asked for. The pool calls keep fw.pool in step with the
 * heap, so a leaked buffer shows as a leftover entry. Calls that a run must not reach abort, which
 * the fuzzer reports as a crash. Since fw and stub_state outlive an input, reset comes before each
 * one.
 */
#include "tests/fuzz/stub_fuzz_firmware.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "decompressor/confidential/tdx.h"
#include "decompressor/console.h"
#include "decompressor/format.h"
#include "image/boot_info.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/installed_tables.h"
#include "uefi_stub/stub_console.h"
#include "uefi_stub/stub_state.h"

namespace stub_fuzz {

firmware_state fw;

void reset()
{
    // The keys are the only record of these blocks, so they are freed before fw is overwritten.
    for (auto &p : fw.pool)
        std::free((void *)(uintptr_t)p.first);
    fw = firmware_state{};
    accept_bitmap_table_pointer = 0;
    stub_state = {};
}

}  // namespace stub_fuzz

using stub_fuzz::fw;

extern "C" u8 firmware_is_64bit = 1;
static u64 fake_system_table[16];
extern "C" void *system_table = fake_system_table;

// No 32-bit firmware here.
extern "C" u32 call_32bit_firmware(u32, u32, u32, u32, u32, u32, u32, u32, u32) { abort(); }
u32 efi_host_pointer_slot(const void *) { abort(); }

efi_status efi_allocate_pool(u32, u64 size, void **buffer)
{
    void *p = std::malloc(size ? size : 1);
    // The size asked for is kept, even 0, though one byte is then allocated to get an address of
    // its own.
    fw.pool[(u64)(uintptr_t)p] = size;
    *buffer = p;
    return EFI_SUCCESS;
}

efi_status efi_free_pool(void *buffer)
{
    auto it = fw.pool.find((u64)(uintptr_t)buffer);
    if (it == fw.pool.end())
        abort();  // not a pool buffer, or freed twice
    fw.pool.erase(it);
    std::free(buffer);
    return EFI_SUCCESS;
}

void free_pool_cleanup(void **p)
{
    // Null has no entry in fw.pool, so passing it on would abort.
    if (*p)
        efi_free_pool(*p);
}

efi_status efi_get_memory_map(u64 *map_size, void *map, u64 *map_key, u64 *desc_size, u32 *desc_ver)
{
    *desc_size = fw.desc_size;
    *desc_ver = EFI_MEMORY_DESCRIPTOR_VERSION;
    *map_key = fw.map_key;
    u64 need = fw.map_bytes.size();
    // A null or short buffer learns the size needed; stride, version and key are already set on
    // both paths.
    if (!map || *map_size < need) {
        *map_size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (need)
        std::memcpy(map, fw.map_bytes.data(), need);
    *map_size = need;
    return EFI_SUCCESS;
}

efi_status efi_allocate_pages(u32 alloc_type, u32, u64 pages, u64 *addr)
{
    if (alloc_type != EFI_ALLOCATE_ADDRESS)
        abort();  // the units fuzzed here place by address only
    // Only the request is noted, even when the status refuses it: no memory backs the address.
    fw.page_requests.push_back({*addr, pages});
    return fw.allocate_pages_status;
}

efi_status efi_locate_protocol(const efi_guid *, void *, void **) { return EFI_NOT_FOUND; }
// No protocol is ever found, so none of its members is called.
efi_status efi_rng_get(void *, const efi_guid *, u64, void *) { abort(); }
efi_status efi_allocate_unaccepted_memory(void *) { abort(); }

efi_status efi_install_configuration_table(const efi_guid *guid, void *table)
{
    // An old entry with this GUID goes first, so a GUID has one entry at most; a null table just
    // removes. The break matters, as erase invalidates the iterator.
    for (auto it = fw.tables.begin(); it != fw.tables.end(); ++it)
        if (efi_guid_equal(it->first, *guid)) {
            fw.tables.erase(it);
            break;
        }
    if (table)
        fw.tables.push_back({*guid, (u64)(uintptr_t)table});
    return EFI_SUCCESS;
}

u64 find_config_table(efi_guid guid)
{
    for (auto &t : fw.tables)
        if (efi_guid_equal(t.first, guid))
            return t.second;
    return 0;
}

efi_status efi_exit_boot_services(efi_handle, u64) { return EFI_SUCCESS; }

stub_run_state stub_state;

int stub_log(const char *format, ...)
{
    char buf[512];
    va_list args;
    va_start(args, format);
    int n = format_to_buffer(buf, sizeof buf, format, args);
    va_end(args);
    fw.log += buf;
    return n;
}

efi_status measure_data_as_tagged_event(u64 address, u64 size, u32)
{
    fw.measured.push_back({address, size});
    // The range is recorded although the caller is told that measuring is unsupported.
    return EFI_UNSUPPORTED;
}

void stop_pci_bridge_dma() {}
void stub_table_installed(const efi_guid *, void *, u64, u64, u64) {}

u64 accept_bitmap_table_pointer;
void accept_memory_dispatch(u64 start, u64 end)
{
    if (start > end)
        abort();  // a reversed range is never asked for
    // An empty range, such as 0x1000 to 0x1000, leaves no entry.
    if (start < end)
        fw.accepted.push_back({start, end});
}

// The console the command-line library reaches; nothing of it is used.
port_io_ops port_io_hooks;
int serial_console_port;
void serial_port_program(int, int) {}
void console_warn(const char *) { abort(); }
void fatal_error(const char *) { abort(); }
void *arch_phys_ptr(u64 phys) { return (void *)(uintptr_t)phys; }

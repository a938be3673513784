// Firmware access: the one rule by which the stub calls a firmware service in
// either width, typed calls of the services the stub uses, and the small
// primitives (configuration-table lookup, pool and page release, page
// allocation below a limit, the variable read).
//
// The call rule: under 64-bit firmware a service is called natively with the
// Microsoft x64 convention and its status comes back as a u64. Under 32-bit
// firmware (mixed mode) every argument becomes one u32 slot, a 64-bit value
// two slots (low half first), at most eight slots, handed to
// call_32bit_firmware; the 32-bit status is widened (efi_widen_status). An
// out-parameter that the firmware fills as a pointer or UINTN is a 64-bit
// variable here whose high half is zeroed before a mixed-mode call.
#pragma once

#include "arch/efi/efi_tables.h"

// 1 under 64-bit firmware, 0 after a 32-bit entry; fixed before the first
// call. Every call reads the system table in the run state (stub_state.h).
extern "C" u8 firmware_is_64bit;

// One call into 32-bit firmware. Unused slots are 0. In the image it is the
// mixed-mode thunk (mixed_mode.S), which leaves long mode for the call; host
// tests get it from the 32-bit fake firmware.
extern "C" u32 call_32bit_firmware(u32 function, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7,
                                   u32 a8);

// ---------------------------------------------------------------------------
// Arguments of efi_call, by how the call rule treats them.

// A pointer or UINTN value, or a fixed-width value of at most 32 bits.
struct efi_word {
    u64 value;
};
// A 64-bit value (EFI_PHYSICAL_ADDRESS, a 64-bit length or mask).
struct efi_wide {
    u64 value;
};
// A pointer into the stub's or the firmware's memory.
struct efi_ptr {
    const void *ptr;
};
// A pointer to a 64-bit variable that the firmware fills (or reads and
// updates) as a pointer or UINTN.
struct efi_out {
    u64 *ptr;
};

#ifdef BOOT_HOST
// Host tests: the slot for a pointer that 32-bit firmware is handed. Test
// memory (stack, static data) may lie above 4 GiB on the host; the 32-bit
// fake firmware resolves what this gives it. Addresses below 4 GiB map to
// themselves.
u32 efi_host_pointer_slot(const void *p);
static inline u32 efi_pointer_slot(const void *p) { return efi_host_pointer_slot(p); }
#else
static inline u32 efi_pointer_slot(const void *p) { return (u32)(uintptr_t)p; }
#endif

namespace efi_call_detail {

static inline u64 native(efi_word a) { return a.value; }
static inline u64 native(efi_wide a) { return a.value; }
static inline u64 native(efi_ptr a) { return (u64)(uintptr_t)a.ptr; }
static inline u64 native(efi_out a) { return (u64)(uintptr_t)a.ptr; }

template <typename A> struct slots_of {
    static constexpr unsigned n = 1;
};
template <> struct slots_of<efi_wide> {
    static constexpr unsigned n = 2;
};

static inline void put(u32 *s, unsigned &i, efi_word a) { s[i++] = (u32)a.value; }
static inline void put(u32 *s, unsigned &i, efi_wide a)
{
    s[i++] = (u32)a.value;
    s[i++] = (u32)(a.value >> 32);
}
static inline void put(u32 *s, unsigned &i, efi_ptr a) { s[i++] = efi_pointer_slot(a.ptr); }
static inline void put(u32 *s, unsigned &i, efi_out a)
{
    if (a.ptr)
        *a.ptr &= 0xffffffffu;
    s[i++] = efi_pointer_slot(a.ptr);
}

}  // namespace efi_call_detail

// Calls the firmware function at fn (a firmware address read from a table
// of the firmware's width) under the call rule.
template <typename... A> static inline efi_status efi_call(u64 fn, A... args)
{
    if (firmware_is_64bit) {
        using native_fn = u64(__attribute__((ms_abi)) *)(decltype(efi_call_detail::native(args))...);
        return reinterpret_cast<native_fn>((uintptr_t)fn)(efi_call_detail::native(args)...);
    }
    constexpr unsigned count = (0u + ... + efi_call_detail::slots_of<A>::n);
    static_assert(count <= 8, "a 32-bit firmware call takes at most eight slots");
    u32 s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    unsigned i = 0;
    (efi_call_detail::put(s, i, args), ...);
    return efi_widen_status(call_32bit_firmware((u32)fn, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]));
}

// A W field of a firmware record at addr, in the firmware's width:
// EFI_FIELD(addr, efi_boot_services_t, allocate_pages).
#define EFI_FIELD(addr, tmpl, field)                                                                         \
    (firmware_is_64bit ? (u64)((const tmpl<u64> *)(uintptr_t)(addr))->field                                  \
                       : (u64)((const tmpl<u32> *)(uintptr_t)(addr))->field)

// The system table's boot and runtime service tables (firmware addresses).
u64 efi_boot_services_table();
u64 efi_runtime_services_table();

// A boot or runtime service slot: EFI_BS(allocate_pages), EFI_RT(get_variable).
#define EFI_BS(field) EFI_FIELD(efi_boot_services_table(), efi_boot_services_t, field)
#define EFI_RT(field) EFI_FIELD(efi_runtime_services_table(), efi_runtime_services_t, field)

// ---------------------------------------------------------------------------
// The services the stub uses, each under the call rule. Handles, events and
// interfaces are firmware addresses held in pointers (zero-extended in mixed
// mode); a void ** out-parameter is a 64-bit variable as the rule requires.

efi_status efi_allocate_pages(u32 alloc_type, u32 memory_type, u64 pages, u64 *addr);
efi_status efi_free_pages(u64 addr, u64 pages);
efi_status efi_get_memory_map(u64 *map_size, void *map, u64 *map_key, u64 *desc_size, u32 *desc_ver);
// A failed AllocatePool or LocateHandleBuffer leaves *buffer null.
efi_status efi_allocate_pool(u32 memory_type, u64 size, void **buffer);
efi_status efi_free_pool(void *buffer);
efi_status efi_create_event(u32 type, u64 notify_tpl, u64 notify_fn, void *notify_ctx, efi_event *event);
efi_status efi_set_timer(efi_event event, u32 type, u64 trigger_time);
efi_status efi_wait_for_event(u64 count, efi_event *events, u64 *index);
efi_status efi_close_event(efi_event event);
efi_status efi_handle_protocol(efi_handle handle, const efi_guid *protocol, void **iface);
efi_status efi_locate_device_path(const efi_guid *protocol, void **device_path, efi_handle *device);
efi_status efi_install_configuration_table(const efi_guid *guid, void *table);
// The status is passed as one word: the caller narrows it for 32-bit firmware
// (efi_narrow_status) when it carries an error.
efi_status efi_exit(efi_handle handle, efi_status status, u64 data_size, void *data);
efi_status efi_exit_boot_services(efi_handle handle, u64 map_key);
efi_status efi_stall(u64 microseconds);
efi_status efi_disconnect_controller(efi_handle controller, efi_handle driver, efi_handle child);
// *buffer is a firmware pool array of *count handles, each of the firmware's
// width (read it with efi_handle_at).
efi_status efi_locate_handle_buffer(u32 search_type, const efi_guid *protocol, void *search_key, u64 *count,
                                    void **buffer);
efi_status efi_locate_protocol(const efi_guid *protocol, void *registration, void **iface);
efi_status efi_get_variable(const u16 *name, const efi_guid *vendor, u32 *attributes, u64 *size, void *data);
efi_status efi_set_variable(const u16 *name, const efi_guid *vendor, u32 attributes, u64 size,
                            const void *data);

// ---------------------------------------------------------------------------
// Members of the protocols and tables whose records lie in
// arch/efi/efi_tables.h, each under the call rule. The first argument is
// the interface (a firmware address); the DXE services' members take no
// This. The protocols of single steps have theirs beside their records
// (efi_file_defs.h, efi_gop_defs.h, efi_pci_defs.h, efi_tcg_defs.h).

// ConOut's OutputString(This, String).
efi_status efi_text_output_string(void *con_out, const u16 *text);
// ConIn's ReadKeyStroke(This, *Key).
efi_status efi_text_input_read_key_stroke(void *con_in, efi_input_key *key);
// EFI_MEMORY_ATTRIBUTE_PROTOCOL: *attributes is a u64 in both widths.
efi_status efi_memattr_get(void *memattr, u64 base, u64 length, u64 *attributes);
efi_status efi_memattr_set(void *memattr, u64 base, u64 length, u64 attributes);
efi_status efi_memattr_clear(void *memattr, u64 base, u64 length, u64 attributes);
// EFI_RNG_PROTOCOL's GetRNG; a null algorithm asks for the firmware's
// default.
efi_status efi_rng_get(void *rng, const efi_guid *algorithm, u64 size, void *out);
// The memory-acceptance protocol's one member: accept every unaccepted range.
efi_status efi_allocate_unaccepted_memory(void *acceptance);
// The DXE services' GetMemorySpaceDescriptor(u64 BaseAddress, *Descriptor)
// and SetMemorySpaceAttributes(u64 BaseAddress, u64 Length, u64 Attributes).
efi_status efi_dxe_get_memory_space_descriptor(void *dxe, u64 addr, void *descriptor);
efi_status efi_dxe_set_memory_space_attributes(void *dxe, u64 base, u64 length, u64 attributes);

// Entry i of a firmware array of handles or pointers, in the firmware's width.
efi_handle efi_handle_at(const void *array, u64 i);

// ---------------------------------------------------------------------------
// The primitives.

// The table registered under guid among the configuration tables, 0 when
// absent.
u64 find_config_table(efi_guid guid);

// FreePool(*p) when *p is not null; the firmware's status is ignored.
void free_pool_cleanup(void **p);

// A firmware pool buffer that a step owns: released (free_pool_cleanup) when
// the owner goes out of scope, unless release() handed it on first, to the
// kernel proper or to an installed table. Fill it through out(). A plain
// stack object: no copies, and no global instance (the image has no global
// constructors).
struct efi_pool_buffer {
    void *ptr = nullptr;

    efi_pool_buffer() = default;
    explicit efi_pool_buffer(void *p) : ptr(p) {}
    efi_pool_buffer(const efi_pool_buffer &) = delete;
    efi_pool_buffer &operator=(const efi_pool_buffer &) = delete;
    ~efi_pool_buffer() { free_pool_cleanup(&ptr); }

    void **out() { return &ptr; }
    void *get() const { return ptr; }
    template <typename T> T *as() const { return (T *)ptr; }
    // The buffer lives on; the owner forgets it.
    void *release()
    {
        void *p = ptr;
        ptr = nullptr;
        return p;
    }
    // Frees the buffer now.
    void reset()
    {
        free_pool_cleanup(&ptr);
        ptr = nullptr;
    }
};

// Allocates size bytes (whole pages, EfiLoaderData) whose last byte is at
// most max (capped at 4 GiB - 1 in mixed mode). A limit below the first
// page's last byte (4095) cannot be met: EFI_OUT_OF_RESOURCES, no call.
efi_status alloc_pages_below(u64 size, u64 *addr, u64 max);

// The whole pages holding bytes; no overflow near the top of the range.
inline u64 efi_pages_for(u64 bytes) { return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0); }

// FreePages of the pages holding size bytes at addr; size 0 does nothing.
void free_pages_range(u64 size, u64 addr);

// GetVariable with the five arguments as given.
efi_status read_firmware_variable(const u16 *name, const efi_guid *vendor, u32 *attributes, u64 *size,
                                  void *data);

// The same with a u"..." literal for the name.
static inline efi_status read_firmware_variable(const char16_t *name, const efi_guid *vendor, u32 *attributes,
                                                u64 *size, void *data)
{
    return read_firmware_variable((const u16 *)name, vendor, attributes, size, data);
}
static inline efi_status efi_get_variable(const char16_t *name, const efi_guid *vendor, u32 *attributes,
                                          u64 *size, void *data)
{
    return efi_get_variable((const u16 *)name, vendor, attributes, size, data);
}
static inline efi_status efi_set_variable(const char16_t *name, const efi_guid *vendor, u32 attributes,
                                          u64 size, const void *data)
{
    return efi_set_variable((const u16 *)name, vendor, attributes, size, data);
}

// The fake UEFI firmware: tables, services and the two call paths.
#include "tests/fakes/uefi/fake_uefi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "arch/efi/efi_tables.h"
#include "tests/fakes/efi_descriptor.h"
#include "tests/fakes/phys_mem.h"

// Builds firmware tables in fake physical memory and answers the calls made through them, so that
// boot code can run in a host test. A 64-bit caller reaches a service through a generated thunk, a
// 32-bit one through a numeric token given to call_32bit_firmware; both end in dispatch, which
// logs, checks and counts the call and then runs an injected failure, a hook or the handler. The
// handlers share the memory map, pool, protocols and variables held in g_uefi. reset must run
// before anything else, because it sets the width that decides every table layout. The map key
// ties GetMemoryMap to ExitBootServices: allocations and frees change it.
fake_uefi g_uefi;

namespace {

// One registered firmware function; its position in g_functions is its identity for both call
// paths. kinds has one letter per argument: 'q' is a 64-bit value that fills two slots under
// 32-bit firmware, any other letter takes one.
struct fn_entry {
    std::string name;
    std::string kinds;
    fake_uefi_handler handler;
};

// Grows only through fake_uefi::function and is emptied by reset, so an index baked into a table
// entry stays good until then.
std::vector<fn_entry> g_functions;

// The thunks are instantiated at compile time, one per possible index, so this is a hard limit on
// registrations between two resets.
constexpr unsigned MAX_FUNCTIONS = 512;
// Under 32-bit firmware a table entry holds TOKEN_BASE_32 + 4 * index instead of code: function 3
// is 0xfee0000c. call_32bit_firmware turns it back into the index.
constexpr u32 TOKEN_BASE_32 = 0xfee00000;
// Entries the configuration array has room for; build_tables allocates it once, and
// InstallConfigurationTable refuses to grow past it.
constexpr unsigned CONFIG_CAPACITY = 64;

// Pointers above 4 GiB handed to the 32-bit side during the current call.
constexpr u32 HIGH_POINTER_TOKEN = 0xc0000000;
// Each registered pointer owns a 1 MiB window of token values, so an offset added to a token still
// resolves: 0xc0100010 is pointer 1 plus 0x10. An offset of 1 MiB or more would land in the next
// pointer's window.
constexpr u32 HIGH_POINTER_STRIDE = 0x100000;
// Indexed by window number. call_32bit_firmware empties it when a call ends, so a token means
// nothing afterwards, and a nested 32-bit call drops the tokens of the outer one too.
std::vector<const void *> g_high_pointers;

using thunk_fn = u64(__attribute__((ms_abi)) *)(u64, u64, u64, u64, u64, u64, u64, u64, u64, u64);

// Each K yields a function with its own address, which is how the index travels in a plain code
// pointer. All ten words are captured whatever the caller passed; only those below the function's
// argument count mean anything.
template <size_t K>
u64 __attribute__((ms_abi))
thunk(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8, u64 a9)
{
    fake_uefi_call c{};
    c.wide_firmware = true;
    u64 a[10] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    std::memcpy(c.raw, a, sizeof a);
    return g_uefi.dispatch(K, c);
}

// Expands the index sequence into an array where element K is the address of thunk<K>, so function
// can look up a thunk by index.
template <size_t... K> constexpr std::array<thunk_fn, sizeof...(K)> make_thunks(std::index_sequence<K...>)
{
    return {&thunk<K>...};
}

const std::array<thunk_fn, MAX_FUNCTIONS> g_thunks = make_thunks(std::make_index_sequence<MAX_FUNCTIONS>{});

// Number of 32-bit slots taken by the arguments before i. For "wwq", argument 2 starts at slot 2,
// and i = 3 gives 4, the slots used in total.
unsigned slot_of(const char *kinds, unsigned i)
{
    unsigned s = 0;
    for (unsigned k = 0; k < i; k++)
        s += kinds[k] == 'q' ? 2 : 1;
    return s;
}

// Uses the address directly as a host pointer, so it relies on fake physical memory being mapped
// at its own addresses.
template <typename W> W &field(u64 addr, u32 off) { return *(W *)(uintptr_t)(addr + off); }

}  // namespace

// Reads up to the NUL, which must be there; a null pointer gives an empty string. Going byte by
// byte means the string need not be aligned.
std::u16string fake_uefi_read_u16(const void *p)
{
    std::u16string s;
    if (!p)
        return s;
    const u8 *b = (const u8 *)p;
    for (;; b += 2) {
        char16_t c = (char16_t)(b[0] | b[1] << 8);
        if (!c)
            break;
        s += c;
    }
    return s;
}

// Little-endian bytes without a terminator: u"A" gives 0x41, 0x00. A caller that needs the NUL has
// to put it in the string.
std::vector<u8> utf16_bytes(const std::u16string &s)
{
    std::vector<u8> b;
    for (char16_t c : s) {
        b.push_back((u8)c);
        b.push_back((u8)(c >> 8));
    }
    return b;
}

// The explicit length keeps GUID bytes that are zero; building from a C string would stop at the
// first one and let different GUIDs share a key.
std::string fake_uefi_guid_key(const efi_guid &guid) { return std::string((const char *)guid.bytes, 16); }

// ---------------------------------------------------------------------------
// Arguments.

unsigned fake_uefi_call::count() const { return (unsigned)std::strlen(kinds); }

// Under 64-bit firmware each argument is one raw word. Under 32-bit firmware the position depends
// on the kinds before it: in "qw", argument 0 joins slots 0 (low half) and 1 (high half), and
// argument 1 is slot 2. kinds must be set first, which dispatch does.
u64 fake_uefi_call::arg(unsigned i) const
{
    if (wide_firmware)
        return raw[i];
    unsigned s = slot_of(kinds, i);
    if (kinds[i] == 'q')
        return (u64)slots[s] | (u64)slots[s + 1] << 32;
    return slots[s];
}

void *fake_uefi_call::ptr(unsigned i) const
{
    u64 v = arg(i);
    // Only windows handed out during this call count as tokens; a value past the last registered
    // pointer is treated as an ordinary physical address.
    if (!wide_firmware && v >= HIGH_POINTER_TOKEN &&
        v < HIGH_POINTER_TOKEN + (u64)g_high_pointers.size() * HIGH_POINTER_STRIDE) {
        u64 idx = (v - HIGH_POINTER_TOKEN) / HIGH_POINTER_STRIDE;
        return (u8 *)g_high_pointers[idx] + (v - HIGH_POINTER_TOKEN) % HIGH_POINTER_STRIDE;
    }
    return v ? phys_mem_ptr(v) : nullptr;
}

// Stores a firmware-native word, 8 or 4 bytes. Writing 8 bytes for a 32-bit caller would overwrite
// whatever follows its variable.
void fake_uefi_call::put_word(unsigned i, u64 value) const
{
    void *p = ptr(i);
    if (wide_firmware)
        std::memcpy(p, &value, 8);
    else {
        u32 v = (u32)value;
        std::memcpy(p, &v, 4);
    }
}

// Counterpart of put_word: reads only 4 bytes under 32-bit firmware, so the neighbouring memory
// does not end up in the upper half.
u64 fake_uefi_call::get_word(unsigned i) const
{
    const void *p = ptr(i);
    if (wide_firmware) {
        u64 v;
        std::memcpy(&v, p, 8);
        return v;
    }
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// For outputs that are 64 bits wide in both firmware widths, such as the physical address of
// AllocatePages.
void fake_uefi_call::put_u64(unsigned i, u64 value) const { std::memcpy(ptr(i), &value, 8); }

// Makes a host pointer fit a 32-bit argument. Below 4 GiB it passes unchanged; above, it is
// registered and replaced by a token that ptr resolves. The first such pointer of a call becomes
// 0xc0000000, the second 0xc0100000.
u32 efi_host_pointer_slot(const void *p)
{
    u64 v = (u64)(uintptr_t)p;
    if (v < (1ull << 32))
        return (u32)v;
    g_high_pointers.push_back(p);
    return HIGH_POINTER_TOKEN + (u32)(g_high_pointers.size() - 1) * HIGH_POINTER_STRIDE;
}

// Entry point of every 32-bit call. The token must be at or above the base, a multiple of 4 from
// it and below the registered count; otherwise the test fails and the caller gets EFI_UNSUPPORTED
// without any handler running.
extern "C" u32 call_32bit_firmware(u32 function, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7,
                                   u32 a8)
{
    fake_uefi_call c{};
    c.wide_firmware = false;
    u32 s[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    std::memcpy(c.slots, s, sizeof s);
    efi_status status;
    if (g_uefi.wide()) {
        ADD_FAILURE() << "a 32-bit firmware call under 64-bit firmware";
        status = EFI_UNSUPPORTED;
    } else if (function < TOKEN_BASE_32 || (function - TOKEN_BASE_32) % 4 != 0 ||
               (function - TOKEN_BASE_32) / 4 >= g_functions.size()) {
        ADD_FAILURE() << "32-bit call of " << std::hex << function << ", which is no firmware function";
        status = EFI_UNSUPPORTED;
    } else {
        status = g_uefi.dispatch((function - TOKEN_BASE_32) / 4, c);
    }
    // Must come after dispatch, as the handler resolves its pointers through this list. Clearing
    // it also lets the next call number its tokens from zero.
    g_high_pointers.clear();
    // The 32-bit firmware's own form of its status.
    return (u32)(status & 0x7fffffff) | (efi_is_error(status) ? 0x80000000u : 0);
}

// ---------------------------------------------------------------------------
// Functions and dispatch.

u64 fake_uefi::function(const char *name, const char *kinds, fake_uefi_handler handler)
{
    // Past the limit there is no thunk to hand out, so registration fails the test and returns 0,
    // which would end up as a null table entry.
    if (g_functions.size() >= MAX_FUNCTIONS) {
        ADD_FAILURE() << "too many fake firmware functions";
        return 0;
    }
    // Appended first, so that the new entry's index is size - 1; that index picks the thunk or
    // forms the token.
    g_functions.push_back({name, kinds, std::move(handler)});
    unsigned k = (unsigned)g_functions.size() - 1;
    if (wide())
        return (u64)(uintptr_t)g_thunks[k];
    return TOKEN_BASE_32 + 4 * k;
}

// The order of steps matters: the call is logged before any check, so refused calls appear in
// calls too, while call_counts only counts those that pass the ExitBootServices checks. An
// injected failure wins over a hook, and a hook over the handler.
efi_status fake_uefi::dispatch(unsigned index, fake_uefi_call &c)
{
    if (index >= g_functions.size()) {
        ADD_FAILURE() << "call of an unknown fake firmware function";
        return EFI_UNSUPPORTED;
    }
    const fn_entry &f = g_functions[index];
    // Needed before arg, ptr or count can be used, as all three rest on kinds under 32-bit
    // firmware.
    c.kinds = f.kinds.c_str();
    calls.push_back(f.name);
    if (!c.wide_firmware) {
        unsigned used = slot_of(c.kinds, c.count());
        if (used > 8)
            ADD_FAILURE() << f.name << " takes more than eight slots";
        // Slots beyond the arguments must be zero. A nonzero one means the caller passed too many
        // arguments or passed a 'q' value where one slot was expected, which shifts everything
        // behind it.
        for (unsigned s = used; s < 8; s++)
            if (c.slots[s] != 0)
                ADD_FAILURE() << f.name << ": slot " << s + 1 << " is beyond its arguments but holds "
                              << std::hex << c.slots[s];
    }
    // The two runtime services are told apart only for the message: after ExitBootServices they
    // are refused as well, since no SetVirtualAddressMap is modelled here.
    bool runtime = f.name == "GetVariable" || f.name == "SetVariable";
    if (boot_services_gone && !runtime) {
        ADD_FAILURE() << f.name << " called after ExitBootServices";
        return EFI_UNSUPPORTED;
    }
    if (boot_services_gone && runtime) {
        ADD_FAILURE() << f.name << " called after ExitBootServices (before SetVirtualAddressMap)";
        return EFI_UNSUPPORTED;
    }
    // Once ExitBootServices has been refused, only a new GetMemoryMap and the retry are allowed.
    // Another call fails the test but still runs.
    if (exit_refused_once && f.name != "GetMemoryMap" && f.name != "ExitBootServices")
        ADD_FAILURE() << f.name << " called between a refused ExitBootServices and its retry";
    // Counts from 1 and per name; fail_call computes its target against the same counter.
    unsigned n = ++call_counts[f.name];
    auto it = failures.find(f.name);
    if (it != failures.end()) {
        for (auto &[nth, status] : it->second)
            if (nth == n)
                return status;
    }
    auto hook = before.find(f.name);
    if (hook != before.end() && hook->second) {
        efi_status s = hook->second(c);
        // A hook returns ~0 to let the call go on to the handler; any other value, EFI_SUCCESS
        // included, becomes the answer and the handler is skipped.
        if (s != ~0ull)
            return s;
    }
    return f.handler(c);
}

void fake_uefi::fail_call(const std::string &name, efi_status status, unsigned nth)
{
    // nth is relative to now. After two AllocatePool calls, nth = 1 stores 3, so the next one
    // fails. Each entry matches one call, and several may be queued for the same name.
    failures[name].push_back({call_counts[name] + nth, status});
}

// Counts in the log, so calls that were refused or made to fail are included.
unsigned fake_uefi::count_of(const std::string &name) const
{
    unsigned n = 0;
    for (const std::string &c : calls)
        n += c == name;
    return n;
}

// ---------------------------------------------------------------------------
// Firmware memory, handles, protocols.

u64 fake_uefi::alloc_firmware(u64 bytes)
{
    // Bump allocation, rounded up to 16 bytes: fw_next 0x1009 gives 0x1010. Nothing is given back
    // before reset, so addresses stay unique and can double as handles and events.
    u64 a = (fw_next + 15) & ~15ull;
    if (a + bytes > FAKE_UEFI_FIRMWARE_TOP) {
        ADD_FAILURE() << "fake firmware memory exhausted";
        return 0;
    }
    fw_next = a + bytes;
    // Callers rely on the zeroes: table fields that are not filled in read as null, and set_vendor
    // gets its terminator from here.
    std::memset(phys_mem_ptr(a), 0, bytes);
    return a;
}

// Writes one pointer-sized field of a table that has a layout per width. Both offsets are passed,
// and the value is cut to 32 bits under 32-bit firmware.
void fake_uefi::put_slot(u64 record, u32 offset64, u32 offset32, u64 value)
{
    if (wide())
        field<u64>(record, offset64) = value;
    else
        field<u32>(record, offset32) = (u32)value;
}

// Only the address matters; the 16 bytes behind it keep handles distinct.
u64 fake_uefi::new_handle() { return alloc_firmware(16); }

// Handle 0 creates a new handle, which is returned. Installing the same GUID again on a handle
// replaces the interface in place, so a handle holds at most one entry per GUID and keeps its
// position in the search order.
u64 fake_uefi::install_protocol(u64 handle, const efi_guid &guid, u64 iface)
{
    if (!handle)
        handle = new_handle();
    for (auto &p : protocols)
        if (p.handle == handle && efi_guid_equal(p.guid, guid)) {
            p.iface = iface;
            return handle;
        }
    protocols.push_back({handle, guid, iface});
    return handle;
}

// Removes the one matching entry; does nothing if the handle lacks the protocol.
void fake_uefi::uninstall_protocol(u64 handle, const efi_guid &guid)
{
    for (size_t i = 0; i < protocols.size(); i++)
        if (protocols[i].handle == handle && efi_guid_equal(protocols[i].guid, guid)) {
            protocols.erase(protocols.begin() + (long)i);
            return;
        }
}

// Copies the nodes as given, so they must include the end node: locate_device_path walks the copy
// until it meets one.
u64 fake_uefi::install_device_path(u64 handle, const std::vector<u8> &nodes)
{
    u64 dp = alloc_firmware(nodes.size());
    std::memcpy(phys_mem_ptr(dp), nodes.data(), nodes.size());
    return install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, dp);
}

// ---------------------------------------------------------------------------
// Memory.

void fake_uefi::set_memory_map(const std::vector<efi_memory_descriptor> &m)
{
    map = m;
    // Sorted by address because coalesce compares neighbours only and the top-down search in
    // allocate_pages starts at the end.
    std::sort(map.begin(), map.end(), [](const efi_memory_descriptor &a, const efi_memory_descriptor &b) {
        return a.phys_start < b.phys_start;
    });
    // Each descriptor gets its own origin number. Pieces split from it inherit the number, and
    // coalesce joins only equal ones, so boundaries between the descriptors given here survive any
    // allocation and free.
    map_origin.clear();
    for (u32 i = 0; i < map.size(); i++)
        map_origin.push_back(i);
    // Any key handed out for the previous map is now stale.
    key++;
}

// Retypes a page range by splitting the descriptor that holds it. Taking 16 pages at 0x140000 from
// a 256-page descriptor at 0x100000 leaves pieces of 64, 16 and 176 pages. allocate_pages and
// free_pages both go through here; the key is left to them.
void fake_uefi::carve(u64 start, u64 count, u32 type)
{
    u64 end = start + count * EFI_PAGE_SIZE;
    for (size_t i = 0; i < map.size(); i++) {
        efi_memory_descriptor d = map[i];
        u64 d_end = d.phys_start + d.pages * EFI_PAGE_SIZE;
        // The range must lie wholly in one descriptor; one that spans two is not carved and ends
        // in the failure below the loop.
        if (start < d.phys_start || end > d_end)
            continue;
        // Taken before the erase below, then repeated for each piece, so that map and map_origin
        // stay the same length and in step.
        u32 origin = map_origin[i];
        std::vector<efi_memory_descriptor> parts;
        if (start > d.phys_start) {
            efi_memory_descriptor lo = d;
            lo.pages = (start - d.phys_start) / EFI_PAGE_SIZE;
            parts.push_back(lo);
        }
        efi_memory_descriptor mid = d;
        mid.type = type;
        mid.phys_start = start;
        mid.pages = count;
        parts.push_back(mid);
        if (end < d_end) {
            efi_memory_descriptor hi = d;
            hi.phys_start = end;
            hi.pages = (d_end - end) / EFI_PAGE_SIZE;
            parts.push_back(hi);
        }
        map.erase(map.begin() + (long)i);
        map_origin.erase(map_origin.begin() + (long)i);
        map.insert(map.begin() + (long)i, parts.begin(), parts.end());
        map_origin.insert(map_origin.begin() + (long)i, parts.size(), origin);
        // Joins the retyped piece with equal neighbours, so freeing an allocation restores the
        // larger descriptor. It changes the vector, hence the return right after it.
        coalesce();
        return;
    }
    ADD_FAILURE() << "carving a range no descriptor holds";
}

// Joins adjacent descriptors of the same origin, type and attributes. After a join the index stays
// put, so the grown descriptor is compared with its new neighbour and a run of three collapses in
// one pass.
void fake_uefi::coalesce()
{
    for (size_t i = 0; i + 1 < map.size();) {
        efi_memory_descriptor &a = map[i];
        const efi_memory_descriptor &b = map[i + 1];
        if (map_origin[i] == map_origin[i + 1] && a.type == b.type && a.attribute == b.attribute &&
            a.phys_start + a.pages * EFI_PAGE_SIZE == b.phys_start) {
            a.pages += b.pages;
            map.erase(map.begin() + (long)i + 1);
            map_origin.erase(map_origin.begin() + (long)i + 1);
        } else {
            i++;
        }
    }
}

// Accepts the standard types and those from 0x80000000 up, which UEFI leaves to OS loaders.
static bool valid_memory_type(u32 type) { return type < EFI_MAX_MEMORY_TYPE || type >= 0x80000000; }

// addr is input as well as output: the wanted address for EFI_ALLOCATE_ADDRESS, the limit for
// EFI_ALLOCATE_MAX_ADDRESS, ignored for any pages. It is written only on success. Conventional
// memory is refused as a type because it marks free pages.
efi_status fake_uefi::allocate_pages(u32 alloc_type, u32 memory_type, u64 count, u64 *addr)
{
    if (!valid_memory_type(memory_type) || memory_type == EFI_CONVENTIONAL_MEMORY || count == 0)
        return EFI_INVALID_PARAMETER;
    u64 bytes = count * EFI_PAGE_SIZE;
    u64 found = ~0ull;
    if (alloc_type == EFI_ALLOCATE_ADDRESS) {
        if (*addr % EFI_PAGE_SIZE)
            return EFI_NOT_FOUND;
        // The whole range has to be free within a single descriptor; two adjacent free descriptors
        // do not serve a request across their border.
        for (const auto &d : map)
            if (d.type == EFI_CONVENTIONAL_MEMORY && *addr >= d.phys_start &&
                *addr + bytes <= d.phys_start + d.pages * EFI_PAGE_SIZE)
                found = *addr;
        if (found == ~0ull)
            return EFI_NOT_FOUND;
    } else if (alloc_type == EFI_ALLOCATE_ANY_PAGES || alloc_type == EFI_ALLOCATE_MAX_ADDRESS) {
        // The limit is the last address the allocation may touch, so it is inclusive; ~0 stands
        // for no limit.
        u64 max = alloc_type == EFI_ALLOCATE_MAX_ADDRESS ? *addr : ~0ull;
        // Top-down, as common firmware does.
        for (auto it = map.rbegin(); it != map.rend(); ++it) {
            if (it->type != EFI_CONVENTIONAL_MEMORY)
                continue;
            u64 end = it->phys_start + it->pages * EFI_PAGE_SIZE;  // exclusive
            // Turns the inclusive limit into an exclusive, page-aligned top: 0x3fffffff gives
            // 0x40000000, and 0x12345678 gives 0x12345000. ~0 is handled apart because max + 1
            // would wrap to 0.
            u64 top = max == ~0ull ? end : std::min(end, (max + 1) & ~(EFI_PAGE_SIZE - 1));
            // A limit below 0xfff leaves no room for even the first page, so no descriptor can
            // match.
            if (max != ~0ull && max + 1 < EFI_PAGE_SIZE)
                break;
            // Skips descriptors that are too small or lie above the limit. The second test keeps
            // top - bytes from wrapping below zero.
            if (top < it->phys_start + bytes || top < bytes)
                continue;
            found = top - bytes;
            break;
        }
        if (found == ~0ull)
            return EFI_OUT_OF_RESOURCES;
    } else {
        return EFI_INVALID_PARAMETER;
    }
    carve(found, count, memory_type);
    // Remembers start and page count, which free_pages demands back exactly.
    pages[found] = {count, memory_type};
    *addr = found;
    // Changes the key, so an ExitBootServices with a key fetched earlier is refused.
    key++;
    return EFI_SUCCESS;
}

// An allocation can only be freed whole, by its start and its exact page count. A partial or
// repeated free fails the test and leaves the map as it was.
efi_status fake_uefi::free_pages(u64 addr, u64 count)
{
    auto it = pages.find(addr);
    if (it == pages.end() || it->second.first != count) {
        ADD_FAILURE() << "FreePages of " << std::hex << addr << " (" << count
                      << " pages), which was not allocated so";
        return EFI_NOT_FOUND;
    }
    carve(addr, count, EFI_CONVENTIONAL_MEMORY);
    pages.erase(it);
    key++;
    return EFI_SUCCESS;
}

// First fit from the lowest address, out of a region kept apart from the page map: pool buffers do
// not show up as descriptors.
efi_status fake_uefi::allocate_pool(u32 memory_type, u64 bytes, u64 *addr)
{
    if (!valid_memory_type(memory_type) || memory_type == EFI_CONVENTIONAL_MEMORY)
        return EFI_INVALID_PARAMETER;
    // Sizes are rounded up to 16 bytes, and an empty request still takes 16, so each buffer has
    // its own address: 20 bytes take 32.
    u64 need = (std::max<u64>(bytes, 1) + 15) & ~15ull;
    for (auto it = pool_free.begin(); it != pool_free.end(); ++it) {
        if (it->second < need)
            continue;
        // Copied out first, as the erase ends the iterator. Any rest goes back as a smaller free
        // block behind the buffer.
        u64 a = it->first, left = it->second - need;
        pool_free.erase(it);
        if (left)
            pool_free[a + need] = left;
        // Keeps the size asked for, not the rounded one; free_pool repeats the same rounding to
        // get the block size back.
        pool[a] = {bytes, memory_type};
        // Pool is not cleared by firmware: nothing may count on zeroes.
        std::memset(phys_mem_ptr(a), 0xaf, bytes);
        *addr = a;
        // The map itself is unchanged, yet the key moves, so a pool allocation between
        // GetMemoryMap and ExitBootServices makes the exit fail.
        key++;
        return EFI_SUCCESS;
    }
    return EFI_OUT_OF_RESOURCES;
}

// Only the exact start of a live buffer is accepted; a second free of the same address fails the
// test, as its entry is gone.
efi_status fake_uefi::free_pool(u64 addr)
{
    auto it = pool.find(addr);
    if (it == pool.end()) {
        ADD_FAILURE() << "FreePool of " << std::hex << addr << ", which is no pool buffer";
        return EFI_INVALID_PARAMETER;
    }
    u64 need = (std::max<u64>(it->second.first, 1) + 15) & ~15ull;
    // Overwrites the whole block, so that code still reading a freed buffer sees 0xdf bytes
    // instead of its old data.
    std::memset(phys_mem_ptr(addr), 0xdf, need);
    pool.erase(it);
    pool_free[addr] = need;
    // Merge with the neighbours.
    auto cur = pool_free.find(addr);
    // Merging keeps free blocks from ever touching each other. The following block is absorbed
    // first, then the result goes into the preceding one: freeing 0x20 bytes between two free
    // blocks leaves a single block. Erasing from a std::map leaves the other iterators valid.
    auto next = std::next(cur);
    if (next != pool_free.end() && cur->first + cur->second == next->first) {
        cur->second += next->second;
        pool_free.erase(next);
    }
    if (cur != pool_free.begin()) {
        auto prev = std::prev(cur);
        if (prev->first + prev->second == cur->first) {
            prev->second += cur->second;
            pool_free.erase(cur);
        }
    }
    key++;
    return EFI_SUCCESS;
}

// Sums the sizes asked for, without rounding, over buffers not yet freed.
u64 fake_uefi::pool_bytes_of_type(u32 type) const
{
    u64 n = 0;
    for (const auto &[a, v] : pool)
        if (v.second == type)
            n += v.first;
    return n;
}

// ---------------------------------------------------------------------------
// Configuration tables.

void fake_uefi::write_config_array(const std::vector<std::pair<efi_guid, u64>> &tables)
{
    // A 16-byte GUID followed by a pointer of the firmware's width: 24 or 20 bytes, without
    // padding.
    u32 entry = wide() ? 24 : 20;
    for (size_t i = 0; i < tables.size(); i++) {
        u64 e = config_array + i * entry;
        std::memcpy(phys_mem_ptr(e), tables[i].first.bytes, 16);
        if (wide())
            field<u64>(e, 16) = tables[i].second;
        else
            field<u32>(e, 16) = (u32)tables[i].second;
    }
    // The count and pointer in the system table are what callers go by; entries left over behind a
    // shrunken count are not erased.
    put_slot(systab, offsetof(efi_system_table64, number_of_table_entries),
             offsetof(efi_system_table32, number_of_table_entries), tables.size());
    put_slot(systab, offsetof(efi_system_table64, configuration_table),
             offsetof(efi_system_table32, configuration_table), config_array);
}

std::vector<std::pair<efi_guid, u64>> fake_uefi::config_tables() const
{
    std::vector<std::pair<efi_guid, u64>> t;
    // Read back from the tables in memory rather than from a copy, so a count or entry changed
    // there is seen. The array's address, however, is taken from config_array, not from the system
    // table.
    u64 n = wide() ? field<u64>(systab, offsetof(efi_system_table64, number_of_table_entries))
                   : field<u32>(systab, offsetof(efi_system_table32, number_of_table_entries));
    u32 entry = wide() ? 24 : 20;
    for (u64 i = 0; i < n; i++) {
        u64 e = config_array + i * entry;
        efi_guid g;
        std::memcpy(g.bytes, phys_mem_ptr(e), 16);
        t.push_back({g, wide() ? field<u64>(e, 16) : field<u32>(e, 16)});
    }
    return t;
}

// Returns 0 when no entry has the GUID, so an entry whose table is 0 looks the same as a missing
// one.
u64 fake_uefi::config_table(const efi_guid &guid) const
{
    for (const auto &[g, t] : config_tables())
        if (efi_guid_equal(g, guid))
            return t;
    return 0;
}

// Replaces the entry with this GUID or appends one. Unlike the InstallConfigurationTable service,
// this leaves the map key alone.
void fake_uefi::add_config_table(const efi_guid &guid, u64 table)
{
    auto t = config_tables();
    for (auto &e : t)
        if (efi_guid_equal(e.first, guid)) {
            e.second = table;
            write_config_array(t);
            return;
        }
    t.push_back({guid, table});
    write_config_array(t);
}

// ---------------------------------------------------------------------------
// Variables.

void fake_uefi::set_variable(const std::u16string &name, const efi_guid &vendor, u32 attributes,
                             const std::vector<u8> &data)
{
    // A variable is identified by name and vendor GUID together; setting it again replaces both
    // attributes and data.
    variables[{name, fake_uefi_guid_key(vendor)}] = {attributes, data};
}

// Null if there is none. The pointer refers into the map and ends with the variable's erasure or a
// reset.
const fake_uefi_variable *fake_uefi::variable(const std::u16string &name, const efi_guid &vendor) const
{
    auto it = variables.find({name, fake_uefi_guid_key(vendor)});
    return it == variables.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// System table fields.

void fake_uefi::set_vendor(const std::u16string &vendor)
{
    // Room for one more character; the zeroed memory supplies the terminator, as only the text is
    // copied.
    u64 s = alloc_firmware((vendor.size() + 1) * 2);
    std::memcpy(phys_mem_ptr(s), vendor.data(), vendor.size() * 2);
    set_vendor_address(s);
}

void fake_uefi::set_vendor_address(u64 address)
{
    put_slot(systab, offsetof(efi_system_table64, firmware_vendor),
             offsetof(efi_system_table32, firmware_vendor), address);
}

// A fixed offset serves both widths, because the table header in front holds no pointers.
void fake_uefi::set_revision(u32 revision) { field<u32>(systab, 8) = revision; }

void fake_uefi::set_signature(u64 signature) { field<u64>(systab, 0) = signature; }

void fake_uefi::set_load_options(const std::vector<u8> &bytes)
{
    // Empty options become address 0 with size 0, without an allocation.
    u64 a = bytes.empty() ? 0 : alloc_firmware(bytes.size());
    if (a)
        std::memcpy(phys_mem_ptr(a), bytes.data(), bytes.size());
    set_load_options_raw(a, (u32)bytes.size());
}

// Address and size are stored as given and need not agree, which allows a size without a buffer or
// the reverse.
void fake_uefi::set_load_options_raw(u64 address, u32 size)
{
    if (wide()) {
        field<u32>(loaded_image_iface, offsetof(efi_loaded_image64, load_options_size)) = size;
        field<u64>(loaded_image_iface, offsetof(efi_loaded_image64, load_options)) = address;
    } else {
        field<u32>(loaded_image_iface, offsetof(efi_loaded_image32, load_options_size)) = size;
        field<u32>(loaded_image_iface, offsetof(efi_loaded_image32, load_options)) = (u32)address;
    }
}

std::string fake_uefi::console_utf8() const
{
    std::string out;
    for (size_t i = 0; i < console.size(); i++) {
        u32 c = console[i];
        // Joins a surrogate pair into one code point: d83d de00 gives 0x10000 + (0x3d << 10) +
        // 0x200 = 0x1f600. An unpaired surrogate is left as it is and comes out as three bytes.
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < console.size() && console[i + 1] >= 0xdc00 &&
            console[i + 1] <= 0xdfff) {
            c = 0x10000 + ((c - 0xd800) << 10) + (console[i + 1] - 0xdc00);
            i++;
        }
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            // The lead byte carries the top bits and each following byte six more: 0xe9 becomes c3
            // a9.
            out += (char)(0xc0 | c >> 6);
            out += (char)(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += (char)(0xe0 | c >> 12);
            out += (char)(0x80 | ((c >> 6) & 0x3f));
            out += (char)(0x80 | (c & 0x3f));
        } else {
            out += (char)(0xf0 | c >> 18);
            out += (char)(0x80 | ((c >> 12) & 0x3f));
            out += (char)(0x80 | ((c >> 6) & 0x3f));
            out += (char)(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Reset and the services.

void fake_uefi::reset(unsigned width_bits)
{
    // Memory and registered functions go first, then all members return to their defaults. The
    // width must be set before any table is built, and build_tables must precede install_services,
    // which writes into the tables' slots.
    phys_mem_reset();
    g_functions.clear();
    g_high_pointers.clear();
    *this = fake_uefi{};
    // Anything but 32 selects 64-bit firmware.
    width = width_bits == 32 ? 32 : 64;
    fw_next = FAKE_UEFI_FIRMWARE_BASE;
    // The pool starts as one free block that allocate_pool splits and free_pool joins again.
    pool_free[FAKE_UEFI_POOL_BASE] = FAKE_UEFI_POOL_TOP - FAKE_UEFI_POOL_BASE;
    efi_memory_descriptor low{}, ram{};
    // Everything below the RAM base is typed as boot services data, so allocate_pages, which takes
    // conventional memory only, does not hand it out.
    low.type = EFI_BOOT_SERVICES_DATA;
    low.phys_start = 0;
    low.pages = FAKE_UEFI_RAM_BASE / EFI_PAGE_SIZE;
    low.attribute = EFI_MEMORY_WB;
    ram.type = EFI_CONVENTIONAL_MEMORY;
    ram.phys_start = FAKE_UEFI_RAM_BASE;
    ram.pages = (FAKE_UEFI_RAM_TOP - FAKE_UEFI_RAM_BASE) / EFI_PAGE_SIZE;
    ram.attribute = EFI_MEMORY_WB;
    set_memory_map({low, ram});
    build_tables();
    install_services();
}

void fake_uefi::build_tables()
{
    bool w = wide();
    systab = alloc_firmware(w ? sizeof(efi_system_table64) : sizeof(efi_system_table32));
    bs = alloc_firmware(w ? sizeof(efi_boot_services64) : sizeof(efi_boot_services32));
    rt = alloc_firmware(w ? sizeof(efi_runtime_services64) : sizeof(efi_runtime_services32));
    con_out =
        alloc_firmware(w ? sizeof(efi_simple_text_output_t<u64>) : sizeof(efi_simple_text_output_t<u32>));
    con_in = alloc_firmware(w ? sizeof(efi_simple_text_input_t<u64>) : sizeof(efi_simple_text_input_t<u32>));
    // Sized for the larger 64-bit entries, so the capacity holds in both widths.
    config_array = alloc_firmware(CONFIG_CAPACITY * 24);
    field<u64>(systab, 0) = EFI_SYSTEM_TABLE_SIGNATURE;
    // Major version in the upper half, minor times ten in the lower: 2.70.
    field<u32>(systab, 8) = (2 << 16) | 70;
    field<u32>(systab, 12) = w ? sizeof(efi_system_table64) : sizeof(efi_system_table32);
    field<u64>(bs, 0) = EFI_BOOT_SERVICES_SIGNATURE;
    field<u64>(rt, 0) = EFI_RUNTIME_SERVICES_SIGNATURE;
// Takes the field name once and looks up its offset in both layouts, so the two cannot drift
// apart.
#define ST_SLOT(f, v) put_slot(systab, offsetof(efi_system_table64, f), offsetof(efi_system_table32, f), v)
    ST_SLOT(boot_services, bs);
    ST_SLOT(runtime_services, rt);
    ST_SLOT(con_out, con_out);
    ST_SLOT(con_in, con_in);
    ST_SLOT(console_out_handle, new_handle());
    ST_SLOT(console_in_handle, new_handle());
#undef ST_SLOT
    set_vendor(u"EDK II");
    // Sets the count to 0 and points the system table at the array, so it is valid before the
    // first table is added.
    write_config_array({});

    // ExitBootServices accepts only this handle, and the loaded image protocol is found on it.
    image = new_handle();
    loaded_image_iface = alloc_firmware(w ? sizeof(efi_loaded_image64) : sizeof(efi_loaded_image32));
    field<u32>(loaded_image_iface, 0) = 0x1000;
    put_slot(loaded_image_iface, offsetof(efi_loaded_image64, system_table),
             offsetof(efi_loaded_image32, system_table), systab);
    install_protocol(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, loaded_image_iface);
}

void fake_uefi::install_services()
{
// Registers a lambda and stores its address in the slot of both layouts. The body is a macro
// argument, so a comma in it must stand inside parentheses. Capturing this holds across resets,
// since reset assigns to the same object.
#define BS_SLOT(f, name, kinds, body)                                                                        \
    put_slot(bs, offsetof(efi_boot_services64, f), offsetof(efi_boot_services32, f),                         \
             function(name, kinds, [this](const fake_uefi_call &c) -> efi_status body))
#define RT_SLOT(f, name, kinds, body)                                                                        \
    put_slot(rt, offsetof(efi_runtime_services64, f), offsetof(efi_runtime_services32, f),                   \
             function(name, kinds, [this](const fake_uefi_call &c) -> efi_status body))

    // Every slot first answers as a service the stub has no business calling.
    for (u32 off = sizeof(efi_table_header), n = 0; n < 44; n++)
        put_slot(bs, off + 8 * n, off + 4 * n,
                 function("unexpected boot service", "", [n](const fake_uefi_call &) -> efi_status {
                     ADD_FAILURE() << "boot service slot " << n + 1 << " called";
                     return EFI_UNSUPPORTED;
                 }));
    for (u32 off = sizeof(efi_table_header), n = 0; n < 14; n++)
        put_slot(rt, off + 8 * n, off + 4 * n,
                 function("unexpected runtime service", "", [n](const fake_uefi_call &) -> efi_status {
                     ADD_FAILURE() << "runtime service slot " << n + 1 << " called";
                     return EFI_UNSUPPORTED;
                 }));

    // The address behind argument 3 is 64 bits wide in both widths, so it is copied as 8 bytes and
    // written back with put_u64 rather than put_word.
    BS_SLOT(allocate_pages, "AllocatePages", "wwww", {
        u64 a;
        std::memcpy(&a, c.ptr(3), 8);
        efi_status s = allocate_pages((u32)c.arg(0), (u32)c.arg(1), c.arg(2), &a);
        if (s == EFI_SUCCESS)
            c.put_u64(3, a);
        return s;
    });
    // The address comes by value as 64 bits, so a 32-bit caller fills two slots with it and the
    // page count sits in the third.
    BS_SLOT(free_pages, "FreePages", "qw", { return free_pages(c.arg(0), c.arg(1)); });
    // Descriptor size, version and key are delivered even when the buffer is too small, and the
    // size word then tells how much is needed. Callers must step by descriptor_size, which need
    // not be the size of their own structure. Asking for the map does not change the key.
    BS_SLOT(get_memory_map, "GetMemoryMap", "wwwww", {
        u64 room = c.get_word(0);
        u64 need = map.size() * descriptor_size;
        c.put_word(3, descriptor_size);
        *c.as<u32>(4) = EFI_MEMORY_DESCRIPTOR_VERSION;
        c.put_word(2, key);
        if (room < need || !c.ptr(1)) {
            c.put_word(0, need);
            return EFI_BUFFER_TOO_SMALL;
        }
        if (need)
            std::memcpy(c.ptr(1), efi_map_bytes(map, descriptor_size, 0).data(), need);
        c.put_word(0, need);
        return EFI_SUCCESS;
    });
    BS_SLOT(allocate_pool, "AllocatePool", "www", {
        u64 a = 0;
        efi_status s = allocate_pool((u32)c.arg(0), c.arg(1), &a);
        if (s == EFI_SUCCESS)
            c.put_word(2, a);
        return s;
    });
    BS_SLOT(free_pool, "FreePool", "w", { return free_pool(c.arg(0)); });
    // The event is just a fresh address; nothing ever signals it.
    BS_SLOT(create_event, "CreateEvent", "wwwww", {
        c.put_word(4, alloc_firmware(16));
        next_event++;
        return EFI_SUCCESS;
    });
    BS_SLOT(set_timer, "SetTimer", "wwq", { return EFI_SUCCESS; });
    // Returns at once and reports the first event as signalled, so a timed wait costs no time in a
    // test.
    BS_SLOT(wait_for_event, "WaitForEvent", "www", {
        if (c.arg(0) == 0)
            return EFI_INVALID_PARAMETER;
        c.put_word(2, 0);
        return EFI_SUCCESS;
    });
    BS_SLOT(close_event, "CloseEvent", "w", { return EFI_SUCCESS; });
    // Looks at the given handle only; LocateProtocol is the one that searches all of them.
    BS_SLOT(handle_protocol, "HandleProtocol", "www", {
        efi_guid g;
        std::memcpy(g.bytes, c.ptr(1), 16);
        for (const auto &p : protocols)
            if (p.handle == c.arg(0) && efi_guid_equal(p.guid, g)) {
                c.put_word(2, p.iface);
                return EFI_SUCCESS;
            }
        return EFI_UNSUPPORTED;
    });
    BS_SLOT(locate_device_path, "LocateDevicePath", "www", { return locate_device_path(c); });
    // A null table removes the entry, which must exist; otherwise the entry is replaced or, while
    // there is room, appended. Each change moves the map key.
    BS_SLOT(install_configuration_table, "InstallConfigurationTable", "ww", {
        efi_guid g;
        std::memcpy(g.bytes, c.ptr(0), 16);
        auto t = config_tables();
        for (size_t i = 0; i < t.size(); i++)
            if (efi_guid_equal(t[i].first, g)) {
                if (c.arg(1) == 0)
                    t.erase(t.begin() + (long)i);
                else
                    t[i].second = c.arg(1);
                write_config_array(t);
                key++;
                return EFI_SUCCESS;
            }
        if (c.arg(1) == 0)
            return EFI_NOT_FOUND;
        if (t.size() >= CONFIG_CAPACITY)
            return EFI_OUT_OF_RESOURCES;
        t.push_back({g, c.arg(1)});
        write_config_array(t);
        key++;
        return EFI_SUCCESS;
    });
    // Exit does not return to its caller, so it is modelled by an exception that unwinds to the
    // test and carries the status.
    BS_SLOT(exit, "Exit", "wwww", {
        exits.push_back(c.arg(1));
        throw fake_uefi_exit{c.arg(1)};
    });
    BS_SLOT(exit_boot_services, "ExitBootServices", "ww", {
        if (c.arg(0) != image) {
            ADD_FAILURE() << "ExitBootServices with a handle that is not the image's";
            return EFI_INVALID_PARAMETER;
        }
        if (c.arg(1) != key) {
            exit_refused_once = true;
            return EFI_INVALID_PARAMETER;
        }
        exit_refused_once = false;
        boot_services_gone = true;
        return EFI_SUCCESS;
    });
    // Only adds up the time, so tests can check the delay without waiting.
    BS_SLOT(stall, "Stall", "w", {
        stall_microseconds += c.arg(0);
        return EFI_SUCCESS;
    });
    BS_SLOT(disconnect_controller, "DisconnectController", "www", { return EFI_SUCCESS; });
    // Supports the search by protocol only. The array comes from the pool directly, not through
    // dispatch, so AllocatePool is neither logged nor made to fail here, but the key moves and the
    // caller has to release the buffer with FreePool.
    BS_SLOT(locate_handle_buffer, "LocateHandleBuffer", "wwwww", {
        if (c.arg(0) != EFI_BY_PROTOCOL)
            return EFI_INVALID_PARAMETER;
        efi_guid g;
        std::memcpy(g.bytes, c.ptr(1), 16);
        std::vector<u64> found;
        for (const auto &p : protocols)
            if (efi_guid_equal(p.guid, g))
                found.push_back(p.handle);
        if (found.empty())
            return EFI_NOT_FOUND;
        u32 each = wide() ? 8 : 4;
        u64 a = 0;
        efi_status s = allocate_pool(EFI_BOOT_SERVICES_DATA, found.size() * each, &a);
        if (s != EFI_SUCCESS)
            return s;
        for (size_t i = 0; i < found.size(); i++) {
            // The array holds handles of the firmware's width, so 32-bit callers find them 4 bytes
            // apart.
            if (wide())
                field<u64>(a, (u32)(i * 8)) = found[i];
            else
                field<u32>(a, (u32)(i * 4)) = (u32)found[i];
        }
        c.put_word(3, found.size());
        c.put_word(4, a);
        return EFI_SUCCESS;
    });
    // Answers with the earliest installed match. On a miss the interface is set to null, so an old
    // value does not survive in the caller's variable.
    BS_SLOT(locate_protocol, "LocateProtocol", "www", {
        efi_guid g;
        std::memcpy(g.bytes, c.ptr(0), 16);
        for (const auto &p : protocols)
            if (efi_guid_equal(p.guid, g)) {
                c.put_word(2, p.iface);
                return EFI_SUCCESS;
            }
        c.put_word(2, 0);
        return EFI_NOT_FOUND;
    });

    // The data size is written before the room check, so a first call with size 0 learns how much
    // to allocate. The attributes pointer may be null.
    RT_SLOT(get_variable, "GetVariable", "wwwww", {
        efi_guid g;
        std::memcpy(g.bytes, c.ptr(1), 16);
        const fake_uefi_variable *v = variable(fake_uefi_read_u16(c.ptr(0)), g);
        if (!v)
            return EFI_NOT_FOUND;
        u64 room = c.get_word(3);
        c.put_word(3, v->data.size());
        if (room < v->data.size())
            return EFI_BUFFER_TOO_SMALL;
        if (c.ptr(2))
            *c.as<u32>(2) = v->attributes;
        if (!v->data.empty())
            std::memcpy(c.ptr(4), v->data.data(), v->data.size());
        return EFI_SUCCESS;
    });
    // A size of 0 deletes the variable and succeeds even if there was none; the attributes play no
    // part in that case.
    RT_SLOT(set_variable, "SetVariable", "wwwww", {
        efi_guid g;
        std::memcpy(g.bytes, c.ptr(1), 16);
        std::u16string name = fake_uefi_read_u16(c.ptr(0));
        if (c.arg(3) == 0) {
            variables.erase({name, fake_uefi_guid_key(g)});
            return EFI_SUCCESS;
        }
        const u8 *d = c.as<u8>(4);
        set_variable(name, g, (u32)c.arg(2), std::vector<u8>(d, d + c.arg(3)));
        return EFI_SUCCESS;
    });
#undef BS_SLOT
#undef RT_SLOT

    bool w = wide();
    put_slot(con_out, offsetof(efi_simple_text_output_t<u64>, output_string),
             offsetof(efi_simple_text_output_t<u32>, output_string),
             function("OutputString", "ww", [this](const fake_uefi_call &c) -> efi_status {
                 if (c.arg(0) != con_out)
                     ADD_FAILURE() << "OutputString on an interface that is not ConOut";
                 // Kept twice: console is the whole output run together, console_chunks has one
                 // entry per call.
                 std::u16string s = fake_uefi_read_u16(c.ptr(1));
                 console += s;
                 console_chunks.push_back(s);
                 return EFI_SUCCESS;
             }));
    put_slot(con_out, offsetof(efi_simple_text_output_t<u64>, clear_screen),
             offsetof(efi_simple_text_output_t<u32>, clear_screen),
             function("ClearScreen", "w", [](const fake_uefi_call &) -> efi_status { return EFI_SUCCESS; }));
    // This slot holds an event, not a function, so it gets a plain address that a caller can pass
    // to WaitForEvent.
    u64 wait_key = alloc_firmware(16);
    put_slot(con_in, offsetof(efi_simple_text_input_t<u64>, wait_for_key),
             offsetof(efi_simple_text_input_t<u32>, wait_for_key), wait_key);
    put_slot(con_in, offsetof(efi_simple_text_input_t<u64>, read_key_stroke),
             offsetof(efi_simple_text_input_t<u32>, read_key_stroke),
             function("ReadKeyStroke", "ww", [this](const fake_uefi_call &c) -> efi_status {
                 // Each call takes one key from the front of the queue; an empty queue answers
                 // EFI_NOT_READY, which ends a caller's draining loop.
                 if (keys.empty())
                     return EFI_NOT_READY;
                 *c.as<efi_input_key>(1) = keys.front();
                 keys.erase(keys.begin());
                 return EFI_SUCCESS;
             }));
    (void)w;
}

efi_status fake_uefi::locate_device_path(const fake_uefi_call &c)
{
    efi_guid g;
    std::memcpy(g.bytes, c.ptr(0), 16);
    // Argument 1 points to the caller's path pointer, which is read here and moved forward on
    // success.
    u64 path = c.get_word(1);
    if (!path)
        return EFI_INVALID_PARAMETER;
    const u8 *want = (const u8 *)phys_mem_ptr(path);
    // The handle supporting g whose device path is the longest prefix of
    // the one asked for, node by node (its end node excluded).
    u64 best = 0, best_len = 0;
    bool any = false;
    for (const auto &p : protocols) {
        if (!efi_guid_equal(p.guid, g))
            continue;
        u64 dp = 0;
        // The path is a protocol of its own on the same handle; a handle that supports g but has
        // no device path cannot match.
        for (const auto &q : protocols)
            if (q.handle == p.handle && efi_guid_equal(q.guid, EFI_DEVICE_PATH_PROTOCOL_GUID))
                dp = q.iface;
        if (!dp)
            continue;
        const u8 *have = (const u8 *)phys_mem_ptr(dp);
        u64 off = 0;
        bool prefix = true;
        for (;;) {
            const efi_device_path_node *n = (const efi_device_path_node *)(have + off);
            u16 len = efi_device_path_length(n);
            // The mask drops bit 7 of the type, so an end node with that bit set ends the path
            // too. Reaching it means that all nodes before it matched.
            if ((n->type & 0x7f) == EFI_DEVICE_PATH_END)
                break;
            // A node shorter than its own 4-byte header is malformed; a length of 0 would keep the
            // loop in place for ever.
            if (len < 4 || std::memcmp(have + off, want + off, len) != 0) {
                prefix = false;
                break;
            }
            off += len;
        }
        // Only a strictly longer match replaces the best one, so the earlier installed handle wins
        // a tie. any is needed because a path with nothing but an end node matches with length 0.
        if (prefix && (!any || off > best_len)) {
            any = true;
            best = p.handle;
            best_len = off;
        }
    }
    if (!any)
        return EFI_NOT_FOUND;
    // The caller's pointer now stands at the first node not covered by the handle: if a 6-byte PCI
    // node matched, it moves by 6. Both outputs stay untouched when nothing was found.
    c.put_word(1, path + best_len);
    c.put_word(2, best);
    return EFI_SUCCESS;
}

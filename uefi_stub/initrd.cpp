#include "uefi_stub/initrd.h"

#include "arch/efi/efi_tables.h"
#include "decompressor/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/initrd_names.h"
#include "uefi_stub/installed_tables.h"
#include "uefi_stub/measure.h"
#include "uefi_stub/stub_console.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/stub_state.h"

// Node lengths are little-endian byte pairs that include the 4-byte header: 20 is the header plus
// the 16 GUID bytes, and 4 is an end node with no data.
static constexpr efi_vendor_media_path make_initrd_media_path()
{
    efi_vendor_media_path p{};
    p.header = {EFI_DEVICE_PATH_MEDIA, EFI_DEVICE_PATH_MEDIA_VENDOR, {20, 0}};
    for (int i = 0; i < 16; i++)
        p.vendor[i] = TOVRA_EFI_INITRD_MEDIA_GUID.bytes[i];
    p.end = {EFI_DEVICE_PATH_END, EFI_DEVICE_PATH_END_ENTIRE, {4, 0}};
    return p;
}

const efi_vendor_media_path initrd_media_path = make_initrd_media_path();

#ifdef BOOT_HOST
// The pointer itself is not const, so a host build can point the lookup at another path.
const void *initrd_media_path_for_firmware = &initrd_media_path;
#define INITRD_MEDIA_PATH initrd_media_path_for_firmware
#else
#define INITRD_MEDIA_PATH (const void *)&initrd_media_path
#endif

// Has no terminator, so its length travels with it: 14 bytes, which load_files_named_in_options
// halves to 7 units.
static const u16 initrd_option_word[] = {'i', 'n', 'i', 't', 'r', 'd', '='};

static efi_status open_volume(void *fs, efi_open_file *root)
{
    void *r = nullptr;
    efi_status st = efi_fs_open_volume(fs, &r);
    if (efi_is_error(st)) {
        stub_log(STUB_LOG_ERR "ERROR: Failed to open volume\n");
        return st;
    }
    root->file = r;
    return st;
}

// A name that is a text device path of a volume and a file on it.
// EFI_UNSUPPORTED or EFI_NOT_FOUND send the caller to the image's own volume
// with the name as it stands.
static efi_status open_named_volume(u16 *name, efi_open_file *root)
{
    if (!stub_state.devpath_from_text) {
        void *p = nullptr;
        if (efi_is_error(efi_locate_protocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &p)) || !p)
            return EFI_UNSUPPORTED;
        stub_state.devpath_from_text = p;
    }
    // The converted path is the firmware's pool, ours to free.
    efi_pool_buffer converted(efi_devpath_convert_text_to_path(stub_state.devpath_from_text, name));
    if (!converted.get())
        return EFI_NOT_FOUND;

    void *path = converted.get();
    efi_handle handle = nullptr;
    void *fs = nullptr;
    if (efi_is_error(efi_locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle)) ||
        efi_is_error(efi_handle_protocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs)) || !fs)
        return EFI_NOT_FOUND;
    const auto *node = (const efi_device_path_node *)path;
    if (node->type != EFI_DEVICE_PATH_MEDIA || node->subtype != EFI_DEVICE_PATH_MEDIA_FILE_PATH) {
        stub_log(STUB_LOG_WARN "WARNING: Unexpected device path node type: (%x, %x)\n", node->type,
                 node->subtype);
        return EFI_LOAD_ERROR;
    }
    initrd_name_from_path_node(node, name);
    return open_volume(fs, root);
}

// The volume the image was loaded from.
static efi_status open_image_volume(const void *loaded_image, efi_open_file *root)
{
    void *fs = nullptr;
    efi_handle device = (efi_handle)(uintptr_t)EFI_FIELD(loaded_image, efi_loaded_image_t, device_handle);
    efi_status st = efi_handle_protocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
    if (!efi_is_error(st) && !fs)
        st = EFI_UNSUPPORTED;
    if (efi_is_error(st)) {
        stub_log(STUB_LOG_ERR "ERROR: Failed to handle fs_proto\n");
        return st;
    }
    return open_volume(fs, root);
}

// Pages for the whole block: below the soft limit first, below the hard
// limit when that finds no room.
static efi_status alloc_block(u64 bytes, u64 soft_limit, u64 hard_limit, u64 *addr)
{
    if (soft_limit < hard_limit) {
        efi_status st = alloc_pages_below(bytes, addr, soft_limit);
        // Only a lack of room is worth a second try with the higher limit; success and other
        // errors go straight back.
        if (st != EFI_OUT_OF_RESOURCES)
            return st;
    }
    return alloc_pages_below(bytes, addr, hard_limit);
}

// Reads size bytes of file to dest, each Read asked for at most the chunk
// and never for more than the room the file still has in the block.
static efi_status read_file(void *file, u8 *dest, u64 size)
{
    u64 chunk = stub_state.stub_options.nochunk ? size : INITRD_READ_CHUNK;
    u64 done = 0;
    while (done < size) {
        u64 want = size - done < chunk ? size - done : chunk;
        u64 got = want;
        efi_status st = efi_file_read(file, &got, dest + done);
        // A Read that returns nothing before the size GetInfo gave, or more
        // than it was asked for, leaves the file unread.
        if (!efi_is_error(st) && (got == 0 || got > want))
            st = EFI_LOAD_ERROR;
        if (efi_is_error(st))
            return st;
        done += got;
    }
    return EFI_SUCCESS;
}

// The names left in the options after a stop, for the warning that says
// they were not loaded.
static void warn_names_dropped(const u16 *text, u32 units, u32 pos, const u16 *first)
{
    stub_log(STUB_LOG_WARN "WARNING: initrd file not loaded, no file system on the image's volume: %ls\n",
             (const wchar_t *)(const void *)first);
    u16 name[INITRD_NAME_UNITS];
    // pos is this function's own copy, so walking the remaining names does not move the caller's
    // position.
    while (initrd_option_next_name(text, units, initrd_option_word, 7, &pos, name))
        stub_log(STUB_LOG_WARN "WARNING: initrd file not loaded, no file system on the image's volume: %ls\n",
                 (const wchar_t *)(const void *)name);
}

namespace {

// The options' text and the place after the name being loaded, for the
// warning about the names that follow it.
struct option_text {
    const u16 *text;
    u32 units;
    u32 pos;
};

// The pages the files are gathered in: total bytes loaded so far at addr,
// in pages allocated for bytes.
struct initrd_block {
    u64 addr, bytes, total;
};

}  // namespace

// Open: the name's volume (or the image's own) and the file on it, with
// every '/' of the name turned into '\'.
static efi_status open_initrd_file(const void *loaded_image, const option_text &options, u16 *name,
                                   efi_open_file *root, efi_open_file *file)
{
    efi_status st = open_named_volume(name, root);
    if (st == EFI_UNSUPPORTED || st == EFI_NOT_FOUND) {
        st = open_image_volume(loaded_image, root);
        if (st == EFI_UNSUPPORTED)
            warn_names_dropped(options.text, options.units, options.pos, name);
    }
    if (efi_is_error(st))
        return st;

    initrd_name_to_backslashes(name);
    void *f = nullptr;
    st = efi_file_open(root->get(), &f, name, EFI_FILE_MODE_READ, 0);
    if (efi_is_error(st)) {
        stub_log(STUB_LOG_ERR "ERROR: Failed to open file: %ls\n", (const wchar_t *)(const void *)name);
        return st;
    }
    file->file = f;
    return EFI_SUCCESS;
}

// Size: the file's FileSize from GetInfo.
static efi_status initrd_file_size(void *file, u64 *size)
{
    alignas(8) u8 info[0x250];
    u64 info_len = sizeof info;
    efi_status st = efi_file_get_info(file, &EFI_FILE_INFO_ID_GUID, &info_len, info);
    if (efi_is_error(st)) {
        stub_log(STUB_LOG_ERR "ERROR: Failed to get file info\n");
        return st;
    }
    *size = ((const efi_file_info *)info)->file_size;
    return EFI_SUCCESS;
}

// Room for size more bytes: the block grows by whole pages only, into a new
// allocation that takes over the bytes loaded so far.
static efi_status grow_block(initrd_block *block, u64 size, u64 soft_limit, u64 hard_limit)
{
    u64 new_total = block->total + size;
    efi_status st = EFI_SUCCESS;
    if (new_total < block->total || new_total > ~0ull - 4095) {
        // Files that together exceed the address space.
        st = EFI_OUT_OF_RESOURCES;
    } else if (efi_pages_for(new_total) > efi_pages_for(block->total)) {
        u64 grown = 0;
        st = alloc_block(new_total, soft_limit, hard_limit, &grown);
        if (!efi_is_error(st)) {
            if (block->addr) {
                memcpy((void *)(uintptr_t)grown, (const void *)(uintptr_t)block->addr, block->total);
                free_pages_range(block->bytes, block->addr);
            }
            block->addr = grown;
            block->bytes = new_total;
        }
    }
    if (efi_is_error(st))
        stub_log(STUB_LOG_ERR "ERROR: Failed to allocate memory for files\n");
    return st;
}

// One named file: opened, sized, then read onto the end of the block.
static efi_status load_named_file(const void *loaded_image, const option_text &options, u16 *name,
                                  u64 soft_limit, u64 hard_limit, initrd_block *block)
{
    efi_open_file root, file;
    u64 size = 0;
    efi_status st = open_initrd_file(loaded_image, options, name, &root, &file);
    if (!efi_is_error(st))
        st = initrd_file_size(file.get(), &size);
    if (!efi_is_error(st))
        st = grow_block(block, size, soft_limit, hard_limit);
    if (efi_is_error(st))
        return st;

    st = read_file(file.get(), (u8 *)(uintptr_t)block->addr + block->total, size);
    file.close();
    root.close();
    if (efi_is_error(st)) {
        stub_log(STUB_LOG_ERR "ERROR: Failed to read file\n");
        return st;
    }
    block->total += size;
    return EFI_SUCCESS;
}

efi_status load_files_named_in_options(const void *loaded_image, const u16 *word, u32 word_bytes,
                                       u64 soft_limit, u64 hard_limit, u64 *load_addr, u64 *load_size)
{
    if (!load_addr || !load_size)
        return EFI_INVALID_PARAMETER;

    const void *options = (const void *)(uintptr_t)EFI_FIELD(loaded_image, efi_loaded_image_t, load_options);
    u32 options_size = (u32)EFI_FIELD(loaded_image, efi_loaded_image_t, load_options_size);
    unwrap_load_option_descriptor(&options, &options_size);
    option_text text{(const u16 *)options, options && options_size >= 2 ? options_size / 2 : 0, 0};

    initrd_block block{};
    u16 name[INITRD_NAME_UNITS];
    while (initrd_option_next_name(text.text, text.units, word, word_bytes / 2, &text.pos, name)) {
        efi_status st = load_named_file(loaded_image, text, name, soft_limit, hard_limit, &block);
        if (efi_is_error(st)) {
            // Nothing loaded by earlier names is kept.
            free_pages_range(block.bytes, block.addr);
            *load_addr = 0;
            *load_size = 0;
            return st;
        }
    }
    *load_addr = block.addr;
    *load_size = block.total;
    return block.total ? EFI_SUCCESS : EFI_NOT_READY;
}

// The loader's provider on the initrd media path; EFI_NOT_FOUND when there
// is none or it has no bytes to give.
static efi_status load_from_provider(u64 hard_limit, u64 *base, u64 *size, u64 *pages_bytes)
{
    void *path = (void *)INITRD_MEDIA_PATH;
    efi_handle handle = nullptr;
    void *lf2 = nullptr;
    efi_status st = efi_locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (!efi_is_error(st))
        st = efi_handle_protocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &lf2);
    if (!efi_is_error(st) && !lf2)
        st = EFI_NOT_FOUND;
    if (efi_is_error(st))
        return st;

    u64 bytes = 0;
    st = efi_load_file2_load_file(lf2, path, false, &bytes, nullptr);
    if (st != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    // An empty initrd is no initrd: on as if no provider were there.
    if (bytes == 0)
        return EFI_NOT_FOUND;

    u64 addr = 0;
    st = alloc_pages_below(bytes, &addr, hard_limit);
    if (efi_is_error(st))
        return st;
    u64 filled = bytes;
    st = efi_load_file2_load_file(lf2, path, false, &filled, (void *)(uintptr_t)addr);
    if (efi_is_error(st) || filled > bytes) {
        free_pages_range(bytes, addr);
        return EFI_LOAD_ERROR;
    }
    stub_log(STUB_LOG_INFO "Loaded initrd from TOVRA_EFI_INITRD_MEDIA_GUID device path\n");
    *base = addr;
    *size = filled;
    *pages_bytes = bytes;
    return EFI_SUCCESS;
}

// The table that describes the loaded initrd, installed for the kernel
// proper; *out then owns nothing of the stub's.
static efi_status install_initrd_table(u64 base, u64 size, initrd_table **out)
{
    efi_pool_buffer pool;
    efi_status st = efi_allocate_pool(EFI_LOADER_DATA, sizeof(initrd_table), pool.out());
    if (efi_is_error(st))
        return st;
    auto *t = pool.as<initrd_table>();
    t->base = base;
    t->size = size;
    st = efi_install_configuration_table(&TOVRA_EFI_INITRD_MEDIA_GUID, t);
    if (efi_is_error(st))
        return st;
    *out = (initrd_table *)pool.release();
    return EFI_SUCCESS;
}

efi_status load_initrd_image(const void *loaded_image, u64 soft_limit, u64 hard_limit, initrd_table **table)
{
    if (stub_state.stub_options.noinitrd)
        return EFI_SUCCESS;

    u64 base = 0, size = 0, pages_bytes = 0;
    efi_status st = load_from_provider(hard_limit, &base, &size, &pages_bytes);
    if (st == EFI_NOT_FOUND) {
        if (!loaded_image)
            return EFI_SUCCESS;
        st = load_files_named_in_options(loaded_image, initrd_option_word, sizeof initrd_option_word,
                                         soft_limit, hard_limit, &base, &size);
        if (st == EFI_UNSUPPORTED || st == EFI_NOT_READY)
            return EFI_SUCCESS;
        if (!efi_is_error(st))
            stub_log(STUB_LOG_INFO "Loaded initrd from command line option\n");
        pages_bytes = size;
    }

    initrd_table *installed = nullptr;
    if (!efi_is_error(st)) {
        if (size && !efi_is_error(measure_data_as_tagged_event(base, size, TAGGED_EVENT_INITRD)))
            stub_log(STUB_LOG_INFO "Measured initrd data into PCR 9\n");
        st = install_initrd_table(base, size, &installed);
        if (efi_is_error(st))
            free_pages_range(pages_bytes, base);
    }
    if (efi_is_error(st)) {
        stub_log(STUB_LOG_ERR "ERROR: Failed to load initrd: 0x%lx\n", st);
        return st;
    }
    stub_table_installed(&TOVRA_EFI_INITRD_MEDIA_GUID, installed, 0, base, pages_bytes);
    if (table)
        *table = installed;
    return EFI_SUCCESS;
}

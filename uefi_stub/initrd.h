// Loading the initrd: from the loader's LoadFile2 provider on the initrd
// media path, or from the files that the "initrd=" words of the load options
// name. The loaded initrd is measured into PCR 9 and described by a
// configuration table.
#pragma once

#include "arch/efi/efi_types.h"
#include "arch/types.h"
#include "uefi_stub/efi_file_defs.h"

// The initrd's place, installed as a configuration table for the kernel
// under TOVRA_EFI_INITRD_MEDIA_GUID, in EfiLoaderData pool.
struct initrd_table {
    u64 base;
    u64 size;
};
static_assert(sizeof(initrd_table) == 16);

// The vendor media path a loader's initrd provider sits on.
extern const efi_vendor_media_path initrd_media_path;

#ifdef BOOT_HOST
// Host tests of 32-bit firmware hand the firmware a copy below 4 GiB, where
// the image itself always lies; the firmware updates the path pointer in
// its own width.
extern const void *initrd_media_path_for_firmware;
#endif

// Bytes per Read call unless the item "nochunk" of "efi" was given.
inline constexpr u64 INITRD_READ_CHUNK = 0x100000;

// loaded_image is the stub's loaded-image interface, null on the handover
// entries. Success leaves *table untouched when no initrd was found, else
// stores the installed table there (when table is not null).
efi_status load_initrd_image(const void *loaded_image, u64 soft_limit, u64 hard_limit, initrd_table **table);

// Loads every file an option word names into one block of pages. word is
// UTF-16, word_bytes long. EFI_NOT_READY when nothing was loaded.
efi_status load_files_named_in_options(const void *loaded_image, const u16 *word, u32 word_bytes,
                                       u64 soft_limit, u64 hard_limit, u64 *load_addr, u64 *load_size);

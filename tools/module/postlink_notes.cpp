/*
 * Builds ELF notes as byte vectors, each laid out by note(), and tells where the build identifier
 * lies so that it can be filled in later.
 */
#include "tools/module/postlink_notes.h"

#include <cstring>

#include "tools/module/postlink_elf.h"

namespace postlink {

namespace {

constexpr char HOST_NOTE_OWNER[] = "Tovra";
constexpr u32 NOTE_HOST_BUILD_SALT = 0x100;
constexpr u32 NOTE_HOST_LTO_INFO = 0x101;
constexpr char GNU_NOTE_OWNER[] = "GNU";
constexpr u32 NOTE_GNU_BUILD_ID = 3;
constexpr u64 NOTE_HEADER = 12;  // name size, descriptor size, type

}  // namespace

std::vector<u8> note(const char *owner, u32 type, const std::vector<u8> &desc)
{
    std::vector<u8> n;
    // Both sizes are stored without padding, and the name counts its NUL: "Tovra" gives 6 but
    // takes 8 bytes.
    u32 namesz = static_cast<u32>(std::strlen(owner) + 1);
    put<u32>(n, namesz);
    put<u32>(n, static_cast<u32>(desc.size()));
    put<u32>(n, type);
    n.insert(n.end(), owner, owner + namesz);
    align_to(n, 4);
    n.insert(n.end(), desc.begin(), desc.end());
    align_to(n, 4);
    return n;
}

std::vector<u8> host_notes()
{
    std::vector<u8> notes = note(HOST_NOTE_OWNER, NOTE_HOST_LTO_INFO, {0, 0, 0, 0});
    std::vector<u8> salt = note(HOST_NOTE_OWNER, NOTE_HOST_BUILD_SALT, {0});
    notes.insert(notes.end(), salt.begin(), salt.end());
    return notes;
}

std::vector<u8> build_id_note()
{
    return note(GNU_NOTE_OWNER, NOTE_GNU_BUILD_ID, std::vector<u8>(BUILD_ID_SIZE, 0));
}

// The owner takes 4 bytes with its NUL, already a multiple of 4, so the identifier starts at 12 +
// 4 = 16.
u64 build_id_offset() { return NOTE_HEADER + ((sizeof GNU_NOTE_OWNER + 3) & ~u64(3)); }

}  // namespace postlink

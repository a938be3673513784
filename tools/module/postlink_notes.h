// ELF notes of the module file: the host's own notes and the GNU build-id.
#pragma once

#include <vector>

#include "arch/types.h"

namespace postlink {

// One 4-byte-aligned note: name size, descriptor size, type, owner, descriptor.
std::vector<u8> note(const char *owner, u32 type, const std::vector<u8> &desc);

// The host's notes (.note.Tovra): the LTO information (4 bytes, 0: not
// built with link-time optimisation), then the build salt (an empty text).
std::vector<u8> host_notes();

// A GNU build-id note with a zero identifier, and where in the note the
// identifier starts; the identifier is filled in once the image is final.
inline constexpr u64 BUILD_ID_SIZE = 20;  // SHA-1
std::vector<u8> build_id_note();
u64 build_id_offset();

}  // namespace postlink

// The host unwinder's records, derived from the compiler's call-frame
// information (.eh_frame): one row per address where the frame changes.
#pragma once

#include <vector>

#include "tools/module/orc_format.h"
#include "tools/module/postlink_elf.h"

namespace postlink {

struct orc_row {
    place at;
    orc_entry entry;
};

std::vector<orc_row> orc_from_eh_frame(const object &obj);

}  // namespace postlink

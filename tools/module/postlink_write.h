// Writing the completed module: the input's sections without .eh_frame,
// the `__pfx_` padding symbols, the site lists, the unwinder records and
// the notes, with the section header table last.
#pragma once

#include <vector>

#include "tools/module/postlink_elf.h"
#include "tools/module/postlink_orc.h"
#include "tools/module/postlink_sites.h"

namespace postlink {

std::vector<u8> write_module(object &obj, const site_lists &sites, const std::vector<orc_row> &orc);

}  // namespace postlink

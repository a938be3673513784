// The lists of call, return, indirect-call and static-call sites that the
// host rewrites at load, and the export table sorted by name so that the
// host can search it.
#pragma once

#include <vector>

#include "tools/module/postlink_elf.h"

namespace postlink {

struct site_lists {
    std::vector<place> call, ret, retpoline, static_call;
};

site_lists find_sites(const object &obj);
void sort_ksymtab(object &obj);

}  // namespace postlink

// module_postlink <linked.o> <module.ko.unsigned>
//
// Completes a module linked with `ld -r`: adds what the compiler does not
// give. A `__pfx_` symbol for the 16 bytes of padding before each function;
// the lists of call, return, indirect-call and static-call sites the host
// rewrites at load; the host unwinder's records, derived from the
// compiler's .eh_frame (which is then dropped); the host's notes; and the
// GNU build-id, a SHA-1 over the finished image. The section header table
// ends the file.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tools/module/module_sign.h"
#include "tools/module/postlink_elf.h"
#include "tools/module/postlink_orc.h"
#include "tools/module/postlink_sites.h"
#include "tools/module/postlink_write.h"

using namespace postlink;

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: module_postlink LINKED.o MODULE.ko.unsigned\n");
        return 2;
    }
    std::string error;
    std::vector<u8> input;
    if (!module_read_file(argv[1], input, error)) {
        std::fprintf(stderr, "module_postlink: %s\n", error.c_str());
        return 1;
    }
    try {
        object obj;
        obj.read(input);
        sort_ksymtab(obj);
        site_lists sites = find_sites(obj);
        std::vector<orc_row> orc = orc_from_eh_frame(obj);
        std::vector<u8> out = write_module(obj, sites, orc);
        if (!module_write_file(argv[2], out, error))
            throw failure(error);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "module_postlink: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}

// The host's loader of module files. Before any code of a module runs it
// checks the signature trailer, the CMS signature against the trusted
// certificate and the version magic; then it lays the sections out in the
// low 2 GiB beside the host (the kernel code model's sign-extended 32-bit
// window), binds undefined symbols by name to the host's exports and to
// those of loaded modules, applies the relocations it knows and refuses any
// other, checks and applies the patch-site lists, sets the parameters, runs
// the load function and releases .init.text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "arch/types.h"

struct loaded_module;

// The certificate (DER) whose key the host trusts for modules.
void module_trust_certificate(const std::vector<u8> &der);

// Loads a module file with parameters "name=value name=value". Returns 0
// and the module, or a negative error with the reason in `why`:
// -74 malformed trailer, -129 signature rejected, -126 no trusted key,
// -8 not a loadable module (bad ELF, version magic, unknown relocation,
// unexpected patch site), -2 unknown symbol, -22 bad parameter, or the
// load function's own error.
int module_load(const std::vector<u8> &file, const std::string &params, loaded_module **out,
                std::string *why);

// Runs the unload function and releases the module's memory.
void module_unload(loaded_module *m);

// Address of a symbol the module defines, for inspection by the tests.
std::optional<u64> module_symbol_address(const loaded_module *m, const std::string &name);
// Whether an address lies in memory the module still holds, and whether it
// is executable there.
bool module_owns(const loaded_module *m, u64 addr, bool *executable = nullptr);

struct module_orc_row {
    u64 ip;
    s16 sp_offset, bp_offset;
    u8 sp_reg, bp_reg, type;
};
// The unwinder record that covers an address of the module, if any.
std::optional<module_orc_row> module_orc_find(const loaded_module *m, u64 addr);

// Number of modules currently loaded; mapped bytes of all of them.
int module_count();
u64 module_mapped_bytes();

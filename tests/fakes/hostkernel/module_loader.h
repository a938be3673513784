// The host's loader of module files. Before any code of a module runs it
// checks the signature trailer, the CMS signature against the trusted
// certificate and the version magic; then it lays the sections out where
// the kernel code model reaches them, binds undefined symbols by name to
// the host's exports and to the export records of loaded modules, applies
// the relocations it knows and refuses any other, checks and applies the
// patch-site lists (tracing calls, return and call sites, lock prefixes,
// the dynamic-debug sites and their jump entries), sets the parameters,
// runs the load function and releases .init.text.
//
// The loader is freestanding: the embedding program supplies what it needs
// through loader_env.h. Hosted programs also get the std:: forms at the end.
#pragma once

#include "arch/types.h"

struct loaded_module;

inline constexpr u64 LOADER_WHY_LEN = 256;

// Loads a module file with parameters "name=value name=value". Returns 0
// and the module, or a negative error with the reason in `why`:
// -74 malformed trailer, -129 signature rejected, -126 no trusted key,
// -8 not a loadable module (bad ELF, version magic, unknown relocation,
// unexpected patch site), -2 unknown symbol, -12 no memory, -22 bad
// parameter, or the load function's own error.
int module_load_file(const u8 *file, u64 file_len, const char *params, loaded_module **out,
                     char why[LOADER_WHY_LEN]);

// Every check and step of module_load_file short of running the module's
// code (its parameters are applied to the copy that is then dropped):
// 0 when the file would load.
int module_check_file(const u8 *file, u64 file_len, const char *params, char why[LOADER_WHY_LEN]);

// Runs the unload function and releases the module's memory.
void module_unload(loaded_module *m);

// The module's name (its "name=" key).
const char *module_name(const loaded_module *m);
// Address of a symbol the module defines, for inspection by the tests.
bool module_find_symbol(const loaded_module *m, const char *name, u64 *addr);
// Whether an address lies in memory the module still holds, and whether it
// is executable there.
bool module_owns(const loaded_module *m, u64 addr, bool *executable = nullptr);

struct module_orc_row {
    u64 ip;
    s16 sp_offset, bp_offset;
    u8 sp_reg, bp_reg, type;
};
// The unwinder record that covers an address of the module, if any.
bool module_orc_lookup(const loaded_module *m, u64 addr, module_orc_row *row);

// The module's dynamic-debug sites, as its __dyndbg descriptors give them.
struct module_dyndbg_site {
    const char *function;
    const char *format;
    const char *file;
    u32 line;
    u32 class_id;  // 63: no class
    bool enabled;
    int jump_entries;  // __jump_table entries that patch this site
};
int module_dyndbg_count(const loaded_module *m);
bool module_dyndbg_get(const loaded_module *m, int index, module_dyndbg_site *out);
// Turns the sites whose function is `function` (any when null) and whose
// format contains `format_part` (any when null) on or off, patching their
// jump entries. Returns the number of sites matched.
int module_dyndbg_set(loaded_module *m, const char *function, const char *format_part, bool on);

// The checked lock-prefix sites (.smp_locks) of a module.
int module_smp_lock_count(const loaded_module *m);
bool module_smp_lock_site(const loaded_module *m, int index, u64 *addr);

// Modules currently loaded; mapped bytes of all of them.
int module_count();
u64 module_mapped_bytes();

#if __STDC_HOSTED__
#include <optional>
#include <string>
#include <vector>

// The certificate (DER) whose key the host trusts for modules.
void module_trust_certificate(const std::vector<u8> &der);

inline int module_load(const std::vector<u8> &file, const std::string &params, loaded_module **out,
                       std::string *why)
{
    char text[LOADER_WHY_LEN] = {};
    int err = module_load_file(file.data(), file.size(), params.c_str(), out, text);
    if (why && err)
        *why = text;
    return err;
}

inline std::optional<u64> module_symbol_address(const loaded_module *m, const std::string &name)
{
    u64 a;
    if (!module_find_symbol(m, name.c_str(), &a))
        return std::nullopt;
    return a;
}

inline std::optional<module_orc_row> module_orc_find(const loaded_module *m, u64 addr)
{
    module_orc_row row;
    if (!module_orc_lookup(m, addr, &row))
        return std::nullopt;
    return row;
}
#endif

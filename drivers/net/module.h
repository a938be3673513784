// What a module source declares about itself: information keys, parameters
// and its load and unload functions, in the sections the module file format
// gives them.
#pragma once

#include "drivers/net/hostkernel.h"

#define MODULE_STRINGIFY_(x) #x
#define MODULE_STRINGIFY(x) MODULE_STRINGIFY_(x)

// Keys are emitted as top-level assembly so that they keep source order
// inside .modinfo; the texts must not contain double quotes.
#define MODULE_INFO(tag, text)                                                                               \
    asm(".pushsection .modinfo,\"a\"\n\t.asciz \"" #tag "=" text "\"\n\t.popsection")

#define MODULE_ALIAS(text) MODULE_INFO(alias, text)
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_PARM_DESC(name, text) MODULE_INFO(parm, #name ":" text)
#define MODULE_ALIAS_RTNL_LINK(kind) MODULE_ALIAS("rtnl-link-" kind)

extern "C" module __this_module;

// An int parameter: its record in __param and its name in .rodata. The
// "parmtype=" key is emitted separately so the source decides its place.
#define module_param_int(name, perm)                                                                         \
    static const char __param_str_##name[] asm("__param_str_" #name) = #name;                                \
    [[gnu::section("__param"), gnu::used, gnu::aligned(8)]] static const kernel_param __param_##name asm(    \
        "__param_" #name) = {__param_str_##name, &__this_module, &param_ops_int, (perm), -1, 0, 0, &name}
#define MODULE_PARM_TYPE(name, type) MODULE_INFO(parmtype, #name ":" type)

// The load and unload functions get their global entry names, and one
// pointer each in .init.data and .exit.data keeps them referenced. The
// pointers are plain variables so that both sections are writable data.
#define module_init(fn)                                                                                      \
    extern "C" int init_module() noexcept __attribute__((alias(#fn)));                                       \
    [[gnu::section(".init.data"), gnu::used]] static int (*__initcall_##fn)() asm("__initcall_" #fn) = fn
#define module_exit(fn)                                                                                      \
    extern "C" void cleanup_module() noexcept __attribute__((alias(#fn)));                                   \
    [[gnu::section(".exit.data"), gnu::used]] static void (*__exitcall_##fn)() asm("__exitcall_" #fn) = fn

// An exported symbol: a 12-byte __ksymtab entry of three place-relative
// offsets (symbol, name, namespace) and the name followed by the empty
// namespace text in __ksymtab_strings. module_postlink sorts the entries by
// name. The symbol must have external C linkage.
#define EXPORT_SYMBOL(sym)                                                                                   \
    asm(".pushsection __ksymtab_strings,\"a\"\n"                                                             \
        "__kstrtab_" #sym ":\n\t.asciz \"" #sym "\"\n"                                                       \
        "__kstrtabns_" #sym ":\n\t.asciz \"\"\n"                                                             \
        ".popsection\n"                                                                                      \
        ".pushsection __ksymtab,\"a\"\n\t.balign 4\n"                                                        \
        "__ksymtab_" #sym ":\n"                                                                              \
        "\t.long " #sym " - .\n"                                                                             \
        "\t.long __kstrtab_" #sym " - .\n"                                                                   \
        "\t.long __kstrtabns_" #sym " - .\n"                                                                 \
        ".popsection")

#define __init [[gnu::section(".init.text")]]
#define __exit [[gnu::section(".exit.text")]]
#define __initdata [[gnu::section(".init.data")]]
#define __read_mostly [[gnu::section(".data..read_mostly")]]

// This CPU's copy of a per-CPU object: the host keeps this CPU's offset from
// the per-CPU template in the per-CPU variable this_cpu_off, reached through
// the gs segment.
template <typename T> inline T *this_cpu_ptr(T *template_ptr)
{
    unsigned long off;
    asm("movq %%gs:this_cpu_off, %0" : "=r"(off));
    return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(template_ptr) + off);
}

// The reschedule point offered between long steps.
inline void cond_resched() { __SCT__cond_resched(); }

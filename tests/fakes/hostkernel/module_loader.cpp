// The module loader, freestanding: everything it needs of its host comes
// through loader_env.h, so the same file runs in the hosted tests and in the
// bare-metal test kernel. Every check runs before any module code does, and
// every read of the file is bounded by the file.
#include "tests/fakes/hostkernel/module_loader.h"

#include "arch/elf64.h"
#include "drivers/net/hostkernel.h"
#include "tests/fakes/hostkernel/loader_env.h"
#include "tools/module/module_signature.h"
#include "tools/module/orc_format.h"

extern "C" {
// Turns a signed relocatable x86-64 module file into running code inside the host.
// module_load_file and module_check_file share prepare, which checks the signature, parses the ELF
// image, places the sections, binds symbols, relocates, verifies and patches code sites, publishes
// exports, protects the pages and sets parameters, in that order. A refusal keeps its first reason
// and ends in discard, which copes with a half-filled loaded_module because the record starts
// zeroed. The module list, exports and totals are shared under loader_lock, which is not held
// while module code runs. Lookups and debug-site switching work on a loaded module until
// module_unload frees it.
void *memcpy(void *dst, const void *src, decltype(sizeof 0) n);
void *memset(void *dst, int c, decltype(sizeof 0) n);
int memcmp(const void *a, const void *b, decltype(sizeof 0) n);
}

using namespace elf64;

namespace {

// Negated Linux error numbers, spelled out because a freestanding build has no errno header to
// take them from.
constexpr int E_NOENT = -2, E_NOEXEC = -8, E_NOMEM = -12, E_INVAL = -22, E_BADMSG = -74;
// Bounds both a single section and the whole layout, which keeps the layout sums in prepare far
// from overflow.
constexpr u64 MAX_MODULE_BYTES = 64ull << 20;
constexpr u64 PAGE = 4096;

// The records the loader reads inside a loaded module.
constexpr u64 KSYMTAB_ENTRY = 12;
constexpr u64 DYNDBG_DESC = 56;
constexpr u64 DYNDBG_KEY_OFFSET = 40;
constexpr u64 JUMP_ENTRY = 16;
constexpr u64 JUMP_KEY_TAG = 2;  // low bits of a jump entry's key reference
constexpr u32 DYNDBG_LINE_MASK = 0x3ffff;
constexpr u32 DYNDBG_CLASS_SHIFT = 18, DYNDBG_CLASS_MASK = 0x3f;
constexpr u32 DYNDBG_FLAGS_SHIFT = 24;
constexpr u32 DYNDBG_FLAG_PRINT = 0x01;

// The two no-operation forms a jump site may hold; which one is found there decides whether the
// site is later patched with a five-byte or a two-byte jump.
constexpr u8 NOP5[5] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
constexpr u8 NOP2[2] = {0x66, 0x90};
constexpr u8 OP_CALL = 0xe8, OP_JMP = 0xe9, OP_JMP8 = 0xeb, OP_LOCK = 0xf0, OP_NOP = 0x90;

u64 str_len(const char *s)
{
    u64 n = 0;
    while (s[n])
        n++;
    return n;
}

// Returns max when there is no NUL within max bytes, so callers detect an unterminated text by
// comparing the result with the limit they passed.
u64 str_len_bounded(const char *s, u64 max)
{
    u64 n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

// The loop stops at the end of a or at the first difference; the texts are equal only if both have
// reached their NUL there.
bool str_eq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

// Bytes compare as unsigned, so a name with a byte above 0x7f sorts after the ASCII ones. The
// order check on the export table relies on this.
int str_cmp(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return int(u8(*a)) - int(u8(*b));
}

bool str_contains(const char *hay, const char *needle)
{
    u64 n = str_len(needle);
    for (; *hay; hay++)
        if (memcmp(hay, needle, n) == 0 && str_len_bounded(hay, n) == n)
            return true;
    return n == 0;
}

char *str_dup(const char *s)
{
    u64 n = str_len(s);
    char *p = static_cast<char *>(loader_alloc(n + 1));
    if (p)
        memcpy(p, s, n + 1);
    return p;
}

// Zeroed memory for n elements. A count of zero still allocates one element, so null means no
// memory and not an empty table. The limit of 2^40 bytes keeps n * sizeof(T) from wrapping when n
// was derived from a size in the file.
template <typename T> T *alloc_array(u64 n)
{
    if (n == 0)
        n = 1;
    if (n > (1ull << 40) / sizeof(T))
        return nullptr;
    T *p = static_cast<T *>(loader_alloc(n * sizeof(T)));
    if (p)
        memset(static_cast<void *>(p), 0, n * sizeof(T));
    return p;
}

// The reason of a refusal, built without a formatter.
struct reason {
    // Belongs to the caller and must hold LOADER_WHY_LEN bytes.
    char *text;
    int code = 0;
    u64 len = 0;
    // Appends and keeps the text terminated after each call. What does not fit is cut off
    // silently, since one byte stays reserved for the NUL.
    reason &add(const char *s)
    {
        while (*s && len + 1 < LOADER_WHY_LEN)
            text[len++] = *s++;
        text[len] = 0;
        return *this;
    }
    reason &num(s64 v)
    {
        char digits[24];
        int n = 0;
        // Negating v directly would overflow for the smallest s64, so one is added before the
        // negation and put back afterwards as unsigned.
        u64 u = v < 0 ? u64(-(v + 1)) + 1 : u64(v);
        // Digits come out lowest first and are reversed below: 305 is collected as 5, 0, 3. The do
        // loop makes a zero yield one digit.
        do
            digits[n++] = char('0' + u % 10);
        while (u /= 10);
        if (v < 0)
            add("-");
        char out[24];
        for (int i = 0; i < n; i++)
            out[i] = digits[n - 1 - i];
        out[n] = 0;
        return add(out);
    }
};

// Sets the refusal (the first one wins) and returns false.
bool refuse(reason &r, int code, const char *a, const char *b = nullptr, const char *c = nullptr)
{
    // A later, more general refusal cannot replace the reason already given. Returning false lets
    // a caller write "return refuse(...)"; longer messages are continued with add or num on the
    // same reason.
    if (r.code)
        return false;
    r.code = code;
    r.len = 0;
    r.add(a);
    if (b)
        r.add(b);
    if (c)
        r.add(c);
    return false;
}

// The signature length in the trailer is stored big-endian: the bytes 00 00 01 c2 give 450.
u32 be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// Copies the value out because records inside the image need not be aligned for T. The caller must
// know that the address is readable.
template <typename T> T load(u64 addr)
{
    T v;
    memcpy(&v, reinterpret_cast<const void *>(addr), sizeof v);
    return v;
}

// Rounds up to a page boundary and leaves an exact multiple alone: 4096 stays 4096, 4097 becomes
// 8192.
u64 page_up(u64 v) { return (v + PAGE - 1) & ~(PAGE - 1); }
u64 page_down(u64 v) { return v & ~(PAGE - 1); }
bool fits_s32(s64 v) { return v >= -0x80000000ll && v <= 0x7fffffffll; }

// One exported name. The record owns its copy of the name; the owner pointer serves only to find a
// module's records again when they are dropped.
struct export_record {
    export_record *next;
    const loaded_module *owner;
    u64 address;
    char *name;
};

struct dyndbg_site {
    u64 desc;  // address of the descriptor in the module
    int jump_first = 0, jump_count = 0;
};

// A verified jump entry in absolute addresses: where the no-operation is, where the jump leads,
// and the index of its debug site in the module's dyndbg array. short_form marks the two-byte
// form.
struct jump_site {
    u64 code, target;
    int site;
    bool short_form;
};

// Shared state, under loader_lock.
loaded_module *module_list = nullptr;
export_record *exports = nullptr;
int loaded_count = 0;
// Each mapped module counts with its full image size from mapping to release, even after its init
// pages have gone back.
u64 mapped_total = 0;

// The caller holds loader_lock. A miss leaves *addr as it was.
bool export_lookup(const char *name, u64 *addr)
{
    for (export_record *e = exports; e; e = e->next)
        if (str_eq(e->name, name)) {
            *addr = e->address;
            return true;
        }
    return false;
}

// Unlinks and frees each record of one owner; the caller holds loader_lock. Walking by the address
// of the link means that the list head needs no case of its own, and after a removal p stays put
// because the link now names the next record.
void exports_drop(const loaded_module *owner)
{
    export_record **p = &exports;
    while (*p) {
        if ((*p)->owner == owner) {
            export_record *gone = *p;
            *p = gone->next;
            loader_free(gone->name);
            loader_free(gone);
        } else {
            p = &(*p)->next;
        }
    }
}

}  // namespace

// All that is kept about one module. new_module zeroes it and prepare fills it step by step, so
// release can tell from null pointers how far a failed load came. The address ranges are
// half-open. The arrays are separate allocations owned by this record, while record and the
// addresses in the arrays point into the mapped image.
struct loaded_module {
    loaded_module *next;
    char *name;
    u8 *base;
    u64 size;
    u64 text_start, text_end;  // core code
    // .init.text, then .init.data on pages of their own (writable, as the
    // load function may write it); both released after load.
    u64 init_start, init_text_end, init_end;
    u64 ro_start, ro_end, rw_start, rw_end;
    // Once set, the addresses from init_start on are no longer the module's; release and
    // module_owns both depend on it.
    bool init_released;
    // Defined symbols: names in a copy of the string table.
    char *strtab;
    // Offsets into strtab, parallel to sym_addr.
    u64 *sym_name;
    u64 *sym_addr;
    u64 nsyms;
    // Sorted by address and parallel to orc; module_orc_lookup searches it by halves.
    u64 *orc_ip;
    orc_entry *orc;
    u64 norc;
    dyndbg_site *dyndbg;
    int ndyndbg;
    jump_site *jumps;
    int njumps;
    u64 *smp_locks;
    int nsmp_locks;
    module *record;
};

namespace {

// The image is everything before the trailer.
bool check_trailer(const u8 *file, u64 n, u64 *image_len, const u8 **sig, u64 *sig_len, reason &r)
{
    u64 tail = sizeof(module_signature) + MODULE_SIG_MAGIC_LEN;
    if (n < tail || memcmp(file + n - MODULE_SIG_MAGIC_LEN, MODULE_SIG_STRING, MODULE_SIG_MAGIC_LEN) != 0)
        return refuse(r, E_BADMSG, "no signature trailer");
    module_signature info;
    memcpy(&info, file + n - tail, sizeof info);
    if (info.id_type != MODULE_SIG_PKCS7)
        return refuse(r, E_BADMSG, "signature is not in PKCS#7 form");
    // A PKCS#7 block describes its own algorithms and signer, so these fields have to be zero
    // here.
    if (info.algo || info.hash || info.signer_len || info.key_id_len || info.pad[0] || info.pad[1] ||
        info.pad[2])
        return refuse(r, E_BADMSG, "signature information record is malformed");
    u32 len = be32(info.sig_len_be);
    // Compared with what is left in front of the tail, so that the subtractions below cannot wrap.
    if (len == 0 || len > n - tail)
        return refuse(r, E_BADMSG, "signature length outside the file");
    *sig = file + n - tail - len;
    *sig_len = len;
    *image_len = n - tail - len;
    return true;
}

// A checked view of the image. parse copies section headers and symbols into aligned arrays that
// the view owns, while the names stay pointers into the file, which must outlive the view.
struct elf_view {
    const u8 *image = nullptr;
    u64 len = 0;
    Ehdr eh{};
    Shdr *sh = nullptr;
    const char **names = nullptr;
    u32 nsh = 0;
    // Zero stands for none, as section 0 is the reserved null section.
    u32 symtab = 0;
    Sym *syms = nullptr;
    const char **sym_names = nullptr;
    u64 nsyms = 0;

    ~elf_view()
    {
        loader_free(sh);
        loader_free(names);
        loader_free(syms);
        loader_free(sym_names);
    }

    // A name inside a string-table section, checked to end inside it.
    const char *str(u32 table, u64 off, reason &r) const
    {
        // The caller guarantees table < nsh; parse checks e_shstrndx and the symbol table's
        // sh_link before they get here.
        const Shdr &t = sh[table];
        if (t.sh_type != SHT_STRTAB || off >= t.sh_size) {
            refuse(r, E_NOEXEC, "name outside its string table");
            return nullptr;
        }
        const char *s = reinterpret_cast<const char *>(image + t.sh_offset + off);
        // A length equal to the rest of the section means that no NUL was found before its end.
        if (str_len_bounded(s, t.sh_size - off) == t.sh_size - off) {
            refuse(r, E_NOEXEC, "unterminated name");
            return nullptr;
        }
        return s;
    }

    bool parse(const u8 *img, u64 n, reason &r)
    {
        image = img;
        len = n;
        if (n < sizeof eh)
            return refuse(r, E_NOEXEC, "not a relocatable x86-64 ELF64 module");
        memcpy(&eh, img, sizeof eh);
        if (memcmp(eh.e_ident, MAG, sizeof MAG) != 0 || eh.e_ident[EI_CLASS] != CLASS64 ||
            eh.e_ident[EI_DATA] != DATA2LSB || eh.e_type != ET_REL || eh.e_machine != EM_X86_64 ||
            eh.e_shentsize != sizeof(Shdr) || eh.e_phnum != 0)
            return refuse(r, E_NOEXEC, "not a relocatable x86-64 ELF64 module");
        // The section headers must be the last thing in the image, to the byte. The first test
        // keeps the sum in the second from wrapping.
        if (eh.e_shoff > n || eh.e_shoff + u64(eh.e_shnum) * sizeof(Shdr) != n)
            return refuse(r, E_NOEXEC, "image does not end with its section headers");
        nsh = eh.e_shnum;
        sh = alloc_array<Shdr>(nsh);
        names = alloc_array<const char *>(nsh);
        if (!sh || !names)
            return refuse(r, E_NOMEM, "no memory for the section table");
        for (u32 i = 0; i < nsh; i++) {
            Shdr h;
            memcpy(&h, img + eh.e_shoff + u64(i) * sizeof(Shdr), sizeof h);
            // The size is compared with the room behind the offset, not added to it, so a huge
            // size cannot wrap past the test. A section without stored bytes is exempt, which is
            // why code reading contents from the file has to check the type first.
            if (h.sh_type != SHT_NOBITS && h.sh_type != SHT_NULL &&
                (h.sh_offset > n || h.sh_size > n - h.sh_offset))
                return refuse(r, E_NOEXEC, "section outside the image");
            // Nothing of a section without a type is in the file: it
            // cannot be placed either.
            if (h.sh_type == SHT_NULL && (h.sh_flags & SHF_ALLOC))
                return refuse(r, E_NOEXEC, "allocated section without a type");
            // Placement aligns offsets inside a page-aligned mapping, so more than a page could
            // not be honoured. The second half refuses values that are not a power of two; zero
            // passes and is treated as 1 in the layout.
            if (h.sh_addralign > PAGE || (h.sh_addralign & (h.sh_addralign - 1)))
                return refuse(r, E_NOEXEC, "section alignment");
            if (h.sh_type == SHT_SYMTAB)
                symtab = i;
            sh[i] = h;
        }
        if (eh.e_shstrndx >= nsh)
            return refuse(r, E_NOEXEC, "no section names");
        // A second pass, because the name table may come after the sections whose names it holds,
        // and str needs its header already stored.
        for (u32 i = 0; i < nsh; i++)
            if (!(names[i] = str(eh.e_shstrndx, sh[i].sh_name, r)))
                return false;
        if (!symtab || sh[symtab].sh_entsize != sizeof(Sym) || sh[symtab].sh_link >= nsh)
            return refuse(r, E_NOEXEC, "no symbol table");
        nsyms = sh[symtab].sh_size / sizeof(Sym);
        syms = alloc_array<Sym>(nsyms);
        sym_names = alloc_array<const char *>(nsyms);
        if (!syms || !sym_names)
            return refuse(r, E_NOMEM, "no memory for the symbol table");
        for (u64 i = 0; i < nsyms; i++) {
            Sym s;
            memcpy(&s, img + sh[symtab].sh_offset + i * sizeof(Sym), sizeof s);
            // Ordinary indexes are bounded here, so later code can index sections by st_shndx.
            // Reserved values from SHN_LORESERVE up are dealt with in prepare.
            if (s.st_shndx != SHN_UNDEF && s.st_shndx < SHN_LORESERVE && s.st_shndx >= nsh)
                return refuse(r, E_NOEXEC, "symbol in a section that does not exist");
            if (s.st_shndx == SHN_COMMON)
                return refuse(r, E_NOEXEC, "common symbol");
            syms[i] = s;
            if (!(sym_names[i] = str(sh[symtab].sh_link, s.st_name, r)))
                return false;
        }
        return true;
    }

    // The first section of that name, or -1.
    int find(const char *name) const
    {
        for (u32 i = 0; i < nsh; i++)
            if (str_eq(names[i], name))
                return int(i);
        return -1;
    }
};

// The module information keys: finds the values of "name" and "vermagic".
bool read_modinfo(const elf_view &e, const char **name, u64 *name_len, const char **vermagic,
                  u64 *vermagic_len, reason &r)
{
    int idx = e.find(".modinfo");
    if (idx < 0)
        return refuse(r, E_NOEXEC, "no module information");
    const Shdr &h = e.sh[idx];
    // Only stored bytes can be read: a section without contents in the
    // file has no offset worth trusting.
    if (h.sh_type != SHT_PROGBITS)
        return refuse(r, E_NOEXEC, "module information is not stored in the file");
    const char *p = reinterpret_cast<const char *>(e.image + h.sh_offset);
    u64 off = 0;
    *name = *vermagic = nullptr;
    while (off < h.sh_size) {
        u64 n = str_len_bounded(p + off, h.sh_size - off);
        // The last entry must end in a NUL inside the section, as the texts are read in place from
        // the file.
        if (n == h.sh_size - off)
            return refuse(r, E_NOEXEC, "unterminated module information");
        const char *kv = p + off;
        off += n + 1;
        // Empty entries are padding between the texts.
        if (n == 0)
            continue;
        u64 eq = 0;
        while (eq < n && kv[eq] != '=')
            eq++;
        if (eq == n)
            return refuse(r, E_NOEXEC, "module information without a key");
        // eq is the key's length, so the value starts one byte behind it: "name=abc" has n = 8 and
        // gives a value of length 3. If a key occurs twice, the last one counts.
        if (eq == 4 && memcmp(kv, "name", 4) == 0) {
            *name = kv + 5;
            *name_len = n - 5;
        } else if (eq == 8 && memcmp(kv, "vermagic", 8) == 0) {
            *vermagic = kv + 9;
            *vermagic_len = n - 9;
        }
    }
    return true;
}

// The values index the bounds table in prepare; a new kind needs a row there and a place in the
// order list.
enum class kind { text, ro, rw, init_text, init_data };

bool starts_with(const char *s, const char *prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

// The name is tested before the flags: a section named .init... goes to the part released after
// load, and if it is not code it lands on the writable init pages even when it is read-only in the
// file.
kind classify(const char *name, const Shdr &h)
{
    if (starts_with(name, ".init"))
        return h.sh_flags & SHF_EXECINSTR ? kind::init_text : kind::init_data;
    if (h.sh_flags & SHF_EXECINSTR)
        return kind::text;
    if (h.sh_flags & SHF_WRITE)
        return kind::rw;
    return kind::ro;
}

// Sections whose contents the loader itself reads once they are placed:
// each must be allocated and stored in the file, or the loader would read
// memory that was never given to the module.
constexpr const char *metadata_sections[] = {
    "__mcount_loc",     "__patchable_function_entries",
    ".call_sites",      ".return_sites",
    ".retpoline_sites", ".static_call_sites",
    ".orc_header",      ".orc_unwind",
    ".orc_unwind_ip",   "__param",
    "__ksymtab",        "__ksymtab_strings",
    "__dyndbg",         "__jump_table",
    ".smp_locks",       ".gnu.linkonce.this_module",
};

bool check_metadata_sections(const elf_view &e, reason &r)
{
    // A section that is absent is fine here; the steps that cannot do without one refuse the
    // module themselves.
    for (const char *name : metadata_sections) {
        int idx = e.find(name);
        if (idx < 0)
            continue;
        const Shdr &h = e.sh[idx];
        if (!(h.sh_flags & SHF_ALLOC))
            return refuse(r, E_NOEXEC, "section ", name, " is not loaded");
        if (h.sh_type != SHT_PROGBITS)
            return refuse(r, E_NOEXEC, "section ", name, " is not stored in the file");
    }
    // Records the loader and the host read in place, by their types.
    struct aligned_record {
        const char *name;
        u64 align;
    };
    constexpr aligned_record records[] = {{"__param", alignof(kernel_param)},
                                          {".gnu.linkonce.this_module", alignof(module)}};
    // prepare aligns each section as its header asks, so a smaller alignment could put these
    // records where reading them through a typed pointer is not allowed.
    for (const aligned_record &a : records) {
        int idx = e.find(a.name);
        if (idx >= 0 && e.sh[idx].sh_addralign < a.align)
            return refuse(r, E_NOEXEC, "section ", a.name, " is not aligned for its records");
    }
    return true;
}

// Writes the final addresses into the placed sections. It runs while the whole image is still
// writable and before the site checks, which look at the call targets produced here.
bool apply_relocations(const elf_view &e, const u64 *sec_addr, const u64 *sym_value, const bool *unplaced,
                       const char *modname, reason &r)
{
    for (u32 rs = 0; rs < e.nsh; rs++) {
        const Shdr &rh = e.sh[rs];
        if (rh.sh_type == SHT_REL)
            return refuse(r, E_NOEXEC, "REL relocations");
        if (rh.sh_type != SHT_RELA)
            continue;
        if (rh.sh_link != e.symtab || rh.sh_info >= e.nsh || rh.sh_entsize != sizeof(Rela))
            return refuse(r, E_NOEXEC, "relocation section links");
        u32 target = rh.sh_info;
        if (!(e.sh[target].sh_flags & SHF_ALLOC) || !sec_addr[target])
            continue;  // relocations of information the host does not keep
        for (u64 off = 0; off + sizeof(Rela) <= rh.sh_size; off += sizeof(Rela)) {
            Rela rel;
            memcpy(&rel, e.image + rh.sh_offset + off, sizeof rel);
            u32 type = r_type(rel.r_info);
            u64 si = r_sym(rel.r_info);
            if (si >= e.nsyms)
                return refuse(r, E_NOEXEC, "relocation symbol outside the table");
            // Symbols of debug sections and the like are harmless until a loaded section uses one;
            // there is no address to give it then.
            if (unplaced[si])
                return refuse(r, E_NOEXEC, "loaded code or data refers to a section the host does not load");
            // Types outside the two 8-byte ones count as 4 bytes here; unknown ones are refused in
            // the switch below before anything is written.
            u64 width = type == R_X86_64_64 || type == R_X86_64_PC64 ? 8 : 4;
            // Testing the offset first keeps the subtraction from wrapping. An 8-byte field at
            // offset 12 of a 16-byte section is refused, as only 4 bytes are left.
            if (rel.r_offset > e.sh[target].sh_size || width > e.sh[target].sh_size - rel.r_offset)
                return refuse(r, E_NOEXEC, "relocation outside its section");
            u64 P = sec_addr[target] + rel.r_offset;
            u64 S = sym_value[si];
            u64 A = u64(rel.r_addend);
            void *where = reinterpret_cast<void *>(P);
            switch (type) {
            case R_X86_64_64: {
                u64 v = S + A;
                memcpy(where, &v, 8);
                break;
            }
            case R_X86_64_PC64: {
                u64 v = S + A - P;
                memcpy(where, &v, 8);
                break;
            }
            case R_X86_64_PC32:
            // The processor adds the displacement to the address behind the field, which the usual
            // addend of -4 makes up for. With S = 0x40201000, P = 0x40200011 and A = -4 the field
            // gets 0xfeb, and 0x40200015 + 0xfeb is S again. PLT32 is treated alike, since there
            // is no linkage table here.
            case R_X86_64_PLT32: {
                s64 v = s64(S + A - P);
                if (!fits_s32(v))
                    return refuse(r, E_NOEXEC, "relocation out of reach: ", e.sym_names[si]);
                s32 w = s32(v);
                memcpy(where, &w, 4);
                break;
            }
            case R_X86_64_32S: {
                s64 v = s64(S + A);
                // The processor sign-extends this field to 64 bits, so the address has to survive
                // the cut to 32 bits. This is why loader_map_module must return memory in that
                // range.
                if (!fits_s32(v))
                    return refuse(r, E_NOEXEC,
                                  "absolute reference outside the sign-extended window: ", e.sym_names[si]);
                s32 w = s32(v);
                memcpy(where, &w, 4);
                break;
            }
            default:
                refuse(r, E_NOEXEC, modname, ": Unknown rela relocation: ");
                r.num(type);
                return false;
            }
        }
    }
    return true;
}

// Checks the lists a module carries about its own code, reading them from the placed and relocated
// sections. The check methods come first and patch_code last, because the checks expect the calls
// and jumps that patch_code overwrites.
struct site_checker {
    loaded_module &m;
    const elf_view &e;
    const u64 *sec_addr;
    reason &r;

    bool in_text(u64 a, u64 n) const
    {
        return (a >= m.text_start && a + n <= m.text_end) || (a >= m.init_start && a + n <= m.init_text_end);
    }
    // Used for sites whose addresses are kept after the load: the init code is unmapped by then.
    bool in_core_text(u64 a, u64 n) const { return a >= m.text_start && a + n <= m.text_end; }
    // field is the address of the 4-byte displacement, which counts from the byte behind it. For a
    // call at a, the field is a + 1 and the base a + 5.
    static u64 rel32_target(u64 field) { return field + 4 + s64(load<s32>(field)); }
    static u8 byte(u64 a) { return *reinterpret_cast<const u8 *>(a); }
    bool in_ro(u64 a) const { return a >= m.ro_start && a < m.ro_end; }

    // A list section: its entries, read from where it was placed.
    u64 count(const char *name, u64 entry) const
    {
        int idx = e.find(name);
        return idx < 0 ? 0 : e.sh[idx].sh_size / entry;
    }
    u64 at(const char *name) const
    {
        int idx = e.find(name);
        return idx < 0 ? 0 : sec_addr[idx];
    }
    // Each entry is a 32-bit distance from the entry's own address, not from the start of the
    // section.
    u64 rel32(const char *name, u64 i) const
    {
        u64 a = at(name) + i * 4;
        return a + s64(load<s32>(a));
    }

    // A NUL-terminated text that the module keeps in its read-only data.
    bool module_text(u64 a) const
    {
        if (!in_ro(a))
            return false;
        // The NUL must come before the end of the read-only range, or a reader of the text would
        // run into whatever follows.
        return str_len_bounded(reinterpret_cast<const char *>(a), m.ro_end - a) < m.ro_end - a;
    }

    // Confirms that each listed address holds the instruction its list promises, before patch_code
    // writes to some of them. The three arguments are the host's addresses of the expected
    // targets.
    bool check_code_lists(u64 fentry, u64 return_thunk, u64 cond_resched)
    {
        u64 n = count("__patchable_function_entries", 8);
        for (u64 i = 0; i < n; i++) {
            u64 a = load<u64>(at("__patchable_function_entries") + i * 8);
            if (!in_text(a, 16))
                return refuse(r, E_NOEXEC, "function padding outside the code");
            for (int k = 0; k < 16; k++)
                if (byte(a + k) != OP_NOP)
                    return refuse(r, E_NOEXEC, "function padding is not padding");
        }
        n = count("__mcount_loc", 8);
        for (u64 i = 0; i < n; i++) {
            u64 a = load<u64>(at("__mcount_loc") + i * 8);
            if (!in_text(a, 5) || byte(a) != OP_CALL || rel32_target(a + 1) != fentry)
                return refuse(r, E_NOEXEC, "tracing site is not a call of the tracing hook");
        }
        n = count(".return_sites", 4);
        for (u64 i = 0; i < n; i++) {
            u64 a = rel32(".return_sites", i);
            // A return is either a five-byte jump or a six-byte conditional jump, whose
            // displacement starts one byte later because its opcode has two bytes.
            bool jmp = in_text(a, 5) && byte(a) == OP_JMP && rel32_target(a + 1) == return_thunk;
            bool jcc = in_text(a, 6) && byte(a) == 0x0f && (byte(a + 1) & 0xf0) == 0x80 &&
                       rel32_target(a + 2) == return_thunk;
            if (!jmp && !jcc)
                return refuse(r, E_NOEXEC, "return site is not a jump to the return thunk");
        }
        n = count(".call_sites", 4);
        for (u64 i = 0; i < n; i++) {
            u64 a = rel32(".call_sites", i);
            if (!in_text(a, 5) || byte(a) != OP_CALL)
                return refuse(r, E_NOEXEC, "call site is not a call");
        }
        n = count(".static_call_sites", 4);
        for (u64 i = 0; i < n; i++) {
            u64 a = rel32(".static_call_sites", i);
            if (!in_text(a, 5) || (byte(a) != OP_CALL && byte(a) != OP_JMP))
                return refuse(r, E_NOEXEC, "static-call site is not a call");
            // cond_resched is the only trampoline the loader looks up, so a call of another one is
            // refused.
            if (rel32_target(a + 1) != cond_resched)
                return refuse(r, E_NOEXEC, "static-call site with an unknown trampoline");
        }
        n = count(".retpoline_sites", 4);
        for (u64 i = 0; i < n; i++) {
            u64 a = rel32(".retpoline_sites", i);
            if (!in_text(a, 5) || (byte(a) != OP_CALL && byte(a) != OP_JMP))
                return refuse(r, E_NOEXEC, "indirect-call site is not a thunk call");
        }
        return true;
    }

    // Lock prefixes stay as they are on this host (it has several
    // processors); each listed site must be one.
    bool check_smp_locks()
    {
        u64 n = count(".smp_locks", 4);
        m.smp_locks = alloc_array<u64>(n);
        if (!m.smp_locks)
            return refuse(r, E_NOMEM, "no memory for the lock sites");
        for (u64 i = 0; i < n; i++) {
            u64 a = rel32(".smp_locks", i);
            // Only core code is accepted: these addresses are handed out by module_smp_lock_site
            // for as long as the module is loaded.
            if (!in_core_text(a, 2) || byte(a) != OP_LOCK)
                return refuse(r, E_NOEXEC, "lock site is not a lock prefix");
            m.smp_locks[m.nsmp_locks++] = a;
        }
        return true;
    }

    // Debug-site descriptors and the jump entries that switch them: every
    // site starts off, every jump entry patches a no-operation at a site
    // whose key is a descriptor's.
    bool check_dyndbg()
    {
        u64 ndesc = count("__dyndbg", DYNDBG_DESC);
        int dsec = e.find("__dyndbg");
        if (dsec >= 0 && e.sh[dsec].sh_size % DYNDBG_DESC)
            return refuse(r, E_NOEXEC, "debug-site descriptors");
        int jsec = e.find("__jump_table");
        if (jsec >= 0 && e.sh[jsec].sh_size % JUMP_ENTRY)
            return refuse(r, E_NOEXEC, "jump entries");
        u64 njump = count("__jump_table", JUMP_ENTRY);
        m.dyndbg = alloc_array<dyndbg_site>(ndesc);
        m.jumps = alloc_array<jump_site>(njump);
        if (!m.dyndbg || !m.jumps)
            return refuse(r, E_NOMEM, "no memory for the debug sites");
        u64 dbase = at("__dyndbg");
        for (u64 i = 0; i < ndesc; i++) {
            u64 d = dbase + i * DYNDBG_DESC;
            // The first four words are pointers to texts. They are verified once here, so
            // module_dyndbg_get can return them without a check.
            for (int k = 0; k < 4; k++)
                if (!module_text(load<u64>(d + 8 * k)))
                    return refuse(r, E_NOEXEC, "debug-site text outside the module");
            // The flags, the word at offset 36 and the key at DYNDBG_KEY_OFFSET must be zero, so
            // the descriptor agrees with its jump sites, which must all hold no-operations.
            u32 word = load<u32>(d + 32);
            if ((word >> DYNDBG_FLAGS_SHIFT) != 0 || load<u32>(d + 36) != 0 ||
                load<s32>(d + DYNDBG_KEY_OFFSET) != 0)
                return refuse(r, E_NOEXEC, "debug site enabled before load");
            m.dyndbg[i].desc = d;
        }
        m.ndyndbg = int(ndesc);
        u64 jbase = at("__jump_table");
        for (u64 i = 0; i < njump; i++) {
            u64 j = jbase + i * JUMP_ENTRY;
            // Code and target are 32-bit distances and the key is a 64-bit one, each counted from
            // its own field, hence the added 4 and 8.
            u64 code = j + s64(load<s32>(j));
            u64 target = j + 4 + s64(load<s32>(j + 4));
            u64 keyref = j + 8 + load<u64>(j + 8);
            // The two low bits carry the tag and are masked off below to get the key's address.
            if ((keyref & 3) != JUMP_KEY_TAG)
                return refuse(r, E_NOEXEC, "jump entry without its key tag");
            u64 key = keyref & ~u64(3);
            int site = -1;
            for (u64 k = 0; k < ndesc; k++)
                if (m.dyndbg[k].desc + DYNDBG_KEY_OFFSET == key)
                    site = int(k);
            if (site < 0)
                return refuse(r, E_NOEXEC, "jump entry for a key that is no debug site");
            bool nop5 = in_core_text(code, 5) && memcmp(reinterpret_cast<void *>(code), NOP5, 5) == 0;
            bool nop2 = in_core_text(code, 2) && memcmp(reinterpret_cast<void *>(code), NOP2, 2) == 0;
            if (!nop5 && !nop2)
                return refuse(r, E_NOEXEC, "jump site is not a no-operation");
            if (!in_core_text(target, 1))
                return refuse(r, E_NOEXEC, "jump target outside the code");
            if (nop2) {
                // A two-byte jump reaches -128 to 127 from its end. Code at 0x40200010 and a
                // target at 0x40200030 give 0x1e, which fits.
                s64 d = s64(target - (code + 2));
                if (d < -128 || d > 127)
                    return refuse(r, E_NOEXEC, "jump target out of reach");
            }
            m.jumps[m.njumps++] = {code, target, site, nop2};
        }
        // Group the entries of each site.
        for (int k = 0; k < m.ndyndbg; k++) {
            m.dyndbg[k].jump_first = -1;
            for (int i = 0; i < m.njumps; i++)
                if (m.jumps[i].site == k)
                    m.dyndbg[k].jump_count++;
        }
        return true;
    }

    // Builds the sorted address table for module_orc_lookup from two parallel sections: one
    // distance and one record for each row.
    bool read_orc()
    {
        int hdr = e.find(".orc_header"), ip = e.find(".orc_unwind_ip"), un = e.find(".orc_unwind");
        if (hdr < 0 || ip < 0 || un < 0)
            return refuse(r, E_NOEXEC, "no unwinder records");
        u8 want[ORC_HEADER_SIZE];
        loader_orc_format_hash(want);
        // The hash identifies the record layout, so rows of another layout are refused instead of
        // being misread.
        if (e.sh[hdr].sh_size != sizeof want ||
            memcmp(reinterpret_cast<void *>(sec_addr[hdr]), want, sizeof want) != 0)
            return refuse(r, E_NOEXEC, "unwinder records of another format");
        u64 n = e.sh[ip].sh_size / 4;
        if (e.sh[un].sh_size != n * sizeof(orc_entry))
            return refuse(r, E_NOEXEC, "unwinder tables disagree");
        m.orc_ip = alloc_array<u64>(n);
        m.orc = alloc_array<orc_entry>(n);
        if (!m.orc_ip || !m.orc)
            return refuse(r, E_NOMEM, "no memory for the unwinder records");
        for (u64 i = 0; i < n; i++) {
            u64 a = rel32(".orc_unwind_ip", i);
            // A row may sit exactly on the end of a code range, where it closes the row before it.
            if (!in_text(a, 0) && a != m.text_end && a != m.init_text_end)
                return refuse(r, E_NOEXEC, "unwinder record outside the code");
            orc_entry o;
            memcpy(&o, reinterpret_cast<void *>(sec_addr[un] + i * sizeof o), sizeof o);
            // Insertion keeps the rows sorted by address.
            u64 k = i;
            // The strict comparison keeps rows of equal address in file order, and the lookup then
            // finds the later one. Rows that are already sorted cost one comparison each.
            while (k > 0 && m.orc_ip[k - 1] > a) {
                m.orc_ip[k] = m.orc_ip[k - 1];
                m.orc[k] = m.orc[k - 1];
                k--;
            }
            m.orc_ip[k] = a;
            m.orc[k] = o;
        }
        // Set only when all rows are in.
        m.norc = n;
        return true;
    }

    // This host runs without tracing and without return mitigation.
    void patch_code()
    {
        u64 n = count("__mcount_loc", 8);
        for (u64 i = 0; i < n; i++)
            memcpy(reinterpret_cast<void *>(load<u64>(at("__mcount_loc") + i * 8)), NOP5, 5);
        static constexpr u8 RET[5] = {0xc3, 0xcc, 0xcc, 0xcc, 0xcc};
        n = count(".return_sites", 4);
        for (u64 i = 0; i < n; i++) {
            u64 a = rel32(".return_sites", i);
            // Conditional jumps are left alone and still reach the host's return thunk.
            if (byte(a) == OP_JMP)
                memcpy(reinterpret_cast<void *>(a), RET, 5);
        }
    }
};

// Verifies the parameter records and then applies the text, words of the form name=value split at
// spaces, with no quoting. It runs no module code, but the host's set operation writes into the
// module's variables. All records are checked first, even when the text is empty.
bool set_parameters(const loaded_module &m, const elf_view &e, const u64 *sec_addr, const char *params,
                    reason &r)
{
    int idx = e.find("__param");
    u64 nrec = 0;
    u64 base = 0;
    if (idx >= 0) {
        if (e.sh[idx].sh_size % sizeof(kernel_param))
            return refuse(r, E_NOEXEC, "parameter records");
        nrec = e.sh[idx].sh_size / sizeof(kernel_param);
        base = sec_addr[idx];
        // Stays zero if the host has no such symbol; a null ops pointer would then match, which is
        // why ops is tested again before the call.
        u64 int_ops = 0;
        loader_host_symbol("param_ops_int", &int_ops);
        for (u64 i = 0; i < nrec; i++) {
            const auto *kp = reinterpret_cast<const kernel_param *>(base + i * sizeof(kernel_param));
            // The host calls its own operations on the module's variable and
            // reads the module's name text: all must be what they claim.
            u64 name = reinterpret_cast<u64>(kp->name), arg = reinterpret_cast<u64>(kp->arg);
            if (name < m.ro_start || name >= m.ro_end ||
                str_len_bounded(kp->name, m.ro_end - name) == m.ro_end - name)
                return refuse(r, E_NOEXEC, "parameter name outside the module");
            if (reinterpret_cast<u64>(kp->ops) != int_ops)
                return refuse(r, E_NOEXEC, "parameter ", kp->name, " of a type this host lacks");
            if (arg < m.rw_start || arg + sizeof(int) > m.rw_end)
                return refuse(r, E_NOEXEC, "parameter ", kp->name, " outside the module's data");
        }
    }
    const char *p = params ? params : "";
    char word[128];
    while (*p) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        u64 n = 0;
        while (p[n] && p[n] != ' ')
            n++;
        // The word and its NUL must fit, so 127 characters are the most.
        if (n >= sizeof word)
            return refuse(r, E_INVAL, m.name, ": parameter too long");
        memcpy(word, p, n);
        word[n] = 0;
        p += n;
        char *value = word;
        while (*value && *value != '=')
            value++;
        // Splits the word in place: "debug=3" becomes the name debug and the value 3. Without an
        // equals sign value points at the NUL, so the operation gets an empty text.
        if (*value)
            *value++ = 0;
        const kernel_param *kp = nullptr;
        for (u64 i = 0; i < nrec; i++) {
            const auto *c = reinterpret_cast<const kernel_param *>(base + i * sizeof(kernel_param));
            if (str_eq(word, c->name))
                kp = c;
        }
        // An unknown parameter is logged and skipped and does not fail the load, while a known one
        // with a bad value does.
        if (!kp) {
            char line[LOADER_WHY_LEN];
            reason msg{line};
            msg.add(m.name).add(": unknown parameter '").add(word).add("' ignored\n");
            loader_log(line);
            continue;
        }
        if (!kp->ops || !kp->ops->set || kp->ops->set(value, kp) != 0) {
            refuse(r, E_INVAL, m.name, ": '", value);
            r.add("' invalid for parameter '").add(word).add("'");
            return false;
        }
    }
    return true;
}

// Sets the protection of the pages that [start, end) touches.
bool protect_pages(u64 start, u64 end, int prot)
{
    // Rounds outwards to whole pages. That cannot touch a neighbour, because the layout starts
    // each kind of section on a page of its own.
    u64 page = page_down(start);
    return loader_protect(reinterpret_cast<void *>(page), page_up(end) - page, prot);
}

bool protect(u64 start, u64 end, int prot, reason &r)
{
    // An empty range is skipped: it has no page of its own, and its start can coincide with that
    // of the next kind.
    if (end > start && !protect_pages(start, end, prot))
        return refuse(r, E_NOMEM, "cannot protect the module's memory");
    return true;
}

// Frees the image and all that the record owns, for failed loads as well as finished ones, so
// loader_free has to accept null. It takes loader_lock itself, and the module's exports must be
// gone already.
void release(loaded_module *m)
{
    if (m->base) {
        u64 size = m->size;
        // The init pages at the end went back after the load; unmapping them again could hit a
        // module placed there since.
        if (m->init_released)
            size = page_down(m->init_start) - reinterpret_cast<u64>(m->base);
        loader_unmap_module(m->base, size);
        loader_lock();
        mapped_total -= m->size;
        loader_unlock();
    }
    loader_free(m->name);
    loader_free(m->strtab);
    loader_free(m->sym_name);
    loader_free(m->sym_addr);
    loader_free(m->orc_ip);
    loader_free(m->orc);
    loader_free(m->dyndbg);
    loader_free(m->jumps);
    loader_free(m->smp_locks);
    loader_free(m);
}

// Every step of a load before the module's code runs; false with the reason.
bool prepare(loaded_module &m, const u8 *file, u64 file_len, const char *params, reason &r)
{
    const u8 *sig = nullptr;
    u64 sig_len = 0, image_len = 0;
    // From here on only image_len bytes are looked at, the same ones the signature covers, so
    // nothing from the trailer is taken for module content.
    if (!check_trailer(file, file_len, &image_len, &sig, &sig_len, r))
        return false;
    const char *sig_why = nullptr;
    if (int err = loader_verify_signature(file, image_len, sig, sig_len, &sig_why))
        return refuse(r, err, sig_why ? sig_why : "signature rejected");

    elf_view e;
    if (!e.parse(file, image_len, r))
        return false;
    const char *name = nullptr, *vermagic = nullptr;
    u64 name_len = 0, vermagic_len = 0;
    if (!read_modinfo(e, &name, &name_len, &vermagic, &vermagic_len, r))
        return false;
    if (!name || name_len == 0)
        return refuse(r, E_NOEXEC, "module without a name");
    if (name_len >= MODULE_NAME_LEN)
        return refuse(r, E_NOEXEC, "module name too long");
    // Copied early because the messages below begin with the name; release frees it.
    m.name = static_cast<char *>(loader_alloc(name_len + 1));
    if (!m.name)
        return refuse(r, E_NOMEM, "no memory");
    memcpy(m.name, name, name_len);
    m.name[name_len] = 0;
    const char *want = loader_vermagic();
    // The lengths are compared first, so neither text can pass as a prefix of the other.
    if (!vermagic || vermagic_len != str_len(want) || memcmp(vermagic, want, vermagic_len) != 0) {
        refuse(r, E_NOEXEC, m.name, ": version magic '");
        for (u64 i = 0; vermagic && i < vermagic_len; i++) {
            char c[2] = {vermagic[i], 0};
            r.add(c);
        }
        r.add("' should be '").add(want).add("'");
        return false;
    }
    if (!check_metadata_sections(e, r))
        return false;

    // Layout: code, read-only data, writable data, then the init part,
    // each on its own pages.
    u64 *offset = alloc_array<u64>(e.nsh);
    bool *placed = alloc_array<bool>(e.nsh);
    u64 *sec_addr = alloc_array<u64>(e.nsh);
    u64 *sym_value = alloc_array<u64>(e.nsyms);
    int *sym_section = alloc_array<int>(e.nsyms);
    bool *unplaced = alloc_array<bool>(e.nsyms);
    // Frees the six tables on each way out, the early returns included.
    struct scratch {
        void *p[6];
        ~scratch()
        {
            for (void *q : p)
                loader_free(q);
        }
    } hold{{offset, placed, sec_addr, sym_value, sym_section, unplaced}};
    if (!offset || !placed || !sec_addr || !sym_value || !sym_section || !unplaced)
        return refuse(r, E_NOMEM, "no memory for the layout");

    u64 cursor = 0;
    u64 bounds[5][2] = {};
    constexpr kind order[] = {kind::text, kind::ro, kind::rw, kind::init_text, kind::init_data};
    // A page boundary before each kind lets protections differ: with 0x1234 bytes of code, the
    // read-only data starts at 0x2000. The init kinds come last so that they can be unmapped as
    // one tail.
    for (kind k : order) {
        cursor = page_up(cursor);
        bounds[int(k)][0] = cursor;
        for (u32 i = 1; i < e.nsh; i++) {
            const Shdr &h = e.sh[i];
            if (!(h.sh_flags & SHF_ALLOC) || str_eq(e.names[i], ".modinfo") || classify(e.names[i], h) != k)
                continue;
            if (h.sh_size > MAX_MODULE_BYTES)
                return refuse(r, E_NOEXEC, "section ", e.names[i], " too large");
            u64 a = h.sh_addralign ? h.sh_addralign : 1;
            // Rounds up to the section's alignment: 0x1234 with alignment 16 becomes 0x1240.
            cursor = (cursor + a - 1) / a * a;
            offset[i] = cursor;
            // Kept apart from the offset because the first section placed has offset 0.
            placed[i] = true;
            cursor += h.sh_size;
            if (cursor > MAX_MODULE_BYTES)
                return refuse(r, E_NOEXEC, "module too large");
        }
        bounds[int(k)][1] = cursor;
    }
    u64 total = page_up(cursor);
    if (total == 0)
        return refuse(r, E_NOEXEC, "nothing to load");

    // Symbols, before any memory is taken: an unknown one refuses the module.
    for (u64 i = 1; i < e.nsyms; i++) {
        const Sym &s = e.syms[i];
        sym_section[i] = -1;
        if (s.st_shndx == SHN_UNDEF) {
            if (!*e.sym_names[i])
                continue;
            // The host's own symbols are tried before the exports of other modules.
            if (loader_host_symbol(e.sym_names[i], &sym_value[i]))
                continue;
            loader_lock();
            bool found = export_lookup(e.sym_names[i], &sym_value[i]);
            loader_unlock();
            if (!found) {
                refuse(r, E_NOENT, m.name, ": Unknown symbol ", e.sym_names[i]);
                r.add(" (err -2)");
                return false;
            }
        } else if (s.st_shndx == SHN_ABS) {
            sym_value[i] = s.st_value;
        } else if (s.st_shndx < SHN_LORESERVE) {
            if (!placed[s.st_shndx] && st_type(s.st_info) != STT_SECTION &&
                (e.sh[s.st_shndx].sh_flags & SHF_ALLOC) && !str_eq(e.names[s.st_shndx], ".modinfo"))
                return refuse(r, E_NOEXEC, "symbol in a section that is not loaded");
            // The address follows once the image is mapped; until then the section index is kept.
            sym_section[i] = s.st_shndx;
        } else {
            return refuse(r, E_NOEXEC, "symbol with a special section index");
        }
    }

    m.base = static_cast<u8 *>(loader_map_module(total));
    if (!m.base)
        return refuse(r, E_NOMEM, "no room for the module where its code model reaches");
    m.size = total;
    // Counted as soon as base is set, since release subtracts the size whenever there is a base.
    loader_lock();
    mapped_total += total;
    loader_unlock();
    u64 base = reinterpret_cast<u64>(m.base);
    for (u32 i = 1; i < e.nsh; i++) {
        if (!placed[i])
            continue;
        sec_addr[i] = base + offset[i];
        // Sections without stored bytes need no work, because loader_map_module returns
        // zero-filled memory.
        if (e.sh[i].sh_type != SHT_NOBITS)
            memcpy(reinterpret_cast<void *>(sec_addr[i]), file + e.sh[i].sh_offset, e.sh[i].sh_size);
    }

    // The module's own symbol table, kept for inspection.
    const Shdr &strh = e.sh[e.sh[e.symtab].sh_link];
    m.strtab = static_cast<char *>(loader_alloc(strh.sh_size + 1));
    m.sym_name = alloc_array<u64>(e.nsyms);
    m.sym_addr = alloc_array<u64>(e.nsyms);
    if (!m.strtab || !m.sym_name || !m.sym_addr)
        return refuse(r, E_NOMEM, "no memory for the symbols");
    memcpy(m.strtab, e.image + strh.sh_offset, strh.sh_size);
    m.strtab[strh.sh_size] = 0;
    for (u64 i = 1; i < e.nsyms; i++)
        if (sym_section[i] >= 0) {
            if (!placed[sym_section[i]]) {
                // Not an error by itself: apply_relocations refuses it only if a loaded section
                // refers to it.
                unplaced[i] = true;
                continue;
            }
            sym_value[i] = sec_addr[sym_section[i]] + e.syms[i].st_value;
            // Section symbols and nameless ones get an address for the relocations but stay out of
            // the table for lookups.
            if (st_type(e.syms[i].st_info) != STT_SECTION && *e.sym_names[i]) {
                m.sym_name[m.nsyms] = e.syms[i].st_name;
                m.sym_addr[m.nsyms++] = sym_value[i];
            }
        }
    m.text_start = base + bounds[int(kind::text)][0];
    m.text_end = base + bounds[int(kind::text)][1];
    m.ro_start = base + bounds[int(kind::ro)][0];
    m.ro_end = base + bounds[int(kind::ro)][1];
    m.rw_start = base + bounds[int(kind::rw)][0];
    m.rw_end = base + bounds[int(kind::rw)][1];
    m.init_start = base + bounds[int(kind::init_text)][0];
    m.init_text_end = base + bounds[int(kind::init_text)][1];
    m.init_end = base + bounds[int(kind::init_data)][1];

    if (!apply_relocations(e, sec_addr, sym_value, unplaced, m.name, r))
        return false;
    // Preset to zero, as a failed lookup leaves them unchanged.
    u64 fentry = 0, return_thunk = 0, cond_resched = 0;
    loader_host_symbol("__fentry__", &fentry);
    loader_host_symbol("__x86_return_thunk", &return_thunk);
    loader_host_symbol("__SCT__cond_resched", &cond_resched);
    site_checker sites{m, e, sec_addr, r};
    if (!sites.check_code_lists(fentry, return_thunk, cond_resched) || !sites.check_smp_locks() ||
        !sites.check_dyndbg() || !sites.read_orc())
        return false;
    sites.patch_code();

    int rec_sec = e.find(".gnu.linkonce.this_module");
    u64 rec = 0;
    // The record's symbol has to lie at the start of its section and the size has to match the
    // host's type, because the host reads the record in place.
    if (rec_sec < 0 || !module_find_symbol(&m, "__this_module", &rec) ||
        e.sh[rec_sec].sh_size != sizeof(module) || rec != sec_addr[rec_sec])
        return refuse(r, E_NOEXEC, "no module record");
    m.record = reinterpret_cast<module *>(rec);
    // A full MODULE_NAME_LEN without a NUL means unterminated, and this is tested before str_eq
    // reads the name.
    if (str_len_bounded(m.record->name, MODULE_NAME_LEN) == MODULE_NAME_LEN ||
        !str_eq(m.name, m.record->name))
        return refuse(r, E_NOEXEC, "module record names another module");
    auto in_code = [&](u64 a) {
        return (a >= m.text_start && a < m.text_end) || (a >= m.init_start && a < m.init_text_end);
    };
    if ((m.record->init && !in_code(reinterpret_cast<u64>(m.record->init))) ||
        (m.record->exit && !in_code(reinterpret_cast<u64>(m.record->exit))))
        return refuse(r, E_NOEXEC, "load or unload function outside the module's code");

    // The export records of this module, for the modules that bind to it.
    if (int ks = e.find("__ksymtab"); ks >= 0) {
        if (e.sh[ks].sh_size % KSYMTAB_ENTRY)
            return refuse(r, E_NOEXEC, "export table entries");
        const char *previous = nullptr;
        for (u64 off = 0; off < e.sh[ks].sh_size; off += KSYMTAB_ENTRY) {
            u64 entry = sec_addr[ks] + off;
            // An entry is three 32-bit distances, to the symbol, its name and its namespace, each
            // counted from its own field.
            u64 sym = entry + s64(load<s32>(entry));
            u64 name_at = entry + 4 + s64(load<s32>(entry + 4));
            u64 ns_at = entry + 8 + s64(load<s32>(entry + 8));
            if (!module_owns(&m, name_at) || !module_owns(&m, sym) || !module_owns(&m, ns_at))
                return refuse(r, E_NOEXEC, "export table entry outside the module");
            u64 room = base + m.size - name_at;
            const char *text = reinterpret_cast<const char *>(name_at);
            if (str_len_bounded(text, room) == room ||
                str_len_bounded(reinterpret_cast<const char *>(ns_at), base + m.size - ns_at) ==
                    base + m.size - ns_at)
                return refuse(r, E_NOEXEC, "export name runs off the module");
            if (*reinterpret_cast<const char *>(ns_at))
                return refuse(r, E_NOEXEC, "export in a namespace this host lacks: ", text);
            // Strictly ascending order also rules out the same name twice within one table.
            if (previous && str_cmp(text, previous) <= 0)
                return refuse(r, E_NOEXEC, "export table is not sorted by name");
            previous = text;
            u64 dummy;
            if (loader_host_symbol(text, &dummy))
                return refuse(r, E_NOEXEC, m.name, ": exports duplicate symbol ", text);
            auto *rec_e = static_cast<export_record *>(loader_alloc(sizeof(export_record)));
            char *copy = str_dup(text);
            if (!rec_e || !copy) {
                loader_free(rec_e);
                loader_free(copy);
                return refuse(r, E_NOMEM, "no memory for the exports");
            }
            *rec_e = {nullptr, &m, sym, copy};
            // Lookup and insertion share one hold of the lock, so two loads at the same time
            // cannot both publish a name. If a later step fails, discard takes the records out
            // again by their owner.
            loader_lock();
            u64 other;
            bool dup = export_lookup(text, &other);
            if (!dup) {
                rec_e->next = exports;
                exports = rec_e;
            }
            loader_unlock();
            if (dup) {
                loader_free(rec_e);
                loader_free(copy);
                return refuse(r, E_NOEXEC, m.name, ": exports duplicate symbol ", text);
            }
        }
    }

    // Code becomes executable and no longer writable; read-only data
    // read-only.
    if (!protect(m.text_start, m.text_end, LOADER_PROT_READ | LOADER_PROT_EXEC, r) ||
        !protect(m.ro_start, m.ro_end, LOADER_PROT_READ, r) ||
        !protect(m.init_start, m.init_text_end, LOADER_PROT_READ | LOADER_PROT_EXEC, r))
        return false;

    return set_parameters(m, e, sec_addr, params, r);
}

void forget_exports(const loaded_module *m)
{
    loader_lock();
    exports_drop(m);
    loader_unlock();
}

// A zeroed record for one module; null, with the reason, when there is no
// memory for it.
loaded_module *new_module(char why[LOADER_WHY_LEN])
{
    auto *m = static_cast<loaded_module *>(loader_alloc(sizeof(loaded_module)));
    if (!m) {
        reason{why}.add("no memory");
        return nullptr;
    }
    memset(static_cast<void *>(m), 0, sizeof *m);
    return m;
}

// Takes out a module that is not (or no longer) to stay: its exports, then
// its memory.
void discard(loaded_module *m)
{
    // Exports go first, so that no other load can bind to an address that is about to be unmapped.
    forget_exports(m);
    release(m);
}

}  // namespace

int module_load_file(const u8 *file, u64 file_len, const char *params, loaded_module **out,
                     char why[LOADER_WHY_LEN])
{
    *out = nullptr;
    why[0] = 0;
    loaded_module *m = new_module(why);
    if (!m)
        return E_NOMEM;
    reason r{why};
    if (!prepare(*m, file, file_len, params, r)) {
        discard(m);
        // The fallback makes sure a failure does not return 0.
        return r.code ? r.code : E_NOEXEC;
    }

    loader_enter_module_code();
    // Runs without the loader's lock. A module without a load function counts as loaded, and any
    // result other than zero, positive ones included, is a failure that is passed on to the
    // caller.
    int ret = m->record->init ? m->record->init() : 0;
    if (ret != 0) {
        reason{why}.add(m->name).add(": load function failed with ").num(ret);
        discard(m);
        return ret;
    }
    // The init part is gone for good.
    if (m->init_end > m->init_start) {
        // The init part lies last and starts on its own page, so rounding down takes no core page
        // with it.
        u64 start = page_down(m->init_start);
        loader_unmap_module(reinterpret_cast<void *>(start), page_up(m->init_end) - start);
        m->init_released = true;
    }
    loader_lock();
    // Only a module whose load function succeeded enters the list and the count.
    m->next = module_list;
    module_list = m;
    loaded_count++;
    loader_unlock();
    *out = m;
    return 0;
}

// A full trial of the steps before module code runs, then everything is taken back. Its exports
// are visible for a moment, and a module whose exports are already published by a loaded copy is
// refused for the duplicates.
int module_check_file(const u8 *file, u64 file_len, const char *params, char why[LOADER_WHY_LEN])
{
    why[0] = 0;
    loaded_module *m = new_module(why);
    if (!m)
        return E_NOMEM;
    reason r{why};
    bool ok = prepare(*m, file, file_len, params, r);
    discard(m);
    return ok ? 0 : r.code ? r.code : E_NOEXEC;
}

void module_unload(loaded_module *m)
{
    if (!m)
        return;
    loader_enter_module_code();
    // Called while the module is still complete, with exports and list entry in place, and outside
    // the lock.
    if (m->record->exit)
        m->record->exit();
    loader_lock();
    // exports_drop is called directly because the lock is already held; exports and list entry
    // vanish in the same hold.
    exports_drop(m);
    for (loaded_module **p = &module_list; *p; p = &(*p)->next)
        if (*p == m) {
            *p = m->next;
            break;
        }
    loaded_count--;
    loader_unlock();
    release(m);
}

const char *module_name(const loaded_module *m) { return m->name; }

// A linear search that returns the first match in symbol-table order. Local symbols are included,
// so a name need not be unique.
bool module_find_symbol(const loaded_module *m, const char *name, u64 *addr)
{
    for (u64 i = 0; i < m->nsyms; i++)
        if (str_eq(m->strtab + m->sym_name[i], name)) {
            *addr = m->sym_addr[i];
            return true;
        }
    return false;
}

// The core part runs from base to init_start, padding between the sections included. Init
// addresses count only until the init part is released. executable may be null; if given, it is
// set even when the result is false.
bool module_owns(const loaded_module *m, u64 addr, bool *executable)
{
    u64 base = reinterpret_cast<u64>(m->base);
    bool in_init = addr >= m->init_start && addr < m->init_end;
    bool in_core = addr >= base && addr < m->init_start;
    if (executable)
        *executable = (addr >= m->text_start && addr < m->text_end) ||
                      (in_init && addr < m->init_text_end && !m->init_released);
    return in_core || (in_init && !m->init_released);
}

bool module_orc_lookup(const loaded_module *m, u64 addr, module_orc_row *row)
{
    // The last row at or below the address.
    u64 lo = 0, hi = m->norc;
    // Ends with lo at the first row above addr. For rows 0x10, 0x20, 0x30 and addr 0x25, lo goes
    // to 2, hi comes down to 2, and row lo - 1 is 0x20.
    while (lo < hi) {
        u64 mid = (lo + hi) / 2;
        if (m->orc_ip[mid] <= addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The address lies before the first row, or there are no rows. There is no upper limit: an
    // address behind the last row gets that row.
    if (lo == 0)
        return false;
    const orc_entry &o = m->orc[lo - 1];
    *row = {m->orc_ip[lo - 1], o.sp_offset, o.bp_offset, u8(o.sp_reg), u8(o.bp_reg), u8(o.type)};
    return true;
}

int module_dyndbg_count(const loaded_module *m) { return m->ndyndbg; }

// Reads the descriptor live, so a change made by module_dyndbg_set shows at once. The texts point
// into the module and are valid until it is unloaded.
bool module_dyndbg_get(const loaded_module *m, int index, module_dyndbg_site *out)
{
    if (index < 0 || index >= m->ndyndbg)
        return false;
    u64 d = m->dyndbg[index].desc;
    u32 word = load<u32>(d + 32);
    *out = {reinterpret_cast<const char *>(load<u64>(d + 8)),
            reinterpret_cast<const char *>(load<u64>(d + 24)),
            reinterpret_cast<const char *>(load<u64>(d + 16)),
            word & DYNDBG_LINE_MASK,
            (word >> DYNDBG_CLASS_SHIFT) & DYNDBG_CLASS_MASK,
            ((word >> DYNDBG_FLAGS_SHIFT) & DYNDBG_FLAG_PRINT) != 0,
            m->dyndbg[index].jump_count};
    return true;
}

// Switches each site that passes both filters, where a null filter lets all pass, and returns how
// many did. The descriptor's flag, its key and the jump sites change together. The code pages are
// not executable while they are patched and no lock is taken, so no thread may be running the
// module's code during the call.
int module_dyndbg_set(loaded_module *m, const char *function, const char *format_part, bool on)
{
    int matched = 0;
    bool writable = false;
    for (int k = 0; k < m->ndyndbg; k++) {
        module_dyndbg_site s;
        module_dyndbg_get(m, k, &s);
        if ((function && !str_eq(function, s.function)) ||
            (format_part && !str_contains(s.format, format_part)))
            continue;
        matched++;
        u64 d = m->dyndbg[k].desc;
        u32 word = load<u32>(d + 32);
        word = on ? word | DYNDBG_FLAG_PRINT << DYNDBG_FLAGS_SHIFT
                  : word & ~(DYNDBG_FLAG_PRINT << DYNDBG_FLAGS_SHIFT);
        memcpy(reinterpret_cast<void *>(d + 32), &word, 4);
        s32 enabled = on ? 1 : 0;
        memcpy(reinterpret_cast<void *>(d + DYNDBG_KEY_OFFSET), &enabled, 4);
        // Opened once at the first match and closed once after the loop, however many sites match.
        if (!writable) {
            protect_pages(m->text_start, m->text_end, LOADER_PROT_READ | LOADER_PROT_WRITE);
            writable = true;
        }
        for (int i = 0; i < m->njumps; i++) {
            const jump_site &j = m->jumps[i];
            if (j.site != k)
                continue;
            u8 *code = reinterpret_cast<u8 *>(j.code);
            if (j.short_form) {
                // The displacement counts from the end of the two-byte jump; check_dyndbg has made
                // sure that it fits in one byte.
                u8 jmp[2] = {OP_JMP8, u8(s8(s64(j.target - (j.code + 2))))};
                memcpy(code, on ? jmp : NOP2, 2);
            } else {
                // Needs no range check: both ends lie in the core code, which is at most
                // MAX_MODULE_BYTES long.
                s32 d32 = s32(s64(j.target - (j.code + 5)));
                u8 jmp[5] = {OP_JMP};
                memcpy(jmp + 1, &d32, 4);
                memcpy(code, on ? jmp : NOP5, 5);
            }
        }
    }
    // Without a match the pages were never opened and are left alone.
    if (writable)
        protect_pages(m->text_start, m->text_end, LOADER_PROT_READ | LOADER_PROT_EXEC);
    return matched;
}

int module_smp_lock_count(const loaded_module *m) { return m->nsmp_locks; }

bool module_smp_lock_site(const loaded_module *m, int index, u64 *addr)
{
    if (index < 0 || index >= m->nsmp_locks)
        return false;
    *addr = m->smp_locks[index];
    return true;
}

// Counts finished loads only; a module still in its load function is not in it yet.
int module_count()
{
    loader_lock();
    int n = loaded_count;
    loader_unlock();
    return n;
}

u64 module_mapped_bytes()
{
    loader_lock();
    u64 n = mapped_total;
    loader_unlock();
    return n;
}

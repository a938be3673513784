#include "tests/fakes/hostkernel/module_loader.h"

#include <elf.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "tests/fakes/hostkernel/hostkernel_control.h"
#include "tools/module/module_signature.h"
#include "tools/module/orc_format.h"

namespace {

constexpr int E_NOENT = -2, E_NOEXEC = -8, E_NOMEM = -12, E_INVAL = -22, E_BADMSG = -74,
              E_NOKEY = -126, E_KEYREJECTED = -129;

// The window modules live in: sign-extended 32-bit addresses reach it, and
// so does a 32-bit displacement from the host's own image, which the test
// programs link at a fixed low address.
constexpr u64 WINDOW_START = 0x40000000;
constexpr u64 WINDOW_END = 0x7fff0000;
constexpr u64 WINDOW_STEP = 0x200000;
constexpr u64 MAX_MODULE_BYTES = 64ull << 20;

std::mutex loader_mutex;
std::vector<u8> trusted_cert;
int loaded_count = 0;
u64 mapped_total = 0;

struct exported {
    u64 address;
    const loaded_module *owner;
};
std::map<std::string, exported> module_exports;

struct region {
    u8 *base = nullptr;
    u64 size = 0;
};

}  // namespace

struct loaded_module {
    std::string name;
    region all;
    u64 text_start = 0, text_end = 0;        // core code
    // .init.text, then .init.data on pages of its own (writable, as the load
    // function may write it); both released after load.
    u64 init_start = 0, init_text_end = 0, init_end = 0;
    u64 ro_start = 0, ro_end = 0, rw_start = 0, rw_end = 0;
    bool init_released = false;
    std::map<std::string, u64> symbols;      // defined symbols
    std::vector<std::pair<u64, orc_entry>> orc;
    module *record = nullptr;
};

namespace {

struct load_error {
    int code;
    std::string why;
};

[[noreturn]] void fail(int code, std::string why) { throw load_error{code, std::move(why)}; }

u32 be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// The image is everything before the trailer.
size_t check_trailer(const std::vector<u8> &file, const u8 **sig, size_t *sig_len) {
    size_t tail = sizeof(module_signature) + MODULE_SIG_MAGIC_LEN;
    if (file.size() < tail ||
        std::memcmp(file.data() + file.size() - MODULE_SIG_MAGIC_LEN, MODULE_SIG_STRING,
                    MODULE_SIG_MAGIC_LEN) != 0)
        fail(E_BADMSG, "no signature trailer");
    module_signature info;
    std::memcpy(&info, file.data() + file.size() - tail, sizeof info);
    if (info.id_type != MODULE_SIG_PKCS7)
        fail(E_BADMSG, "signature is not in PKCS#7 form");
    if (info.algo || info.hash || info.signer_len || info.key_id_len || info.pad[0] || info.pad[1] ||
        info.pad[2])
        fail(E_BADMSG, "signature information record is malformed");
    u32 n = be32(info.sig_len_be);
    if (n == 0 || n > file.size() - tail)
        fail(E_BADMSG, "signature length outside the file");
    *sig = file.data() + file.size() - tail - n;
    *sig_len = n;
    return file.size() - tail - n;
}

void verify_signature(const u8 *image, size_t image_len, const u8 *sig, size_t sig_len) {
    std::vector<u8> cert_der;
    {
        std::lock_guard g(loader_mutex);
        cert_der = trusted_cert;
    }
    if (cert_der.empty())
        fail(E_NOKEY, "no trusted key for modules");
    const unsigned char *cp = cert_der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &cp, long(cert_der.size())), X509_free);
    const unsigned char *sp = sig;
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &sp, long(sig_len)), CMS_ContentInfo_free);
    if (!cert)
        fail(E_NOKEY, "trusted certificate unreadable");
    if (!cms || sp != sig + sig_len)
        fail(E_BADMSG, "signature block is not one CMS structure");
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || !CMS_is_detached(cms.get()))
        fail(E_BADMSG, "signature block is not detached signed data");
    STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms.get());
    if (sk_CMS_SignerInfo_num(signers) != 1)
        fail(E_BADMSG, "signature must have exactly one signer");
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(signers, 0);
    X509_ALGOR *dig = nullptr, *sigalg = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &sigalg);
    const ASN1_OBJECT *dig_oid = nullptr;
    X509_ALGOR_get0(&dig_oid, nullptr, nullptr, dig);
    if (OBJ_obj2nid(dig_oid) != NID_sha256)
        fail(E_KEYREJECTED, "signature digest is not SHA-256");
    if (CMS_signed_get_attr_count(si) >= 0)
        fail(E_BADMSG, "signature carries signed attributes");

    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)> certs(
        sk_X509_new_null(), [](STACK_OF(X509) *s) { sk_X509_free(s); });
    sk_X509_push(certs.get(), cert.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> content(BIO_new_mem_buf(image, int(image_len)), BIO_free);
    int ok = CMS_verify(cms.get(), certs.get(), nullptr, content.get(), nullptr,
                        CMS_BINARY | CMS_DETACHED | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY);
    if (ok != 1)
        fail(E_KEYREJECTED, "signature does not verify with the trusted key");
}

template <typename T> T get(const u8 *image, size_t len, u64 off) {
    if (off > len || sizeof(T) > len - off)
        fail(E_NOEXEC, "reference outside the image");
    T v;
    std::memcpy(&v, image + off, sizeof v);
    return v;
}

struct elf_view {
    const u8 *image;
    size_t len;
    Elf64_Ehdr eh;
    std::vector<Elf64_Shdr> sh;
    std::vector<std::string> names;
    u32 symtab = 0;
    std::vector<Elf64_Sym> syms;
    std::vector<std::string> sym_names;

    std::string str(u32 table, u64 off) const {
        const Elf64_Shdr &t = sh.at(table);
        if (t.sh_type != SHT_STRTAB || off >= t.sh_size)
            fail(E_NOEXEC, "name outside its string table");
        const char *s = reinterpret_cast<const char *>(image + t.sh_offset + off);
        size_t n = strnlen(s, t.sh_size - off);
        if (n == t.sh_size - off)
            fail(E_NOEXEC, "unterminated name");
        return std::string(s, n);
    }

    void parse(const u8 *img, size_t n) {
        image = img;
        len = n;
        eh = get<Elf64_Ehdr>(img, n, 0);
        if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
            eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_REL || eh.e_machine != EM_X86_64 ||
            eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_phnum != 0)
            fail(E_NOEXEC, "not a relocatable x86-64 ELF64 module");
        if (eh.e_shoff + u64(eh.e_shnum) * sizeof(Elf64_Shdr) != n)
            fail(E_NOEXEC, "image does not end with its section headers");
        for (u32 i = 0; i < eh.e_shnum; i++) {
            Elf64_Shdr h = get<Elf64_Shdr>(img, n, eh.e_shoff + u64(i) * sizeof(Elf64_Shdr));
            if (h.sh_type != SHT_NOBITS && h.sh_type != SHT_NULL &&
                (h.sh_offset > n || h.sh_size > n - h.sh_offset))
                fail(E_NOEXEC, "section outside the image");
            if (h.sh_addralign > 4096 || (h.sh_addralign & (h.sh_addralign - 1)))
                fail(E_NOEXEC, "section alignment");
            if (h.sh_type == SHT_SYMTAB)
                symtab = i;
            sh.push_back(h);
        }
        if (eh.e_shstrndx >= sh.size())
            fail(E_NOEXEC, "no section names");
        for (const auto &h : sh)
            names.push_back(str(eh.e_shstrndx, h.sh_name));
        if (!symtab || sh[symtab].sh_entsize != sizeof(Elf64_Sym) || sh[symtab].sh_link >= sh.size())
            fail(E_NOEXEC, "no symbol table");
        for (u64 off = 0; off + sizeof(Elf64_Sym) <= sh[symtab].sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym s = get<Elf64_Sym>(img, n, sh[symtab].sh_offset + off);
            if (s.st_shndx != SHN_UNDEF && s.st_shndx < SHN_LORESERVE && s.st_shndx >= sh.size())
                fail(E_NOEXEC, "symbol in a section that does not exist");
            if (s.st_shndx == SHN_COMMON)
                fail(E_NOEXEC, "common symbol");
            syms.push_back(s);
            sym_names.push_back(str(sh[symtab].sh_link, s.st_name));
        }
    }

    int find(const char *name) const {
        for (u32 i = 0; i < names.size(); i++)
            if (names[i] == name)
                return int(i);
        return -1;
    }
};

// The module information keys, in order.
std::vector<std::pair<std::string, std::string>> modinfo(const elf_view &e) {
    int idx = e.find(".modinfo");
    if (idx < 0)
        fail(E_NOEXEC, "no module information");
    const Elf64_Shdr &h = e.sh[idx];
    std::vector<std::pair<std::string, std::string>> keys;
    const char *p = reinterpret_cast<const char *>(e.image + h.sh_offset);
    u64 off = 0;
    while (off < h.sh_size) {
        size_t n = strnlen(p + off, h.sh_size - off);
        if (n == h.sh_size - off)
            fail(E_NOEXEC, "unterminated module information");
        std::string kv(p + off, n);
        off += n + 1;
        if (kv.empty())
            continue;
        size_t eq = kv.find('=');
        if (eq == std::string::npos)
            fail(E_NOEXEC, "module information without a key");
        keys.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    return keys;
}

enum class kind { text, ro, rw, init_text, init_data };

kind classify(const std::string &name, const Elf64_Shdr &h) {
    if (name.rfind(".init", 0) == 0)
        return h.sh_flags & SHF_EXECINSTR ? kind::init_text : kind::init_data;
    if (h.sh_flags & SHF_EXECINSTR)
        return kind::text;
    if (h.sh_flags & SHF_WRITE)
        return kind::rw;
    return kind::ro;
}

u64 page_up(u64 v) { return (v + 4095) & ~u64(4095); }

region map_in_window(u64 size) {
    std::lock_guard g(loader_mutex);
    for (u64 at = WINDOW_START; at + size <= WINDOW_END; at += WINDOW_STEP) {
        void *p = mmap(reinterpret_cast<void *>(at), size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED)
            continue;
        if (p != reinterpret_cast<void *>(at)) {  // an old kernel ignoring the flag
            munmap(p, size);
            continue;
        }
        mapped_total += size;
        return {static_cast<u8 *>(p), size};
    }
    fail(E_NOMEM, "no room for the module in the low 2 GiB window");
}

void unmap(region r) {
    if (!r.base)
        return;
    munmap(r.base, r.size);
    std::lock_guard g(loader_mutex);
    mapped_total -= r.size;
}

bool fits_s32(s64 v) { return v >= INT32_MIN && v <= INT32_MAX; }

void apply_relocations(const elf_view &e, const std::vector<u64> &sec_addr,
                       const std::vector<u64> &sym_value, const std::vector<bool> &unplaced,
                       const std::string &modname) {
    for (u32 r = 0; r < e.sh.size(); r++) {
        const Elf64_Shdr &rh = e.sh[r];
        if (rh.sh_type == SHT_REL)
            fail(E_NOEXEC, "REL relocations");
        if (rh.sh_type != SHT_RELA)
            continue;
        if (rh.sh_link != e.symtab || rh.sh_info >= e.sh.size() || rh.sh_entsize != sizeof(Elf64_Rela))
            fail(E_NOEXEC, "relocation section links");
        u32 target = rh.sh_info;
        if (!(e.sh[target].sh_flags & SHF_ALLOC) || !sec_addr[target])
            continue;  // relocations of information the host does not keep
        for (u64 off = 0; off + sizeof(Elf64_Rela) <= rh.sh_size; off += sizeof(Elf64_Rela)) {
            Elf64_Rela rel = get<Elf64_Rela>(e.image, e.len, rh.sh_offset + off);
            u32 type = ELF64_R_TYPE(rel.r_info);
            u64 si = ELF64_R_SYM(rel.r_info);
            if (si >= sym_value.size())
                fail(E_NOEXEC, "relocation symbol outside the table");
            if (unplaced[si])
                fail(E_NOEXEC, "loaded code or data refers to a section the host does not load");
            u64 width = type == R_X86_64_64 || type == R_X86_64_PC64 ? 8 : 4;
            if (rel.r_offset > e.sh[target].sh_size || width > e.sh[target].sh_size - rel.r_offset)
                fail(E_NOEXEC, "relocation outside its section");
            u64 P = sec_addr[target] + rel.r_offset;
            u64 S = sym_value[si];
            s64 A = rel.r_addend;
            u8 *where = reinterpret_cast<u8 *>(P);
            switch (type) {
            case R_X86_64_64: {
                u64 v = S + u64(A);
                std::memcpy(where, &v, 8);
                break;
            }
            case R_X86_64_PC64: {
                u64 v = S + u64(A) - P;
                std::memcpy(where, &v, 8);
                break;
            }
            case R_X86_64_PC32:
            case R_X86_64_PLT32: {
                s64 v = s64(S + u64(A) - P);
                if (!fits_s32(v))
                    fail(E_NOEXEC, "relocation out of reach: " + e.sym_names[si]);
                s32 w = s32(v);
                std::memcpy(where, &w, 4);
                break;
            }
            case R_X86_64_32S: {
                s64 v = s64(S + u64(A));
                if (!fits_s32(v))
                    fail(E_NOEXEC, "absolute reference outside the sign-extended window: " + e.sym_names[si]);
                s32 w = s32(v);
                std::memcpy(where, &w, 4);
                break;
            }
            default:
                fail(E_NOEXEC, modname + ": Unknown rela relocation: " + std::to_string(type));
            }
        }
    }
}

// Every listed site must be the instruction the list promises; tracing
// calls and return-thunk jumps are then rewritten as this host runs
// without tracing and without return mitigation.
void check_and_patch_sites(loaded_module &m, const elf_view &e, const std::vector<u64> &sec_addr,
                           u64 fentry, u64 return_thunk) {
    auto in_text = [&](u64 a, u64 n) {
        return (a >= m.text_start && a + n <= m.text_end) ||
               (a >= m.init_start && a + n <= m.init_text_end);
    };
    auto rel32_target = [](u64 insn, u64 field) {
        s32 d;
        std::memcpy(&d, reinterpret_cast<void *>(field), 4);
        return insn + (field - insn) + 4 + s64(d);
    };
    auto list32 = [&](const char *name) {
        std::vector<u64> out;
        int idx = e.find(name);
        if (idx < 0)
            return out;
        for (u64 off = 0; off + 4 <= e.sh[idx].sh_size; off += 4) {
            s32 d;
            std::memcpy(&d, reinterpret_cast<void *>(sec_addr[idx] + off), 4);
            out.push_back(sec_addr[idx] + off + s64(d));
        }
        return out;
    };
    auto list64 = [&](const char *name) {
        std::vector<u64> out;
        int idx = e.find(name);
        if (idx < 0)
            return out;
        for (u64 off = 0; off + 8 <= e.sh[idx].sh_size; off += 8) {
            u64 v;
            std::memcpy(&v, reinterpret_cast<void *>(sec_addr[idx] + off), 8);
            out.push_back(v);
        }
        return out;
    };
    auto byte = [](u64 a) { return *reinterpret_cast<u8 *>(a); };

    for (u64 a : list64("__patchable_function_entries")) {
        if (!in_text(a, 16))
            fail(E_NOEXEC, "function padding outside the code");
        for (int k = 0; k < 16; k++)
            if (byte(a + k) != 0x90)
                fail(E_NOEXEC, "function padding is not padding");
    }
    std::vector<u64> mcount = list64("__mcount_loc");
    for (u64 a : mcount)
        if (!in_text(a, 5) || byte(a) != 0xe8 || rel32_target(a, a + 1) != fentry)
            fail(E_NOEXEC, "tracing site is not a call of the tracing hook");
    std::vector<u64> rets = list32(".return_sites");
    for (u64 a : rets) {
        bool jmp = in_text(a, 5) && byte(a) == 0xe9 && rel32_target(a, a + 1) == return_thunk;
        bool jcc = in_text(a, 6) && byte(a) == 0x0f && (byte(a + 1) & 0xf0) == 0x80 &&
                   rel32_target(a, a + 2) == return_thunk;
        if (!jmp && !jcc)
            fail(E_NOEXEC, "return site is not a jump to the return thunk");
    }
    for (u64 a : list32(".call_sites"))
        if (!in_text(a, 5) || byte(a) != 0xe8)
            fail(E_NOEXEC, "call site is not a call");
    for (u64 a : list32(".static_call_sites")) {
        if (!in_text(a, 5) || (byte(a) != 0xe8 && byte(a) != 0xe9))
            fail(E_NOEXEC, "static-call site is not a call");
        u64 target = rel32_target(a, a + 1);
        auto sct = hostkernel_symbol("__SCT__cond_resched");
        if (!sct || *sct != target)
            fail(E_NOEXEC, "static-call site with an unknown trampoline");
    }
    for (u64 a : list32(".retpoline_sites"))
        if (!in_text(a, 5) || (byte(a) != 0xe8 && byte(a) != 0xe9))
            fail(E_NOEXEC, "indirect-call site is not a thunk call");

    // The unwinder's records.
    int hdr = e.find(".orc_header");
    int ip = e.find(".orc_unwind_ip");
    int un = e.find(".orc_unwind");
    if (hdr < 0 || ip < 0 || un < 0)
        fail(E_NOEXEC, "no unwinder records");
    unsigned char want[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(orc_format_text), sizeof orc_format_text - 1, want);
    if (e.sh[hdr].sh_size != sizeof want ||
        std::memcmp(reinterpret_cast<void *>(sec_addr[hdr]), want, sizeof want) != 0)
        fail(E_NOEXEC, "unwinder records of another format");
    std::vector<u64> ips = list32(".orc_unwind_ip");
    if (e.sh[un].sh_size != ips.size() * sizeof(orc_entry))
        fail(E_NOEXEC, "unwinder tables disagree");
    for (size_t i = 0; i < ips.size(); i++) {
        if (!in_text(ips[i], 0) && ips[i] != m.text_end && ips[i] != m.init_text_end)
            fail(E_NOEXEC, "unwinder record outside the code");
        orc_entry o;
        std::memcpy(&o, reinterpret_cast<void *>(sec_addr[un] + i * sizeof o), sizeof o);
        m.orc.emplace_back(ips[i], o);
    }
    std::sort(m.orc.begin(), m.orc.end(), [](auto &a, auto &b) { return a.first < b.first; });

    static const u8 nop5[5] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
    for (u64 a : mcount)
        std::memcpy(reinterpret_cast<void *>(a), nop5, 5);
    for (u64 a : rets)
        if (byte(a) == 0xe9) {
            static const u8 ret[5] = {0xc3, 0xcc, 0xcc, 0xcc, 0xcc};
            std::memcpy(reinterpret_cast<void *>(a), ret, 5);
        }
}

void set_parameters(const loaded_module &m, const elf_view &e, const std::vector<u64> &sec_addr,
                    const std::string &params, const std::string &modname) {
    int idx = e.find("__param");
    std::vector<const kernel_param *> records;
    if (idx >= 0) {
        if (e.sh[idx].sh_size % sizeof(kernel_param))
            fail(E_NOEXEC, "parameter records");
        u64 region_end = reinterpret_cast<u64>(m.all.base) + m.all.size;
        u64 int_ops = *hostkernel_symbol("param_ops_int");
        for (u64 off = 0; off < e.sh[idx].sh_size; off += sizeof(kernel_param)) {
            const auto *kp = reinterpret_cast<const kernel_param *>(sec_addr[idx] + off);
            // The host calls its own operations on the module's variable and
            // reads the module's name text: all must be what they claim.
            u64 name = reinterpret_cast<u64>(kp->name), arg = reinterpret_cast<u64>(kp->arg);
            if (name < m.ro_start || name >= m.ro_end ||
                strnlen(kp->name, region_end - name) == region_end - name)
                fail(E_NOEXEC, "parameter name outside the module");
            if (reinterpret_cast<u64>(kp->ops) != int_ops)
                fail(E_NOEXEC, std::string("parameter ") + kp->name + " of a type this host lacks");
            if (arg < m.rw_start || arg + sizeof(int) > m.rw_end)
                fail(E_NOEXEC, std::string("parameter ") + kp->name + " outside the module's data");
            records.push_back(kp);
        }
    }
    size_t pos = 0;
    while (pos < params.size()) {
        size_t end = params.find(' ', pos);
        if (end == std::string::npos)
            end = params.size();
        std::string word = params.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty())
            continue;
        size_t eq = word.find('=');
        std::string name = word.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
        const kernel_param *kp = nullptr;
        for (const kernel_param *r : records)
            if (name == r->name)
                kp = r;
        if (!kp) {
            _printk("%s: unknown parameter '%s' ignored\n", modname.c_str(), name.c_str());
            continue;
        }
        if (!kp->ops || !kp->ops->set || kp->ops->set(value.c_str(), kp) != 0)
            fail(E_INVAL, modname + ": '" + value + "' invalid for parameter '" + name + "'");
    }
}

}  // namespace

void module_trust_certificate(const std::vector<u8> &der) {
    std::lock_guard g(loader_mutex);
    trusted_cert = der;
}

int module_load(const std::vector<u8> &file, const std::string &params, loaded_module **out,
                std::string *why) {
    auto m = std::make_unique<loaded_module>();
    *out = nullptr;
    try {
        const u8 *sig = nullptr;
        size_t sig_len = 0;
        size_t image_len = check_trailer(file, &sig, &sig_len);
        verify_signature(file.data(), image_len, sig, sig_len);

        elf_view e;
        e.parse(file.data(), image_len);
        auto keys = modinfo(e);
        std::string vermagic, name;
        for (auto &[k, v] : keys) {
            if (k == "vermagic")
                vermagic = v;
            if (k == "name")
                name = v;
        }
        if (name.empty())
            fail(E_NOEXEC, "module without a name");
        if (vermagic != hostkernel_vermagic())
            fail(E_NOEXEC, name + ": version magic '" + vermagic + "' should be '" + hostkernel_vermagic() + "'");
        m->name = name;

        // Layout: code, read-only data, writable data, then the init part,
        // each on its own pages.
        std::vector<u64> offset(e.sh.size(), 0);
        std::vector<bool> placed(e.sh.size(), false);
        u64 cursor = 0;
        u64 bounds[5][2] = {};
        for (kind k : {kind::text, kind::ro, kind::rw, kind::init_text, kind::init_data}) {
            cursor = page_up(cursor);
            bounds[int(k)][0] = cursor;
            for (u32 i = 1; i < e.sh.size(); i++) {
                const Elf64_Shdr &h = e.sh[i];
                if (!(h.sh_flags & SHF_ALLOC) || e.names[i] == ".modinfo" || classify(e.names[i], h) != k)
                    continue;
                if (h.sh_size > MAX_MODULE_BYTES)
                    fail(E_NOEXEC, "section " + e.names[i] + " too large");
                u64 a = std::max<u64>(h.sh_addralign, 1);
                cursor = (cursor + a - 1) / a * a;
                offset[i] = cursor;
                placed[i] = true;
                cursor += h.sh_size;
            }
            bounds[int(k)][1] = cursor;
        }
        u64 total = page_up(cursor);
        if (total > MAX_MODULE_BYTES)
            fail(E_NOEXEC, "module too large");
        if (total == 0)
            fail(E_NOEXEC, "nothing to load");

        // Symbols, before any memory is taken: an unknown one refuses the module.
        std::vector<u64> sym_value(e.syms.size(), 0);
        std::vector<int> sym_section(e.syms.size(), -1);
        for (u32 i = 1; i < e.syms.size(); i++) {
            const Elf64_Sym &s = e.syms[i];
            if (s.st_shndx == SHN_UNDEF) {
                if (e.sym_names[i].empty())
                    continue;
                if (auto a = hostkernel_symbol(e.sym_names[i])) {
                    sym_value[i] = *a;
                    continue;
                }
                std::lock_guard g(loader_mutex);
                auto it = module_exports.find(e.sym_names[i]);
                if (it == module_exports.end())
                    fail(E_NOENT, name + ": Unknown symbol " + e.sym_names[i] + " (err -2)");
                sym_value[i] = it->second.address;
            } else if (s.st_shndx == SHN_ABS) {
                sym_value[i] = s.st_value;
            } else if (s.st_shndx < SHN_LORESERVE) {
                if (!placed[s.st_shndx] && ELF64_ST_TYPE(s.st_info) != STT_SECTION &&
                    (e.sh[s.st_shndx].sh_flags & SHF_ALLOC) && e.names[s.st_shndx] != ".modinfo")
                    fail(E_NOEXEC, "symbol in a section that is not loaded");
                sym_section[i] = s.st_shndx;
            } else {
                fail(E_NOEXEC, "symbol with a special section index");
            }
        }

        m->all = map_in_window(total);
        u64 base = reinterpret_cast<u64>(m->all.base);
        std::vector<u64> sec_addr(e.sh.size(), 0);
        for (u32 i = 1; i < e.sh.size(); i++) {
            if (!placed[i])
                continue;
            sec_addr[i] = base + offset[i];
            if (e.sh[i].sh_type != SHT_NOBITS)
                std::memcpy(reinterpret_cast<void *>(sec_addr[i]), file.data() + e.sh[i].sh_offset, e.sh[i].sh_size);
        }
        std::vector<bool> unplaced_symbol(e.syms.size(), false);
        for (u32 i = 1; i < e.syms.size(); i++)
            if (sym_section[i] >= 0) {
                if (!placed[sym_section[i]]) {
                    unplaced_symbol[i] = true;
                    continue;
                }
                sym_value[i] = sec_addr[sym_section[i]] + e.syms[i].st_value;
                if (ELF64_ST_TYPE(e.syms[i].st_info) != STT_SECTION && !e.sym_names[i].empty())
                    m->symbols[e.sym_names[i]] = sym_value[i];
            }
        m->text_start = base + bounds[int(kind::text)][0];
        m->text_end = base + bounds[int(kind::text)][1];
        m->ro_start = base + bounds[int(kind::ro)][0];
        m->ro_end = base + bounds[int(kind::ro)][1];
        m->rw_start = base + bounds[int(kind::rw)][0];
        m->rw_end = base + bounds[int(kind::rw)][1];
        m->init_start = base + bounds[int(kind::init_text)][0];
        m->init_text_end = base + bounds[int(kind::init_text)][1];
        m->init_end = base + bounds[int(kind::init_data)][1];

        apply_relocations(e, sec_addr, sym_value, unplaced_symbol, name);
        check_and_patch_sites(*m, e, sec_addr, *hostkernel_symbol("__fentry__"),
                              *hostkernel_symbol("__x86_return_thunk"));

        auto rec = m->symbols.find("__this_module");
        int rec_sec = e.find(".gnu.linkonce.this_module");
        if (rec == m->symbols.end() || rec_sec < 0 || e.sh[rec_sec].sh_size != sizeof(module) ||
            rec->second != sec_addr[rec_sec])
            fail(E_NOEXEC, "no module record");
        m->record = reinterpret_cast<module *>(rec->second);
        if (strnlen(m->record->name, MODULE_NAME_LEN) == MODULE_NAME_LEN || name != m->record->name)
            fail(E_NOEXEC, "module record names another module");
        auto in_code = [&](void *f) {
            u64 a = reinterpret_cast<u64>(f);
            return (a >= m->text_start && a < m->text_end) || (a >= m->init_start && a < m->init_text_end);
        };
        if ((m->record->init && !in_code(reinterpret_cast<void *>(m->record->init))) ||
            (m->record->exit && !in_code(reinterpret_cast<void *>(m->record->exit))))
            fail(E_NOEXEC, "load or unload function outside the module's code");

        // Exports of this module, for the modules that bind to it.
        if (int ks = e.find("__ksymtab"); ks >= 0) {
            std::string previous;
            for (u64 off = 0; off + 12 <= e.sh[ks].sh_size; off += 12) {
                u64 entry = sec_addr[ks] + off;
                s32 value_off, name_off;
                std::memcpy(&value_off, reinterpret_cast<void *>(entry), 4);
                std::memcpy(&name_off, reinterpret_cast<void *>(entry + 4), 4);
                u64 sym = entry + value_off;
                u64 name_at = entry + 4 + name_off;
                if (!module_owns(m.get(), name_at) || !module_owns(m.get(), sym))
                    fail(E_NOEXEC, "export table entry outside the module");
                u64 room = reinterpret_cast<u64>(m->all.base) + m->all.size - name_at;
                const char *text = reinterpret_cast<const char *>(name_at);
                size_t len = strnlen(text, room);
                if (len == room)
                    fail(E_NOEXEC, "export name runs off the module");
                std::string sym_name(text, len);
                if (sym_name <= previous)
                    fail(E_NOEXEC, "export table is not sorted by name");
                previous = sym_name;
                std::lock_guard g(loader_mutex);
                if (module_exports.count(sym_name) || hostkernel_symbol(sym_name))
                    fail(E_NOEXEC, name + ": exports duplicate symbol " + sym_name);
                module_exports[sym_name] = {sym, m.get()};
            }
        }

        // Code becomes executable and no longer writable; read-only data
        // read-only.
        auto protect = [&](u64 start, u64 end, int prot) {
            u64 page = start & ~u64(4095);
            if (end > start && mprotect(reinterpret_cast<void *>(page), page_up(end) - page, prot) != 0)
                fail(E_NOMEM, "cannot protect the module's memory");
        };
        protect(m->text_start, m->text_end, PROT_READ | PROT_EXEC);
        protect(m->ro_start, m->ro_end, PROT_READ);
        protect(m->init_start, m->init_text_end, PROT_READ | PROT_EXEC);

        set_parameters(*m, e, sec_addr, params, name);
    } catch (const load_error &err) {
        if (why)
            *why = err.why;
        {
            std::lock_guard g(loader_mutex);
            std::erase_if(module_exports, [&](auto &kv) { return kv.second.owner == m.get(); });
        }
        unmap(m->all);
        return err.code;
    }

    if (hostkernel_current_cpu() < 0)
        hostkernel_enter_cpu(0);
    int ret = m->record->init ? m->record->init() : 0;
    if (ret != 0) {
        if (why)
            *why = m->name + ": load function failed with " + std::to_string(ret);
        {
            std::lock_guard g(loader_mutex);
            std::erase_if(module_exports, [&](auto &kv) { return kv.second.owner == m.get(); });
        }
        unmap(m->all);
        return ret;
    }
    // The init part is gone for good.
    if (m->init_end > m->init_start) {
        u64 start = m->init_start & ~u64(4095);
        munmap(reinterpret_cast<void *>(start), page_up(m->init_end) - start);
        m->init_released = true;
    }
    {
        std::lock_guard g(loader_mutex);
        loaded_count++;
    }
    *out = m.release();
    return 0;
}

void module_unload(loaded_module *m) {
    if (!m)
        return;
    if (hostkernel_current_cpu() < 0)
        hostkernel_enter_cpu(0);
    if (m->record->exit)
        m->record->exit();
    {
        std::lock_guard g(loader_mutex);
        std::erase_if(module_exports, [&](auto &kv) { return kv.second.owner == m; });
        loaded_count--;
    }
    region r = m->all;
    if (m->init_released) {
        // The released init pages are at the end of the region.
        r.size = (m->init_start & ~u64(4095)) - reinterpret_cast<u64>(r.base);
        std::lock_guard g(loader_mutex);
        mapped_total -= m->all.size - r.size;
    }
    unmap(r);
    delete m;
}

std::optional<u64> module_symbol_address(const loaded_module *m, const std::string &name) {
    auto it = m->symbols.find(name);
    if (it == m->symbols.end())
        return std::nullopt;
    return it->second;
}

bool module_owns(const loaded_module *m, u64 addr, bool *executable) {
    bool in_init = addr >= m->init_start && addr < m->init_end;
    bool in_core = addr >= reinterpret_cast<u64>(m->all.base) && addr < m->init_start;
    if (executable)
        *executable = (addr >= m->text_start && addr < m->text_end) ||
                      (in_init && addr < m->init_text_end && !m->init_released);
    return in_core || (in_init && !m->init_released);
}

std::optional<module_orc_row> module_orc_find(const loaded_module *m, u64 addr) {
    auto it = std::upper_bound(m->orc.begin(), m->orc.end(), addr,
                               [](u64 a, const auto &row) { return a < row.first; });
    if (it == m->orc.begin())
        return std::nullopt;
    --it;
    const orc_entry &o = it->second;
    return module_orc_row{it->first, o.sp_offset, o.bp_offset, u8(o.sp_reg), u8(o.bp_reg), u8(o.type)};
}

int module_count() {
    std::lock_guard g(loader_mutex);
    return loaded_count;
}

u64 module_mapped_bytes() {
    std::lock_guard g(loader_mutex);
    return mapped_total;
}

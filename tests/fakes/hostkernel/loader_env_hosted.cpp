// The module loader's environment in the hosted test programs: OpenSSL for
// the signature, the host-kernel layer's symbols and log (the memory and the
// unwinder-format hash are loader_env_memory.cpp's).
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/fakes/hostkernel/hostkernel_control.h"
#include "tests/fakes/hostkernel/loader_env.h"
#include "tests/fakes/hostkernel/module_loader.h"

namespace {

// Supplies the hosted loader with locking, signature checks, host symbols and logging. A
// certificate in DER form is handed to module_trust_certificate first; loader_verify_signature
// then takes a copy of it and checks a detached CMS block against that one certificate, and until
// one is set it refuses with -126. Symbol, version and log requests pass straight on to the
// host-kernel layer. The loader's shared state and the certificate have separate mutexes, so a
// verification does not hold up the module list.
std::recursive_mutex state_mutex;
std::mutex cert_mutex;
std::vector<u8> trusted_cert;

constexpr int E_BADMSG = -74, E_NOKEY = -126, E_KEYREJECTED = -129;

}  // namespace

void module_trust_certificate(const std::vector<u8> &der)
{
    std::lock_guard g(cert_mutex);
    trusted_cert = der;
}

void loader_lock() { state_mutex.lock(); }
void loader_unlock() { state_mutex.unlock(); }

int loader_verify_signature(const u8 *image, u64 image_len, const u8 *sig, u64 sig_len, const char **why)
{
    std::vector<u8> cert_der;
    {
        std::lock_guard g(cert_mutex);
        // Copied so that the lock is not held through the parsing and the verification below; a
        // certificate changed meanwhile counts from the next call.
        cert_der = trusted_cert;
    }
    auto no = [&](int code, const char *text) {
        *why = text;
        return code;
    };
    if (cert_der.empty())
        return no(E_NOKEY, "no trusted key for modules");
    const unsigned char *cp = cert_der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &cp, long(cert_der.size())),
                                                     X509_free);
    const unsigned char *sp = sig;
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &sp, long(sig_len)), CMS_ContentInfo_free);
    if (!cert)
        return no(E_NOKEY, "trusted certificate unreadable");
    // d2i_CMS_ContentInfo moves sp past what it parsed, so bytes left over behind the structure
    // are refused too.
    if (!cms || sp != sig + sig_len)
        return no(E_BADMSG, "signature block is not one CMS structure");
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || !CMS_is_detached(cms.get()))
        return no(E_BADMSG, "signature block is not detached signed data");
    STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms.get());
    if (sk_CMS_SignerInfo_num(signers) != 1)
        return no(E_BADMSG, "signature must have exactly one signer");
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(signers, 0);
    X509_ALGOR *dig = nullptr, *sigalg = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &sigalg);
    const ASN1_OBJECT *dig_oid = nullptr;
    X509_ALGOR_get0(&dig_oid, nullptr, nullptr, dig);
    if (OBJ_obj2nid(dig_oid) != NID_sha256)
        return no(E_KEYREJECTED, "signature digest is not SHA-256");
    // OpenSSL returns -1 when there are no signed attributes. With attributes, the signature would
    // cover them and not the image directly.
    if (CMS_signed_get_attr_count(si) >= 0)
        return no(E_BADMSG, "signature carries signed attributes");

    // Frees the stack alone: the certificate in it still belongs to cert, which is destroyed
    // later.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)> certs(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
    sk_X509_push(certs.get(), cert.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> content(BIO_new_mem_buf(image, int(image_len)), BIO_free);
    // NOINTERN ignores certificates carried in the block, so the signer must match the trusted
    // one. NO_SIGNER_CERT_VERIFY skips the chain, as there is no store to build it from.
    int ok = CMS_verify(cms.get(), certs.get(), nullptr, content.get(), nullptr,
                        CMS_BINARY | CMS_DETACHED | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY);
    if (ok != 1)
        return no(E_KEYREJECTED, "signature does not verify with the trusted key");
    return 0;
}

bool loader_host_symbol(const char *name, u64 *addr)
{
    auto a = hostkernel_symbol(name);
    // A miss leaves *addr untouched, so callers preset it.
    if (a)
        *addr = *a;
    return a.has_value();
}

const char *loader_vermagic() { return hostkernel_vermagic(); }

// The text goes in as an argument because it can hold a percent sign from a module's parameters.
void loader_log(const char *text) { _printk("%s", text); }

void loader_enter_module_code()
{
    // A thread that is already a processor keeps its number.
    if (hostkernel_current_cpu() < 0)
        hostkernel_enter_cpu(0);
}

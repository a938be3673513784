/*
 * Makes the key pair that signs modules, and appends a signature made with it to a module image.
 * Key generation writes a PEM key and a DER certificate, and signing reads the same two formats
 * back, so these files link the two steps. The OpenSSL objects sit in owning pointers, which lets
 * a function return early at a failed step. Failures come back as false with a message, to which
 * the key and signing functions add OpenSSL's queued errors.
 */
#include "tools/module/module_sign.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "tools/module/module_signature.h"

namespace {

// The free function is a template argument, so the deleter has no state. It must return void,
// which BIO_free_all does and BIO_free does not.
template <typename T, void (*F)(T *)> struct deleter {
    void operator()(T *p) const { F(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;
using x509_ptr = std::unique_ptr<X509, deleter<X509, X509_free>>;
using bio_ptr = std::unique_ptr<BIO, deleter<BIO, BIO_free_all>>;
using cms_ptr = std::unique_ptr<CMS_ContentInfo, deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using bn_ptr = std::unique_ptr<BIGNUM, deleter<BIGNUM, BN_free>>;
using ext_ptr = std::unique_ptr<X509_EXTENSION, deleter<X509_EXTENSION, X509_EXTENSION_free>>;

std::string openssl_error(const char *what)
{
    std::string msg = what;
    unsigned long e;
    // ERR_get_error removes the entry it returns, so the loop empties the queue, oldest first, and
    // a later message does not repeat these errors.
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        msg += ": ";
        msg += buf;
    }
    return msg;
}

// The certificate is both issuer and subject because it is self-signed. The value "hash" is worked
// out from the public key, so X509_set_pubkey must come before that call. X509_add_ext stores a
// copy, so ext still frees its own.
bool add_extension(X509 *cert, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ext_ptr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

pkey_ptr read_key(const std::string &path)
{
    bio_ptr in(BIO_new_file(path.c_str(), "r"));
    if (!in)
        return nullptr;
    return pkey_ptr(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
}

x509_ptr read_cert(const std::string &path)
{
    bio_ptr in(BIO_new_file(path.c_str(), "rb"));
    if (!in)
        return nullptr;
    return x509_ptr(d2i_X509_bio(in.get(), nullptr));
}

}  // namespace

bool module_read_file(const std::string &path, std::vector<u8> &data, std::string &error)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    data.clear();
    u8 buf[65536];
    size_t n;
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok)
        error = "cannot read " + path;
    return ok;
}

bool module_write_file(const std::string &path, const std::vector<u8> &data, std::string &error)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot create " + path;
        return false;
    }
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may fail to be written only then.
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
        error = "cannot write " + path;
    return ok;
}

bool module_sign_generate_key(const std::string &key_path, const std::string &cert_path, std::string &error)
{
    pkey_ptr key(EVP_RSA_gen(4096));
    if (!key) {
        error = openssl_error("RSA key generation failed");
        return false;
    }
    x509_ptr cert(X509_new());
    // A positive 20-byte serial number: the top byte is kept in 0x01..0x7f.
    u8 serial[20];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        error = openssl_error("no random serial number");
        return false;
    }
    // A clear top bit keeps the DER integer positive without an extra byte, and a set low bit
    // keeps the first byte from being zero, so the length stays 20: 0x80 becomes 0x01 and 0xff
    // becomes 0x7f.
    serial[0] = (serial[0] & 0x7f) | 0x01;
    bn_ptr bn(BN_bin2bn(serial, sizeof serial, nullptr));
    // Version value 2 means X.509 v3, which extensions need. From here a step runs only if the
    // ones before it worked, so a null certificate or name is not used.
    bool ok = cert && bn && X509_set_version(cert.get(), 2) == 1 &&
              BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr;
    X509_NAME *name = cert ? X509_get_subject_name(cert.get()) : nullptr;
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char *>(MODULE_SIG_KEY_CN), -1, -1,
                                          0) == 1;
    ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 100L * 365 * 24 * 3600) != nullptr;
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;
    ok = ok && add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_extension(cert.get(), NID_key_usage, "digitalSignature");
    ok = ok && add_extension(cert.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it.
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        error = openssl_error("cannot make the certificate");
        return false;
    }
    bio_ptr kout(BIO_new_file(key_path.c_str(), "w"));
    if (!kout ||
        PEM_write_bio_PrivateKey(kout.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        error = openssl_error(("cannot write " + key_path).c_str());
        return false;
    }
    bio_ptr cout(BIO_new_file(cert_path.c_str(), "wb"));
    if (!cout || i2d_X509_bio(cout.get(), cert.get()) != 1) {
        error = openssl_error(("cannot write " + cert_path).c_str());
        return false;
    }
    return true;
}

bool module_sign_image(const std::vector<u8> &image, const std::string &key_path,
                       const std::string &cert_path, std::vector<u8> &signed_file, std::string &error)
{
    pkey_ptr key = read_key(key_path);
    x509_ptr cert = read_cert(cert_path);
    if (!key || !cert) {
        error = openssl_error("cannot read the signing key or its certificate");
        return false;
    }
    bio_ptr content(BIO_new_mem_buf(image.data(), static_cast<int>(image.size())));
    // CMS_PARTIAL keeps the structure open so that a signer with a chosen digest can be added
    // before CMS_final. CMS_BINARY has the bytes hashed as they are, without line-end conversion.
    const unsigned flags =
        CMS_DETACHED | CMS_BINARY | CMS_NOCERTS | CMS_NOATTR | CMS_NOSMIMECAP | CMS_PARTIAL;
    cms_ptr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    if (!cms || !content || !CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), flags) ||
        CMS_final(cms.get(), content.get(), nullptr, flags) != 1) {
        error = openssl_error("CMS signing failed");
        return false;
    }
    // A null pointer makes OpenSSL allocate the buffer, which must then be released with
    // OPENSSL_free.
    unsigned char *der = nullptr;
    int der_len = i2d_CMS_ContentInfo(cms.get(), &der);
    if (der_len <= 0) {
        error = openssl_error("cannot encode the signature");
        return false;
    }
    signed_file = image;
    signed_file.insert(signed_file.end(), der, der + der_len);
    OPENSSL_free(der);

    module_signature info{};
    info.id_type = MODULE_SIG_PKCS7;
    u32 n = static_cast<u32>(der_len);
    // Stores the length big-endian, whatever the byte order of the build machine: 677 is 0x2a5 and
    // gives 00 00 02 a5.
    info.sig_len_be[0] = n >> 24;
    info.sig_len_be[1] = n >> 16;
    info.sig_len_be[2] = n >> 8;
    info.sig_len_be[3] = n;
    const u8 *raw = reinterpret_cast<const u8 *>(&info);
    signed_file.insert(signed_file.end(), raw, raw + sizeof info);
    // The magic text ends the file, so a reader can work backwards: magic, fixed-size record, then
    // as many signature bytes as the record says.
    signed_file.insert(signed_file.end(), MODULE_SIG_STRING, MODULE_SIG_STRING + MODULE_SIG_MAGIC_LEN);
    return true;
}

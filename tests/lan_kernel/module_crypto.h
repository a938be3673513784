// The lan test kernel's check of a module's signature, with no library
// beneath it: SHA-256 and SHA-1, the DER of an X.509 certificate and of a
// detached CMS SignedData block, and RSA PKCS#1 v1.5 verification.
// Freestanding and allocation-free; the host tests build it too.
#pragma once

#include "arch/types.h"
#include "tests/fakes/sha256/sha256.h"

void sha1(const u8 *data, u64 len, u8 out[20]);

// An RSA public key and the certificate's identity, pointing into the DER.
inline constexpr u32 RSA_MAX_BYTES = 512;
struct trusted_key {
    const u8 *modulus;  // big-endian, no leading zero byte
    u32 modulus_len;
    const u8 *exponent;
    u32 exponent_len;
    const u8 *issuer;  // the issuer Name, whole DER element
    u32 issuer_len;
    const u8 *serial;  // the serial number's content octets
    u32 serial_len;
};
// False (with a reason) when the certificate is not an RSA certificate this
// code can use (moduli up to 4096 bits, exponents up to 64 bits).
bool parse_certificate(const u8 *der, u64 len, trusted_key *key, const char **why);

// Checks a detached SignedData block over `content`: one signer, named by
// the key's issuer and serial, SHA-256, no signed attributes, an RSA
// PKCS#1 v1.5 signature. Returns 0, -74 for a malformed block, -129 when
// it does not verify with the key.
int verify_module_signature(const trusted_key &key, const u8 *content, u64 content_len, const u8 *sig,
                            u64 sig_len, const char **why);

/*
 * Checks a detached RSA signature over a byte range against the key from one X.509 certificate,
 * using fixed-size stack buffers. parse_certificate fills a trusted_key with pointers into the
 * certificate's bytes, which must therefore outlive the key; verify_module_signature relies on the
 * size and oddness checks made there. Both walk DER with a cursor that shrinks as elements are
 * read, so a nonzero remaining length means trailing data. Verification settles structure, signer
 * identity and algorithms first, then raises the signature to the public exponent and compares the
 * result with the expected padding and SHA-256 digest. sha1 stands apart from both paths.
 */
#include "tests/lan_kernel/module_crypto.h"

namespace {

// ---------------------------------------------------------------------------
// SHA-1 (FIPS 180-4).

inline u32 rotl(u32 x, int n) { return x << n | x >> (32 - n); }
// Each byte is widened before its shift, since a byte of 0x80 or more shifted left by 24 as an int
// would reach the sign bit.
inline u32 be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

void put_be32(u8 *p, u32 v) { p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v); }

void sha1_block(u32 h[5], const u8 *p)
{
    u32 w[80];
    for (int i = 0; i < 16; i++)
        w[i] = be32(p + 4 * i);
    for (int i = 16; i < 80; i++)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        u32 f, k;
        if (i < 20)
            f = (b & c) | (~b & d), k = 0x5a827999;
        else if (i < 40)
            f = b ^ c ^ d, k = 0x6ed9eba1;
        else if (i < 60)
            f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdc;
        else
            f = b ^ c ^ d, k = 0xca62c1d6;
        u32 t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    // Adding to the old state instead of replacing it chains the blocks, so they must be fed in
    // message order.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

// ---------------------------------------------------------------------------
// DER: a cursor over one level of elements.

struct der {
    const u8 *p;
    u64 len;
};

// Points into the input and copies nothing; total_len counts the tag and length bytes as well as
// the body.
struct element {
    u8 tag;
    const u8 *start;  // first byte of the whole element
    const u8 *body;
    u64 body_len;
    u64 total_len;
};

// Reads the next element of `d`; false when what is left is not one.
bool der_next(der &d, element *e)
{
    if (d.len < 2)
        return false;
    const u8 *p = d.p;
    u8 tag = p[0];
    if ((tag & 0x1f) == 0x1f)
        return false;  // high tag numbers do not occur here
    // Below 0x80 this byte is the length itself. Otherwise its low bits count the length bytes
    // that follow: 30 82 01 0a gives n = 2, len = 266 and hdr = 4.
    u64 len = p[1], hdr = 2;
    if (len & 0x80) {
        u32 n = len & 0x7f;
        // A count of zero is BER's indefinite length, which DER forbids. The limit of four keeps
        // len within 32 bits, so hdr + len cannot overflow.
        if (n == 0 || n > 4 || d.len < 2 + n)
            return false;
        len = 0;
        for (u32 i = 0; i < n; i++)
            len = len << 8 | p[2 + i];
        if (len < 0x80)
            return false;  // not the shortest form
        hdr = 2 + n;
    }
    // The header is already known to fit, so the subtraction cannot wrap.
    if (len > d.len - hdr)
        return false;
    *e = {tag, p, p + hdr, len, hdr + len};
    // The cursor moves only on success; after a failure it still stands at the same element.
    d.p += hdr + len;
    d.len -= hdr + len;
    return true;
}

// A wrong tag still consumes the element, so a caller cannot retry with another tag. Optional
// fields are read with der_next and their tag inspected afterwards.
bool der_expect(der &d, u8 tag, element *e) { return der_next(d, e) && e->tag == tag; }
der inside(const element &e) { return {e.body, e.body_len}; }

constexpr u8 TAG_INTEGER = 0x02, TAG_BIT_STRING = 0x03, TAG_OCTET_STRING = 0x04, TAG_NULL = 0x05,
             TAG_OID = 0x06, TAG_SEQUENCE = 0x30, TAG_SET = 0x31, TAG_CONTEXT0 = 0xa0, TAG_CONTEXT1 = 0xa1;

constexpr u8 OID_RSA_ENCRYPTION[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
constexpr u8 OID_SHA256_WITH_RSA[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
constexpr u8 OID_SIGNED_DATA[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
constexpr u8 OID_DATA[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
constexpr u8 OID_SHA256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};

bool same(const u8 *a, u64 alen, const u8 *b, u64 blen)
{
    if (alen != blen)
        return false;
    for (u64 i = 0; i < alen; i++)
        if (a[i] != b[i])
            return false;
    return true;
}
template <size_t N> bool is_oid(const element &e, const u8 (&oid)[N])
{
    return e.tag == TAG_OID && same(e.body, e.body_len, oid, N);
}

// An AlgorithmIdentifier: the OID, then absent or NULL parameters.
bool algorithm(const element &e, element *oid)
{
    if (e.tag != TAG_SEQUENCE)
        return false;
    der d = inside(e);
    if (!der_expect(d, TAG_OID, oid))
        return false;
    if (d.len == 0)
        return true;
    element params;
    return der_expect(d, TAG_NULL, &params) && params.body_len == 0 && d.len == 0;
}

// A positive INTEGER's magnitude without its sign byte.
bool unsigned_integer(const element &e, const u8 **p, u32 *n)
{
    // A set top bit in the first byte means a negative number in DER.
    if (e.tag != TAG_INTEGER || e.body_len == 0 || (e.body[0] & 0x80))
        return false;
    const u8 *b = e.body;
    u64 len = e.body_len;
    // Strips at most one zero byte: 00 c1 becomes c1, while a lone 00 stays as a one-byte zero.
    // parse_certificate tests for a zero still leading the modulus.
    if (len > 1 && b[0] == 0)
        b++, len--;
    if (len > 0xffffffffu)
        return false;
    *p = b;
    *n = u32(len);
    return true;
}

// ---------------------------------------------------------------------------
// Montgomery arithmetic on up to 4096-bit numbers, 64-bit limbs.

constexpr int MAX_LIMBS = RSA_MAX_BYTES / 8;
typedef unsigned __int128 u128;

// Numbers are held least significant limb first, and only the first k limbs are meaningful. The
// modulus must be odd, or n0inv does not exist.
struct mont {
    int k;
    u64 n[MAX_LIMBS];
    u64 n0inv;  // -n^-1 mod 2^64
    // R^2 mod n with R = 2^(64k); multiplying by it takes a number into Montgomery form.
    u64 r2[MAX_LIMBS];
};

void from_bytes(u64 *out, int k, const u8 *be, u32 len)
{
    for (int i = 0; i < k; i++)
        out[i] = 0;
    for (u32 i = 0; i < len; i++) {
        // Bit position of this byte counted from the low end: for len = 256 the first byte has bit
        // = 2040, so it lands in limb 31 shifted by 56. len must not exceed 8k.
        u32 bit = (len - 1 - i) * 8;
        out[bit / 64] |= u64(be[i]) << (bit % 64);
    }
}

bool geq(const u64 *a, const u64 *b, int k)
{
    // The highest differing limb decides. Equal numbers count as greater or equal, so a value
    // equal to n is reduced to zero, and a signature equal to n is refused.
    for (int i = k - 1; i >= 0; i--)
        if (a[i] != b[i])
            return a[i] > b[i];
    return true;
}

void sub_in_place(u64 *a, const u64 *b, int k)
{
    // The last borrow is dropped. Callers holding a carry above limb k - 1 depend on this, because
    // the two cancel.
    u64 borrow = 0;
    for (int i = 0; i < k; i++) {
        u128 d = u128(a[i]) - b[i] - borrow;
        a[i] = u64(d);
        borrow = (d >> 64) ? 1 : 0;
    }
}

// out = a * b / R mod n.
void mont_mul(const mont &m, u64 *out, const u64 *a, const u64 *b)
{
    int k = m.k;
    u64 t[MAX_LIMBS + 2] = {};
    for (int i = 0; i < k; i++) {
        u64 c = 0;
        for (int j = 0; j < k; j++) {
            // Cannot overflow: (2^64 - 1)^2 + 2(2^64 - 1) is exactly 2^128 - 1.
            u128 s = u128(a[j]) * b[i] + t[j] + c;
            t[j] = u64(s);
            c = u64(s >> 64);
        }
        u128 s = u128(t[k]) + c;
        t[k] = u64(s);
        t[k + 1] = u64(s >> 64);
        // q makes the low limb of t + q * n zero, so that limb can be dropped. Storing to t[j - 1]
        // below is this division by 2^64; after k rounds the total division is by R.
        u64 q = t[0] * m.n0inv;
        s = u128(q) * m.n[0] + t[0];
        c = u64(s >> 64);
        for (int j = 1; j < k; j++) {
            s = u128(q) * m.n[j] + t[j] + c;
            t[j - 1] = u64(s);
            c = u64(s >> 64);
        }
        s = u128(t[k]) + c;
        t[k - 1] = u64(s);
        t[k] = t[k + 1] + u64(s >> 64);
    }
    // With a and b below n the result is below 2n, so one subtraction is enough. A nonzero t[k]
    // means it has outgrown k limbs and exceeds n whatever geq says.
    if (t[k] || geq(t, m.n, k))
        sub_in_place(t, m.n, k);
    // out is written only after a and b have been read, which lets mod_exp square acc into itself.
    for (int i = 0; i < k; i++)
        out[i] = t[i];
}

void mont_setup(mont &m, const u8 *modulus, u32 len)
{
    // Rounds up to whole limbs: 257 bytes take 33.
    m.k = int((len + 7) / 8);
    from_bytes(m.n, m.k, modulus, len);
    // Newton's iteration for the inverse of n[0] modulo 2^64.
    u64 inv = 1;
    // 1 is the inverse of an odd number modulo 2, and each pass doubles the number of correct low
    // bits: 2, 4, 8 and so on up to 64 after six passes. The seventh changes nothing.
    for (int i = 0; i < 7; i++)
        inv *= 2 - m.n[0] * inv;
    m.n0inv = ~inv + 1;
    // R^2 mod n by doubling 1 modulo n, 2 * 64k times.
    u64 x[MAX_LIMBS + 1] = {1};
    // For k = 32 these are 4096 doublings, giving 2^4096 = R^2 with R = 2^2048. x stays below n
    // between steps, so one subtraction per doubling suffices.
    for (int i = 0; i < 2 * 64 * m.k; i++) {
        u64 carry = 0;
        for (int j = 0; j < m.k; j++) {
            u64 v = x[j];
            x[j] = v << 1 | carry;
            carry = v >> 63;
        }
        if (carry || geq(x, m.n, m.k))
            sub_in_place(x, m.n, m.k);
    }
    for (int i = 0; i < m.k; i++)
        m.r2[i] = x[i];
}

// out = base^e mod n, base < n.
void mod_exp(const mont &m, u64 *out, const u64 *base, const u8 *e, u32 elen)
{
    u64 one[MAX_LIMBS] = {1};
    u64 b[MAX_LIMBS], acc[MAX_LIMBS];
    mont_mul(m, b, base, m.r2);
    // The product of 1 and R^2 divided by R is R mod n, which is 1 in Montgomery form.
    mont_mul(m, acc, one, m.r2);
    // Square and multiply from the top bit down. Exponent bytes 01 00 01 cost 24 squarings and two
    // multiplications; leading zero bits merely square 1.
    for (u32 i = 0; i < elen; i++)
        for (int bit = 7; bit >= 0; bit--) {
            mont_mul(m, acc, acc, acc);
            if (e[i] >> bit & 1)
                mont_mul(m, acc, acc, b);
        }
    // Multiplying by plain 1 divides by R once more and so leaves Montgomery form.
    mont_mul(m, out, acc, one);
}

// DigestInfo of a SHA-256 digest, before the digest itself.
constexpr u8 SHA256_DIGEST_INFO[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

int fail(const char **why, const char *text, int code)
{
    if (why)
        *why = text;
    return code;
}

}  // namespace

void sha1(const u8 *data, u64 len, u8 out[20])
{
    u32 h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    u64 full = len / 64;
    for (u64 i = 0; i < full; i++)
        sha1_block(h, data + 64 * i);
    u8 tail[128] = {};
    u32 rest = u32(len % 64);
    for (u32 i = 0; i < rest; i++)
        tail[i] = data[64 * full + i];
    tail[rest] = 0x80;
    // The 0x80 byte and the 8-byte length need nine bytes: a rest of 55 fills one block exactly,
    // and 56 spills into a second.
    u32 blocks = rest < 56 ? 1 : 2;
    u64 bits = len * 8;
    for (int i = 0; i < 8; i++)
        tail[64 * blocks - 1 - i] = u8(bits >> (8 * i));
    for (u32 b = 0; b < blocks; b++)
        sha1_block(h, tail + 64 * b);
    for (int i = 0; i < 5; i++)
        put_be32(out + 4 * i, h[i]);
}

// On false the key may already be partly filled and must not be used.
bool parse_certificate(const u8 *data, u64 len, trusted_key *key, const char **why)
{
    der top{data, len};
    element cert, tbs, e;
    auto bad = [&](const char *text) {
        if (why)
            *why = text;
        return false;
    };
    if (!der_expect(top, TAG_SEQUENCE, &cert) || top.len != 0)
        return bad("certificate is not one DER sequence");
    der c = inside(cert);
    if (!der_expect(c, TAG_SEQUENCE, &tbs))
        return bad("certificate without its signed part");
    der t = inside(tbs);
    if (!der_next(t, &e))
        return bad("certificate is empty");
    // The version is optional; when present it is skipped and e becomes the serial number.
    if (e.tag == TAG_CONTEXT0 && !der_next(t, &e))  // explicit version
        return bad("certificate ends after its version");
    if (e.tag != TAG_INTEGER || e.body_len == 0)
        return bad("certificate serial number");
    // Compared with the signer's as the content octets stand.
    key->serial = e.body;
    key->serial_len = u32(e.body_len);
    element sigalg, issuer, validity, subject, spki;
    if (!der_expect(t, TAG_SEQUENCE, &sigalg) || !der_expect(t, TAG_SEQUENCE, &issuer) ||
        !der_expect(t, TAG_SEQUENCE, &validity) || !der_expect(t, TAG_SEQUENCE, &subject) ||
        !der_expect(t, TAG_SEQUENCE, &spki))
        return bad("certificate fields");
    // The issuer is kept with its tag and length bytes, because the signer's issuer is compared as
    // a whole element too.
    key->issuer = issuer.start;
    key->issuer_len = u32(issuer.total_len);
    der s = inside(spki);
    element alg, oid, bits;
    if (!der_next(s, &alg) || !algorithm(alg, &oid) || !is_oid(oid, OID_RSA_ENCRYPTION))
        return bad("certificate key is not an RSA key");
    // The first body byte of a BIT STRING counts unused bits. It must be zero here, and the key
    // starts after it.
    if (!der_expect(s, TAG_BIT_STRING, &bits) || bits.body_len < 1 || bits.body[0] != 0)
        return bad("certificate key bits");
    der kb{bits.body + 1, bits.body_len - 1};
    element rsakey, mod, exp;
    if (!der_expect(kb, TAG_SEQUENCE, &rsakey))
        return bad("RSA key is not a sequence");
    der k = inside(rsakey);
    if (!der_next(k, &mod) || !unsigned_integer(mod, &key->modulus, &key->modulus_len) ||
        !der_next(k, &exp) || !unsigned_integer(exp, &key->exponent, &key->exponent_len) || k.len)
        return bad("RSA key numbers");
    // The upper limit is what keeps the numbers within the MAX_LIMBS arrays.
    if (key->modulus_len < 64 || key->modulus_len > RSA_MAX_BYTES || key->modulus[0] == 0)
        return bad("RSA modulus size");
    // The exponent is public and short; the low bit of the modulus is tested because the
    // Montgomery inverse needs an odd number.
    if (key->exponent_len == 0 || key->exponent_len > 8 || !(key->modulus[key->modulus_len - 1] & 1))
        return bad("RSA exponent or even modulus");
    return true;
}

// The key must come from a successful parse_certificate. Besides 0, -74 and -129, the result is
// -126 when the block names another issuer or serial number.
int verify_module_signature(const trusted_key &key, const u8 *content, u64 content_len, const u8 *sig,
                            u64 sig_len, const char **why)
{
    constexpr int E_BADMSG = -74, E_KEYREJECTED = -129;
    der top{sig, sig_len};
    element ci, oid;
    if (!der_expect(top, TAG_SEQUENCE, &ci) || top.len)
        return fail(why, "signature block is not one CMS structure", E_BADMSG);
    der c = inside(ci);
    if (!der_expect(c, TAG_OID, &oid) || !is_oid(oid, OID_SIGNED_DATA))
        return fail(why, "signature block is not signed data", E_BADMSG);
    element wrap, sd;
    if (!der_expect(c, TAG_CONTEXT0, &wrap) || c.len)
        return fail(why, "signed data missing", E_BADMSG);
    der w = inside(wrap);
    if (!der_expect(w, TAG_SEQUENCE, &sd) || w.len)
        return fail(why, "signed data is not a sequence", E_BADMSG);
    der s = inside(sd);
    element version, digests, encap, signers;
    if (!der_expect(s, TAG_INTEGER, &version) || !der_expect(s, TAG_SET, &digests) ||
        !der_expect(s, TAG_SEQUENCE, &encap))
        return fail(why, "signed data fields", E_BADMSG);
    // Certificates and revocation lists may come next; the key is our own.
    do {
        // Each successful read consumes at least two bytes, so the loop ends at the first other
        // tag or when the data runs out.
        if (!der_next(s, &signers))
            return fail(why, "signed data without signers", E_BADMSG);
    } while (signers.tag == TAG_CONTEXT0 || signers.tag == TAG_CONTEXT1);
    if (signers.tag != TAG_SET || s.len)
        return fail(why, "signer set", E_BADMSG);
    der ec = inside(encap);
    if (!der_expect(ec, TAG_OID, &oid) || !is_oid(oid, OID_DATA) || ec.len)
        return fail(why, "signature is not detached over plain data", E_BADMSG);

    der ss = inside(signers);
    element si;
    if (!der_expect(ss, TAG_SEQUENCE, &si) || ss.len)
        return fail(why, "signature must have exactly one signer", E_BADMSG);
    der f = inside(si);
    element sv, sid, dalg, salg, sigval;
    if (!der_expect(f, TAG_INTEGER, &sv) || !der_expect(f, TAG_SEQUENCE, &sid) || !der_next(f, &dalg))
        return fail(why, "signer fields", E_BADMSG);
    // Read without a fixed tag because signed attributes would stand here. With them the signature
    // covers the attributes, not the content's digest directly, so such a block is refused.
    if (!der_next(f, &salg))
        return fail(why, "signer fields", E_BADMSG);
    if (salg.tag == TAG_CONTEXT0)  // [0] signed attributes
        return fail(why, "signature carries signed attributes", E_BADMSG);
    if (!der_expect(f, TAG_OCTET_STRING, &sigval))
        return fail(why, "signer without a signature", E_BADMSG);

    der id = inside(sid);
    element issuer, serial;
    if (!der_expect(id, TAG_SEQUENCE, &issuer) || !der_expect(id, TAG_INTEGER, &serial) || id.len)
        return fail(why, "signer is not named by issuer and serial number", E_BADMSG);
    if (!same(issuer.start, issuer.total_len, key.issuer, key.issuer_len) ||
        !same(serial.body, serial.body_len, key.serial, key.serial_len))
        return fail(why, "signer is not the trusted key", -126);
    element doid;
    if (!algorithm(dalg, &doid) || !is_oid(doid, OID_SHA256))
        return fail(why, "signature digest is not SHA-256", E_KEYREJECTED);
    if (!algorithm(salg, &oid) || !(is_oid(oid, OID_RSA_ENCRYPTION) || is_oid(oid, OID_SHA256_WITH_RSA)))
        return fail(why, "signature algorithm is not RSA", E_KEYREJECTED);
    // Equal lengths also ensure that the signature fits the m.k limbs from_bytes fills.
    if (sigval.body_len != key.modulus_len)
        return fail(why, "signature length differs from the key's", E_KEYREJECTED);

    mont m;
    mont_setup(m, key.modulus, key.modulus_len);
    u64 s_num[MAX_LIMBS], em_num[MAX_LIMBS];
    from_bytes(s_num, m.k, sigval.body, u32(sigval.body_len));
    // An RSA signature must be below the modulus, and mod_exp requires the same of its base.
    if (geq(s_num, m.n, m.k))
        return fail(why, "signature value out of range", E_KEYREJECTED);
    mod_exp(m, em_num, s_num, key.exponent, key.exponent_len);

    // EM = 00 01 FF..FF 00 DigestInfo digest, as many bytes as the modulus.
    u32 k = key.modulus_len;
    u8 em[RSA_MAX_BYTES];
    for (u32 i = 0; i < k; i++) {
        // The inverse of from_bytes, giving back big-endian bytes with leading zeros kept.
        u32 bit = (k - 1 - i) * 8;
        em[i] = u8(em_num[bit / 64] >> (bit % 64));
    }
    u8 digest[32];
    sha256(content, content_len, digest);
    u32 t_len = sizeof SHA256_DIGEST_INFO + 32;
    // The 11 bytes are 00 01, at least eight FF and the closing 00. This also keeps the index
    // subtractions below from wrapping.
    if (k < t_len + 11)
        return fail(why, "key too small for the digest", E_KEYREJECTED);
    bool ok = em[0] == 0 && em[1] == 1;
    // Positions follow from k alone, so the padding has one permitted length. For k = 256, t_len
    // is 51: FF fills 2 to 203, the zero is at 204, the prefix at 205 to 223 and the digest at 224
    // to 255.
    for (u32 i = 2; i < k - t_len - 1; i++)
        ok = ok && em[i] == 0xff;
    ok = ok && em[k - t_len - 1] == 0;
    ok = ok && same(em + k - t_len, sizeof SHA256_DIGEST_INFO, SHA256_DIGEST_INFO, sizeof SHA256_DIGEST_INFO);
    ok = ok && same(em + k - 32, 32, digest, 32);
    if (!ok)
        return fail(why, "signature does not verify with the trusted key", E_KEYREJECTED);
    return 0;
}

/*
 * Computes SHA-256 in one call or as a stream whose progress is carried in a sha256_state. The
 * order is init, updates with pieces of any length, then final; full 64-byte blocks go to the
 * compression function and the remainder waits in the state. Final leaves the padding mixed into
 * the state, so init must run again before another message.
 */
#include "tests/fakes/sha256/sha256.h"

namespace {

constexpr u32 K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline u32 rotr(u32 x, int n) { return x >> n | x << (32 - n); }
inline u32 be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// p needs 64 readable bytes but no alignment, since be32 builds each word bytewise.
void sha256_block(u32 h[8], const u8 *p)
{
    u32 w[64];
    for (int i = 0; i < 16; i++)
        w[i] = be32(p + 4 * i);
    for (int i = 16; i < 64; i++) {
        u32 s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        u32 s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; i++) {
        u32 t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
        u32 t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
}

void put_be32(u8 *p, u32 v) { p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v); }

}  // namespace

void sha256_init(sha256_state &s)
{
    static constexpr u32 iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; i++)
        s.h[i] = iv[i];
    s.length = 0;
    s.fill = 0;
}

void sha256_update(sha256_state &s, const u8 *data, u64 len)
{
    s.length += len;
    while (len) {
        // Input is hashed in place only while nothing is buffered; otherwise later bytes would
        // overtake the buffered ones.
        if (s.fill == 0 && len >= 64) {
            sha256_block(s.h, data);
            data += 64, len -= 64;
            continue;
        }
        // With 60 bytes buffered and 10 given, n is 4, that block is hashed, and the next round
        // buffers the other 6.
        u32 n = 64 - s.fill < len ? 64 - s.fill : u32(len);
        for (u32 i = 0; i < n; i++)
            s.block[s.fill + i] = data[i];
        s.fill += n, data += n, len -= n;
        if (s.fill == 64) {
            sha256_block(s.h, s.block);
            s.fill = 0;
        }
    }
}

void sha256_final(sha256_state &s, u8 out[32])
{
    u64 bits = s.length * 8;
    u8 pad[72] = {0x80};
    // Fills up to 56 modulo 64 so that the length ends a block: fill 55 gives 1, fill 56 gives 64,
    // and 64 + 8 just fits pad.
    u32 padlen = s.fill < 56 ? 56 - s.fill : 120 - s.fill;
    for (int i = 0; i < 8; i++)
        pad[padlen + i] = u8(bits >> (56 - 8 * i));
    // The update below counts the padding as well, so the message length is put back after it.
    u64 keep = s.length;
    sha256_update(s, pad, padlen + 8);
    s.length = keep;
    for (int i = 0; i < 8; i++)
        put_be32(out + 4 * i, s.h[i]);
}

void sha256(const u8 *data, u64 len, u8 out[32])
{
    sha256_state s;
    sha256_init(s);
    sha256_update(s, data, len);
    sha256_final(s, out);
}

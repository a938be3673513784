// SHA-256 (FIPS 180-4) for the freestanding test kernels, with no library
// beneath it: the sample kernel's report digests what it was handed (the
// QEMU tests compare them with hashes of the files they passed) and replays
// the TPM event log; the lan test kernel checks module signatures with it.
// Allocation-free; the host tests build it too.
#pragma once

#include "arch/types.h"

struct sha256_state {
    u32 h[8];
    u64 length;
    u8 block[64];
    u32 fill;
};
void sha256_init(sha256_state &s);
void sha256_update(sha256_state &s, const u8 *data, u64 len);
void sha256_final(sha256_state &s, u8 out[32]);
void sha256(const u8 *data, u64 len, u8 out[32]);

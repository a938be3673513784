// SHA-256, for the report's digests of what the kernel was handed (the
// QEMU tests compare them with hashes of the files they passed) and for
// replaying the TPM event log.
#pragma once

#include <stdint.h>

struct sha256_state {
    uint32_t h[8];
    uint8_t block[64];
    uint64_t bytes;
};

void sha256_init(sha256_state *s);
void sha256_update(sha256_state *s, const uint8_t *p, uint64_t n);
void sha256_final(sha256_state *s, uint8_t out[32]);
void sha256(const uint8_t *p, uint64_t n, uint8_t out[32]);

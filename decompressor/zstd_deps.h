/* What zstd's decompressor needs from its environment, for the image (and
 * the host build of the same sources). zstd.cmake puts this header in front
 * of every zstd source (-include): it claims the include guards of the
 * library's own zstd_deps.h, whose sections then stay empty.
 *
 * No heap: a context is only ever made inside caller memory
 * (ZSTD_initStaticDCtx), so the allocator hooks yield nothing and anything
 * that would allocate fails cleanly. Copies and fills go to the image's own
 * memory routines; short copies of constant size stay inline builtins, which
 * is what the decoder's hot loops are written for. C, not C++: zstd is C. */
#ifndef BOOT_ZSTD_DEPS_H
#define BOOT_ZSTD_DEPS_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
/* decompressor/string.h is C++; these are its C-linkage routines (renamed
 * to boot_* in the host build, exactly as that header does). */
#ifdef BOOT_HOST
void *boot_memcpy(void *dest, const void *src, size_t count);
#define BOOT_ZSTD_MEMCPY boot_memcpy
#else
void *memcpy(void *dest, const void *src, size_t count);
#define BOOT_ZSTD_MEMCPY memcpy
#endif
void *mem_move(void *dest, const void *src, size_t count);
void *mem_fill(void *dest, int value, size_t count);
#ifdef __cplusplus
}
#endif

#define ZSTD_DEPS_COMMON
#define ZSTD_memcpy(d, s, l)                                                                                 \
    (__builtin_constant_p(l) && (l) <= 32 ? __builtin_memcpy((d), (s), (l)) : BOOT_ZSTD_MEMCPY((d), (s), (l)))
#define ZSTD_memmove(d, s, l) mem_move((d), (s), (l))
#define ZSTD_memset(p, v, l) mem_fill((p), (v), (l))

#define ZSTD_DEPS_MALLOC
#define ZSTD_malloc(s) ((void)(s), (void *)0)
#define ZSTD_calloc(n, s) ((void)(n), (void)(s), (void *)0)
#define ZSTD_free(p) ((void)(p))

#define ZSTD_DEPS_MATH64
#define ZSTD_div64(dividend, divisor) ((dividend) / (divisor))

/* DEBUGLEVEL is 0: assertions and debug prints compile to nothing. */
#define ZSTD_DEPS_ASSERT
#ifndef assert
#define assert(condition) ((void)0)
#endif
#define ZSTD_DEPS_IO
#define ZSTD_DEBUG_PRINT(...) ((void)0)
#define ZSTD_DEPS_STDINT

/* zstd's choice of its BMI2 code paths comes from the image's own processor
 * probe (CPUID through the platform seam, which a confidential guest's
 * handlers serve) rather than from the library's inline CPUID: this claims
 * the include guard of zstd's cpu.h and gives the two tests it makes. Those
 * paths are compiled for LZCNT as well, which the probe also requires: on a
 * processor without it the instruction would run as BSR. */
#define ZSTD_COMMON_CPU_H
#ifdef __cplusplus
extern "C" {
#endif
/* 1 when the processor has BMI1, BMI2 and LZCNT. */
int unpack_cpu_has_bmi2(void);
#ifdef __cplusplus
}
#endif
typedef struct {
    int bmi2;
} ZSTD_cpuid_t;
static inline ZSTD_cpuid_t ZSTD_cpuid(void)
{
    ZSTD_cpuid_t c = {unpack_cpu_has_bmi2()};
    return c;
}
static inline int ZSTD_cpuid_bmi1(ZSTD_cpuid_t c) { return c.bmi2; }
static inline int ZSTD_cpuid_bmi2(ZSTD_cpuid_t c) { return c.bmi2; }

#endif /* BOOT_ZSTD_DEPS_H */

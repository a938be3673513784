#include "decompressor/placement/entropy.h"

#include "arch/x86.h"
#include "decompressor/console.h"
#include "decompressor/cpu_features.h"
#include "image/boot_format.h"

static u64 fold(u64 h, u64 word) { return ((h >> 7) | (h << 57)) ^ word; }

// Folds size bytes as little-endian u64 words; a partial last word is read
// as if padded with zeros, so nothing past the storage is touched.
static u64 fold_bytes(u64 h, const u8 *p, u64 size)
{
    for (u64 at = 0; at < size; at += 8) {
        u64 w = 0;
        for (u64 i = 0; i < 8 && at + i < size; i++)
            w |= (u64)p[at + i] << (8 * i);
        h = fold(h, w);
    }
    return h;
}

// The stub never binds the hooks on the UEFI road; the plain instructions
// serve there.
static u8 timer_in(u16 port) { return port_io_hooks.in_byte ? port_io_hooks.in_byte(port) : arch_inb(port); }

static void timer_out(u8 value, u16 port)
{
    if (port_io_hooks.out_byte)
        port_io_hooks.out_byte(value, port);
    else
        arch_outb(value, port);
}

// Counter 0 as latched by a read-back. The count is only good once the
// null-count flag is clear; with no timer at all the flag never clears, so
// the tries are bounded and the last count read is used anyway.
static u16 timer_count()
{
    u8 status, low, high;
    int tries = 0;
    do {
        timer_out(PIT_READBACK_COUNTER0, PIT_COMMAND_PORT);
        status = timer_in(PIT_DATA0_PORT);
        low = timer_in(PIT_DATA0_PORT);
        high = timer_in(PIT_DATA0_PORT);
    } while ((status & PIT_STATUS_NULL_COUNT) && ++tries < PIT_READBACK_TRIES);
    return (u16)((u16)high << 8 | low);
}

u64 entropy_mix(u64 h)
{
    unsigned __int128 product = (unsigned __int128)h * ENTROPY_MIX_MULTIPLIER;
    return (u64)product + (u64)(product >> 64);
}

u64 placement_random_u64()
{
    u64 h = fold_bytes(0, (const u8 *)boot_build_banner, boot_build_banner_size);
    if (boot_info_ptr)
        h = fold_bytes(h, (const u8 *)boot_info_ptr, BOOT_INFO_SIZE);

    bool have_tsc = cpu_feature_present(CPU_FEATURE_TSC);
    bool have_random = false;
    if (cpu_feature_present(CPU_FEATURE_RDRAND)) {
        for (int i = 0; i < RDRAND_TRIES && !have_random; i++) {
            u64 r;
            if (arch_rdrand(&r)) {
                h ^= r;
                have_random = true;
            }
        }
    }
    if (have_tsc)
        h ^= arch_rdtsc();
    else if (!have_random)
        h ^= timer_count();
    return entropy_mix(h);
}

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "decompressor/console.h"
#include "decompressor/cpu_features.h"
#include "decompressor/placement/entropy.h"
#include "image/boot_format.h"
#include "tests/fakes/boot_fixture.h"

namespace {

constexpr u32 CPUID1_EDX_TSC = 1u << 4;
constexpr u32 CPUID1_ECX_RDRAND = 1u << 30;
constexpr u64 BLOCK_PHYS = 0x90000;

u64 rotr7(u64 h) { return h >> 7 | h << 57; }

// The fold of the banner and the block, computed here from the bytes.
u64 reference_hash()
{
    u64 h = 0;
    auto fold = [&](const u8 *p, size_t n) {
        for (size_t at = 0; at < n; at += 8) {
            u64 w = 0;
            for (size_t i = 0; i < 8 && at + i < n; i++)
                w |= (u64)p[at + i] << (8 * i);
            h = rotr7(h) ^ w;
        }
    };
    fold((const u8 *)boot_build_banner, boot_build_banner_size);
    fold((const u8 *)boot_info_ptr, BOOT_INFO_SIZE);
    return h;
}

struct i8254_script {
    // Each read-back answers {status, low, high}.
    std::vector<std::vector<u8>> answers;
    size_t next = 0, byte = 0;
};

class Entropy : public boot_test {
protected:
    void SetUp() override
    {
        rig_up(RIG_BLOCK, BLOCK_PHYS);
        features_loaded = 0;
        cpu_feature_words = {};
    }

    void cpu(bool tsc, bool rdrand)
    {
        g_fake_cpu.set_cpuid(0, 0, {1, 0, 0, 0});
        g_fake_cpu.set_cpuid(1, 0, {0, 0, rdrand ? CPUID1_ECX_RDRAND : 0, tsc ? CPUID1_EDX_TSC : 0});
    }

    void timer(i8254_script &s)
    {
        g_fake_cpu.port_in = [&s](u16 port, int) -> u32 {
            if (port != PIT_DATA0_PORT || s.next >= s.answers.size())
                return 0xff;
            u8 v = s.answers[s.next][s.byte];
            if (++s.byte == 3) {
                s.byte = 0;
                s.next++;
            }
            return v;
        };
    }

    int timer_commands() const
    {
        int n = 0;
        for (auto &a : g_fake_cpu.ports)
            if (a.write && a.port == PIT_COMMAND_PORT && a.value == PIT_READBACK_COUNTER0)
                n++;
        return n;
    }
};

TEST(EntropyMix, AddsTheHalvesOfTheProduct)
{
    EXPECT_EQ(entropy_mix(0), 0u);
    EXPECT_EQ(entropy_mix(1), 0x5d6008cbf3848dd3u);
    // 2^63 x M: low half 2^63 (M is odd), high half M >> 1.
    EXPECT_EQ(entropy_mix(1ull << 63), (1ull << 63) + (0x5d6008cbf3848dd3ull >> 1));
    // (2^64 - 1) x M = M x 2^64 - M: high M - 1, low 2^64 - M; the sum wraps to 2^64 - 1.
    EXPECT_EQ(entropy_mix(~0ull), ~0ull);
}

// Each feature set: which sources are read and what is mixed in.
TEST_F(Entropy, SourcesPerFeatureSet)
{
    struct row {
        const char *name;
        bool tsc, rdrand;
        int rdrand_failures;
        bool expect_rdrand, expect_tsc, expect_timer;
    };
    const row rows[] = {
        {"rdrand and tsc", true, true, 0, true, true, false},
        {"rdrand after 9 failures", true, true, 9, true, true, false},
        {"rdrand failing 10 times, tsc", true, true, 10, false, true, false},
        {"rdrand only", false, true, 0, true, false, false},
        {"rdrand failing, no tsc", false, true, 10, false, false, true},
        {"tsc only", true, false, 0, false, true, false},
        {"nothing", false, false, 0, false, false, true},
    };
    const u64 random = 0x0123456789abcdefull, tsc = 0x1111222233334444ull;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        cpu(r.tsc, r.rdrand);
        for (int i = 0; i < r.rdrand_failures; i++)
            g_fake_cpu.rdrand.push_back(std::nullopt);
        g_fake_cpu.rdrand.push_back(random);
        g_fake_cpu.tsc = tsc;
        i8254_script s{{{0x00, 0x34, 0x12}}};
        timer(s);

        u64 h = reference_hash();
        if (r.expect_rdrand)
            h ^= random;
        if (r.expect_tsc)
            h ^= tsc;
        if (r.expect_timer)
            h ^= 0x1234;
        EXPECT_EQ(placement_random_u64(), entropy_mix(h));
        EXPECT_EQ(g_fake_cpu.tsc != tsc, r.expect_tsc);
        EXPECT_EQ(timer_commands(), r.expect_timer ? 1 : 0);
        if (!r.expect_timer) {
            EXPECT_TRUE(g_fake_cpu.ports.empty());
        }
        // At most 10 RDRAND attempts; a value queued after them stays unread.
        size_t used = r.rdrand ? (size_t)std::min(r.rdrand_failures + 1, RDRAND_TRIES) : 0;
        EXPECT_EQ(g_fake_cpu.rdrand.size(), (size_t)r.rdrand_failures + 1 - used);
    }
}

// Known inputs: a zeroed block leaves the banner's fold as it is (512
// rotations by 7 are whole turns), so an RDRAND value cancelling it to 1
// gives the multiplier itself.
TEST_F(Entropy, FoldOnKnownInputs)
{
    cpu(false, true);
    u64 banner = 0;
    for (u32 at = 0; at < boot_build_banner_size; at += 8) {
        u64 w = 0;
        std::memcpy(&w, boot_build_banner + at, 8);
        banner = rotr7(banner) ^ w;
    }
    g_fake_cpu.rdrand.push_back(banner ^ 1);
    EXPECT_EQ(placement_random_u64(), 0x5d6008cbf3848dd3u);

    // One set bit in the block's last word is folded in unrotated.
    boot_info_ptr->unused_eec[275] = 0x80;
    g_fake_cpu.rdrand.push_back(banner ^ 1);
    EXPECT_EQ(placement_random_u64(), entropy_mix(1ull ^ (1ull << 63)));

    // In the first word it has been turned 511 times by 7 bits: 3577 mod 64
    // = 57 to the right.
    boot_info_ptr->unused_eec[275] = 0;
    boot_info_ptr->display_info.cursor_col = 1;
    g_fake_cpu.rdrand.push_back(banner ^ 1);
    EXPECT_EQ(placement_random_u64(), entropy_mix(1ull ^ (1ull << 7)));
}

TEST_F(Entropy, EveryBlockByteCounts)
{
    cpu(false, false);
    i8254_script s;
    timer(s);
    u64 base = placement_random_u64();
    for (u32 off : {0u, 0x1efu, 0x7ffu, 0xfffu}) {
        auto *bytes = reinterpret_cast<u8 *>(boot_info_ptr);
        bytes[off] ^= 0x01;
        s.next = s.byte = 0;
        EXPECT_NE(placement_random_u64(), base) << off;
        bytes[off] ^= 0x01;
    }
}

TEST_F(Entropy, TimerRetriesWhileNullCount)
{
    cpu(false, false);
    i8254_script s{{{0x40, 0x11, 0x22}, {0x40 | 0x05, 0x33, 0x44}, {0x05, 0x78, 0x56}}};
    timer(s);
    EXPECT_EQ(placement_random_u64(), entropy_mix(reference_hash() ^ 0x5678));
    EXPECT_EQ(timer_commands(), 3);
    std::vector<port_access> expected;
    for (int i = 0; i < 3; i++) {
        expected.push_back({true, 1, PIT_COMMAND_PORT, PIT_READBACK_COUNTER0});
        for (int j = 0; j < 3; j++)
            expected.push_back({false, 1, PIT_DATA0_PORT, s.answers[i][j]});
    }
    EXPECT_EQ(g_fake_cpu.ports, expected);
}

// With no timer the data port floats at 0xff, the null-count flag never
// clears; the read-back gives up and the last count read is used.
TEST_F(Entropy, MissingTimerEndsTheLoop)
{
    cpu(false, false);
    EXPECT_EQ(placement_random_u64(), entropy_mix(reference_hash() ^ 0xffff));
    EXPECT_EQ(timer_commands(), PIT_READBACK_TRIES);
}

// Where no hooks are bound (the UEFI road) the timer is still reached; where
// they are rebound (a TDX guest) the rebound ones are used.
TEST_F(Entropy, TimerThroughHooksOrPlainPorts)
{
    cpu(false, false);
    i8254_script s{{{0x00, 0xcd, 0xab}}};
    timer(s);
    port_io_hooks = {};
    EXPECT_EQ(placement_random_u64(), entropy_mix(reference_hash() ^ 0xabcd));
    EXPECT_EQ(timer_commands(), 1);

    static int hooked_in, hooked_out;
    hooked_in = hooked_out = 0;
    port_io_hooks.in_byte = [](u16) -> u8 {
        hooked_in++;
        return 0x00;
    };
    port_io_hooks.out_byte = [](u8, u16) { hooked_out++; };
    g_fake_cpu.ports.clear();
    EXPECT_EQ(placement_random_u64(), entropy_mix(reference_hash()));
    EXPECT_EQ(hooked_out, 1);
    EXPECT_EQ(hooked_in, 3);
    EXPECT_TRUE(g_fake_cpu.ports.empty());
}

TEST_F(Entropy, SuccessiveCallsDiffer)
{
    cpu(true, false);
    g_fake_cpu.tsc_step = 977;
    EXPECT_NE(placement_random_u64(), placement_random_u64());

    // Without any source the value repeats while the timer stands still.
    SetUp();
    cpu(false, false);
    i8254_script s{{{0x00, 0x01, 0x00}, {0x00, 0x01, 0x00}}};
    timer(s);
    EXPECT_EQ(placement_random_u64(), placement_random_u64());
}

}  // namespace

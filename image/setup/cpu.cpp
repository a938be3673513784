// The processor check: a machine that cannot run the kernel stops here
// with a readable list of what it lacks.
#include "arch/realmode.h"
#include "image/setup/setup.h"

cpu_feature_record setup_cpu_feature_words;
u32 setup_vendor_words[3];
u8 setup_features_loaded;
u32 missing_feature_words[CPU_FEATURE_WORD_COUNT];

const u32 needed_feature_words[CPU_FEATURE_WORD_COUNT] = {
    0x07008161,  // fpu msr pae cx8 cmov fxsr sse sse2
    0x20000000,  // lm
};

static constexpr int REQUIRED_LEVEL = 64;

struct feature_name {
    u8 word, bit;
    char name[6];
};

static const feature_name feature_name_table[] = {
    {0, 0, "fpu"},  {0, 5, "msr"},   {0, 6, "pae"}, {0, 8, "cx8"},   {0, 15, "cmov"},  {0, 24, "fxsr"},
    {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"}, {3, 20, "nopl"}, {3, 25, "cpuid"}, {21, 31, ""},
};

static void probe_words()
{
    cpu_feature_record &f = setup_cpu_feature_words;
    u32 cr0 = rm_read_cr0();
    if (cr0 & 0xc)
        rm_write_cr0(cr0 & ~0xcu);
    u16 status, control;
    rm_fpu_words(&status, &control);
    if (status == 0 && (control & 0x103f) == 0x003f)
        f.feature_words[0] |= 1;

    u32 a, b, c, d;
    rm_cpuid(0, 0, &a, &b, &c, &d);
    u32 max_leaf = a;
    setup_vendor_words[0] = b;
    setup_vendor_words[1] = d;
    setup_vendor_words[2] = c;
    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        rm_cpuid(1, 0, &a, &b, &c, &d);
        f.feature_words[4] = c;
        f.feature_words[0] = d;
        u32 family = (a >> 8) & 0xf;
        f.cpu_level = family;
        f.cpu_family = family;
        f.cpu_model = (a >> 4) & 0xf;
        if (family > 5)
            f.cpu_model += (a >> 12) & 0xf0;
    }
    if (max_leaf > 6) {
        rm_cpuid(7, 0, &a, &b, &c, &d);
        f.feature_words[16] = c;
    }
    rm_cpuid(0x80000000, 0, &a, &b, &c, &d);
    if (a >= 0x80000001 && a <= 0x8000ffff) {
        rm_cpuid(0x80000001, 0, &a, &b, &c, &d);
        f.feature_words[6] = c;
        f.feature_words[1] = d;
    }
}

void setup_cpu_features_probe()
{
    if (setup_features_loaded)
        return;
    setup_features_loaded = 1;
    probe_words();
}

u32 missing_features_compute()
{
    u32 result = 0;
    for (int i = 0; i < CPU_FEATURE_WORD_COUNT; i++) {
        missing_feature_words[i] = needed_feature_words[i] & ~setup_cpu_feature_words.feature_words[i];
        if (missing_feature_words[i])
            result |= 1u << i;
    }
    return result;
}

static bool vendor_is(const char *name)
{
    const char *v = (const char *)setup_vendor_words;
    for (int i = 0; i < 12; i++)
        if (v[i] != name[i])
            return false;
    return true;
}

// Bits of the standard feature word (CPUID 1, EDX) that the quirks below
// look at.
static constexpr u32 STD_EDX_PAE = 1u << 6;
static constexpr u32 STD_EDX_CX8 = 1u << 8;
static constexpr u32 STD_EDX_SSE_SSE2 = 3u << 25;

// AMD: the hardware configuration register, whose bit 15 hides SSE from
// CPUID when a BIOS turned it off; clearing it shows SSE again.
static constexpr u32 AMD_MSR_HWCR = 0xc0010015;
static constexpr u64 AMD_HWCR_SSE_DISABLE = 1ull << 15;
// VIA/Centaur: the feature control register. Early models implement
// CMPXCHG8B but do not report it; bits 1 and 7 enable and report it.
static constexpr u32 CENTAUR_MSR_FCR = 0x1107;
static constexpr u64 CENTAUR_FCR_CX8_ENABLE = 0x82;
// Transmeta: the CPUID feature mask; its low half masks the features that
// CPUID 1 reports, so all ones shows every feature the processor has.
static constexpr u32 TRANSMETA_MSR_CPUID_MASK = 0x80860004;
static constexpr u64 TRANSMETA_CPUID_MASK_ALL = 0xffffffffu;

static void vendor_fixups()
{
    u32 &word0 = setup_cpu_feature_words.feature_words[0];
    u32 missing0 = missing_feature_words[0];
    if (vendor_is("AuthenticAMD") && (missing0 & ~STD_EDX_SSE_SSE2) == 0) {
        rm_wrmsr(AMD_MSR_HWCR, rm_rdmsr(AMD_MSR_HWCR) & ~AMD_HWCR_SSE_DISABLE);
        probe_words();
        missing_features_compute();
    } else if (vendor_is("CentaurHauls") && missing0 == STD_EDX_CX8 &&
               setup_cpu_feature_words.cpu_model > 5) {
        rm_wrmsr(CENTAUR_MSR_FCR, rm_rdmsr(CENTAUR_MSR_FCR) | CENTAUR_FCR_CX8_ENABLE);
        word0 |= STD_EDX_CX8;
        missing_features_compute();
    } else if (vendor_is("GenuineTMx86")) {
        u64 kept = rm_rdmsr(TRANSMETA_MSR_CPUID_MASK);
        rm_wrmsr(TRANSMETA_MSR_CPUID_MASK, (kept & 0xffffffff00000000ull) | TRANSMETA_CPUID_MASK_ALL);
        u32 a, b, c, d;
        rm_cpuid(1, 0, &a, &b, &c, &d);
        word0 = d;
        rm_wrmsr(TRANSMETA_MSR_CPUID_MASK, kept);
        missing_features_compute();
    } else if (vendor_is("GenuineIntel") && missing0 == STD_EDX_PAE &&
               setup_cpu_feature_words.cpu_family == 6 &&
               // Pentium M models 9 and 13 run PAE but may not report it:
               // only the user can vouch for it.
               (setup_cpu_feature_words.cpu_model == 9 || setup_cpu_feature_words.cpu_model == 13)) {
        if (setup_flag_present("forcepae")) {
            setup_put_string("WARNING: Forcing PAE in CPU flags\n");
            word0 |= STD_EDX_PAE;
            missing_features_compute();
        } else {
            setup_put_string("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
        }
    }
}

int cpu_requirements_check(int *level, int *req_level, u32 **missing)
{
    cpu_feature_record &f = setup_cpu_feature_words;
    for (int i = 0; i < CPU_FEATURE_WORD_COUNT; i++)
        f.feature_words[i] = 0;
    f.cpu_level = 4;
    setup_cpu_features_probe();
    // Only word 0 missing: a vendor fix-up may supply it.
    if (missing_features_compute() == 1)
        vendor_fixups();
    // Decided after the fix-ups: the AMD one probes again, which stores the
    // family as the level. No fix-up reads the level.
    if (f.feature_words[1] & (1u << 29))
        f.cpu_level = 64;

    bool any_missing = false;
    for (int i = 0; i < CPU_FEATURE_WORD_COUNT; i++)
        any_missing |= missing_feature_words[i] != 0;
    if (level)
        *level = (int)f.cpu_level;
    if (req_level)
        *req_level = REQUIRED_LEVEL;
    if (missing)
        *missing = any_missing ? missing_feature_words : nullptr;
    return (int)f.cpu_level < REQUIRED_LEVEL || any_missing ? -1 : 0;
}

static const char *level_name(int level, char *buf)
{
    if (level == 64)
        return "x86-64";
    if (level == 15)
        level = 6;
    setup_format(buf, "i%d86", level);
    return buf;
}

int cpu_check_and_report()
{
    int level, req;
    u32 *missing;
    int rc = cpu_requirements_check(&level, &req, &missing);
    if (level < req) {
        char a[16], b[16];
        setup_print("This kernel requires an %s CPU, ", level_name(req, a));
        setup_print("but only detected an %s CPU.\n", level_name(level, b));
        return -1;
    }
    if (missing) {
        setup_put_string("This kernel requires the following features not present on the CPU:\n");
        const feature_name *rec = feature_name_table;
        for (int w = 0; w < CPU_FEATURE_WORD_COUNT; w++) {
            for (int bit = 0; bit < 32; bit++) {
                if (rec->word < w || (rec->word == w && rec->bit < bit))
                    rec++;
                if (!(missing[w] & (1u << bit)))
                    continue;
                if (rec->word == w && rec->bit == bit && rec->name[0])
                    setup_print("%s ", rec->name);
                else
                    setup_print("%d:%d ", w, bit);
            }
        }
        setup_put_char('\n');
        return -1;
    }
    return rc;
}

/*
 * Asks CPUID for vendor, family, model and feature bits and keeps the answers in global state.
 * Loading or testing a feature triggers the probe while features_loaded is 0; after that, tests
 * only read the record. The five-level paging check and the raw query neither read nor change that
 * state.
 */
#include "decompressor/cpu_features.h"

#include "arch/x86.h"

cpu_feature_record cpu_feature_words;
u32 vendor_words[3];
u8 features_loaded;

void cpuid_query(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    cpuid_regs r;
    arch_cpuid(leaf, subleaf, &r);
    if (eax)
        *eax = r.eax;
    if (ebx)
        *ebx = r.ebx;
    if (ecx)
        *ecx = r.ecx;
    if (edx)
        *edx = r.edx;
}

bool cpu_la57_capable()
{
    cpuid_regs r;
    arch_cpuid(0, 0, &r);
    // Leaf 7 means nothing on a processor whose highest basic leaf is lower, so its bits must not
    // be read.
    if (r.eax < 7)
        return false;
    arch_cpuid(7, 0, &r);
    return r.ecx & CPUID_LEAF7_ECX_LA57;
}

void cpu_features_probe()
{
    cpu_feature_record &f = cpu_feature_words;
    features_loaded = 1;

    // With EM or TS set, FNINIT would fault instead of answering.
    u64 cr0 = arch_read_cr0();
    if (cr0 & (CR0_EM | CR0_TS))
        arch_write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    if (arch_fpu_present())
        f.feature_words[CPU_FEATURE_WORD_STD_EDX] |= 1u << CPU_FEATURE_FPU;

    cpuid_regs r;
    arch_cpuid(0, 0, &r);
    vendor_words[0] = r.ebx;
    vendor_words[1] = r.edx;
    vendor_words[2] = r.ecx;
    u32 max = r.eax;

    if (max >= 1 && max <= 0xffff) {
        arch_cpuid(1, 0, &r);
        f.feature_words[CPU_FEATURE_WORD_STD_EDX] = r.edx;
        f.feature_words[CPU_FEATURE_WORD_STD_ECX] = r.ecx;
        u32 family = (r.eax >> 8) & 0xf;
        f.cpu_level = family;
        f.cpu_family = family;
        f.cpu_model = (r.eax >> 4) & 0xf;
        // EAX 0x906ea gives family 6 and model 0xe, and the extended 9 makes it 0x9e.
        if (family >= 6)
            f.cpu_model += ((r.eax >> 16) & 0xf) << 4;
    }

    if (max >= 7) {
        arch_cpuid(7, 0, &r);
        f.feature_words[CPU_FEATURE_WORD_LEAF7_ECX] = r.ecx;
    }

    arch_cpuid(0x80000000, 0, &r);
    u32 max_ext = r.eax;
    // Without extended leaves the answer is unrelated data, so only a maximum in the 0x8000xxxx
    // range counts.
    if (max_ext >= 0x80000001 && max_ext <= 0x8000ffff) {
        arch_cpuid(0x80000001, 0, &r);
        f.feature_words[CPU_FEATURE_WORD_EXT_ECX] = r.ecx;
        f.feature_words[CPU_FEATURE_WORD_EXT_EDX] = r.edx;
    }
}

void cpu_features_load()
{
    if (!features_loaded)
        cpu_features_probe();
}

bool cpu_feature_present(int feature)
{
    if (!features_loaded)
        cpu_features_probe();
    if (feature < 0 || feature >= 32 * CPU_FEATURE_WORD_COUNT)
        return false;
    // Feature 158 is bit 30 of word 4.
    return (cpu_feature_words.feature_words[feature / 32] >> (feature % 32)) & 1;
}

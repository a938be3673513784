// The processor's identification and feature bits, probed once with CPUID.
// The real-mode setup program keeps a record of the same layout.
#pragma once

#include "arch/types.h"

inline constexpr int CPU_FEATURE_WORD_COUNT = 22;

// Feature n is bit n % 32 of feature_words[n / 32].
// Word 0: CPUID 1 EDX; 1: CPUID 0x80000001 EDX; 4: CPUID 1 ECX;
// 6: CPUID 0x80000001 ECX; 16: CPUID 7.0 ECX. The others stay 0.
struct cpu_feature_record {
    u32 cpu_level;   // family (the setup program's check also writes it)
    u32 cpu_family;  // CPUID 1 EAX bits 8-11, extended family not added
    u32 cpu_model;   // EAX bits 4-7, plus bits 16-19 << 4 from family 6 on
    u32 feature_words[CPU_FEATURE_WORD_COUNT];
};

inline constexpr int CPU_FEATURE_FPU = 0;
inline constexpr int CPU_FEATURE_TSC = 4;
inline constexpr int CPU_FEATURE_LM = 32 + 29;
inline constexpr int CPU_FEATURE_RDRAND = 4 * 32 + 30;

inline constexpr int CPU_FEATURE_WORD_STD_EDX = 0;
inline constexpr int CPU_FEATURE_WORD_EXT_EDX = 1;
inline constexpr int CPU_FEATURE_WORD_STD_ECX = 4;
inline constexpr int CPU_FEATURE_WORD_EXT_ECX = 6;
inline constexpr int CPU_FEATURE_WORD_LEAF7_ECX = 16;

// Zero at load.
extern cpu_feature_record cpu_feature_words;
// CPUID leaf 0 EBX, EDX, ECX: the vendor text in memory order.
extern u32 vendor_words[3];
// 0 until cpu_features_probe has run.
extern u8 features_loaded;

// Fills the record and sets features_loaded; probes again on every call.
void cpu_features_probe();

// Probes once.
void cpu_features_load();

// Bit feature of the record, probing first when nothing was probed yet.
// A feature outside 0 .. 32 * CPU_FEATURE_WORD_COUNT - 1 is absent.
bool cpu_feature_present(int feature);

// CPUID 7.0 ECX bit 16: the processor can page with five levels.
inline constexpr u32 CPUID_LEAF7_ECX_LA57 = 1u << 16;

// Five-level paging capability, asked of CPUID afresh (leaf 0 for the
// highest function, then leaf 7) rather than taken from the record: the
// UEFI stub asks before anything is probed.
bool cpu_la57_capable();

// CPUID with EAX = leaf and ECX = subleaf; each result goes where its
// pointer says (a NULL pointer drops that register).
void cpuid_query(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);

// A simulated AMD SEV-ES/SNP platform behind the platform seam: what the
// processor reports (CPUID, the status MSR), a hypervisor that speaks the
// GHCB MSR protocol and answers GHCB page exits, a page-ownership model with
// PVALIDATE and RMPADJUST semantics, and a scripted service module (SVSM).
// In hostile mode every answer of the hypervisor passes through a test's
// tampering function first. Table builders write the platform's blob,
// secrets page and CPUID table into simulated RAM.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/arch_fake.h"

#include "decompressor/confidential/sev.h"

struct boot_info_block;

inline constexpr int SEV_PLATFORM_TERMINATED_EXIT = 86;

// One 4 KiB page as the platform's ownership table sees it.
struct sev_page_state {
    bool private_page = true;  // assigned to the guest (else shared)
    bool validated = true;
    u8 vmpl1_perms = 0xff;  // what RMPADJUST last gave VMPL 1
};

struct sev_platform {
    // What the processor reports.
    u64 status = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SNP;
    bool cpuid_reports_sev = true;
    u32 ext_max_leaf = 0x80000021;
    u32 cbit = 51;
    bool cache_coherent = true;   // CPUID 0x8000001f EBX bit 31
    bool svsm_cpuid_bit = false;  // CPUID 0x8000001f EAX bit 28
    u64 svsm_caa_msr = 0;         // MSR 0xc001f000

    // The hypervisor.
    u16 proto_min = GHCB_PROTOCOL_MIN, proto_max = GHCB_PROTOCOL_MAX;
    u64 hv_features = HV_FEATURE_SNP | HV_FEATURE_MULTI_VMPL;
    // CPUID as the hypervisor answers it; looked up by (function, sub),
    // then (function, any).
    std::map<std::pair<u32, u32>, cpuid_regs> hv_cpuid;
    std::map<u32, cpuid_regs> hv_cpuid_any;
    u64 tsc = 0x0000001234567890ull;
    u32 tsc_aux = 3;
    // Port reads; unset ports read as all ones.
    std::function<u32(u16 port, int width)> port_in;
    // A GHCB request whose usage word is not 0 or whose version is outside
    // [proto_min, proto_max] is dropped (the hypervisor answers an error).
    bool checks_ghcb_words = true;

    // The guest's privilege level: RMPADJUST and PVALIDATE fail above 0.
    u8 guest_vmpl = 0;
    std::map<u64, sev_page_state> pages;  // by frame number; absent = private, validated

    // The service module: answers in order (0 = do the call), then 0 for
    // every further call.
    std::deque<u64> svsm_answers;
    bool svsm_leaves_pending = false;

    // The guest's process ends at a termination request, as the guest
    // would: "guest terminated: set S reason R" on stderr, exit code
    // SEV_PLATFORM_TERMINATED_EXIT.
    bool exit_on_termination = false;

    // Hostile mode: every MSR-protocol answer and every GHCB answer.
    std::function<u64(u64 request, u64 answer)> tamper_msr;
    std::function<void(ghcb_page *g, u64 exit_code)> tamper_ghcb;

    // What happened.
    std::optional<std::pair<u32, u32>> terminated;  // (set, reason)
    u64 terminate_info = 0;                         // exit_info_2 of a GHCB termination
    std::vector<std::string> log;
    std::vector<port_access> ports;  // IOIO exits, element by element
    u64 last_ioio_rax = 0;           // ghcb_rax of the last port exit as sent
    u64 last_cpuid_rax = 0, last_cpuid_rcx = 0;
    int ghcb_requests = 0, dropped_ghcb_requests = 0;

    sev_page_state &page(u64 address) { return pages[address >> 12]; }
    // The log entries that begin with prefix, in order.
    std::vector<std::string> events(const std::string &prefix) const;
};

// Binds the fake processor's CPUID leaves, the status MSR and the VMGEXIT,
// PVALIDATE and RMPADJUST hooks to p (which must outlive the test).
void sev_platform_install(sev_platform *p);

// Every SEV global of the decompressor at its image value (inline: only
// the programs that link the SEV code use it).
inline void sev_globals_reset()
{
    sev_status_word = 0;
    encryption_mask = 0;
    cbit_check_word = 0;
    cache_eviction_needed = 0;
    ghcb_protocol_version = 0;
    svsm_vmpl = 0;
    svsm_calling_area = 0;
    snp_detected = 0;
    std::memset(&snp_cpuid_copy, 0, sizeof snp_cpuid_copy);
    std::memset(cpuid_table_max_leaves, 0, sizeof cpuid_table_max_leaves);
    stub_ghcb = nullptr;
}

// The platform's tables in simulated RAM.
guest_cpuid_entry cpuid_entry(u32 leaf, u32 subleaf, u32 eax, u32 ebx = 0, u32 ecx = 0, u32 edx = 0,
                              u64 xcr0 = 1, u64 xss = 0);
void build_cpuid_table(u64 at, const std::vector<guest_cpuid_entry> &entries,
                       std::optional<u32> count = std::nullopt);
void build_cc_blob(u64 at, u64 secrets, u32 secrets_len, u64 cpuid_table, u32 cpuid_len,
                   u32 magic = CC_BLOB_MAGIC);
void build_secrets_page(u64 at, u64 svsm_bytes, u64 calling_area, u8 vmpl);
// Appends a NODE_CC_BLOB node at node_at naming blob to the block's chain.
void add_cc_blob_node(boot_info_block *bp, u64 node_at, u32 blob);

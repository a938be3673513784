// AMD SEV entry points that the start-up head, the identity maps and the
// early exception table call. Without SEV they are cheap no-ops; an SEV
// guest is refused with a message until the guest support is complete.
#pragma once

#include "arch/types.h"

struct boot_info_block;
struct saved_regs;

// MSRs and CPUID leaves of the detection.
inline constexpr u32 MSR_SEV_STATUS = 0xc0010131;
inline constexpr u32 MSR_GHCB = 0xc0010130;
inline constexpr u32 CPUID_EXT_MAX_LEAF = 0x80000000;
inline constexpr u32 CPUID_SEV_LEAF = 0x8000001f;
inline constexpr u32 CPUID_SEV_EAX_SEV = 1u << 1;

// sev_status_word bits.
inline constexpr u64 SEV_STATUS_SEV = 1ull << 0;
inline constexpr u64 SEV_STATUS_SEV_ES = 1ull << 1;
inline constexpr u64 SEV_STATUS_SNP = 1ull << 2;

// GHCB MSR protocol: the termination request and the reasons sent here.
inline constexpr u64 GHCB_MSR_TERM_REQ = 0x100;
inline constexpr u32 GHCB_TERM_SET_GENERAL = 0;
inline constexpr u32 GHCB_TERM_REASON_GENERAL = 0;

// The copy of the SEV status MSR (0 = no SEV) and the page-table bit that
// marks a page encrypted (0 = none). Both in initialised data: the 64-bit
// entry sets them before the image copies itself and clears its zeroed data.
extern u64 sev_status_word;
extern u64 encryption_mask;

// The stub's GHCB page and the GHCB in use (0 = none).
extern u8 stub_ghcb_page[4096];
extern void *stub_ghcb;

// True when CPUID reports SEV (highest extended leaf at least 0x8000001f
// and leaf 0x8000001f EAX bit 1).
bool sev_cpuid_reports_sev();

// The set-up of the 64-bit entry and the UEFI stub. Clears bp->cc_blob_phys
// and returns when the processor shows no SEV.
void sev_detect_and_prepare(boot_info_block *bp);

// Called by identity_maps_init with the top table it is about to load;
// returns it (after the encryption-bit check in an SEV guest).
u64 sev_map_cc_blob_pages(u64 new_top);
u64 cbit_integrity_check(u64 new_top);

// Returns unless an SEV-SNP guest runs with features this stage cannot
// support.
void snp_refuse_unsupported_features();

// Page-state changes around page_flags_update; nothing unless SEV-SNP.
void snp_page_to_shared(u64 paddr);
void snp_page_to_private(u64 paddr);

// The VMM-communication exception handlers (before and after relocation),
// called by the entry code of the early interrupt table.
extern "C" {
void vc_handler_msr_protocol(saved_regs *r, u64 error_code);
void vc_boot_handler(saved_regs *r, u64 error_code);
}

// address lies in stub_ghcb_page (in use or not).
bool on_stub_ghcb_page(u64 address);
// Gives the GHCB page back (encrypted, unmapped) before the kernel starts.
void stub_ghcb_release();

// Asks the hypervisor to end the guest, then halts for good.
[[noreturn]] void ghcb_msr_terminate(u32 set, u32 reason);

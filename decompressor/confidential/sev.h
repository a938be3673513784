// AMD SEV, SEV-ES and SEV-SNP guest support: detection and set-up, the GHCB
// MSR protocol and its termination requests, the encryption-bit checks, the
// SNP CPUID table, page state and validation, and the VMM-communication
// exception handlers. Without SEV every entry point returns early.
#pragma once

#include "arch/types.h"
#include "decompressor/confidential/firmware_tables.h"
#include "decompressor/confidential/insn.h"

struct boot_info_block;
struct saved_regs;

// MSRs and CPUID leaves of the detection.
inline constexpr u32 MSR_SEV_STATUS = 0xc0010131;
inline constexpr u32 MSR_GHCB = 0xc0010130;
inline constexpr u32 MSR_SVSM_CALLING_AREA = 0xc001f000;
inline constexpr u32 MSR_XSS = 0xda0;
inline constexpr u32 CPUID_EXT_MAX_LEAF = 0x80000000;
inline constexpr u32 CPUID_SEV_LEAF = 0x8000001f;
inline constexpr u32 CPUID_SEV_EAX_SEV = 1u << 1;
// Set in EAX of the SEV leaf when a service module is present.
inline constexpr u32 CPUID_SEV_EAX_SVSM = 1u << 28;
// EBX of the SEV leaf: encryption-bit position; bit 31 = the processor keeps
// caches coherent across encryption changes.
inline constexpr u32 CPUID_SEV_EBX_CBIT_MASK = 0x3f;
inline constexpr u32 CPUID_SEV_EBX_COHERENT = 1u << 31;

// sev_status_word bits.
inline constexpr u64 SEV_STATUS_SEV = 1ull << 0;
inline constexpr u64 SEV_STATUS_SEV_ES = 1ull << 1;
inline constexpr u64 SEV_STATUS_SNP = 1ull << 2;
inline constexpr u64 SEV_STATUS_SECURE_TSC = 1ull << 11;
// Status bits of features this boot stage does not support in an SNP guest
// (everything but bits 0-2, 7-9, 11, 14, 17 and 23).
inline constexpr u64 SNP_UNSUPPORTED_STATUS_BITS = 0xffffffffff7db478ull;

// GHCB MSR protocol: request and response codes (bits 11:0).
inline constexpr u64 GHCB_MSR_CODE_MASK = 0xfff;
inline constexpr u64 GHCB_MSR_SEV_INFO_REQ = 0x002;
inline constexpr u64 GHCB_MSR_SEV_INFO_RESP = 0x001;
inline constexpr u64 GHCB_MSR_CPUID_REQ = 0x004;
inline constexpr u64 GHCB_MSR_CPUID_RESP = 0x005;
inline constexpr u64 GHCB_MSR_REG_GPA_REQ = 0x012;
inline constexpr u64 GHCB_MSR_REG_GPA_RESP = 0x013;
inline constexpr u64 GHCB_MSR_PSC_REQ = 0x014;
inline constexpr u64 GHCB_MSR_PSC_RESP = 0x015;
inline constexpr u64 GHCB_MSR_SVSM_REQ = 0x016;
inline constexpr u64 GHCB_MSR_SVSM_RESP = 0x017;
inline constexpr u64 GHCB_MSR_HV_FEATURES_REQ = 0x080;
inline constexpr u64 GHCB_MSR_HV_FEATURES_RESP = 0x081;
inline constexpr u64 GHCB_MSR_TERM_REQ = 0x100;
inline constexpr u64 PSC_OP_PRIVATE = 1;
inline constexpr u64 PSC_OP_SHARED = 2;
inline constexpr u64 PSC_FRAME_MASK = 0x000ffffffffff000ull;
inline constexpr u64 HV_FEATURE_SNP = 1ull << 0;
inline constexpr u64 HV_FEATURE_MULTI_VMPL = 1ull << 5;
// The GHCB protocol versions this stage speaks.
inline constexpr u16 GHCB_PROTOCOL_MIN = 1;
inline constexpr u16 GHCB_PROTOCOL_MAX = 2;

// Termination reasons, (set, reason).
inline constexpr u32 SEV_TERM_SET_GEN = 0;
inline constexpr u32 SEV_TERM_SET_BOOT = 1;
inline constexpr u32 GHCB_TERM_GENERAL = 0;          // set 0: unhandled exit or outcome
inline constexpr u32 GHCB_TERM_PROTOCOL = 1;         // set 0: version negotiation
inline constexpr u32 GHCB_TERM_SNP_UNSUPPORTED = 2;  // set 0: SNP cannot be supported
inline constexpr u32 GHCB_TERM_REGISTER = 0;         // set 1
inline constexpr u32 GHCB_TERM_PSC = 1;
inline constexpr u32 GHCB_TERM_PVALIDATE = 2;
inline constexpr u32 GHCB_TERM_NOT_VMPL0 = 3;
inline constexpr u32 GHCB_TERM_CPUID = 4;
inline constexpr u32 GHCB_TERM_CPUID_HV = 5;
inline constexpr u32 GHCB_TERM_SECRETS_PAGE = 6;
inline constexpr u32 GHCB_TERM_NO_SVSM = 7;
inline constexpr u32 GHCB_TERM_SVSM_VMPL0 = 8;
inline constexpr u32 GHCB_TERM_SVSM_CAA = 9;

// The platform's confidential-computing blob.
inline constexpr u32 CC_BLOB_MAGIC = 0x45444d41;  // "AMDE"
// cc_blob_table_guid: 067b1f5f-cf26-44c5-8554-93d777912d42.
inline constexpr efi_guid CC_BLOB_TABLE_GUID =
    make_efi_guid(0x067b1f5f, 0xcf26, 0x44c5, 0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42);

struct cc_blob {
    u32 blob_magic;
    u16 blob_version;
    u16 reserved0;
    u64 secrets_addr;
    u32 secrets_len;
    u32 reserved1;
    u64 cpuid_table_addr;
    u32 cpuid_table_len;
    u32 reserved2;
};
static_assert(sizeof(cc_blob) == 40);
static_assert(__builtin_offsetof(cc_blob, secrets_addr) == 0x08);
static_assert(__builtin_offsetof(cc_blob, secrets_len) == 0x10);
static_assert(__builtin_offsetof(cc_blob, cpuid_table_addr) == 0x18);
static_assert(__builtin_offsetof(cc_blob, cpuid_table_len) == 0x20);

// The three fields of the platform's secrets page that are read.
struct guest_secrets_page {
    u8 reserved0[0x148];
    u64 svsm_bytes;
    u64 calling_area_addr;
    u8 reserved1[4];
    u8 guest_vmpl_level;
    u8 reserved2[4096 - 0x15d];
};
static_assert(sizeof(guest_secrets_page) == 4096);
static_assert(__builtin_offsetof(guest_secrets_page, svsm_bytes) == 0x148);
static_assert(__builtin_offsetof(guest_secrets_page, calling_area_addr) == 0x150);
static_assert(__builtin_offsetof(guest_secrets_page, guest_vmpl_level) == 0x15c);
inline constexpr u32 SECRETS_PAGE_BYTES = 4096;

// The SNP CPUID table (platform format) and the image's copy of it.
inline constexpr u32 CPUID_TABLE_ENTRIES_MAX = 64;
inline constexpr u32 CPUID_TABLE_MIN_BYTES = 4096;

struct guest_cpuid_entry {
    u32 leaf_in;
    u32 subleaf_in;
    u64 xcr0_cond;
    u64 xss_cond;
    u32 out_eax, out_ebx, out_ecx, out_edx;
    u64 reserved;
};
static_assert(sizeof(guest_cpuid_entry) == 48);

struct guest_cpuid_table {
    u32 cpuid_entry_count;
    u8 reserved[12];
    guest_cpuid_entry entries[CPUID_TABLE_ENTRIES_MAX];
};
static_assert(sizeof(guest_cpuid_table) == 3088);

struct cpuid_query_record {
    u32 function, sub_function;
    u32 eax, ebx, ecx, edx;
};

// Asks the hypervisor for q's function and sub-function; fills q's results
// or terminates.
typedef void (*cpuid_callback)(void *context, cpuid_query_record *q);

// The GHCB page fields this stage uses (AMD's published layout). Bit n of
// valid_bits stands for the 8-byte field at offset 8 n.
struct ghcb_page {
    u8 reserved0[0x1f8];
    u64 ghcb_rax;
    u8 reserved1[0x308 - 0x200];
    u64 ghcb_rcx;
    u64 ghcb_rdx;
    u64 ghcb_rbx;
    u8 reserved2[0x390 - 0x320];
    u64 exit_code;
    u64 exit_info_1;
    u64 exit_info_2;
    u64 scratch_addr;
    u8 reserved3[0x3e8 - 0x3b0];
    u64 ghcb_xcr0;
    u8 valid_bits[16];
    u8 reserved4[0x800 - 0x400];
    u8 shared_area[2032];
    u8 reserved5[0xffa - 0xff0];
    u16 version_word;
    u32 usage_word;
};
static_assert(sizeof(ghcb_page) == 4096);
static_assert(__builtin_offsetof(ghcb_page, ghcb_rax) == 0x1f8);
static_assert(__builtin_offsetof(ghcb_page, ghcb_rcx) == 0x308);
static_assert(__builtin_offsetof(ghcb_page, ghcb_rbx) == 0x318);
static_assert(__builtin_offsetof(ghcb_page, exit_code) == 0x390);
static_assert(__builtin_offsetof(ghcb_page, scratch_addr) == 0x3a8);
static_assert(__builtin_offsetof(ghcb_page, ghcb_xcr0) == 0x3e8);
static_assert(__builtin_offsetof(ghcb_page, valid_bits) == 0x3f0);
static_assert(__builtin_offsetof(ghcb_page, shared_area) == 0x800);
static_assert(__builtin_offsetof(ghcb_page, version_word) == 0xffa);
static_assert(__builtin_offsetof(ghcb_page, usage_word) == 0xffc);

#define GHCB_FIELD(name) ((u32) __builtin_offsetof(ghcb_page, name))
inline constexpr u32 GHCB_SHARED_AREA_BYTES = sizeof(ghcb_page::shared_area);

// Exit codes.
inline constexpr u64 SVM_EXIT_EXCP_FIRST = 0x40;
inline constexpr u64 SVM_EXIT_EXCP_LAST = 0x5f;
inline constexpr u64 SVM_EXIT_RDTSC = 0x6e;
inline constexpr u64 SVM_EXIT_CPUID = 0x72;
inline constexpr u64 SVM_EXIT_IOIO = 0x7b;
inline constexpr u64 SVM_EXIT_RDTSCP = 0x87;
inline constexpr u64 SVM_EXIT_TERMINATE = 0x8000fffe;

// The IOIO information word (exit_info_1 of an IOIO exit).
inline constexpr u64 IOIO_TYPE_IN = 1u << 0;
inline constexpr u64 IOIO_STRING = 1u << 2;
inline constexpr u64 IOIO_REP = 1u << 3;
inline constexpr u64 IOIO_DATA_8 = 1u << 4;
inline constexpr u64 IOIO_DATA_16 = 1u << 5;
inline constexpr u64 IOIO_DATA_32 = 1u << 6;
inline constexpr u64 IOIO_ADDR_16 = 1u << 7;
inline constexpr u64 IOIO_ADDR_32 = 1u << 8;
inline constexpr u64 IOIO_ADDR_64 = 1u << 9;
inline constexpr u64 IOIO_SEG_DS = 3u << 10;
inline constexpr int IOIO_PORT_SHIFT = 16;

inline void ghcb_mark_valid(ghcb_page *g, u32 offset)
{
    g->valid_bits[offset / 64] |= (u8)(1u << (offset / 8 % 8));
}
inline bool ghcb_is_valid(const ghcb_page *g, u32 offset)
{
    return g->valid_bits[offset / 64] & (1u << (offset / 8 % 8));
}

// The register block of one service-module call.
struct svsm_request {
    u64 calling_area;
    u64 in_rax, in_rcx, in_rdx, in_r8, in_r9;
    u64 out_rax, out_rcx, out_rdx, out_r8, out_r9;
};
// The calling area as used here: the call-pending byte and a one-entry
// page-validation request.
inline constexpr u32 SVSM_CAA_PENDING = 0x00;
inline constexpr u32 SVSM_CAA_PVALIDATE_HEADER = 0x08;
inline constexpr u32 SVSM_CAA_PVALIDATE_ENTRY = 0x10;
inline constexpr u64 SVSM_CORE_PVALIDATE = 1;  // protocol 0 (core), call 1
inline constexpr u64 SVSM_PVALIDATE_ACTION_VALIDATE = 1u << 2;
inline constexpr u64 SVSM_ERR_INCOMPLETE = 0x80000000;
inline constexpr u64 SVSM_ERR_BUSY = 0x80000007;

inline constexpr int SEV_EAGAIN = -11;
inline constexpr int SEV_EINVAL = -22;
inline constexpr int SEV_EIO = -5;
inline constexpr int SEV_EOPNOTSUPP = -95;

// The state of one emulation in the handler with GHCB.
struct vc_context {
    saved_regs *frame;
    insn_state decoded;
    // The copy of the bytes at the instruction pointer that decoded reads.
    u8 insn_bytes[INSN_MAX_LENGTH];
};

// --- globals -------------------------------------------------------------

// The copy of the SEV status MSR (0 = no SEV) and the page-table bit that
// marks a page encrypted (0 = none). Both in initialised data: the 64-bit
// entry sets them before the image copies itself and clears its zeroed data.
extern u64 sev_status_word;
extern u64 encryption_mask;
extern u64 cbit_check_word;
extern u8 cache_eviction_needed;
extern u16 ghcb_protocol_version;
extern u8 svsm_vmpl;
extern u64 svsm_calling_area;
extern u8 snp_detected;
extern guest_cpuid_table snp_cpuid_copy;
// Highest extended, hypervisor and standard function of the copied table.
extern u32 cpuid_table_max_leaves[3];

// The stub's GHCB page and the GHCB in use (0 = none).
extern u8 stub_ghcb_page[4096];
extern void *stub_ghcb;

// --- detection and set-up --------------------------------------------------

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

// The UEFI stub's form of the feature filter.
u64 sev_status_for_stub();
u64 snp_status_unsupported_bits(u64 status);

bool snp_guest_detect_cached();
bool sev_require_rdrand();

// Asks the hypervisor to end the guest, then halts for good.
[[noreturn]] void ghcb_msr_terminate(u32 set, u32 reason);
bool ghcb_protocol_handshake();
void ghcb_register_with_hypervisor(u64 ghcb_phys);
u64 hv_features_query();

// --- CPUID table and the handler without GHCB -------------------------------

int snp_cpuid_lookup(cpuid_callback callback, void *context, cpuid_query_record *q);
int ghcb_msr_cpuid(cpuid_query_record *q);
void msr_cpuid_callback(void *context, cpuid_query_record *q);
guest_cpuid_table *cpuid_table_address();
// The XSAVE features the guest has on: XCR0 while CR4.OSXSAVE is set, else
// 1 (x87 alone). What the XSAVE size is computed for and what the
// hypervisor is told.
u64 guest_xcr0();
// True for the functions whose table entries are told apart by sub-function.
bool cpuid_function_has_subleaves(u32 function);

// --- page state, validation, the service module, the GHCB page --------------

// Page-state changes around page_flags_update; nothing unless SEV-SNP.
void snp_page_to_shared(u64 paddr);
void snp_page_to_private(u64 paddr);
void snp_accept_range(u64 start, u64 end);
void validate_one_page(u64 vaddr, u64 paddr, bool validate, u64 calling_area, u64 calling_area_phys);
int svsm_call_msr(svsm_request *c);
int svsm_result_code(svsm_request *c);
// The register part of a call: pending byte set, VMGEXIT, then the byte
// exchanged with *pending, which receives what the module left there.
void svsm_call_issue(svsm_request *c, u8 *pending);

bool stub_ghcb_setup();
// Gives the GHCB page back (encrypted, unmapped) before the kernel starts.
void stub_ghcb_release();
// address lies in stub_ghcb_page (in use or not).
bool on_stub_ghcb_page(u64 address);

// --- the handler with GHCB ---------------------------------------------------

int vc_read_faulting_insn(vc_context *c);
int ghcb_call_hypervisor(ghcb_page *page, vc_context *c, u64 code, u64 info1, u64 info2);
int ghcb_exit_info_result(ghcb_page *page, vc_context *c);
struct ghcb_cpuid_pair {
    ghcb_page *page;
    vc_context *c;
};
void ghcb_cpuid_callback(void *pair, cpuid_query_record *q);

// The VMM-communication exception handlers (before and after relocation),
// called by the entry code of the early interrupt table.
extern "C" {
void vc_handler_msr_protocol(saved_regs *r, u64 error_code);
void vc_boot_handler(saved_regs *r, u64 error_code);
}

// SEV entry points in the form a processor without SEV needs. Every routine
// first asks whether SEV is active and does nothing more when it is not; an
// SEV guest is stopped with a message at the set-up, before anything builds
// page tables without its encryption bit.
#include "decompressor/confidential/sev.h"

#include "arch/x86.h"
#include "decompressor/console.h"
#include "decompressor/placement/ident_map.h"
#include "image/boot_format.h"

// Initialised data, so that the copy of the image carries them.
__attribute__((section(".data"))) u64 sev_status_word = 0;
__attribute__((section(".data"))) u64 encryption_mask = 0;
__attribute__((section(".data"))) void *stub_ghcb = nullptr;

alignas(4096) u8 stub_ghcb_page[4096];

bool sev_cpuid_reports_sev()
{
    cpuid_regs r;
    arch_cpuid(CPUID_EXT_MAX_LEAF, 0, &r);
    if (r.eax < CPUID_SEV_LEAF)
        return false;
    arch_cpuid(CPUID_SEV_LEAF, 0, &r);
    return r.eax & CPUID_SEV_EAX_SEV;
}

void sev_detect_and_prepare(boot_info_block *bp)
{
    bp->cc_blob_phys = 0;
    if (!sev_cpuid_reports_sev())
        return;
    // A host processor reports SEV in CPUID as well: only the status MSR
    // shows a guest.
    sev_status_word = arch_rdmsr(MSR_SEV_STATUS);
    if (!(sev_status_word & SEV_STATUS_SEV))
        return;
    // Running on without the guest's encryption bit would corrupt every
    // page-table entry and every page shared with the hypervisor.
    fatal_error("SEV guest support is not available in this image.");
}

u64 cbit_integrity_check(u64 new_top)
{
    if (encryption_mask == 0 || sev_status_word == 0)
        return new_top;
    fatal_error("SEV encryption-bit check is not available in this image.");
}

u64 sev_map_cc_blob_pages(u64 new_top)
{
    if (sev_status_word & SEV_STATUS_SNP)
        fatal_error("SEV-SNP guest support is not available in this image.");
    return cbit_integrity_check(new_top);
}

void snp_refuse_unsupported_features()
{
    if (!(sev_status_word & SEV_STATUS_SNP))
        return;
    ghcb_msr_terminate(0, 2);
}

void snp_page_to_shared(u64 paddr)
{
    if (!(sev_status_word & SEV_STATUS_SNP))
        return;
    ghcb_msr_terminate(1, 1);
}

void snp_page_to_private(u64 paddr)
{
    if (!(sev_status_word & SEV_STATUS_SNP))
        return;
    ghcb_msr_terminate(1, 1);
}

// Without SEV-ES the processor raises no #VC; one that arrives anyway is an
// exit this image does not handle.
void vc_handler_msr_protocol(saved_regs *r, u64 error_code)
{
    ghcb_msr_terminate(GHCB_TERM_SET_GENERAL, GHCB_TERM_REASON_GENERAL);
}

void vc_boot_handler(saved_regs *r, u64 error_code)
{
    ghcb_msr_terminate(GHCB_TERM_SET_GENERAL, GHCB_TERM_REASON_GENERAL);
}

bool on_stub_ghcb_page(u64 address)
{
    u64 page = (u64)(uintptr_t)stub_ghcb_page;
    return address >= page && address - page < sizeof stub_ghcb_page;
}

void stub_ghcb_release()
{
    if (!stub_ghcb)
        return;
    stub_ghcb = nullptr;
    u64 page = (u64)(uintptr_t)stub_ghcb_page;
    if (page_mark_encrypted(page))
        fatal_error("Can't map GHCB page encrypted");
    if (page_mark_not_present(page))
        fatal_error("Can't unmap GHCB page");
}

void ghcb_msr_terminate(u32 set, u32 reason)
{
    arch_wrmsr(MSR_GHCB, GHCB_MSR_TERM_REQ | (u64)(set & 0xf) << 12 | (u64)(reason & 0xff) << 16);
    arch_vmgexit();
    arch_halt_forever();
}

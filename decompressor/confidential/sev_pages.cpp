// SEV-SNP page state: the hypervisor's page-state change, the guest's
// validation (PVALIDATE at VMPL 0, else the service module's core call), and
// the stub's own GHCB page.
#include "arch/x86.h"
#include "decompressor/confidential/opcode_tables.h"
#include "decompressor/confidential/sev.h"
#include "decompressor/console.h"
#include "decompressor/placement/ident_map.h"
#include "decompressor/string.h"

// Moves single 4 KiB pages between private and shared under SEV-SNP, and sets up and retires the
// one page through which the stub talks to the hypervisor. A page has two states that must agree:
// the hypervisor's assignment and the guest's validation. Going private, the assignment comes
// first and the validation second; going shared, the order is reversed. Page-state requests and
// service module calls travel through MSR_GHCB and put its old value back afterwards. A failed
// change or validation ends the guest.
alignas(4096) u8 stub_ghcb_page[4096];
// Null means there is no usable page: vc_boot_handler then calls stub_ghcb_setup before it handles
// anything.
__attribute__((section(".data"))) void *stub_ghcb = nullptr;

static void page_state_change(u64 paddr, u64 op)
{
    // The same MSR carries the GHCB page's address and these requests, so the value found here is
    // put back at the end.
    u64 kept = arch_rdmsr(MSR_GHCB);
    arch_wrmsr(MSR_GHCB, GHCB_MSR_PSC_REQ | (paddr & PSC_FRAME_MASK) | op << 52);
    arch_vmgexit();
    u64 v = arch_rdmsr(MSR_GHCB);
    if ((v & GHCB_MSR_CODE_MASK) != GHCB_MSR_PSC_RESP || v >> 32 != 0)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_PSC);
    arch_wrmsr(MSR_GHCB, kept);
}

// On return pending holds what the flag byte held after the exit: 0 when the module took the call,
// 1 when it did not. The results go to separate fields, so the same request can be issued again.
void svsm_call_issue(svsm_request *c, u8 *pending)
{
    vmgexit_regs regs = {c->in_rax, c->in_rcx, c->in_rdx, c->in_r8, c->in_r9};
    volatile u8 *flag = (volatile u8 *)arch_phys_ptr(c->calling_area + SVSM_CAA_PENDING);
    *flag = 1;
    arch_vmgexit_regs(&regs);
    // The service module clears the byte when it takes the call; read it
    // and put the caller's byte in its place in one step, as the module
    // shares the page.
    *pending = __atomic_exchange_n((u8 *)flag, *pending, __ATOMIC_SEQ_CST);
    c->out_rax = regs.rax;
    c->out_rcx = regs.rcx;
    c->out_rdx = regs.rdx;
    c->out_r8 = regs.r8;
    c->out_r9 = regs.r9;
}

int svsm_result_code(svsm_request *c)
{
    if (c->out_rax == 0)
        return 0;
    if (c->out_rax == SVSM_ERR_INCOMPLETE || c->out_rax == SVSM_ERR_BUSY)
        return SEV_EAGAIN;
    return SEV_EINVAL;
}

int svsm_call_msr(svsm_request *c)
{
    u64 kept = arch_rdmsr(MSR_GHCB);
    arch_wrmsr(MSR_GHCB, GHCB_MSR_SVSM_REQ);
    u8 pending = 0;
    svsm_call_issue(c, &pending);
    u64 v = arch_rdmsr(MSR_GHCB);
    arch_wrmsr(MSR_GHCB, kept);
    // An untaken call leaves no results worth reading, so this test precedes the one on the result
    // code.
    if (pending)
        return SEV_EINVAL;
    if ((v & GHCB_MSR_CODE_MASK) != GHCB_MSR_SVSM_RESP || v >> 32 != 0)
        return SEV_EINVAL;
    return svsm_result_code(c);
}

void validate_one_page(u64 vaddr, u64 paddr, bool validate, u64 calling_area, u64 calling_area_phys)
{
    if (svsm_vmpl == 0) {
        bool no_change;
        int rc = arch_pvalidate(vaddr, false, validate, &no_change);
        // An unchanged page already had the requested state, so the guest's view of it was wrong;
        // that is as fatal as an error.
        if (rc != 0 || no_change)
            ghcb_msr_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_PVALIDATE);
    } else {
        svsm_request c;
        mem_fill(&c, 0, sizeof c);
        c.calling_area = calling_area;
        // An interrupt between filling the calling area and the answer could run code that uses
        // the same area. The saved flags make sure interrupts come back on only if they were on
        // before.
        u64 flags = arch_read_flags();
        arch_cli();
        u8 *area = (u8 *)arch_phys_ptr(calling_area);
        *(volatile u32 *)(area + SVSM_CAA_PVALIDATE_HEADER) = 1;
        *(volatile u64 *)(area + SVSM_CAA_PVALIDATE_ENTRY) =
            (paddr & ~(PAGE_SIZE_4K - 1)) | (validate ? SVSM_PVALIDATE_ACTION_VALIDATE : 0);
        c.in_rax = SVSM_CORE_PVALIDATE;
        c.in_rcx = calling_area_phys + SVSM_CAA_PVALIDATE_HEADER;
        int rc;
        while ((rc = svsm_call_msr(&c)) == SEV_EAGAIN)
            ;
        if (rc != 0)
            ghcb_msr_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_PVALIDATE);
        if (flags & RFLAGS_IF)
            arch_sti();
    }
    if (validate && cache_eviction_needed) {
        // Touching both ends evicts lines cached under the old key.
        const volatile u8 *p = (const volatile u8 *)arch_phys_ptr(vaddr);
        (void)p[0];
        (void)p[PAGE_SIZE_4K - 1];
    }
}

void snp_page_to_private(u64 paddr)
{
    if (!(sev_status_word & SEV_STATUS_SNP))
        return;
    page_state_change(paddr, PSC_OP_PRIVATE);
    validate_one_page(paddr, paddr, true, svsm_calling_area, svsm_calling_area);
}

void snp_page_to_shared(u64 paddr)
{
    if (!(sev_status_word & SEV_STATUS_SNP))
        return;
    // Validation is withdrawn while the page is still assigned to the guest, as PVALIDATE does not
    // work on a shared page.
    validate_one_page(paddr, paddr, false, svsm_calling_area, svsm_calling_area);
    page_state_change(paddr, PSC_OP_SHARED);
}

void snp_accept_range(u64 start, u64 end)
{
    // A range ending at the top would never stop by the loop test alone: 0xfffffffffffff000 +
    // 0x1000 wraps to 0, which is below end again.
    for (u64 pa = start; pa < end; pa += PAGE_SIZE_4K) {
        page_state_change(pa, PSC_OP_PRIVATE);
        validate_one_page(pa, pa, true, svsm_calling_area, svsm_calling_area);
        // The last page may end at the top of the address space.
        if (pa + PAGE_SIZE_4K < pa)
            break;
    }
}

bool stub_ghcb_setup()
{
    u64 page = (u64)(uintptr_t)stub_ghcb_page;
    if (page_mark_decrypted(page) != 0)
        return false;
    // Cleared after the mapping has changed, so that the zeros are written unencrypted and the
    // hypervisor reads them as zeros.
    mem_fill(stub_ghcb_page, 0, sizeof stub_ghcb_page);
    stub_ghcb = stub_ghcb_page;
    opcode_tables_bind();
    if (sev_status_word & SEV_STATUS_SNP)
        ghcb_register_with_hypervisor(page);
    return true;
}

void stub_ghcb_release()
{
    if (!stub_ghcb)
        return;
    // This runs while the page still works. Once the pointer is null, a further #VC would make
    // vc_boot_handler set the page up again.
    sev_require_rdrand();
    stub_ghcb = nullptr;
    u64 page = (u64)(uintptr_t)stub_ghcb_page;
    if (page_mark_encrypted(page))
        fatal_error("Can't map GHCB page encrypted");
    if (page_mark_not_present(page))
        fatal_error("Can't unmap GHCB page");
}

bool on_stub_ghcb_page(u64 address)
{
    u64 page = (u64)(uintptr_t)stub_ghcb_page;
    // The subtraction avoids computing the page's end: offset 4095 is inside, 4096 is not.
    return address >= page && address - page < sizeof stub_ghcb_page;
}

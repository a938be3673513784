// CPUID in an SEV-ES/SNP guest: answers from the platform's CPUID table with
// the fields only the hypervisor or the guest itself knows filled in, the
// MSR-protocol fallback, and the handler that answers CPUID before the GHCB
// page exists.
#include "arch/x86.h"
#include "decompressor/confidential/sev.h"
#include "decompressor/placement/early_idt.h"
#include "decompressor/string.h"

// Zero in the image (an empty table) until the set-up copies one.
__attribute__((section(".data"))) guest_cpuid_table snp_cpuid_copy = {};
// snp_cpuid_lookup tests basic functions against element 2 and extended ones against element 0, so
// filling and testing must agree on this order.
__attribute__((section(".data"))) u32 cpuid_table_max_leaves[3] = {0, 0, 0};

static constexpr u32 CPUID_HV_BASE = 0x40000000;
static constexpr u32 CPUID_EXT_BASE = 0x80000000;
static constexpr u32 CPUID_XSAVE_LEAF = 0xd;
// The functions 4..0x24 told apart by sub-function, one bit each.
static constexpr u64 CPUID_SUBLEAF_FUNCTIONS = 0x18e195a890ull;
static constexpr u32 CPUID_EXT_TOPOLOGY_LEAF = 0x8000001d;
static constexpr u32 XSAVE_LEGACY_AREA_BYTES = 0x240;
static constexpr u32 CPUID_EXT_MIN_FOR_SEV = 0x8000001e;

// The bound comes first because shifting a 64-bit value by 64 or more is undefined. For function
// 0xd bit 13 of the mask is set, giving true; for function 1 bit 1 is clear, giving false.
bool cpuid_function_has_subleaves(u32 function)
{
    if (function == CPUID_EXT_TOPOLOGY_LEAF)
        return true;
    return function < 64 && (CPUID_SUBLEAF_FUNCTIONS >> function & 1);
}

guest_cpuid_table *cpuid_table_address() { return &snp_cpuid_copy; }

// The count is data from the copied table, so it is capped before either loop indexes entries with
// it.
static u32 table_count()
{
    u32 n = snp_cpuid_copy.cpuid_entry_count;
    return n > CPUID_TABLE_ENTRIES_MAX ? CPUID_TABLE_ENTRIES_MAX : n;
}

// The first match wins, and ECX is ignored for functions that have no sub-functions. An XSAVE size
// entry computed for XCR0 3 is usable (3 & ~2 is 1), one for 7 is skipped (7 & ~2 is 5).
static const guest_cpuid_entry *table_find(const cpuid_query_record *q)
{
    bool by_subleaf = cpuid_function_has_subleaves(q->function);
    for (u32 i = 0; i < table_count(); i++) {
        const guest_cpuid_entry *e = &snp_cpuid_copy.entries[i];
        if (e->leaf_in != q->function)
            continue;
        if (by_subleaf && e->subleaf_in != q->sub_function)
            continue;
        // The XSAVE size entries depend on the features they were computed
        // for; only those for x87/SSE alone are usable as they stand.
        if (q->function == CPUID_XSAVE_LEAF && e->subleaf_in <= 1 &&
            ((e->xcr0_cond & ~2ull) != 1 || e->xss_cond != 0))
            continue;
        return e;
    }
    return nullptr;
}

// XGETBV faults while CR4.OSXSAVE is clear; 1, the x87 bit alone, is the reset value of XCR0.
u64 guest_xcr0() { return (arch_read_cr4() & CR4_OSXSAVE) ? arch_xgetbv(0) : 1; }

// Recomputes EBX for the features enabled now. Sub-function 0 takes the furthest end of an enabled
// area: with XCR0 7 and an entry 2 of 256 bytes at offset 576, that is 832. Sub-function 1 adds
// sizes up instead.
static int xsave_size_fixup(cpuid_query_record *q)
{
    u64 features = guest_xcr0();
    bool compacted;
    if (q->sub_function == 1) {
        // EAX already holds the table's answer. Bit 3 is XSAVES, which also covers the states
        // enabled in MSR_XSS; bit 1 is XSAVEC. With neither, as when no entry was found and EAX is
        // 0, the query fails.
        if (q->eax & (1u << 3)) {
            features |= arch_rdmsr(MSR_XSS);
            compacted = true;
        } else if (q->eax & (1u << 1)) {
            compacted = true;
        } else {
            return SEV_EINVAL;
        }
    } else {
        compacted = false;
    }
    u64 size = XSAVE_LEGACY_AREA_BYTES, seen = 0;
    for (u32 i = 0; i < table_count(); i++) {
        const guest_cpuid_entry &e = snp_cpuid_copy.entries[i];
        u32 n = e.subleaf_in;
        if (e.leaf_in != CPUID_XSAVE_LEAF || n < 2 || n > 63)
            continue;
        if (!(features >> n & 1) || (seen >> n & 1))
            continue;
        seen |= 1ull << n;
        if (compacted)
            size += e.out_eax;
        else if ((u64)e.out_eax + e.out_ebx > size)
            size = (u64)e.out_eax + e.out_ebx;
    }
    // An enabled feature above x87 and SSE without an entry would make the size too small for the
    // area XSAVE writes, so it is an error.
    if ((features & ~3ull) != seen || (u32)size == 0)
        return SEV_EINVAL;
    q->ebx = (u32)size;
    return 0;
}

// The callback fills a copy, and only the fields named below are taken from it; the rest of the
// hypervisor's answer never replaces the table's.
static int cpuid_fixups(cpuid_callback callback, void *context, cpuid_query_record *q)
{
    cpuid_query_record copy = *q;
    switch (q->function) {
    case 1:
        // The top byte of EBX is the initial APIC ID and EDX bit 9 the APIC flag. ECX bit 27
        // mirrors CR4.OSXSAVE, which the guest can read itself.
        callback(context, &copy);
        q->ebx = (q->ebx & 0x00ffffff) | (copy.ebx & 0xff000000);
        q->edx = (q->edx & ~(1u << 9)) | (copy.edx & (1u << 9));
        if (arch_read_cr4() & CR4_OSXSAVE)
            q->ecx |= 1u << 27;
        break;
    case 7:
        if (arch_read_cr4() & CR4_PKE)
            q->ecx |= 1u << 4;
        else
            q->ecx &= ~(1u << 4);
        break;
    case 0xb:
        // The x2APIC ID in EDX is the same for each sub-function. Zero is asked because
        // ghcb_msr_cpuid refuses other values for this function.
        copy.sub_function = 0;
        callback(context, &copy);
        q->edx = copy.edx;
        break;
    case CPUID_XSAVE_LEAF:
        if (q->sub_function <= 1)
            return xsave_size_fixup(q);
        break;
    case 0x8000001e:
        callback(context, &copy);
        q->eax = copy.eax;
        q->ebx = (q->ebx & ~0xffu) | (copy.ebx & 0xff);
        q->ecx = (q->ecx & ~0xffu) | (copy.ecx & 0xff);
        break;
    default:
        break;
    }
    return 0;
}

int snp_cpuid_lookup(cpuid_callback callback, void *context, cpuid_query_record *q)
{
    if (snp_cpuid_copy.cpuid_entry_count == 0)
        return SEV_EOPNOTSUPP;
    if (const guest_cpuid_entry *e = table_find(q)) {
        q->eax = e->out_eax;
        q->ebx = e->out_ebx;
        q->ecx = e->out_ecx;
        q->edx = e->out_edx;
        return cpuid_fixups(callback, context, q);
    }
    // A function inside the table's range but without an entry still goes through the fixups,
    // starting from zeros; one outside the range stays all zero.
    q->eax = q->ebx = q->ecx = q->edx = 0;
    if (q->function < CPUID_HV_BASE) {
        if (q->function > cpuid_table_max_leaves[2])
            return 0;
    } else if (q->function < CPUID_EXT_BASE) {
        return 0;
    } else if (q->function > cpuid_table_max_leaves[0]) {
        return 0;
    }
    return cpuid_fixups(callback, context, q);
}

int ghcb_msr_cpuid(cpuid_query_record *q)
{
    if (cpuid_function_has_subleaves(q->function) && q->sub_function != 0)
        return SEV_EINVAL;
    u32 *out[4] = {&q->eax, &q->ebx, &q->ecx, &q->edx};
    for (u64 reg = 0; reg < 4; reg++) {
        // The request has no room for a sub-function, hence the refusal above. For EBX of function
        // 1 it is 0x140000000 plus the request code.
        arch_wrmsr(MSR_GHCB, (u64)q->function << 32 | reg << 30 | GHCB_MSR_CPUID_REQ);
        arch_vmgexit();
        u64 v = arch_rdmsr(MSR_GHCB);
        if ((v & GHCB_MSR_CODE_MASK) != GHCB_MSR_CPUID_RESP)
            return SEV_EIO;
        *out[reg] = (u32)(v >> 32);
    }
    return 0;
}

void msr_cpuid_callback(void *, cpuid_query_record *q)
{
    if (ghcb_msr_cpuid(q) != 0)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_CPUID_HV);
}

// The answers the set-up relies on to see SEV at all.
static bool cpuid_answer_plausible(const cpuid_query_record *q)
{
    if (q->function == CPUID_EXT_BASE && q->eax <= CPUID_EXT_MIN_FOR_SEV)
        return false;
    if (q->function == CPUID_SEV_LEAF && !(q->eax & CPUID_SEV_EAX_SEV))
        return false;
    return true;
}

void vc_handler_msr_protocol(saved_regs *r, u64 error_code)
{
    const u8 *ip = (const u8 *)(uintptr_t)r->ip;
    if (error_code != SVM_EXIT_CPUID || ip[0] != 0x0f || ip[1] != 0xa2)
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_TERM_GENERAL);
    cpuid_query_record q = {};
    q.function = (u32)r->rax;
    q.sub_function = (u32)r->rcx;
    int rc = snp_cpuid_lookup(msr_cpuid_callback, nullptr, &q);
    if (rc == SEV_EOPNOTSUPP)
        rc = ghcb_msr_cpuid(&q);
    if (rc != 0)
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_TERM_GENERAL);
    // Storing 32-bit values clears the upper register halves, as CPUID does.
    r->rax = q.eax;
    r->rbx = q.ebx;
    r->rcx = q.ecx;
    r->rdx = q.edx;
    if (!cpuid_answer_plausible(&q))
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_TERM_GENERAL);
    // Steps over the two opcode bytes; otherwise the return would run the same CPUID again.
    r->ip += 2;
}

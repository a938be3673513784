// The VMM-communication exception handler of the relocated decompressor:
// emulates CPUID, port I/O and RDTSC/RDTSCP through GHCB requests. Anything
// else ends the guest.
#include "arch/x86.h"
#include "decompressor/confidential/sev.h"
#include "decompressor/placement/early_idt.h"
#include "decompressor/string.h"

// Handles a #VC by decoding the instruction that raised it, asking the hypervisor through the
// shared GHCB page and writing the answer into the saved registers. vc_boot_handler sets the page
// up on first use, clears its valid bits, decodes, and picks the emulation by exit code. Each
// emulation checks the opcode against that exit code, fills fields with ghcb_put, exits through
// ghcb_call_hypervisor and takes results from the page. The instruction pointer moves on only when
// the instruction is complete. Failures end the guest, here or in the CPUID callback.
[[noreturn]] static void vc_fail() { ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_TERM_GENERAL); }

// The hypervisor goes by the valid bits, so a field stored without its mark would count as not
// supplied. The field has to lie inside g, because the bit is found from its byte offset.
static void ghcb_put(ghcb_page *g, u64 *field, u64 value)
{
    *field = value;
    ghcb_mark_valid(g, (u32)((u8 *)field - (u8 *)g));
}

static bool ghcb_has(const ghcb_page *g, const u64 *field)
{
    return ghcb_is_valid(g, (u32)((const u8 *)field - (const u8 *)g));
}

// Copies the bytes first, so that decoding works on a stable buffer. The length comes from how far
// the decoder advanced, and vc_boot_handler adds it to ip; a partly decoded instruction is
// therefore refused.
int vc_read_faulting_insn(vc_context *c)
{
    memcpy(c->insn_bytes, (const void *)(uintptr_t)c->frame->ip, sizeof c->insn_bytes);
    insn_state *s = &c->decoded;
    insn_state_reset(s, c->insn_bytes, INSN_MAX_LENGTH, 1);
    if (insn_read_immediates(s) != 0)
        return -1;
    if (!s->opcode.got || !s->modrm.got || !s->sib.got || !s->displacement.got || !s->immediate.got)
        return -1;
    s->length = (u8)(s->cursor - s->start);
    return 0;
}

// The hypervisor overwrites the first information word with its status; anything but 0 in the low
// half counts as failure.
int ghcb_exit_info_result(ghcb_page *page, vc_context *) { return (u32)page->exit_info_1 == 0 ? 0 : -1; }

int ghcb_call_hypervisor(ghcb_page *page, vc_context *c, u64 code, u64 info1, u64 info2)
{
    page->usage_word = 0;
    page->version_word = ghcb_protocol_version;
    ghcb_put(page, &page->exit_code, code);
    ghcb_put(page, &page->exit_info_1, info1);
    ghcb_put(page, &page->exit_info_2, info2);
    // Written for each exit, because the MSR-protocol requests use the same register and may have
    // left another value in it.
    arch_wrmsr(MSR_GHCB, (u64)(uintptr_t)page);
    arch_vmgexit();
    return ghcb_exit_info_result(page, c);
}

// One CPUID question for q's function and sub-function; false when the
// request fails or the answer lacks one of the four registers. CPUID reads
// only EAX and ECX and writes the four 32-bit halves, clearing the upper
// ones: the hypervisor sees and gives no more.
static bool ghcb_cpuid_exchange(ghcb_page *g, vc_context *c, cpuid_query_record *q)
{
    ghcb_put(g, &g->ghcb_rax, q->function);
    ghcb_put(g, &g->ghcb_rcx, q->sub_function);
    // The XSAVE sizes in function 0xd depend on XCR0, which the hypervisor cannot be assumed to
    // know.
    ghcb_put(g, &g->ghcb_xcr0, guest_xcr0());
    if (ghcb_call_hypervisor(g, c, SVM_EXIT_CPUID, 0, 0) != 0)
        return false;
    if (!ghcb_has(g, &g->ghcb_rax) || !ghcb_has(g, &g->ghcb_rbx) || !ghcb_has(g, &g->ghcb_rcx) ||
        !ghcb_has(g, &g->ghcb_rdx))
        return false;
    q->eax = (u32)g->ghcb_rax;
    q->ebx = (u32)g->ghcb_rbx;
    q->ecx = (u32)g->ghcb_rcx;
    q->edx = (u32)g->ghcb_rdx;
    return true;
}

void ghcb_cpuid_callback(void *pair, cpuid_query_record *q)
{
    ghcb_cpuid_pair *p = (ghcb_cpuid_pair *)pair;
    // The callback returns nothing, so a failed exchange cannot be reported to snp_cpuid_lookup
    // and ends the guest here.
    if (!ghcb_cpuid_exchange(p->page, p->c, q))
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_CPUID_HV);
}

static void vc_cpuid(ghcb_page *g, vc_context *c)
{
    saved_regs *r = c->frame;
    const insn_state &s = c->decoded;
    if (s.opcode.count != 2 || s.opcode.bytes[0] != 0x0f || s.opcode.bytes[1] != 0xa2)
        vc_fail();
    cpuid_query_record q = {};
    q.function = (u32)r->rax;
    q.sub_function = (u32)r->rcx;
    ghcb_cpuid_pair pair = {g, c};
    // With a table present, the hypervisor is asked only for the fields that cpuid_fixups merges
    // in.
    int rc = snp_cpuid_lookup(ghcb_cpuid_callback, &pair, &q);
    if (rc == SEV_EOPNOTSUPP) {
        // No table: the hypervisor answers the whole question.
        if (!ghcb_cpuid_exchange(g, c, &q))
            vc_fail();
    } else if (rc != 0) {
        vc_fail();
    }
    r->rax = q.eax;
    r->rbx = q.ebx;
    r->rcx = q.ecx;
    r->rdx = q.edx;
}

// Eight bytes are a case of their own, since shifting by 64 is undefined; 2 bytes give 0xffff.
static u64 width_mask(unsigned bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

// A register written at the instruction's address size: 32-bit writes clear
// the upper half, 16-bit ones keep it.
static u64 reg_at_width(u64 old, u64 value, unsigned bytes)
{
    if (bytes == 2)
        return (old & ~0xffffull) | (value & 0xffff);
    return value & width_mask(bytes);
}

// The information word of the port-I/O exit, or 0 for an opcode that is
// no port instruction (bit 4, 5 or 6 is always set otherwise).
static u64 ioio_info(const vc_context *c)
{
    const insn_state &s = c->decoded;
    const saved_regs *r = c->frame;
    u8 op = s.opcode.bytes[0];
    u64 dx_port = (u64)(u16)r->rdx << IOIO_PORT_SHIFT;
    u64 info;
    switch (op) {
    case 0x6c:
    case 0x6d:
        info = dx_port | IOIO_TYPE_IN | IOIO_STRING;
        break;
    case 0x6e:
    case 0x6f:
        info = dx_port | IOIO_STRING | IOIO_SEG_DS;
        break;
    // The port is the unsigned immediate byte, whatever the decoder's sign.
    case 0xe4:
    case 0xe5:
        info = (u64)(u8)s.immediate.bytes[0] << IOIO_PORT_SHIFT | IOIO_TYPE_IN;
        break;
    case 0xe6:
    case 0xe7:
        info = (u64)(u8)s.immediate.bytes[0] << IOIO_PORT_SHIFT;
        break;
    case 0xec:
    case 0xed:
        info = dx_port | IOIO_TYPE_IN;
        break;
    case 0xee:
    case 0xef:
        info = dx_port;
        break;
    default:
        return 0;
    }
    if (s.opcode.count != 1)
        return 0;
    // The lowest opcode bit tells byte forms from wider ones. Port I/O has no 64-bit form, so an
    // operand size of 8 is treated as 32 bits: 0xed gives 16 bits at operand size 2 and otherwise
    // 32.
    if (!(op & 1))
        info |= IOIO_DATA_8;
    else
        info |= s.operand_size == 2 ? IOIO_DATA_16 : IOIO_DATA_32;
    switch (s.address_size) {
    case 2:
        info |= IOIO_ADDR_16;
        break;
    case 4:
        info |= IOIO_ADDR_32;
        break;
    default:
        info |= IOIO_ADDR_64;
        break;
    }
    if (insn_rep_prefix_present((insn_state *)&s))
        info |= IOIO_REP;
    return info;
}

// Returns true when the instruction is complete (ip moves on).
static bool vc_string_io(ghcb_page *g, vc_context *c, u64 info)
{
    saved_regs *r = c->frame;
    unsigned size = (info & IOIO_DATA_8) ? 1 : (info & IOIO_DATA_16) ? 2 : 4;
    unsigned asize = c->decoded.address_size;
    u64 amask = width_mask(asize);
    bool backwards = r->flags & RFLAGS_DF;
    bool rep = info & IOIO_REP;
    u64 left = rep ? r->rcx & amask : 1;
    // A repeated instruction with a zero count does nothing.
    if (left == 0)
        return true;
    // One exit moves no more than fits in the shared area; a longer repeat is finished by further
    // exits.
    u64 count = GHCB_SHARED_AREA_BYTES / size;
    if (left < count)
        count = left;
    bool in = info & IOIO_TYPE_IN;
    u64 base = (in ? r->rdi : r->rsi) & amask;
    // The data has to pass through the shared area, as the hypervisor cannot read the guest's
    // encrypted memory. Output is copied before the exit, input after it. Backwards from 0x1000
    // with three 2-byte items, the addresses are 0x1000, 0xffe and 0xffc.
    if (!in)
        for (u64 k = 0; k < count; k++) {
            u64 a = (backwards ? base - k * size : base + k * size) & amask;
            memcpy(g->shared_area + k * size, (const void *)(uintptr_t)a, size);
        }
    ghcb_put(g, &g->scratch_addr, (u64)(uintptr_t)g->shared_area);
    if (ghcb_call_hypervisor(g, c, SVM_EXIT_IOIO, info, count) != 0)
        vc_fail();
    if (in)
        for (u64 k = 0; k < count; k++) {
            u64 a = (backwards ? base - k * size : base + k * size) & amask;
            memcpy((void *)(uintptr_t)a, g->shared_area + k * size, size);
        }
    u64 moved = count * size;
    u64 &index = in ? r->rdi : r->rsi;
    // At 16-bit address size only the low half-word wraps: 0x1234fffe moved on by 4 becomes
    // 0x12340002.
    index = reg_at_width(index, backwards ? index - moved : index + moved, asize);
    if (!rep)
        return true;
    r->rcx = reg_at_width(r->rcx, left - count, asize);
    // False leaves ip on the instruction. It then runs again with the updated count and index and
    // raises the next exit, much as an interrupted REP resumes.
    return left == count;
}

static bool vc_port_io(ghcb_page *g, vc_context *c)
{
    saved_regs *r = c->frame;
    u64 info = ioio_info(c);
    if (info == 0)
        vc_fail();
    if (info & IOIO_STRING)
        return vc_string_io(g, c, info);
    u64 mask = (info & IOIO_DATA_8) ? 0xff : (info & IOIO_DATA_16) ? 0xffff : 0xffffffff;
    bool in = info & IOIO_TYPE_IN;
    // For input the hypervisor gets 0 instead of the guest's RAX, for output only the bytes the
    // instruction writes.
    ghcb_put(g, &g->ghcb_rax, in ? 0 : r->rax & mask);
    if (ghcb_call_hypervisor(g, c, SVM_EXIT_IOIO, info, 0) != 0)
        vc_fail();
    if (in) {
        if (!ghcb_has(g, &g->ghcb_rax))
            vc_fail();
        r->rax = g->ghcb_rax & mask;
    }
    return true;
}

static void vc_rdtsc(ghcb_page *g, vc_context *c, u64 exit_code)
{
    saved_regs *r = c->frame;
    const insn_state &s = c->decoded;
    bool rdtscp = exit_code == SVM_EXIT_RDTSCP;
    // RDTSCP shares the opcode 0f 01 with other instructions, so its ModRM byte 0xf9 is checked
    // too.
    bool opcode_ok = rdtscp ? s.opcode.count == 2 && s.opcode.bytes[0] == 0x0f && s.opcode.bytes[1] == 0x01 &&
                                  s.modrm.bytes[0] == 0xf9
                            : s.opcode.count == 2 && s.opcode.bytes[0] == 0x0f && s.opcode.bytes[1] == 0x31;
    if (!opcode_ok)
        vc_fail();
    // With a secure TSC the hypervisor's counter is not to be trusted.
    if (sev_status_word & SEV_STATUS_SECURE_TSC)
        vc_fail();
    if (ghcb_call_hypervisor(g, c, exit_code, 0, 0) != 0)
        vc_fail();
    if (!ghcb_has(g, &g->ghcb_rax) || !ghcb_has(g, &g->ghcb_rdx) || (rdtscp && !ghcb_has(g, &g->ghcb_rcx)))
        vc_fail();
    // The instructions write EDX:EAX (and ECX), zero-extended.
    r->rax = (u32)g->ghcb_rax;
    r->rdx = (u32)g->ghcb_rdx;
    if (rdtscp)
        r->rcx = (u32)g->ghcb_rcx;
}

void vc_boot_handler(saved_regs *r, u64 error_code)
{
    if (!stub_ghcb && !stub_ghcb_setup())
        vc_fail();
    ghcb_page *g = (ghcb_page *)stub_ghcb;
    g->exit_code = 0;
    // Marks left from an earlier exit would make ghcb_has accept old register values as answers to
    // this one.
    mem_fill(g->valid_bits, 0, sizeof g->valid_bits);
    vc_context c;
    mem_fill(&c, 0, sizeof c);
    c.frame = r;
    if (error_code >= SVM_EXIT_EXCP_FIRST && error_code <= SVM_EXIT_EXCP_LAST)
        vc_fail();
    if (vc_read_faulting_insn(&c) != 0)
        vc_fail();
    bool done = true;
    switch (error_code) {
    case SVM_EXIT_CPUID:
        vc_cpuid(g, &c);
        break;
    case SVM_EXIT_IOIO:
        done = vc_port_io(g, &c);
        break;
    case SVM_EXIT_RDTSC:
    case SVM_EXIT_RDTSCP:
        vc_rdtsc(g, &c, error_code);
        break;
    default:
        vc_fail();
    }
    // Only a string operation with items left gives false here; skipping the instruction then
    // would lose the rest of the transfer.
    if (done)
        r->ip += c.decoded.length;
}

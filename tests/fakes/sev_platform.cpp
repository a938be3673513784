/*
 * Plays the hypervisor, the page-ownership table and the service module for guest code on the fake
 * processor. Installing a platform copies its CPUID and MSR values into the processor and hooks
 * VMGEXIT, PVALIDATE and RMPADJUST. A VMGEXIT is then sorted into a service module call, a GHCB
 * page exit or an MSR-protocol request. The handlers share the page map, so a page that one
 * request makes shared is shared for the next, and they append to a common log. The table builders
 * only write to simulated RAM and need no installed platform.
 */
#include "tests/fakes/sev_platform.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/fakes/phys_mem.h"

#include "image/boot_format.h"

namespace {

// Must be set by sev_platform_install before the first VMGEXIT. Internal linkage keeps it apart
// from the UEFI fake's global of the same name.
sev_platform *g_platform;

std::string hex(u64 v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%#llx", (unsigned long long)v);
    return b;
}

cpuid_regs hv_cpuid(const sev_platform &p, u32 fn, u32 sub)
{
    if (auto it = p.hv_cpuid.find({fn, sub}); it != p.hv_cpuid.end())
        return it->second;
    if (auto it = p.hv_cpuid_any.find(fn); it != p.hv_cpuid_any.end())
        return it->second;
    return cpuid_regs{};
}

// With exit_on_termination off this returns and the guest code runs on, so a test can inspect the
// record.
void terminated(sev_platform &p, u32 set, u32 reason)
{
    p.terminated = std::make_pair(set, reason);
    p.log.push_back("terminate " + std::to_string(set) + "," + std::to_string(reason));
    if (p.exit_on_termination) {
        std::fprintf(stderr, "guest terminated: set %u reason %u\n", set, reason);
        std::fflush(stderr);
        _exit(SEV_PLATFORM_TERMINATED_EXIT);
    }
}

// MSR-protocol and service module answers both go out through here, which gives tamper_msr the
// last word before the guest reads the MSR.
void set_answer(sev_platform &p, u64 request, u64 answer)
{
    if (p.tamper_msr)
        answer = p.tamper_msr(request, answer);
    g_fake_cpu.msr[MSR_GHCB] = answer;
}

void svsm_call(sev_platform &p, vmgexit_regs *regs)
{
    u64 request = g_fake_cpu.msr[MSR_GHCB];
    p.log.push_back("svsm " + hex(regs->rax));
    if ((request & GHCB_MSR_CODE_MASK) != GHCB_MSR_SVSM_REQ) {
        set_answer(p, request, 0);
        return;
    }
    u64 answer = 0;
    if (!p.svsm_answers.empty()) {
        answer = p.svsm_answers.front();
        p.svsm_answers.pop_front();
    }
    // rcx holds the address of the request header inside the calling area; taking off the header's
    // offset gives the start of the area, where the pending byte is found.
    u8 *area = phys_at<u8>(regs->rcx - SVSM_CAA_PVALIDATE_HEADER);
    if (answer == 0 && regs->rax == SVSM_CORE_PVALIDATE) {
        // The request lies in the calling area: a header and one entry.
        u32 count;
        std::memcpy(&count, phys_at<u8>(regs->rcx), 4);
        // The low 16 bits of the first word count the entries, which begin 8 bytes after rcx. A
        // failed entry does not stop the loop: later ones are still applied and the error stays in
        // answer.
        for (u32 i = 0; i < (count & 0xffff); i++) {
            u64 e;
            std::memcpy(&e, phys_at<u8>(regs->rcx + 8 + 8 * i), 8);
            bool validate = e & SVSM_PVALIDATE_ACTION_VALIDATE;
            sev_page_state &pg = p.page(e);
            p.log.push_back(std::string("svsm-pvalidate ") + hex(e & ~0xfffull) + " " +
                            (validate ? "1" : "0"));
            if (!pg.private_page || pg.validated == validate)
                answer = 0x80001011;  // a validation error of the core protocol
            else
                pg.validated = validate;
        }
    }
    regs->rax = answer;
    // A pending byte that stays set tells the guest that its call was not taken.
    if (!p.svsm_leaves_pending)
        area[SVSM_CAA_PENDING] = 0;
    set_answer(p, request, GHCB_MSR_SVSM_RESP);
}

// Checks the request, clears the valid bitmap, runs the exit and marks valid only the registers it
// returns. Unless the exit is a termination, exit_info_1 ends as 0 for success or 1 for refusal,
// before any tampering.
void ghcb_exit(sev_platform &p, u64 gpa)
{
    p.ghcb_requests++;
    ghcb_page *g = phys_at<ghcb_page>(gpa);
    u64 code = g->exit_code;
    p.log.push_back("ghcb " + hex(code));
    bool words_ok = g->usage_word == 0 && g->version_word >= p.proto_min && g->version_word <= p.proto_max;
    // An untouched page counts as private, so the GHCB page has to be made shared first or its
    // requests are dropped.
    bool shared = !p.page(gpa).private_page;
    if ((p.checks_ghcb_words && !words_ok) || !shared || !ghcb_is_valid(g, GHCB_FIELD(exit_code))) {
        p.dropped_ghcb_requests++;
        p.log.push_back("ghcb-dropped");
        std::memset(g->valid_bits, 0, sizeof g->valid_bits);
        g->exit_info_1 = 1;
        return;
    }
    u64 info1 = g->exit_info_1, info2 = g->exit_info_2;
    // Has to be read before the next line clears the bitmap.
    bool rax_in = ghcb_is_valid(g, GHCB_FIELD(ghcb_rax));
    std::memset(g->valid_bits, 0, sizeof g->valid_bits);
    auto put = [g](u64 *field, u64 v) {
        *field = v;
        ghcb_mark_valid(g, (u32)((u8 *)field - (u8 *)g));
    };
    u64 result = 0;
    switch (code) {
    case SVM_EXIT_CPUID: {
        p.last_cpuid_rax = g->ghcb_rax;
        p.last_cpuid_rcx = g->ghcb_rcx;
        cpuid_regs r = hv_cpuid(p, (u32)g->ghcb_rax, (u32)g->ghcb_rcx);
        put(&g->ghcb_rax, r.eax);
        put(&g->ghcb_rbx, r.ebx);
        put(&g->ghcb_rcx, r.ecx);
        put(&g->ghcb_rdx, r.edx);
        break;
    }
    case SVM_EXIT_IOIO: {
        u16 port = (u16)(info1 >> IOIO_PORT_SHIFT);
        int width = (info1 & IOIO_DATA_8) ? 1 : (info1 & IOIO_DATA_16) ? 2 : 4;
        // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined; width 2
        // gives 0xffff.
        u32 mask = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
        bool in = info1 & IOIO_TYPE_IN;
        auto read = [&](void) -> u32 { return (p.port_in ? p.port_in(port, width) : ~0u) & mask; };
        if (info1 & IOIO_STRING) {
            u64 shared_area = gpa + GHCB_FIELD(shared_area);
            // exit_info_2 counts elements, not bytes: 4 elements of width 2 take 8 bytes of the
            // shared area.
            if (g->scratch_addr != shared_area || info2 * width > GHCB_SHARED_AREA_BYTES) {
                result = 1;
                break;
            }
            for (u64 k = 0; k < info2; k++) {
                u8 *el = g->shared_area + k * width;
                u32 v = 0;
                if (in) {
                    v = read();
                    std::memcpy(el, &v, width);
                } else {
                    std::memcpy(&v, el, width);
                }
                p.ports.push_back({!in, width, port, v});
            }
        } else if (in) {
            u32 v = read();
            p.ports.push_back({false, width, port, v});
            put(&g->ghcb_rax, v);
        } else {
            if (!rax_in) {
                result = 1;
                break;
            }
            p.last_ioio_rax = g->ghcb_rax;
            p.ports.push_back({true, width, port, (u32)g->ghcb_rax & mask});
        }
        break;
    }
    case SVM_EXIT_RDTSCP:
        put(&g->ghcb_rcx, p.tsc_aux);
        [[fallthrough]];
    case SVM_EXIT_RDTSC:
        // The counter is split over two registers: the default tsc of 0x1234567890 gives rax
        // 0x34567890 and rdx 0x12.
        put(&g->ghcb_rax, (u32)p.tsc);
        put(&g->ghcb_rdx, p.tsc >> 32);
        break;
    case SVM_EXIT_TERMINATE:
        p.terminate_info = info2;
        // The low four bits are the set and the next eight the reason, so 0x21 means set 1, reason
        // 2. The page gets no answer.
        terminated(p, (u32)(info1 & 0xf), (u32)((info1 >> 4) & 0xff));
        return;
    default:
        result = 1;
        break;
    }
    g->exit_info_1 = result;
    g->exit_info_2 = 0;
    // Runs last, on the finished answer; dropped requests and terminations have returned by now.
    if (p.tamper_ghcb)
        p.tamper_ghcb(g, code);
}

void vmgexit()
{
    sev_platform &p = *g_platform;
    if (vmgexit_regs *regs = g_fake_cpu.vmgexit_regs_in_flight) {
        svsm_call(p, regs);
        return;
    }
    u64 request = g_fake_cpu.msr[MSR_GHCB];
    u64 code = request & GHCB_MSR_CODE_MASK;
    // A GHCB address is page aligned, which leaves the code bits zero. An MSR of zero names no
    // page and ends in the default case with answer 0.
    if (code == 0 && request != 0) {
        ghcb_exit(p, request);
        return;
    }
    p.log.push_back("msr " + hex(code));
    switch (code) {
    case GHCB_MSR_SEV_INFO_REQ:
        set_answer(p, request,
                   GHCB_MSR_SEV_INFO_RESP | (u64)p.proto_max << 48 | (u64)p.proto_min << 32 |
                       (u64)p.cbit << 24);
        break;
    case GHCB_MSR_CPUID_REQ: {
        // The upper half carries the function, and bits 30 and 31 choose one register, so a full
        // leaf takes four requests; a selector of 2 returns ecx.
        cpuid_regs r = hv_cpuid(p, (u32)(request >> 32), 0);
        u32 regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
        set_answer(p, request, GHCB_MSR_CPUID_RESP | (u64)regs[(request >> 30) & 3] << 32);
        break;
    }
    case GHCB_MSR_REG_GPA_REQ:
        p.log.push_back("register " + hex(request & ~0xfffull));
        set_answer(p, request, GHCB_MSR_REG_GPA_RESP | (request & ~0xfffull));
        break;
    case GHCB_MSR_PSC_REQ: {
        u64 addr = request & PSC_FRAME_MASK;
        u64 op = (request >> 52) & 0xf;
        sev_page_state &pg = p.page(addr);
        if (op == PSC_OP_PRIVATE || op == PSC_OP_SHARED) {
            // A change of owner leaves the page unvalidated.
            pg.private_page = op == PSC_OP_PRIVATE;
            pg.validated = false;
            p.log.push_back(std::string("psc ") + (op == PSC_OP_PRIVATE ? "private " : "shared ") +
                            hex(addr));
            set_answer(p, request, GHCB_MSR_PSC_RESP);
        } else {
            set_answer(p, request, GHCB_MSR_PSC_RESP | 1ull << 32);
        }
        break;
    }
    case GHCB_MSR_HV_FEATURES_REQ:
        set_answer(p, request, GHCB_MSR_HV_FEATURES_RESP | p.hv_features << 12);
        break;
    case GHCB_MSR_TERM_REQ:
        // The set is in bits 12 to 15 and the reason in bits 16 to 23. No answer is written to the
        // MSR.
        terminated(p, (u32)((request >> 12) & 0xf), (u32)((request >> 16) & 0xff));
        break;
    default:
        set_answer(p, request, 0);
        break;
    }
}

}  // namespace

// The match is at the start of an entry, so "pvalidate " does not pick up the "svsm-pvalidate"
// entries. An empty prefix returns the whole log.
std::vector<std::string> sev_platform::events(const std::string &prefix) const
{
    std::vector<std::string> out;
    for (const auto &e : log)
        if (e.compare(0, prefix.size(), prefix) == 0)
            out.push_back(e);
    return out;
}

// The status, the C-bit position and the other reported values are copied here, so they must be
// set before the call. The hooks keep the pointer and see later changes to fields such as
// guest_vmpl.
void sev_platform_install(sev_platform *p)
{
    g_platform = p;
    fake_cpu &c = g_fake_cpu;
    c.set_cpuid(CPUID_EXT_MAX_LEAF, 0, {p->ext_max_leaf, 0, 0, 0});
    u32 eax =
        (p->cpuid_reports_sev ? CPUID_SEV_EAX_SEV : 0) | 0xb | (p->svsm_cpuid_bit ? CPUID_SEV_EAX_SVSM : 0);
    u32 ebx = p->cbit | (p->cache_coherent ? CPUID_SEV_EBX_COHERENT : 0);
    c.set_cpuid(CPUID_SEV_LEAF, 0, {eax, ebx, 0, 0});
    c.msr[MSR_SEV_STATUS] = p->status;
    c.msr[MSR_SVSM_CALLING_AREA] = p->svsm_caa_msr;
    c.on_vmgexit = vmgexit;
    c.on_pvalidate = [p](u64 vaddr, bool huge, bool validate, bool *no_change) -> int {
        p->log.push_back(std::string("pvalidate ") + hex(vaddr) + " " + (validate ? "1" : "0"));
        if (p->guest_vmpl != 0 || huge)
            return 1;
        sev_page_state &pg = p->page(vaddr);
        if (!pg.private_page)
            return 1;
        // Repeating the current state succeeds but raises no_change, which lets the guest notice
        // that the page was already in it.
        if (pg.validated == validate) {
            *no_change = true;
            return 0;
        }
        pg.validated = validate;
        return 0;
    };
    c.on_rmpadjust = [p](u64 vaddr, bool, u64 attrs) -> int {
        p->log.push_back("rmpadjust " + hex(vaddr));
        if (p->guest_vmpl != 0)
            return 6;  // no permission below VMPL 0
        // The permission mask sits in bits 8 to 15: attrs 0x0f01 stores 0x0f.
        p->page(vaddr).vmpl1_perms = (u8)(attrs >> 8);
        return 0;
    };
}

guest_cpuid_entry cpuid_entry(u32 leaf, u32 subleaf, u32 eax, u32 ebx, u32 ecx, u32 edx, u64 xcr0, u64 xss)
{
    guest_cpuid_entry e{};
    e.leaf_in = leaf;
    e.subleaf_in = subleaf;
    e.xcr0_cond = xcr0;
    e.xss_cond = xss;
    e.out_eax = eax;
    e.out_ebx = ebx;
    e.out_ecx = ecx;
    e.out_edx = edx;
    return e;
}

// count replaces the stored entry count without changing what is copied: three entries with a
// count of 200 give a header of 200 and three filled slots. Entries past CPUID_TABLE_ENTRIES_MAX
// are left out.
void build_cpuid_table(u64 at, const std::vector<guest_cpuid_entry> &entries, std::optional<u32> count)
{
    auto *t = phys_at<guest_cpuid_table>(at);
    std::memset(t, 0, sizeof *t);
    t->cpuid_entry_count = count ? *count : (u32)entries.size();
    for (size_t i = 0; i < entries.size() && i < CPUID_TABLE_ENTRIES_MAX; i++)
        t->entries[i] = entries[i];
}

void build_cc_blob(u64 at, u64 secrets, u32 secrets_len, u64 cpuid_table, u32 cpuid_len, u32 magic)
{
    auto *b = phys_at<cc_blob>(at);
    std::memset(b, 0, sizeof *b);
    b->blob_magic = magic;
    b->blob_version = 1;
    b->secrets_addr = secrets;
    b->secrets_len = secrets_len;
    b->cpuid_table_addr = cpuid_table;
    b->cpuid_table_len = cpuid_len;
}

void build_secrets_page(u64 at, u64 svsm_bytes, u64 calling_area, u8 vmpl)
{
    auto *s = phys_at<guest_secrets_page>(at);
    std::memset(s, 0, sizeof *s);
    s->svsm_bytes = svsm_bytes;
    s->calling_area_addr = calling_area;
    s->guest_vmpl_level = vmpl;
}

// Writes the node with a zero link, then walks to the tail and links it there, so earlier nodes
// stay in front. node_at must not be in the chain already: as the tail it would be linked to
// itself.
void add_cc_blob_node(boot_info_block *bp, u64 node_at, u32 blob)
{
    auto *n = phys_at<setup_data_node>(node_at);
    n->next_node = 0;
    n->node_type = NODE_CC_BLOB;
    n->body_len = sizeof(cc_blob_node_body);
    cc_blob_node_body body{blob};
    std::memcpy(n->body, &body, sizeof body);
    u64 head;
    std::memcpy(&head, &bp->boot_header.node_list_head, 8);
    if (head == 0) {
        std::memcpy(&bp->boot_header.node_list_head, &node_at, 8);
        return;
    }
    for (;;) {
        u8 *node = phys_at<u8>(head);
        u64 next;
        std::memcpy(&next, node, 8);
        if (next == 0) {
            std::memcpy(node, &node_at, 8);
            return;
        }
        head = next;
    }
}

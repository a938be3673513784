// libFuzzer target for the SNP CPUID table: a fuzzed platform table (count,
// length, address and entries) through the set-up, then fuzzed queries with
// fuzzed hypervisor answers and control-register state through the lookup.
// The oracle: a table the set-up's validation refuses (address 0, length
// below 4096, count outside 1..64) ends in termination (1, 4) and nothing
// else does; an accepted table is copied whole, its highest functions are
// the last entries for 0, 0x40000000 and 0x80000000; a query returns the
// first matching entry among the counted ones (or zeros), changed only in
// the fields the fix-up of its function names, with the hypervisor asked
// exactly when that fix-up asks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "tests/fakes/arch_fake.h"
#include "tests/fakes/phys_mem.h"
#include "tests/fakes/sev_platform.h"
#include "tests/fuzz/fuzz_input.h"

#include "decompressor/confidential/sev.h"
#include "image/boot_format.h"
#include "image/boot_info.h"

namespace {

using input = fuzz_input;

constexpr u64 BLOCK = 0x80000, BLOB = 0x90000, TABLE = 0x91000, NODE = 0x95000;

const u32 LEAVES[16] = {0,          1,          4,          7,          0xb,        0xd,
                        0x14,       2,          0x40000000, 0x40000001, 0x80000000, 0x80000001,
                        0x8000001d, 0x8000001e, 0x8000001f, 0x24};

u32 leaf_from(u8 sel) { return sel < 0xe0 ? LEAVES[sel % 16] : 0x20 + (sel - 0xe0); }

// The functions whose entries are told apart by sub-function.
bool by_subleaf(u32 fn)
{
    static const u32 indexed[] = {4,    7,    0xb,  0xd,  0xf,  0x10, 0x12, 0x14,
                                  0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x23, 0x24, 0x8000001d};
    for (u32 f : indexed)
        if (f == fn)
            return true;
    return false;
}

struct hv_state {
    cpuid_regs answer;
    int asked;
    cpuid_query_record seen;
};

void answer_cb(void *ctx, cpuid_query_record *q)
{
    hv_state *h = (hv_state *)ctx;
    h->asked++;
    h->seen = *q;
    q->eax = h->answer.eax;
    q->ebx = h->answer.ebx;
    q->ecx = h->answer.ecx;
    q->edx = h->answer.edx;
}

// The first counted entry for XSAVE component n, or none.
const guest_cpuid_entry *component_entry(const guest_cpuid_table &t, u32 count, u32 n)
{
    for (u32 i = 0; i < count; i++)
        if (t.entries[i].leaf_in == 0xd && t.entries[i].subleaf_in == n)
            return &t.entries[i];
    return nullptr;
}

// The XSAVE area size for sub-function sub, or none, from the components
// that are on: each one above x87 and SSE needs its entry. The standard form
// reaches to the end of the furthest component (at least past the legacy
// area and header, 0x240 bytes); the compacted form lays the components one
// after another behind that area.
std::optional<u32> xsave_size(const guest_cpuid_table &t, u32 count, u32 sub, u32 eax, u64 cr4, u64 xcr0,
                              u64 xss)
{
    u64 on = (cr4 & CR4_OSXSAVE) ? xcr0 : 1;
    bool xsaves = sub == 1 && (eax & 8), xsavec = sub == 1 && (eax & 2);
    if (sub == 1 && !xsaves && !xsavec)
        return std::nullopt;
    if (xsaves)
        on |= xss;
    u64 standard_end = 0x240, compacted_end = 0x240;
    for (u32 n = 2; n < 64; n++) {
        if (!(on >> n & 1))
            continue;
        const guest_cpuid_entry *e = component_entry(t, count, n);
        if (!e)
            return std::nullopt;
        standard_end = std::max(standard_end, (u64)e->out_eax + e->out_ebx);
        compacted_end += e->out_eax;
    }
    u32 size = (u32)(sub == 1 ? compacted_end : standard_end);
    if (size == 0)
        return std::nullopt;
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    phys_mem_reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in{data, size};
    fake_cpu_reset();
    static sev_platform hv;
    hv = sev_platform{};
    sev_platform_install(&hv);
    sev_globals_reset();

    boot_info_block *bp = phys_at<boot_info_block>(BLOCK);
    std::memset(bp, 0, sizeof *bp);
    boot_info_ptr = bp;
    add_cc_blob_node(bp, NODE, (u32)BLOB);

    // The table as the platform hands it over.
    u8 count_sel = in.byte();
    u32 count = count_sel < 0xf0 ? count_sel % 68 : in.u32le();
    u8 place = in.byte();
    u64 table_addr = (place & 7) == 7 ? 0 : TABLE;
    u32 table_len = (place & 0x18) == 0x18 ? 4095 - (place >> 5) : 4096 + (place >> 5) * 512;
    build_cc_blob(BLOB, 0, 0, table_addr, table_len);
    guest_cpuid_table *t = phys_at<guest_cpuid_table>(TABLE);
    std::memset(t, 0, sizeof *t);
    t->cpuid_entry_count = count;
    // The queries come first; the entries take the rest.
    u8 queries[4][22];
    for (auto &q : queries)
        for (u8 &b : q)
            b = in.byte();
    u32 given = 0;
    for (; given < CPUID_TABLE_ENTRIES_MAX && in.n >= 19; given++) {
        guest_cpuid_entry &e = t->entries[given];
        e.leaf_in = leaf_from(in.byte());
        u8 sub = in.byte(), cond = in.byte();
        e.subleaf_in = e.leaf_in == 0xd ? sub % 64 : sub % 4;
        const u64 xcr0s[4] = {1, 3, 7, 0xe7};
        e.xcr0_cond = xcr0s[cond & 3];
        e.xss_cond = (cond & 4) ? 0x100 : 0;
        e.out_eax = in.u32le();
        e.out_ebx = in.u32le();
        e.out_ecx = in.u32le();
        e.out_edx = in.u32le();
    }
    // Entries past the count repeat the first ones with other results: a
    // lookup must never see them.
    for (u32 i = given; i < CPUID_TABLE_ENTRIES_MAX && given; i++) {
        t->entries[i] = t->entries[i % given];
        t->entries[i].out_eax ^= 0xdead0000;
        t->entries[i].out_ebx ^= 0xbeef;
    }
    guest_cpuid_table platform = *t;

    bool refused = table_addr == 0 || table_len < 4096 || count == 0 || count > CPUID_TABLE_ENTRIES_MAX;
    bool halted = false;
    try {
        sev_detect_and_prepare(bp);
    } catch (const fake_halted &) {
        halted = true;
    }
    if (refused) {
        fuzz_check(halted && hv.terminated && *hv.terminated == std::make_pair(1u, 4u));
        return 0;
    }
    fuzz_check(!halted && !hv.terminated);
    fuzz_check(std::memcmp(&snp_cpuid_copy, &platform, sizeof platform) == 0);
    u32 max_ext = 0, max_hv = 0, max_std = 0;
    for (u32 i = 0; i < count; i++) {
        const guest_cpuid_entry &e = platform.entries[i];
        if (e.leaf_in == 0x80000000)
            max_ext = e.out_eax;
        if (e.leaf_in == 0x40000000)
            max_hv = e.out_eax;
        if (e.leaf_in == 0)
            max_std = e.out_eax;
    }
    fuzz_check(cpuid_table_max_leaves[0] == max_ext && cpuid_table_max_leaves[1] == max_hv &&
               cpuid_table_max_leaves[2] == max_std);

    for (const auto &qb : queries) {
        input qi{qb, sizeof qb};
        u32 fn = leaf_from(qi.byte());
        u8 sub_byte = qi.byte();
        u32 sub = fn == 0xd ? sub_byte % 4 : sub_byte % 5;
        u8 state = qi.byte();
        u64 cr4 = 0x20 | ((state & 1) ? CR4_OSXSAVE : 0) | ((state & 2) ? CR4_PKE : 0);
        const u64 xcr0s[4] = {1, 3, 7, 0xe7};
        u64 xcr0 = xcr0s[(state >> 2) & 3];
        u64 xss = (state & 0x10) ? 0x100 : (state & 0x20) ? 0x1800 : 0;
        g_fake_cpu.cr4 = cr4;
        g_fake_cpu.xcr[0] = xcr0;
        g_fake_cpu.msr[MSR_XSS] = xss;
        hv_state h{};
        h.answer = {qi.u32le(), qi.u32le(), qi.u32le(), qi.u32le()};
        qi.byte();

        // The first counted entry that matches.
        const guest_cpuid_entry *found = nullptr;
        for (u32 i = 0; i < count && !found; i++) {
            const guest_cpuid_entry &e = platform.entries[i];
            if (e.leaf_in != fn || (by_subleaf(fn) && e.subleaf_in != sub))
                continue;
            if (fn == 0xd && e.subleaf_in <= 1 && ((e.xcr0_cond & ~2ull) != 1 || e.xss_cond != 0))
                continue;
            found = &e;
        }
        cpuid_query_record base{fn, sub, 0, 0, 0, 0};
        if (found) {
            base.eax = found->out_eax;
            base.ebx = found->out_ebx;
            base.ecx = found->out_ecx;
            base.edx = found->out_edx;
        }
        bool fixups = found || (fn < 0x40000000 ? fn <= max_std : fn >= 0x80000000 && fn <= max_ext);

        cpuid_query_record q{fn, sub, 0x11111111, 0x22222222, 0x33333333, 0x44444444};
        int rc = snp_cpuid_lookup(answer_cb, &h, &q);
        fuzz_check(q.function == fn && q.sub_function == sub);
        cpuid_query_record want = base;
        int want_rc = 0;
        int want_asked = 0;
        u32 asked_sub = sub;
        const cpuid_regs &a = h.answer;
        if (fixups) {
            switch (fn) {
            case 1:
                want_asked = 1;
                want.ebx = (base.ebx & 0x00ffffff) | (a.ebx & 0xff000000);
                want.edx = (base.edx & ~0x200u) | (a.edx & 0x200);
                if (cr4 & CR4_OSXSAVE)
                    want.ecx |= 1u << 27;
                break;
            case 7:
                want.ecx = (base.ecx & ~0x10u) | ((cr4 & CR4_PKE) ? 0x10 : 0);
                break;
            case 0xb:
                want_asked = 1;
                asked_sub = 0;
                want.edx = a.edx;
                break;
            case 0xd:
                if (sub <= 1) {
                    std::optional<u32> s = xsave_size(platform, count, sub, base.eax, cr4, xcr0, xss);
                    if (s)
                        want.ebx = *s;
                    else
                        want_rc = SEV_EINVAL;
                }
                break;
            case 0x8000001e:
                want_asked = 1;
                want.eax = a.eax;
                want.ebx = (base.ebx & ~0xffu) | (a.ebx & 0xff);
                want.ecx = (base.ecx & ~0xffu) | (a.ecx & 0xff);
                break;
            default:
                break;
            }
        }
        fuzz_check(rc == want_rc);
        fuzz_check(h.asked == want_asked);
        if (want_asked) {
            // The hypervisor is asked about the query with what was found.
            fuzz_check(h.seen.function == fn && h.seen.sub_function == asked_sub);
            fuzz_check(h.seen.eax == base.eax && h.seen.ebx == base.ebx && h.seen.ecx == base.ecx &&
                       h.seen.edx == base.edx);
        }
        if (rc == 0)
            fuzz_check(q.eax == want.eax && q.ebx == want.ebx && q.ecx == want.ecx && q.edx == want.edx);
    }
    return 0;
}

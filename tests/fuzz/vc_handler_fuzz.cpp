// libFuzzer target for the #VC handler with GHCB: fuzzed instruction bytes,
// exit code and registers, and a hostile hypervisor (the simulated platform)
// whose every GHCB answer the input may tamper with. The oracle: either the
// handler returns having emulated the instruction (the registers and memory
// the instruction names changed as the handler's rules say, nothing else,
// the instruction pointer moved by exactly the decoded length, or not at
// all while a repeated string transfer goes on), or it ends in termination
// (0, 0) with the saved registers and guest memory untouched. Which of the
// two must happen follows from the exit code, the bytes and the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/fakes/arch_fake.h"
#include "tests/fakes/phys_mem.h"
#include "tests/fakes/sev_platform.h"
#include "tests/fuzz/fuzz_input.h"

#include "decompressor/confidential/insn.h"
#include "decompressor/confidential/sev.h"
#include "decompressor/placement/early_idt.h"

namespace {

using input = fuzz_input;

// Guest memory of the string transfers: below 4 GiB, so that 32-bit
// addresses reach it too.
constexpr u64 BUF = 0x200000;
constexpr u64 BUF_BYTES = 0x10000;
constexpr u64 BUF_MID = BUF + 0x8000;

// What the handler read back from one GHCB answer.
struct answer {
    u8 valid[16];
    u64 rax, rbx, rcx, rdx, info1;
    u8 shared[GHCB_SHARED_AREA_BYTES];
};

input in;
u8 tamper_how;
std::vector<answer> answers;

void tamper(ghcb_page *g, u64)
{
    u8 how = tamper_how;
    tamper_how = in.byte();
    if (how & 0x01)
        g->valid_bits[GHCB_FIELD(ghcb_rax) / 64] &= (u8) ~(1u << (GHCB_FIELD(ghcb_rax) / 8 % 8));
    if (how & 0x02)
        g->valid_bits[GHCB_FIELD(ghcb_rbx) / 64] &= (u8) ~(1u << (GHCB_FIELD(ghcb_rbx) / 8 % 8));
    if (how & 0x04)
        g->valid_bits[GHCB_FIELD(ghcb_rcx) / 64] &= (u8) ~(1u << (GHCB_FIELD(ghcb_rcx) / 8 % 8));
    if (how & 0x08)
        g->valid_bits[GHCB_FIELD(ghcb_rdx) / 64] &= (u8) ~(1u << (GHCB_FIELD(ghcb_rdx) / 8 % 8));
    if (how & 0x10) {
        g->ghcb_rax = in.bytes(8);
        g->ghcb_rbx = in.bytes(8);
        g->ghcb_rcx = in.bytes(8);
        g->ghcb_rdx = in.bytes(8);
    }
    if (how & 0x20)
        g->exit_info_1 = in.bytes(8);  // the upper half alone still means success
    if (how & 0x40)
        for (int i = 0; i < 8; i++)
            g->shared_area[in.byte() * 7 % GHCB_SHARED_AREA_BYTES] = in.byte();
    if (how & 0x80)
        g->valid_bits[in.byte() % 16] ^= in.byte();
    answer a;
    std::memcpy(a.valid, g->valid_bits, 16);
    a.rax = g->ghcb_rax;
    a.rbx = g->ghcb_rbx;
    a.rcx = g->ghcb_rcx;
    a.rdx = g->ghcb_rdx;
    a.info1 = g->exit_info_1;
    std::memcpy(a.shared, g->shared_area, sizeof a.shared);
    answers.push_back(a);
}

bool has(const answer &a, u32 field) { return a.valid[field / 64] & (1u << (field / 8 % 8)); }
bool answered_ok(const answer &a) { return (u32)a.info1 == 0; }

u64 mask_of(unsigned bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

// A register written at the address size: 32-bit writes clear the upper
// half.
u64 at_width(u64 value, unsigned bytes) { return value & mask_of(bytes); }

const u64 EXIT_CODES[] = {SVM_EXIT_CPUID, SVM_EXIT_IOIO, SVM_EXIT_RDTSC, SVM_EXIT_RDTSCP, 0x41, 0x7c};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    phys_mem_reset();
    opcode_tables_bind();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    in = {data, size};
    answers.clear();
    fake_cpu_reset();
    static sev_platform hv;
    hv = sev_platform{};
    sev_platform_install(&hv);
    sev_globals_reset();
    hv.tamper_ghcb = tamper;

    // The input: exit code, processor state, the answer's tampering, the
    // instruction bytes, the registers the instructions read; the rest
    // feeds the tampering.
    u8 sel = in.byte();
    u64 exit_code = sel < 0xf0 ? EXIT_CODES[sel % 6] : (u64)(sel & 0xf) << 4 | 0x40;
    u8 cpu = in.byte();
    tamper_how = in.byte();
    sev_status_word = hv.status | ((cpu & 1) ? SEV_STATUS_SECURE_TSC : 0);
    if (cpu & 2)
        g_fake_cpu.cr4 |= CR4_OSXSAVE;
    g_fake_cpu.xcr[0] = 7;
    ghcb_protocol_version = 2;
    std::memset(stub_ghcb_page, 0, sizeof stub_ghcb_page);
    stub_ghcb = stub_ghcb_page;
    hv.page((u64)(uintptr_t)stub_ghcb_page).private_page = false;

    // Exactly the 15 bytes the handler may read.
    u8 *code = (u8 *)malloc(INSN_MAX_LENGTH);
    for (int i = 0; i < INSN_MAX_LENGTH; i++)
        code[i] = in.n ? in.byte() : 0x90;
    insn_state d;
    bool decoded = insn_decode_checked(&d, code, INSN_MAX_LENGTH, 1) == 0;
    unsigned asize = decoded ? d.address_size : 8;

    u32 port_seed = (u32)in.bytes(4);
    hv.port_in = [port_seed](u16 port, int) -> u32 { return port_seed * 0x9e3779b9u ^ port; };
    saved_regs r0{};
    u64 *words = (u64 *)&r0;
    for (size_t i = 0; i < sizeof r0 / 8; i++)
        words[i] = 0x0101010101010101ull * (i + 1);
    r0.rax = in.bytes(8);
    r0.rcx = in.bytes(8);
    r0.rdx = in.bytes(8);
    r0.ip = (u64)(uintptr_t)code;
    u8 flags = in.byte();
    r0.flags = (flags & 1) ? RFLAGS_DF : 0;
    // The string registers point into the buffer; at a 32-bit address
    // size the upper halves are ignored and may hold anything.
    u64 upper = asize == 4 ? (u64)(flags >> 1) << 40 : 0;
    r0.rsi = upper | (BUF_MID + in.bytes(2) % 0x1000);
    r0.rdi = upper | (BUF_MID + in.bytes(2) % 0x1000);
    if (!(r0.rcx & 1))
        r0.rcx = (r0.rcx >> 1) % 6000;  // repeat counts around one page of transfers

    u8 *buf = phys_at<u8>(BUF);
    for (u64 i = 0; i < BUF_BYTES; i++)
        buf[i] = (u8)(i * 31 + port_seed);
    std::vector<u8> before(buf, buf + BUF_BYTES);

    saved_regs r = r0;
    bool returned = false;
    try {
        vc_boot_handler(&r, exit_code);
        returned = true;
    } catch (const fake_halted &) {
    }

    // What the Part's rules say must happen.
    saved_regs want = r0;
    bool must_succeed = false;
    std::vector<port_access> want_ports;
    std::vector<u8> want_buf = before;
    size_t want_requests = 0;
    u8 op0 = decoded ? d.opcode.bytes[0] : 0;
    bool one_byte = decoded && d.opcode.count == 1;
    if (!decoded || (exit_code >= SVM_EXIT_EXCP_FIRST && exit_code <= SVM_EXIT_EXCP_LAST)) {
        must_succeed = false;
    } else if (exit_code == SVM_EXIT_CPUID) {
        if (d.opcode.count == 2 && op0 == 0x0f && d.opcode.bytes[1] == 0xa2) {
            want_requests = 1;
            if (answers.size() == 1) {
                const answer &a = answers[0];
                must_succeed = answered_ok(a) && has(a, GHCB_FIELD(ghcb_rax)) &&
                               has(a, GHCB_FIELD(ghcb_rbx)) && has(a, GHCB_FIELD(ghcb_rcx)) &&
                               has(a, GHCB_FIELD(ghcb_rdx));
                want.rax = (u32)a.rax;
                want.rbx = (u32)a.rbx;
                want.rcx = (u32)a.rcx;
                want.rdx = (u32)a.rdx;
                want.ip += d.length;
                fuzz_check(hv.last_cpuid_rax == (u32)r0.rax && hv.last_cpuid_rcx == (u32)r0.rcx);
            }
        }
    } else if (exit_code == SVM_EXIT_IOIO && one_byte &&
               ((op0 >= 0x6c && op0 <= 0x6f) || (op0 >= 0xe4 && op0 <= 0xe7) || op0 >= 0xec)) {
        int width = !(op0 & 1) ? 1 : d.operand_size == 2 ? 2 : 4;
        bool is_in = op0 == 0x6c || op0 == 0x6d || op0 == 0xe4 || op0 == 0xe5 || op0 == 0xec || op0 == 0xed;
        u16 port = (op0 >= 0xe4 && op0 <= 0xe7) ? (u8)d.immediate.bytes[0] : (u16)r0.rdx;
        u64 data_mask = mask_of(width);
        if (op0 >= 0x6c && op0 <= 0x6f) {
            bool rep = insn_rep_prefix_present(&d);
            u64 amask = mask_of(asize);
            u64 left = rep ? r0.rcx & amask : 1;
            u64 count = left < GHCB_SHARED_AREA_BYTES / width ? left : GHCB_SHARED_AREA_BYTES / width;
            bool back = r0.flags & RFLAGS_DF;
            u64 base = (is_in ? r0.rdi : r0.rsi) & amask;
            auto elem = [&](u64 k) { return ((back ? base - k * width : base + k * width) & amask) - BUF; };
            want_requests = count ? 1 : 0;
            if (count == 0) {
                must_succeed = true;
                want.ip += d.length;
            } else if (answers.size() == 1) {
                const answer &a = answers[0];
                must_succeed = answered_ok(a);
                for (u64 k = 0; k < count; k++) {
                    u32 v = 0;
                    if (is_in) {
                        std::memcpy(&want_buf[elem(k)], a.shared + k * width, width);
                        v = hv.port_in(port, width) & (u32)data_mask;
                    } else {
                        std::memcpy(&v, &before[elem(k)], width);
                    }
                    want_ports.push_back({!is_in, width, port, v});
                }
                u64 moved = count * width;
                u64 &index = is_in ? want.rdi : want.rsi;
                u64 old = is_in ? r0.rdi : r0.rsi;
                index = at_width(back ? old - moved : old + moved, asize);
                if (rep)
                    want.rcx = at_width(left - count, asize);
                if (!rep || left == count)
                    want.ip += d.length;
            }
        } else {
            want_requests = 1;
            if (answers.size() == 1) {
                const answer &a = answers[0];
                must_succeed = answered_ok(a) && (!is_in || has(a, GHCB_FIELD(ghcb_rax)));
                if (is_in) {
                    want.rax = a.rax & data_mask;
                    want_ports.push_back({false, width, port, hv.port_in(port, width) & (u32)data_mask});
                } else {
                    want_ports.push_back({true, width, port, (u32)(r0.rax & data_mask)});
                    fuzz_check(hv.last_ioio_rax == (r0.rax & data_mask));
                }
                want.ip += d.length;
            }
        }
    } else if (exit_code == SVM_EXIT_RDTSC || exit_code == SVM_EXIT_RDTSCP) {
        bool rdtscp = exit_code == SVM_EXIT_RDTSCP;
        bool opcode_ok = d.opcode.count == 2 && op0 == 0x0f &&
                         (rdtscp ? d.opcode.bytes[1] == 0x01 && d.modrm.count == 1 && d.modrm.bytes[0] == 0xf9
                                 : d.opcode.bytes[1] == 0x31);
        if (opcode_ok && !(sev_status_word & SEV_STATUS_SECURE_TSC)) {
            want_requests = 1;
            if (answers.size() == 1) {
                const answer &a = answers[0];
                must_succeed = answered_ok(a) && has(a, GHCB_FIELD(ghcb_rax)) &&
                               has(a, GHCB_FIELD(ghcb_rdx)) && (!rdtscp || has(a, GHCB_FIELD(ghcb_rcx)));
                // The instructions write EDX:EAX (and ECX), zero-extended.
                want.rax = (u32)a.rax;
                want.rdx = (u32)a.rdx;
                if (rdtscp)
                    want.rcx = (u32)a.rcx;
                want.ip += d.length;
            }
        }
    }

    // No more questions than the instruction needs, and the right one.
    fuzz_check(answers.size() <= want_requests);
    if (must_succeed) {
        fuzz_check(returned && !hv.terminated);
        fuzz_check(std::memcmp(&r, &want, sizeof r) == 0);
        fuzz_check(r.ip == r0.ip || r.ip == r0.ip + d.length);
        fuzz_check(std::memcmp(buf, want_buf.data(), BUF_BYTES) == 0);
        fuzz_check(hv.ports == want_ports);
    } else {
        // The one termination of the handler, with nothing applied.
        fuzz_check(!returned && hv.terminated && *hv.terminated == std::make_pair(0u, 0u));
        fuzz_check(std::memcmp(&r, &r0, sizeof r) == 0);
        fuzz_check(std::memcmp(buf, before.data(), BUF_BYTES) == 0);
    }
    free(code);
    return 0;
}

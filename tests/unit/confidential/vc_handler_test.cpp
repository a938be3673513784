// The #VC handler with GHCB: real instruction bytes through the decoder, the
// hypervisor's side from the simulated platform, including a hostile one.
#include "tests/unit/confidential/sev_fixture.h"

#include <vector>

#include "decompressor/placement/early_idt.h"

namespace {

// Hands real instruction bytes to vc_boot_handler as if the processor had raised #VC on them, then
// checks the registers, the instruction pointer and what the simulated hypervisor saw. at() lays
// out the bytes and points r.ip at them, the test fills in the other registers, and handle() runs
// the handler and turns a termination into a value. Requests travel through the GHCB page g, and
// tamper_ghcb lets a test spoil the answer before the handler reads it. Success moves the
// instruction pointer past the instruction; a termination or an unfinished repeat leaves it in
// place.
constexpr u64 DF = 1ull << 10;

class VcHandlerTest : public SevFixture {
protected:
    // An x86 instruction has at most 15 bytes, so a full-length fetch from the start stays inside
    // the array.
    u8 code[32] = {};
    saved_regs r{};
    ghcb_page *g = nullptr;

    void SetUp() override
    {
        SevFixture::SetUp();
        install();
        // The status and version are what the set-up would have left behind. It is not run here,
        // so no negotiation appears in the counts.
        sev_status_word = hv.status;
        ghcb_protocol_version = 2;
        g = ghcb_in_use();
        // Stale words from some earlier use: every request must set them.
        g->usage_word = 0x55;
        g->version_word = 9;
        r = {};
    }
    void at(std::initializer_list<u8> bytes)
    {
        // The NOP filling wipes the bytes of an earlier instruction and must come before the copy.
        // An empty list therefore leaves nothing but NOPs.
        std::memset(code, 0x90, sizeof code);
        std::copy(bytes.begin(), bytes.end(), code);
        r.ip = (u64)(uintptr_t)code;
    }
    // Zero means the instruction will run again, and its length means it was stepped over.
    u64 ip_offset() const { return r.ip - (u64)(uintptr_t)code; }
    // An empty result means that the handler returned normally.
    std::optional<term_pair> handle(u64 exit_code)
    {
        try {
            vc_boot_handler(&r, exit_code);
        } catch (const fake_halted &) {
            // A halt without a termination request becomes a pair of all ones, which matches no
            // pair the tests expect.
            return hv.terminated ? hv.terminated : std::optional<term_pair>(term_pair(~0u, ~0u));
        }
        return std::nullopt;
    }
};

TEST_F(VcHandlerTest, PortIoForms)
{
    struct row {
        const char *name;
        std::initializer_list<u8> bytes;
        u64 rax, rdx;
        // The port sits in bits 31:16. Below it, 0x200 or 0x100 is a 64-bit or 32-bit address
        // size, 0x10, 0x20 or 0x40 an operand of 1, 2 or 4 bytes, and bit 0 means IN. So
        // 0x03fd0211 is a one-byte IN from port 0x3fd with 64-bit addressing.
        u64 info;       // exit_info_1 the hypervisor receives
        // An IN leaves the answer cut to the operand's width as the whole of rax: 0xa5a5a5fd
        // becomes 0xfd for one byte and 0xa5fd for two.
        u64 rax_after;  // for IN; for OUT, what was sent
        int length;
    } rows[] = {
        {"in al, dx", {0xec}, ~0ull, 0x3fd, 0x03fd0211, 0xfd, 1},
        {"in eax, dx", {0xed}, ~0ull, 0x3fd, 0x03fd0241, 0xa5a5a5fd, 1},
        {"in ax, dx", {0x66, 0xed}, ~0ull, 0x3fd, 0x03fd0221, 0xa5fd, 2},
        {"in al, 0x80", {0xe4, 0x80}, ~0ull, 0, 0x00800211, 0x80, 2},
        {"in eax, 0xf4", {0xe5, 0xf4}, 0, 0, 0x00f40241, 0xa5a5a5f4, 2},
        {"in al, dx (67)", {0x67, 0xec}, 0, 0x60, 0x00600111, 0x60, 2},
        {"out dx, al", {0xee}, 0x123456789abcdef0, 0x3f8, 0x03f80210, 0xf0, 1},
        {"out dx, ax", {0x66, 0xef}, 0x123456789abcdef0, 0x3f8, 0x03f80220, 0xdef0, 2},
        {"out dx, eax", {0xef}, 0x123456789abcdef0, 0xcf8, 0x0cf80240, 0x9abcdef0, 1},
        {"out 0xed, al", {0xe6, 0xed}, 0x41, 0, 0x00ed0210, 0x41, 2},
        {"out 0x92, ax", {0x66, 0xe7, 0x92}, 0x1234, 0, 0x00920220, 0x1234, 3},
    };
    for (const row &c : rows) {
        SetUp();
        // The upper bytes are a fixed pattern and the lowest repeats the port, so both a wrong
        // width and a wrong port show in rax.
        hv.port_in = [](u16 port, int) -> u32 { return 0xa5a5a500u | (port & 0xff); };
        at(c.bytes);
        r.rax = c.rax;
        r.rdx = c.rdx;
        ASSERT_EQ(handle(SVM_EXIT_IOIO), std::nullopt) << c.name;
        ASSERT_EQ(hv.ports.size(), 1u) << c.name;
        bool in = c.info & 1;
        EXPECT_EQ(hv.ports[0].port, (u16)(c.info >> 16)) << c.name;
        // The expected width is read back from the size bits of the information word.
        EXPECT_EQ(hv.ports[0].width, c.info & 0x10 ? 1 : c.info & 0x20 ? 2 : 4) << c.name;
        EXPECT_EQ(hv.ports[0].write, !in) << c.name;
        if (in)
            EXPECT_EQ(r.rax, c.rax_after) << c.name;
        else
            EXPECT_EQ(hv.last_ioio_rax, c.rax_after) << c.name;
        // Prefixes and immediate bytes count: 66 e7 92 moves the pointer by 3.
        EXPECT_EQ(ip_offset(), (u64)c.length) << c.name;
        EXPECT_EQ(hv.dropped_ghcb_requests, 0) << c.name;
    }
}

// The information word exactly as the hypervisor receives it.
TEST_F(VcHandlerTest, InformationWord)
{
    u64 seen = 0;
    // Wraps the installed hook. The word has to be read before inner() runs, because the
    // hypervisor uses the same field for its answer.
    g_fake_cpu.on_vmgexit = [&, inner = g_fake_cpu.on_vmgexit] {
        seen = g->exit_info_1;
        inner();
    };
    // String forms add 4, a repeat prefix adds 8, and OUTS adds 0xc00 for the DS segment. So f3 6e
    // gives 0x200 + 0xc00 + 0x10 + 8 + 4 = 0xe1c below the port. F2 counts as a repeat just like
    // F3.
    struct row {
        std::initializer_list<u8> bytes;
        u64 info;
    } rows[] = {{{0xec}, 0x03fd0211},
                {{0xf3, 0x6e}, 0x03fd0e1c},
                {{0x67, 0x6d}, 0x03fd0145},
                {{0xf2, 0x66, 0x6f}, 0x03fd0e2c},
                {{0xe4, 0xff}, 0x00ff0211}};
    for (const row &c : rows) {
        at(c.bytes);
        r.rdx = 0x3fd;
        // With a count of 1 the repeated forms finish in one request.
        r.rcx = 1;
        r.rsi = r.rdi = (u64)(uintptr_t)phys_at<u8>(0x300000);
        ASSERT_EQ(handle(SVM_EXIT_IOIO), std::nullopt);
        EXPECT_EQ(seen, c.info) << std::hex << seen;
    }
}

TEST_F(VcHandlerTest, RepOutsbInChunks)
{
    u8 *src = phys_at<u8>(0x300000);
    for (int i = 0; i < 5000; i++)
        src[i] = (u8)(i * 7);
    at({0xf3, 0x6e});
    r.rcx = 5000;
    r.rdx = 0x3f8;
    r.rsi = 0x300000;
    std::vector<std::pair<u64, u64>> progress;
    // Each pass stands for the processor raising #VC again at the same instruction, which happens
    // as long as the pointer has not moved.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(handle(SVM_EXIT_IOIO), std::nullopt);
        progress.push_back({r.rcx, ip_offset()});
    }
    // One request carries at most 2032 bytes: 5000 - 2032 = 2968, then 936, then 0. The pointer
    // moves by 2 only once the count has run out.
    EXPECT_EQ(progress, (std::vector<std::pair<u64, u64>>{{2968, 0}, {936, 0}, {0, 2}}));
    ASSERT_EQ(hv.ports.size(), 5000u);
    for (int i = 0; i < 5000; i += 499)
        EXPECT_EQ(hv.ports[i].value, (u8)(i * 7)) << i;
    EXPECT_EQ(r.rsi, 0x300000u + 5000);
}

TEST_F(VcHandlerTest, OutsbWithoutRepeatLeavesRcx)
{
    *phys_at<u8>(0x300000) = 0x5a;
    at({0x6e});
    r.rcx = 7;
    r.rdx = 0x3f8;
    r.rsi = 0x300000;
    ASSERT_EQ(handle(SVM_EXIT_IOIO), std::nullopt);
    ASSERT_EQ(hv.ports.size(), 1u);
    EXPECT_EQ(hv.ports[0].value, 0x5au);
    // Without a repeat prefix rcx is no counter, so its 7 must neither be used nor reduced.
    EXPECT_EQ(r.rcx, 7u);
    EXPECT_EQ(r.rsi, 0x300001u);
    EXPECT_EQ(ip_offset(), 1u);
}

TEST_F(VcHandlerTest, RepInswBackwards)
{
    u16 next = 0x1110;
    // The value is raised before it is returned, so the elements arrive as 0x1111, 0x1112 and
    // 0x1113.
    hv.port_in = [&](u16, int) -> u32 { return ++next; };
    at({0xf3, 0x66, 0x6d});
    // With the direction flag set, elements go to falling addresses.
    r.flags = DF;
    r.rcx = 3;
    r.rdx = 0x1f0;
    r.rdi = 0x300010;
    ASSERT_EQ(handle(SVM_EXIT_IOIO), std::nullopt);
    EXPECT_EQ(*phys_at<u16>(0x300010), 0x1111);
    EXPECT_EQ(*phys_at<u16>(0x30000e), 0x1112);
    EXPECT_EQ(*phys_at<u16>(0x30000c), 0x1113);
    // Three elements of two bytes each lead down from 0x300010 by 6.
    EXPECT_EQ(r.rdi, 0x30000au);
    EXPECT_EQ(r.rcx, 0u);
    EXPECT_EQ(ip_offset(), 3u);
}

// The count register and the index registers at the instruction's address
// size; a count of 0 is an instruction already done.
TEST_F(VcHandlerTest, RepCountsByAddressSize)
{
    struct row {
        const char *name;
        std::initializer_list<u8> bytes;
        // The upper halves show which part of a register counts. 2^32 has a zero ecx, so it is a
        // long repeat with 64-bit addressing but a finished one under prefix 67.
        u64 rcx, rsi;
        size_t sent;
        // Under prefix 67 a register that is updated loses its upper half: 0xdead000000300000
        // becomes 0x300002 after two bytes. With ecx 0 nothing is written, so rcx keeps its upper
        // half.
        u64 rcx_after, rsi_after;
        int ip_after;
    } rows[] = {
        {"rcx 2^32, 64-bit",
         {0xf3, 0x6e},
         1ull << 32,
         0x300000,
         2032,
         (1ull << 32) - 2032,
         0x300000 + 2032,
         0},
        {"ecx 0 under 67", {0x67, 0xf3, 0x6e}, 1ull << 32, 0x300000, 0, 1ull << 32, 0x300000, 3},
        {"rcx 0", {0xf3, 0x6e}, 0, 0x300000, 0, 0, 0x300000, 2},
        {"ecx 2 under 67",
         {0x67, 0xf3, 0x6e},
         0xffffffff00000002ull,
         0xdead000000300000ull,
         2,
         0,
         0x300002,
         3},
    };
    for (const row &c : rows) {
        SetUp();
        at(c.bytes);
        r.rcx = c.rcx;
        r.rsi = c.rsi;
        r.rdx = 0x3f8;
        ASSERT_EQ(handle(SVM_EXIT_IOIO), std::nullopt) << c.name;
        EXPECT_EQ(hv.ports.size(), c.sent) << c.name;
        EXPECT_EQ(r.rcx, c.rcx_after) << c.name;
        EXPECT_EQ(r.rsi, c.rsi_after) << c.name;
        EXPECT_EQ(ip_offset(), (u64)c.ip_after) << c.name;
    }
}

TEST_F(VcHandlerTest, CpuidFromTheTable)
{
    snp_cpuid_copy.cpuid_entry_count = 1;
    snp_cpuid_copy.entries[0] = cpuid_entry(0x80000000, 0, 0x80000021, 1, 2, 3);
    // Index 0 holds the maximum of the range starting at 0x80000000. The set-up that would fill it
    // is not run, so it is written by hand.
    cpuid_table_max_leaves[0] = 0x80000021;
    at({0x0f, 0xa2});
    // CPUID takes its function from eax alone, so the set upper half must not spoil the lookup.
    r.rax = 0xffffffff80000000ull;
    ASSERT_EQ(handle(SVM_EXIT_CPUID), std::nullopt);
    EXPECT_EQ(r.rax, 0x80000021u);
    EXPECT_EQ(r.rdx, 3u);
    EXPECT_EQ(ip_offset(), 2u);
    // A table answer needs no help from the hypervisor.
    EXPECT_EQ(hv.ghcb_requests, 0);
    // A fix-up question the hypervisor cannot answer: (1, 5).
    snp_cpuid_copy.entries[0] = cpuid_entry(0x8000001e, 0, 1);
    cpuid_table_max_leaves[0] = 0x8000001e;
    // A non-zero exit_info_1 is how the hypervisor reports that a request failed.
    hv.tamper_ghcb = [](ghcb_page *p, u64) { p->exit_info_1 = 1; };
    at({0x0f, 0xa2});
    r.rax = 0x8000001e;
    // The table has this function, but part of the answer still comes from the hypervisor. Its
    // failure there gives (1, 5), whereas a refused CPUID without a table gives (0, 0).
    EXPECT_EQ(handle(SVM_EXIT_CPUID), term_pair(1, 5));
}

TEST_F(VcHandlerTest, CpuidFromTheHypervisorIs32Bit)
{
    // No table is filled in here, so the question goes to the hypervisor.
    hv.hv_cpuid[{7, 0}] = {0, 0x219c07ab, 4, 0};
    // The answer arrives with junk in the upper halves.
    hv.tamper_ghcb = [](ghcb_page *p, u64) {
        p->ghcb_rax |= 0xdead000000000000ull;
        p->ghcb_rbx |= 0xdead000000000000ull;
        p->ghcb_rcx |= 0xdead000000000000ull;
        p->ghcb_rdx |= 0xdead000000000000ull;
    };
    at({0x0f, 0xa2});
    r.rax = 0xffffffff00000007ull;
    r.rcx = 0xffffffff00000000ull;
    ASSERT_EQ(handle(SVM_EXIT_CPUID), std::nullopt);
    // The request must carry the lower halves alone; both registers had their upper halves set.
    EXPECT_EQ(hv.last_cpuid_rax, 7u);
    EXPECT_EQ(hv.last_cpuid_rcx, 0u);
    EXPECT_EQ(r.rax, 0u);
    EXPECT_EQ(r.rbx, 0x219c07abu);
    EXPECT_EQ(r.rcx, 4u);
    EXPECT_EQ(r.rdx, 0u);
    EXPECT_EQ(ip_offset(), 2u);
    EXPECT_EQ(hv.dropped_ghcb_requests, 0);
}

TEST_F(VcHandlerTest, TimeStampCounter)
{
    // The counter is split over two registers: 0xb12345678 gives 0x12345678 in eax and 0xb in edx.
    hv.tsc = 0x0000000b12345678ull;
    hv.tamper_ghcb = [](ghcb_page *p, u64) {
        p->ghcb_rax |= 0xffff000000000000ull;
        p->ghcb_rdx |= 0xffff000000000000ull;
    };
    at({0x0f, 0x31});
    r.rax = r.rdx = ~0ull;
    ASSERT_EQ(handle(SVM_EXIT_RDTSC), std::nullopt);
    EXPECT_EQ(r.rax, 0x12345678u);
    EXPECT_EQ(r.rdx, 0xbu);
    EXPECT_EQ(ip_offset(), 2u);
    at({0x0f, 0x01, 0xf9});
    r.rcx = ~0ull;
    ASSERT_EQ(handle(SVM_EXIT_RDTSCP), std::nullopt);
    // RDTSCP also answers in rcx, which held all ones, so its upper half has to be cleared too.
    EXPECT_EQ(r.rcx, 3u);
    EXPECT_EQ(ip_offset(), 3u);
}

// Everything the handler does not handle, and every answer it cannot use.
TEST_F(VcHandlerTest, Terminations)
{
    struct row {
        const char *name;
        std::initializer_list<u8> bytes;
        u64 exit_code;
        // Runs after at(), so it can replace the bytes or the pointer. The valid_bits rows clear
        // one byte of the bitmap: a bit stands for an 8-byte word of the page, hence a byte for 64
        // bytes, and 0x308 / 64 is 12. Byte 12 covers rcx, rdx and rbx together.
        std::function<void()> arrange;
    } rows[] = {
        {"exception exit", {}, 0x41, [this] { r.ip = 0; }},  // no byte is read
        {"unknown exit", {0x0f, 0xa2}, 0x99, [] {}},
        {"CPUID exit at another opcode", {0x0f, 0x31}, SVM_EXIT_CPUID, [] {}},
        {"RDTSC exit at another opcode", {0x0f, 0xa2}, SVM_EXIT_RDTSC, [] {}},
        {"RDTSCP exit at RDTSC", {0x0f, 0x31}, SVM_EXIT_RDTSCP, [] {}},
        {"IOIO exit at another opcode", {0x90}, SVM_EXIT_IOIO, [] {}},
        {"undecodable", {0x0f, 0x0f}, SVM_EXIT_IOIO, [this] { std::memset(code, 0x66, sizeof code); }},
        {"secure TSC", {0x0f, 0x31}, SVM_EXIT_RDTSC, [] { sev_status_word |= SEV_STATUS_SECURE_TSC; }},
        {"RDTSCP without rcx",
         {0x0f, 0x01, 0xf9},
         SVM_EXIT_RDTSCP,
         [this] { hv.tamper_ghcb = [](ghcb_page *p, u64) { p->valid_bits[0x308 / 64] = 0; }; }},
        {"RDTSC without rdx",
         {0x0f, 0x31},
         SVM_EXIT_RDTSC,
         [this] { hv.tamper_ghcb = [](ghcb_page *p, u64) { p->valid_bits[0x310 / 64] = 0; }; }},
        {"IN without rax",
         {0xec},
         SVM_EXIT_IOIO,
         [this] { hv.tamper_ghcb = [](ghcb_page *p, u64) { std::memset(p->valid_bits, 0, 16); }; }},
        {"IOIO error",
         {0xee},
         SVM_EXIT_IOIO,
         [this] { hv.tamper_ghcb = [](ghcb_page *p, u64) { p->exit_info_1 = 0x100000000ull | 2; }; }},
        {"string IOIO error",
         {0xf3, 0x6c},
         SVM_EXIT_IOIO,
         [this] { hv.tamper_ghcb = [](ghcb_page *p, u64) { p->exit_info_1 = 1; }; }},
        {"CPUID answer incomplete",
         {0x0f, 0xa2},
         SVM_EXIT_CPUID,
         [this] { hv.tamper_ghcb = [](ghcb_page *p, u64) { p->valid_bits[0x318 / 64] = 0; }; }},
        {"CPUID refused",
         {0x0f, 0xa2},
         SVM_EXIT_CPUID,
         [this] { hv.tamper_ghcb = [](ghcb_page *p, u64) { p->exit_info_1 = 1; }; }},
        {"GHCB page cannot be set up", {0x0f, 0xa2}, SVM_EXIT_CPUID, [this] { stub_ghcb = nullptr; }},
    };
    for (const row &c : rows) {
        SetUp();
        at(c.bytes);
        // A count of 0 would let the repeated form finish without a request, and its row would
        // never see the error.
        r.rcx = 1;
        r.rdi = r.rsi = 0x300000;
        c.arrange();
        // Taken after arrange(), because one row sets the pointer to 0.
        u64 ip = r.ip;
        EXPECT_EQ(handle(c.exit_code), term_pair(0, 0)) << c.name;
        // A refused instruction must not be stepped over.
        EXPECT_EQ(r.ip, ip) << c.name;
    }
}

// A hypervisor that checks the GHCB words would drop a request with stale
// ones; the handler's requests are never dropped.
TEST_F(VcHandlerTest, EveryRequestCarriesItsUsageAndVersion)
{
    at({0xee});
    ASSERT_EQ(handle(SVM_EXIT_IOIO), std::nullopt);
    // SetUp() left 0x55 and 9 in these two words, so 0 and 2 can only have been written for this
    // request.
    EXPECT_EQ(g->usage_word, 0u);
    EXPECT_EQ(g->version_word, 2u);
    EXPECT_EQ(hv.dropped_ghcb_requests, 0);
    EXPECT_EQ(hv.ghcb_requests, 1);
}

// The decompressor's serial console in an SEV-ES guest: each port access of
// the console raises #VC at the instruction the compiler emits for it, and
// the hypervisor sees what the bare processor would.
u8 vc_insn_in_byte[16] = {0xec};
// The arrays are longer than the longest instruction, so a fetch of 15 bytes stays inside them.
u8 vc_insn_out_byte[16] = {0xee};
u8 vc_insn_out_word[16] = {0x66, 0xef};

// Plays one port instruction through the handler on a fresh frame. It does not catch fake_halted,
// so a termination ends the calling test with a failure.
void trap(u8 *insn, u64 rax, u16 port, saved_regs *r)
{
    *r = {};
    r->ip = (u64)(uintptr_t)insn;
    r->rax = rax;
    r->rdx = port;
    vc_boot_handler(r, SVM_EXIT_IOIO);
}
u8 trap_in_byte(u16 port)
{
    saved_regs r;
    trap(vc_insn_in_byte, 0, port, &r);
    // Only al is the result of a one-byte IN.
    return (u8)r.rax;
}
void trap_out_byte(u8 v, u16 port)
{
    saved_regs r;
    trap(vc_insn_out_byte, v, port, &r);
}
void trap_out_word(u16 v, u16 port)
{
    saved_regs r;
    trap(vc_insn_out_word, v, port, &r);
}

TEST_F(VcHandlerTest, SerialConsoleThroughTheHandler)
{
    // Port 0x3fd is the line status register of the port at 0x3f8. The value 0x60 says the
    // transmitter is empty, so a wait for it ends at once.
    auto status = [](u16 port, int) -> u32 { return port == 0x3fd ? 0x60 : 0; };
    auto run = [] {
        serial_port_program(0x3f8, 9600);
        console_write_string("SEV\n");
    };
    // The reference: the same console on the plain port instructions.
    g_fake_cpu.port_in = status;
    g_fake_cpu.port_out = nullptr;
    g_fake_cpu.ports.clear();
    // These hooks are the plain port functions, whose accesses the fake processor records.
    port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
    run();
    // The copy keeps the first run's accesses for comparison with the second.
    std::vector<port_access> reference = g_fake_cpu.ports;

    hv.port_in = status;
    port_io_hooks = {trap_in_byte, trap_out_byte, trap_out_word};
    run();
    // Ports, widths, directions, values and their order must all agree between the two roads.
    EXPECT_EQ(hv.ports, reference);
    // Two empty lists would be equal as well, so the console must have done a fair number of
    // accesses.
    EXPECT_GT(reference.size(), 10u);
}

}  // namespace

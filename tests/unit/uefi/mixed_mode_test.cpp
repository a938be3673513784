// The switch from 32-bit firmware into long mode (mixed_mode.S), run for
// real: the program is linked -no-pie, so the assembly and its data lie below
// 4 GiB, and the test enters it in 32-bit mode (the process's 32-bit code
// segment) on a stack in a fixed low range. Its privileged instructions trap
// in user mode; the signal handler plays the processor's part and steps over
// them. Two are swapped for UD2 and two NOPs in place: SGDT, which user mode
// may run (or the kernel answer for it) with the host's table, and the far
// jump to the new 64-bit selector, which would land on whatever descriptor
// the host has there. That jump ends the run.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "arch/types.h"
#include "tests/fakes/trap_signals.h"

extern "C" {
extern u8 enter_long_mode_from_32[], enable_long_mode[], pe_image_entry_32[], handover_entry_32_body[];
extern u8 mixed_mode_entry_64[], firmware_call_32[], firmware_call_pointer[];
extern u8 mixed_mode_page_tables[];

// What the assembly reaches outside itself.
u8 firmware_is_64bit = 1;
[[noreturn]] void efi_stub_entry() { std::abort(); }
}

// The image's uninitialised data, which the handover entry clears.
asm(R"(
    .data
    .balign 4
    .globl  _bss, _ebss
_bss:
    .fill   64, 1, 0xa5
_ebss:
)");

extern "C" u8 _bss[], _ebss[];

namespace {

constexpr u32 LOW = 0x40000000;  // stacks and the firmware's table
constexpr u32 LOW_BYTES = 0x1000000;
constexpr u32 FIRMWARE_GDT = LOW + 0xc00000;

constexpr u32 CR0_PG = 1u << 31, CR4_PAE = 1u << 5;
constexpr u64 EFER_LME = 1u << 8;
constexpr u32 MSR_EFER = 0xc0000080;

template <typename T> T rd(const void *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

u32 addr(const void *p) { return (u32)(uintptr_t)p; }

struct cpu_state {
    u32 cr0, cr3, cr4;
    u64 efer;
    bool interrupts;
};
// A control-register, EFER or descriptor-table write, with the state before.
struct cpu_write {
    const char *what;
    u64 value;
    cpu_state before;
};

struct {
    cpu_state cpu;
    std::vector<cpu_write> writes;
    u16 firmware_limit;
    u32 firmware_base;
    u32 sgdt_at, ljmp_at;  // the two replaced instructions
    u32 sgdt_esp;
    // At the far jump:
    u32 esp, edi, esi, edx;
    const char *fault;
} rig;

sigjmp_buf back;

greg_t &reg32(greg_t *g, int n)
{
    static const int map[8] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI};
    return g[map[n]];
}

void note(const char *what, u64 value) { rig.writes.push_back({what, value, rig.cpu}); }

void on_trap(int, siginfo_t *, void *ctx)
{
    greg_t *g = ((ucontext_t *)ctx)->uc_mcontext.gregs;
    u32 ip = (u32)g[REG_RIP];
    const u8 *p = (const u8 *)(uintptr_t)ip;
    u32 esp = (u32)g[REG_RSP];
    u8 *stack = (u8 *)(uintptr_t)esp;
    if (ip == rig.sgdt_at) {
        std::memcpy(stack, &rig.firmware_limit, 2);
        std::memcpy(stack + 2, &rig.firmware_base, 4);
        rig.sgdt_esp = esp;
        g[REG_RIP] += 4;
    } else if (ip == rig.ljmp_at) {
        rig.esp = esp;
        rig.edi = (u32)g[REG_RDI];
        rig.esi = (u32)g[REG_RSI];
        rig.edx = (u32)g[REG_RDX];
        siglongjmp(back, 1);
    } else if (p[0] == 0xfa) {  // CLI
        rig.cpu.interrupts = false;
        g[REG_RIP] += 1;
    } else if (p[0] == 0x0f && (p[1] == 0x20 || p[1] == 0x22) && (p[2] >> 6) == 3) {  // MOV to or from CRn
        int n = (p[2] >> 3) & 7;
        u32 *cr = n == 0 ? &rig.cpu.cr0 : n == 3 ? &rig.cpu.cr3 : n == 4 ? &rig.cpu.cr4 : nullptr;
        if (!cr) {
            rig.fault = "control register";
            siglongjmp(back, 2);
        }
        greg_t &r = reg32(g, p[2] & 7);
        if (p[1] == 0x20) {
            r = *cr;
        } else {
            static const char *const names[] = {"cr0", "", "", "cr3", "cr4"};
            note(names[n], (u32)r);
            *cr = (u32)r;
        }
        g[REG_RIP] += 3;
    } else if (p[0] == 0x0f && (p[1] == 0x30 || p[1] == 0x32)) {  // WRMSR, RDMSR
        if ((u32)g[REG_RCX] != MSR_EFER) {
            rig.fault = "msr";
            siglongjmp(back, 2);
        }
        if (p[1] == 0x32) {
            g[REG_RAX] = (u32)rig.cpu.efer;
            g[REG_RDX] = (u32)(rig.cpu.efer >> 32);
        } else {
            u64 v = (u64)(u32)g[REG_RDX] << 32 | (u32)g[REG_RAX];
            note("efer", v);
            rig.cpu.efer = v;
        }
        g[REG_RIP] += 2;
    } else if (!std::memcmp(p, "\x0f\x01\x14\x24", 4)) {  // LGDT (%esp)
        note("lgdt", (u64)rd<u32>(stack + 2) << 16 | rd<u16>(stack));
        g[REG_RIP] += 4;
    } else {
        rig.fault = "unexpected instruction";
        siglongjmp(back, 2);
    }
}

// A replaced instruction: its one place in [from, to), now the stand-in.
u32 replace_once(u8 *from, u8 *to, const char *bytes)
{
    std::vector<u8 *> places = stand_in_for(from, to, bytes);
    EXPECT_EQ(places.size(), 1u);
    return places.empty() ? 0 : addr(places[0]);
}

class MixedModeSwitch : public ::testing::Test {
protected:
    trap_signals traps;
    bool mapped = false;
    u8 *text = nullptr;
    size_t text_bytes = 0;
    std::vector<u8> original_text;
    u8 original_pointer[8];

    void SetUp() override
    {
        void *low = mmap((void *)(uintptr_t)LOW, LOW_BYTES, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ASSERT_EQ(low, (void *)(uintptr_t)LOW);
        mapped = true;
        ASSERT_LT((uintptr_t)enter_long_mode_from_32, 1ull << 32) << "the program must be linked -no-pie";
        // enter_long_mode_from_32 ends where enable_long_mode begins.
        ASSERT_LT(enter_long_mode_from_32, enable_long_mode);
        uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
        text = (u8 *)((uintptr_t)enter_long_mode_from_32 & ~(page - 1));
        text_bytes = (((uintptr_t)enable_long_mode + page) & ~(page - 1)) - (uintptr_t)text;
        ASSERT_EQ(mprotect(text, text_bytes, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
        original_text.assign(enter_long_mode_from_32, enable_long_mode);
        rig.sgdt_at = replace_once(enter_long_mode_from_32, enable_long_mode, "\x0f\x01\x04\x24");
        rig.ljmp_at = replace_once(enter_long_mode_from_32, enable_long_mode, "\xff\x6c\x24\x02");
        std::memcpy(original_pointer, firmware_call_pointer, 8);

        traps.install(on_trap, {SIGSEGV, SIGILL});
    }
    void TearDown() override
    {
        traps.restore();
        if (!original_text.empty()) {
            std::memcpy(enter_long_mode_from_32, original_text.data(), original_text.size());
            mprotect(text, text_bytes, PROT_READ | PROT_EXEC);
        }
        std::memcpy(firmware_call_pointer, original_pointer, 8);
        if (mapped)
            munmap((void *)(uintptr_t)LOW, LOW_BYTES);
    }

    // The firmware's table: limit + 1 bytes of a pattern.
    void firmware_gdt(u16 limit)
    {
        rig.firmware_limit = limit;
        rig.firmware_base = FIRMWARE_GDT;
        u8 *t = (u8 *)(uintptr_t)FIRMWARE_GDT;
        for (u32 i = 0; i <= limit; i++)
            t[i] = (u8)(i * 7 + 1);
    }

    // Enters code in 32-bit mode with esp and esi; true when it reached the
    // far jump into 64-bit mode.
    bool run(u8 *code, u32 esp, u32 esi)
    {
        std::memcpy(firmware_call_pointer, original_pointer, 8);
        firmware_is_64bit = 1;
        rig.cpu = {0x80000011, 0, 0x00000600, 0, true};  // paging on, as a firmware may leave it
        rig.writes.clear();
        rig.writes.reserve(16);
        rig.fault = nullptr;
        rig.sgdt_esp = 0;
        if (sigsetjmp(back, 1) == 0)
            enter_user32(addr(code), esp, 0, 0, esi, 0);
        EXPECT_EQ(rig.fault, nullptr) << rig.fault;
        return rig.fault == nullptr;
    }

    // enter_long_mode_from_32 with the stack at {handle, system table}
    // and the 8-byte descriptor-table slot at sgdt_esp.
    bool run_switch(u32 sgdt_esp, u32 block)
    {
        u32 esp = sgdt_esp + 12;  // the slot, and the block saved above it
        u32 *args = (u32 *)(uintptr_t)esp;
        args[0] = 0x1111;
        args[1] = 0x2222;
        bool ok = run(enter_long_mode_from_32, esp, block);
        EXPECT_EQ(rig.sgdt_esp, sgdt_esp);
        return ok;
    }

    const cpu_write *find(const char *what) const
    {
        for (const cpu_write &w : rig.writes)
            if (!std::strcmp(w.what, what))
                return &w;
        return nullptr;
    }
};

TEST_F(MixedModeSwitch, CopiesWholeDescriptorsAndAppendsTheCodeDescriptor)
{
    struct row {
        u16 limit;
        u32 esp;  // at the descriptor-table slot
        u32 n, new_limit, sel, table;
    } rows[] = {
        // Four descriptors; a partial fifth is dropped.
        {0x1f, LOW + 0x7fff00, 32, 39, 0x20, LOW + 0x7ffee0},
        {0x23, LOW + 0x7fff00, 32, 39, 0x20, LOW + 0x7ffee0},
        // An odd stack pointer: the table's home is 16-byte aligned below.
        {0x47, LOW + 0x7fff0c, 72, 79, 0x48, LOW + 0x7ffec0},
        // One where 8-byte alignment would not do.
        {0x47, LOW + 0x7fff14, 72, 79, 0x48, LOW + 0x7ffec0},
        // The largest table: the copy leaves room for the appended one.
        {0xffff, LOW + 0x100000, 0xfff0, 0xfff7, 0xfff0, LOW + 0xf0010},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.limit);
        firmware_gdt(r.limit);
        // Nothing of an earlier row's copy remains.
        std::memset((void *)(uintptr_t)(r.esp - 0x11000), 0xee, 0x11000);
        ASSERT_TRUE(run_switch(r.esp, 0x3333));
        EXPECT_EQ(r.table % 16, 0u);
        // The copy lies below the slot (the appended descriptor may reuse
        // the slot, read by then; the saved block above it survives).
        EXPECT_LE(r.table + r.n, r.esp);

        const u8 *table = (const u8 *)(uintptr_t)r.table;
        EXPECT_EQ(std::memcmp(table, (const u8 *)(uintptr_t)FIRMWARE_GDT, r.n), 0);
        EXPECT_EQ(rd<u64>(table + r.n), 0x00af9b000000ffffull);
        const cpu_write *lgdt = find("lgdt");
        ASSERT_NE(lgdt, nullptr);
        EXPECT_EQ(lgdt->value, (u64)r.table << 16 | r.new_limit);

        // The record under the copy: its last six bytes are the far pointer
        // {offset, selector n}.
        EXPECT_EQ(rig.esp, r.table - 8);
        const u8 *record = (const u8 *)(uintptr_t)rig.esp;
        EXPECT_EQ(rd<u32>(record + 2), addr(mixed_mode_entry_64));
        EXPECT_EQ(rd<u16>(record + 6), r.sel);
        // efi_stub_entry(handle, system table, block).
        EXPECT_EQ(rig.edi, 0x1111u);
        EXPECT_EQ(rig.esi, 0x2222u);
        EXPECT_EQ(rig.edx, 0x3333u);
    }
}

TEST_F(MixedModeSwitch, TheAppendedDescriptorIsFlatLongModeCode)
{
    firmware_gdt(0x17);
    ASSERT_TRUE(run_switch(LOW + 0x8000, 0));
    const u8 *table = (const u8 *)(uintptr_t)(rig.esp + 8);
    u64 d = rd<u64>(table + 0x18);
    EXPECT_EQ(d & 0xffff, 0xffffu);                             // limit 15:0
    EXPECT_EQ((d >> 48) & 0xf, 0xfu);                           // limit 19:16
    EXPECT_EQ(((d >> 16) & 0xffffff) | ((d >> 56) << 24), 0u);  // base 0
    EXPECT_EQ((d >> 40) & 0xff, 0x9bu);                         // present, ring 0, code, read, accessed
    EXPECT_EQ((d >> 52) & 0xf, 0xau);                           // G=1, D=0, L=1
}

TEST_F(MixedModeSwitch, MapsTheFirstFourGiBInTwoMiBPages)
{
    std::memset(mixed_mode_page_tables, 0xde, 6 * 4096);
    firmware_gdt(0x17);
    ASSERT_TRUE(run_switch(LOW + 0x8000, 0));
    const u32 base = addr(mixed_mode_page_tables);
    const u64 *t = (const u64 *)mixed_mode_page_tables;
    for (u64 i = 0; i < 2048; i++)
        ASSERT_EQ(t[i], (i << 21) | 0x83) << i;
    const u64 *pdpt = t + 4 * 512, *top = t + 5 * 512;
    for (u32 d = 0; d < 4; d++)
        EXPECT_EQ(pdpt[d], base + d * 4096u + 3u);
    EXPECT_EQ(top[0], base + 4 * 4096u + 3u);
    // Nothing above 4 GiB is mapped: the rest of both upper tables is empty.
    for (u32 i = 4; i < 512; i++)
        ASSERT_EQ(pdpt[i], 0u) << i;
    for (u32 i = 1; i < 512; i++)
        ASSERT_EQ(top[i], 0u) << i;
    const cpu_write *cr3 = find("cr3");
    ASSERT_NE(cr3, nullptr);
    EXPECT_EQ(cr3->value, base + 5 * 4096u);

    // A walk of a few addresses from CR3 ends where it began.
    for (u64 va : {0x0ull, 0x1234567ull, 0x7fffffffull, 0xc0200000ull, 0xffffffffull}) {
        const u64 *l4 = (const u64 *)(uintptr_t)cr3->value;
        ASSERT_EQ(l4[(va >> 39) & 511] & 1, 1u);
        const u64 *l3 = (const u64 *)(uintptr_t)(l4[(va >> 39) & 511] & ~0xfffull);
        ASSERT_EQ(l3[(va >> 30) & 511] & 1, 1u);
        const u64 *l2 = (const u64 *)(uintptr_t)(l3[(va >> 30) & 511] & ~0xfffull);
        u64 pde = l2[(va >> 21) & 511];
        ASSERT_EQ(pde & 0x81, 0x81u);
        EXPECT_EQ((pde & ~0x1fffffull) | (va & 0x1fffff), va);
    }
}

TEST_F(MixedModeSwitch, EntersLongModeWithPagingOffWhileTheTablesChange)
{
    firmware_gdt(0x17);
    ASSERT_TRUE(run_switch(LOW + 0x8000, 0));
    const u32 top = addr(mixed_mode_page_tables) + 5 * 4096;
    bool cr3_loaded = false, paging_on = false;
    for (const cpu_write &w : rig.writes) {
        SCOPED_TRACE(w.what);
        if (!std::strcmp(w.what, "lgdt"))
            continue;
        EXPECT_FALSE(w.before.interrupts);
        if (!std::strcmp(w.what, "cr3")) {
            EXPECT_EQ(w.before.cr0 & CR0_PG, 0u);
            EXPECT_EQ(w.value, top);
            cr3_loaded = true;
        }
        if (!std::strcmp(w.what, "cr0") && (w.value & CR0_PG) && !(w.before.cr0 & CR0_PG)) {
            EXPECT_TRUE(cr3_loaded);
            EXPECT_TRUE(w.before.cr4 & CR4_PAE);
            EXPECT_TRUE(w.before.efer & EFER_LME);
            paging_on = true;
        }
    }
    EXPECT_TRUE(paging_on);
    // Paging came back on last, the other bits as the firmware had them.
    EXPECT_EQ(rig.writes.back().value, 0x80000011u);
    EXPECT_EQ(rig.cpu.cr4, 0x00000620u);
    EXPECT_EQ(rig.cpu.efer, EFER_LME);

    // The thunk's far pointer: firmware_call_32 in the firmware's code
    // segment, and the firmware is known to be 32-bit.
    EXPECT_EQ(rd<u32>(firmware_call_pointer), addr(firmware_call_32));
    EXPECT_EQ(rd<u16>(firmware_call_pointer + 4), USER32_CS);
    EXPECT_EQ(firmware_is_64bit, 0);
}

TEST_F(MixedModeSwitch, BothEntriesHandOverTheirArguments)
{
    firmware_gdt(0x17);
    // cdecl: the return address, then the handle, the system table and (the
    // handover entry's) block.
    u32 esp = LOW + 0x8000;
    u32 *frame = (u32 *)(uintptr_t)esp;
    frame[0] = 0xdead;
    frame[1] = 0x1111;
    frame[2] = 0x2222;
    frame[3] = 0x3333;

    std::memset(_bss, 0xa5, _ebss - _bss);
    ASSERT_TRUE(run(handover_entry_32_body, esp, 0x9999));
    EXPECT_EQ(rig.edi, 0x1111u);
    EXPECT_EQ(rig.esi, 0x2222u);
    EXPECT_EQ(rig.edx, 0x3333u);
    // Nobody cleared the uninitialised data before this entry.
    for (u8 *q = _bss; q < _ebss; q++)
        ASSERT_EQ(*q, 0) << q - _bss;

    std::memset(_bss, 0xa5, _ebss - _bss);
    ASSERT_TRUE(run(pe_image_entry_32, esp, 0x9999));
    EXPECT_EQ(rig.edi, 0x1111u);
    EXPECT_EQ(rig.esi, 0x2222u);
    EXPECT_EQ(rig.edx, 0u);  // no block: the stub builds one
    EXPECT_EQ(*_bss, 0xa5);  // the firmware's loader cleared it
}

}  // namespace

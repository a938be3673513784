/*
 * Backs the setup program's real-mode primitives with one global machine, g_rm. Segment loads and
 * stores resolve through fake_rm_at into its byte array, CPUID, MSRs and ports go on to the
 * processor fake, and interrupts reach the test's bios hook. rm_ds_off and rm_ds_ptr are a pair:
 * the first turns a host pointer into an offset, the second turns it back. fake_rm_reset does not
 * touch the processor fake, which has its own reset.
 */
#include "tests/fakes/bios/fake_bios.h"

#include <cstring>

fake_rm_machine g_rm;

// Objects of the program live in host memory; the BIOS sees them at these
// made-up offsets, far above anything a segment reaches.
static constexpr u32 OBJECT_BASE = 0x100000, OBJECT_STRIDE = 0x2000;

void fake_rm_reset() { g_rm = fake_rm_machine{}; }

u8 *fake_rm_linear(u32 linear)
{
    // With A20 off, address bit 20 is dropped and memory wraps at 1 MiB: 0x100010 reads 0x10. The
    // checked at() below throws for addresses beyond the array.
    if (!g_rm.a20)
        linear &= 0xfffff;
    return &g_rm.mem.at(linear);
}

u8 *fake_rm_at(u16 seg, u32 off)
{
    if (seg == g_rm.ds && off >= OBJECT_BASE) {
        // Offset 0x102004 gives k = 1 and remainder 4, the fifth byte of the second registered
        // object.
        u32 k = (off - OBJECT_BASE) / OBJECT_STRIDE;
        return (u8 *)g_rm.objects.at(k) + (off - OBJECT_BASE) % OBJECT_STRIDE;
    }
    return fake_rm_linear((u32)seg * 16 + off);
}

u16 rm_ds() { return g_rm.ds; }
u16 rm_cs() { return g_rm.ds; }
u32 rm_sp() { return g_rm.sp; }
void rm_set_fs(u16 seg) { g_rm.fs = seg; }
void rm_set_gs(u16 seg) { g_rm.gs = seg; }
u8 rm_rdfs8(u32 off) { return *fake_rm_at(g_rm.fs, off); }
u16 rm_rdfs16(u32 off)
{
    u16 v;
    std::memcpy(&v, fake_rm_at(g_rm.fs, off), 2);
    return v;
}
u32 rm_rdfs32(u32 off)
{
    u32 v;
    std::memcpy(&v, fake_rm_at(g_rm.fs, off), 4);
    return v;
}
void rm_wrfs16(u32 off, u16 v) { std::memcpy(fake_rm_at(g_rm.fs, off), &v, 2); }
void rm_wrfs32(u32 off, u32 v) { std::memcpy(fake_rm_at(g_rm.fs, off), &v, 4); }
u32 rm_rdgs32(u32 off)
{
    u32 v;
    std::memcpy(&v, fake_rm_at(g_rm.gs, off), 4);
    return v;
}

void *rm_ds_ptr(u32 off) { return fake_rm_at(g_rm.ds, off); }

u32 rm_ds_off(const void *p)
{
    // Pointers inside the data segment's 64 KiB of simulated memory keep their true offset.
    const u8 *seg = &g_rm.mem[(u32)g_rm.ds * 16];
    if ((const u8 *)p >= seg && (const u8 *)p < seg + 0x10000)
        return (u32)((const u8 *)p - seg);
    for (size_t k = 0; k < g_rm.objects.size(); k++) {
        const u8 *o = (const u8 *)g_rm.objects[k];
        // A pointer within 0x2000 bytes of a registered one shares its window, so fields of one
        // object keep their distances.
        if ((const u8 *)p >= o && (const u8 *)p < o + OBJECT_STRIDE)
            return OBJECT_BASE + (u32)k * OBJECT_STRIDE + (u32)((const u8 *)p - o);
    }
    g_rm.objects.push_back(const_cast<void *>(p));
    return OBJECT_BASE + (u32)(g_rm.objects.size() - 1) * OBJECT_STRIDE;
}

void rm_cpuid(u32 leaf, u32 subleaf, u32 *a, u32 *b, u32 *c, u32 *d)
{
    cpuid_regs r;
    arch_cpuid(leaf, subleaf, &r);
    *a = r.eax;
    *b = r.ebx;
    *c = r.ecx;
    *d = r.edx;
}

u32 rm_read_cr0() { return g_rm.cr0; }
void rm_write_cr0(u32 v) { g_rm.cr0 = v; }
u64 rm_rdmsr(u32 msr) { return arch_rdmsr(msr); }
void rm_wrmsr(u32 msr, u64 v) { arch_wrmsr(msr, v); }
void rm_fpu_words(u16 *status, u16 *control)
{
    *status = g_rm.fpu_status;
    *control = g_rm.fpu_control;
}
void rm_cli() { g_rm.interrupts_off = true; }
void rm_pause() {}
void rm_halt_forever() { arch_halt_forever(); }
void rm_lidt(u16 limit, u32 base)
{
    g_rm.idt_limit = limit;
    g_rm.idt_base = base;
}
void rm_lgdt(u16 limit, u32 base)
{
    g_rm.gdt_limit = limit;
    g_rm.gdt_base = base;
}
u8 rm_inb(u16 port) { return arch_inb(port); }
void rm_outb(u8 v, u16 port) { arch_outb(v, port); }
void rm_outw(u16 v, u16 port) { arch_outw(v, port); }
void rm_far_call(u32 far_ptr) { g_rm.far_calls.push_back(far_ptr); }

u32 setup_mem_end() { return g_rm.mem_end; }

extern "C" void switch_to_32bit(u32 entry, u32 block_linear) { throw fake_pm_entered{entry, block_linear}; }

extern "C" void bios_call(u8 int_no, const bios_reg_block *in, bios_reg_block *out)
{
    // Works on a copy, so the caller's input stays unchanged and in and out may be the same block.
    bios_reg_block r = *in;
    g_rm.calls.push_back({int_no, *in});
    if (int_no == 0x10 && r.ah == 0x0e)
        g_rm.teletype += (char)r.al;
    if (g_rm.bios)
        g_rm.bios(int_no, r);
    if (out)
        *out = r;
}

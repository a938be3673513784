// The lan test kernel's machine: serial console, debug exit, IDT, the 8259
// pair or the I/O APIC with the local APIC, the timer, a calibrated busy
// wait and a page allocator.
#include "decompressor/console.h"
#include "decompressor/format.h"
#include "tests/lan_kernel/kernel.h"

namespace {

// Brings up one machine and lends its services to the rest of the kernel, with ioapic_mode
// choosing between two interrupt paths at run time. interrupts_init fills the IDT, sets up the
// controller and starts the timer; from then on interrupt_dispatch counts ticks in jiffies and
// passes other lines to host_handle_irq. delay_calibrate needs those ticks, and ap_start needs the
// I/O APIC mode as well as pages that memory_init has made available. One recursive lock,
// big_lock, guards formatted console output, the line masks and the page bitmap across both
// processors.
constexpr u16 COM1 = 0x3f8;
constexpr u16 DEBUG_EXIT_PORT = 0xf4;
constexpr u16 PIC1_CMD = 0x20, PIC1_DATA = 0x21, PIC2_CMD = 0xa0, PIC2_DATA = 0xa1;
constexpr u8 PIC_EOI = 0x20, PIC_READ_ISR = 0x0b;
constexpr u16 PIT_CH0 = 0x40, PIT_CMD = 0x43;
constexpr u32 PIT_HZ = 1193182;
constexpr u8 IRQ_VECTOR_BASE = 32;
constexpr unsigned NR_VECTORS = 64;
constexpr u8 APIC_SPURIOUS_VECTOR = 0x3f;  // low four bits all ones
constexpr u64 LAPIC_BASE = 0xfee00000, IOAPIC_BASE = 0xfec00000;
constexpr u32 LAPIC_EOI = 0xb0, LAPIC_SVR = 0xf0, LAPIC_TPR = 0x80;
constexpr u32 IOREDTBL = 0x10, IOREDTBL_MASKED = 1u << 16, IOREDTBL_LEVEL = 1u << 15;
constexpr u32 MSR_APIC_BASE = 0x1b;
constexpr u16 ELCR1 = 0x4d0, ELCR2 = 0x4d1;
// The timer's ISA line 0 reaches the I/O APIC on input 2.
constexpr unsigned TIMER_IOAPIC_PIN = 2;

void serial_init()
{
    outb(0x00, COM1 + 1);  // no interrupts
    // While this bit is set, the next two writes go to the baud divisor instead of the data and
    // interrupt registers; the 8N1 write below clears it again.
    outb(0x80, COM1 + 3);  // divisor latch
    outb(0x01, COM1 + 0);  // 115200 baud
    outb(0x00, COM1 + 1);
    outb(0x03, COM1 + 3);  // 8N1
    outb(0xc7, COM1 + 2);  // FIFO on
}
bool serial_ready = false;

void serial_put(char c)
{
    if (!serial_ready) {
        serial_init();
        serial_ready = true;
    }
    // Waits for the transmitter to have room, but gives up after 100000 polls so that a missing or
    // stuck port cannot hang the kernel.
    for (int i = 0; i < 100000 && !(inb(COM1 + 5) & 0x20); i++)
        ;
    outb(u8(c), COM1);
}

struct [[gnu::packed]] idt_gate {
    u16 offset_low;
    u16 selector;
    u8 ist;
    u8 type;
    u16 offset_mid;
    u32 offset_high;
    u32 zero;
};
idt_gate idt[NR_VECTORS];
// Packed because lidt reads the 8-byte base directly after the 2-byte limit; padding would shift
// it.
struct [[gnu::packed]] {
    u16 limit;
    u64 base;
} idt_desc;

// Copy of both 8259 mask registers, one bit per line, where a set bit means masked. The low byte
// belongs to the first chip, the high byte to the second.
u16 pic_mask = 0xffff;
bool ioapic_mode;
u16 level_lines;  // from the ELCR: lines the firmware made level-triggered

volatile u32 *lapic(u32 reg) { return reinterpret_cast<volatile u32 *>(LAPIC_BASE + reg); }
void ioapic_write(u32 reg, u32 v)
{
    *reinterpret_cast<volatile u32 *>(IOAPIC_BASE) = reg;
    *reinterpret_cast<volatile u32 *>(IOAPIC_BASE + 0x10) = v;
}
unsigned ioapic_pin(unsigned line) { return line == 0 ? TIMER_IOAPIC_PIN : line; }

// ISA lines reach the I/O APIC inputs of the same number (the timer
// excepted), edge-triggered unless the firmware made them level-triggered,
// active high as this machine wires them.
void ioapic_route(unsigned line, bool masked)
{
    unsigned pin = ioapic_pin(line);
    u32 low = IRQ_VECTOR_BASE + line;
    if (level_lines & (1u << line))
        low |= IOREDTBL_LEVEL;
    if (masked)
        low |= IOREDTBL_MASKED;
    ioapic_write(IOREDTBL + 2 * pin + 1, 0);  // destination: APIC 0
    ioapic_write(IOREDTBL + 2 * pin, low);
}

void pic_write_mask()
{
    outb(u8(pic_mask), PIC1_DATA);
    outb(u8(pic_mask >> 8), PIC2_DATA);
}

u64 tsc_per_ms = 0;

struct {
    u32 owner;  // processor number + 1, 0 when free
    u32 depth;
} big_lock;

inline u64 rdtsc()
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return u64(hi) << 32 | lo;
}

// Page allocator: a bitmap of 4 KiB pages over one free range.
constexpr u64 PAGE = 4096;
constexpr u64 MAX_PAGES = 1u << 16;  // 256 MiB of managed memory
u64 pool_start, pool_pages;
u64 page_bitmap[MAX_PAGES / 64];

bool page_busy(u64 i) { return page_bitmap[i / 64] >> (i % 64) & 1; }
// Rewrites a whole 64-bit word to change one bit, so callers hold the kernel lock.
void page_mark(u64 i, bool busy)
{
    if (busy)
        page_bitmap[i / 64] |= 1ull << (i % 64);
    else
        page_bitmap[i / 64] &= ~(1ull << (i % 64));
}

// Small objects carry a header with their page count.
struct alloc_header {
    u64 pages;
    u64 magic;
};
constexpr u64 ALLOC_MAGIC = 0x6c616e6b6d616c6cull;

}  // namespace

extern "C" {
extern char interrupt_vectors[];
volatile unsigned long jiffies asm("jiffies");
}

// Mirrors the stack at entry, lowest address first, so the order must match what the entry code
// pushes. The processor itself pushes rip to ss.
struct interrupt_frame {
    u64 r15, r14, r13, r12, r11, r10, r9, r8, rdi, rsi, rbp, rbx, rdx, rcx, rax;
    u64 vector, error, rip, cs, rflags, rsp, ss;
};

extern "C" void interrupt_dispatch(interrupt_frame *f)
{
    if (f->vector < IRQ_VECTOR_BASE) {
        u64 cr2;
        asm volatile("mov %%cr2, %0" : "=r"(cr2));
        kernel_panic("exception %lu error %#lx at rip %#lx (cr2 %#lx, rsp %#lx)", f->vector, f->error, f->rip,
                     cr2, f->rsp);
    }
    if (f->vector == APIC_SPURIOUS_VECTOR && ioapic_mode)
        return;  // no EOI for the local APIC's spurious vector
    unsigned line = unsigned(f->vector - IRQ_VECTOR_BASE);
    if (line >= NR_IRQ_LINES)
        kernel_panic("interrupt on vector %lu", f->vector);
    // A line the 8259 did not really raise (7 and 15) gets no EOI of its
    // own.
    if (!ioapic_mode && (line == 7 || line == 15)) {
        u16 cmd = line == 7 ? PIC1_CMD : PIC2_CMD;
        outb(PIC_READ_ISR, cmd);
        if (!(inb(cmd) & 0x80)) {
            if (line == 15)
                outb(PIC_EOI, PIC1_CMD);
            return;
        }
    }
    if (line == 0) {
        jiffies = jiffies + 1;
    } else {
        host_handle_irq(line);
    }
    if (ioapic_mode) {
        *lapic(LAPIC_EOI) = 0;
        return;
    }
    if (line >= 8)
        outb(PIC_EOI, PIC2_CMD);
    outb(PIC_EOI, PIC1_CMD);
}

unsigned cpu_id() { return ioapic_mode ? *lapic(0x20) >> 24 : 0; }

// Recursive on one processor: a nested call only raises the depth. Interrupts go off first, so no
// maskable interrupt handler runs here while the lock is held. Each caller must hand its own
// returned flags to kernel_unlock, innermost first.
unsigned long kernel_lock()
{
    unsigned long f = irq_save();
    u32 me = cpu_id() + 1;
    // A relaxed read is enough, since only this processor ever stores its own number here; any
    // other value leads to the compare-and-exchange.
    if (__atomic_load_n(&big_lock.owner, __ATOMIC_RELAXED) == me) {
        big_lock.depth++;
        return f;
    }
    for (;;) {
        u32 free = 0;
        if (__atomic_compare_exchange_n(&big_lock.owner, &free, me, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
        asm volatile("pause");
    }
    big_lock.depth = 1;
    return f;
}

void kernel_unlock(unsigned long f)
{
    if (--big_lock.depth == 0)
        __atomic_store_n(&big_lock.owner, 0, __ATOMIC_RELEASE);
    irq_restore(f);
}

void console_write(const char *s)
{
    while (*s) {
        if (*s == '\n')
            serial_put('\r');
        serial_put(*s++);
    }
}

void kvprintf(const char *fmt, va_list ap)
{
    char buf[512];
    va_list copy;
    va_copy(copy, ap);
    format_to_buffer(buf, sizeof buf, fmt, copy);
    va_end(copy);
    // The text is formatted before the lock is taken, so the lock covers just the slow output and
    // keeps messages from mixing.
    unsigned long f = kernel_lock();
    console_write(buf);
    kernel_unlock(f);
}

void kprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    kvprintf(fmt, ap);
    va_end(ap);
}

void kernel_exit(u8 code)
{
    asm volatile("cli");
    outb(code, DEBUG_EXIT_PORT);
    for (;;)
        asm volatile("hlt");
}

void kernel_panic(const char *fmt, ...)
{
    asm volatile("cli");
    va_list ap;
    va_start(ap, fmt);
    console_write("lan: panic: ");
    kvprintf(fmt, ap);
    console_write("\n");
    va_end(ap);
    kernel_exit(EXIT_FAIL);
}

// What the shared string and format routines call on trouble.
void console_warn(const char *msg) { kprintf("lan: warning: %s\n", msg); }
void fatal_error(const char *msg) { kernel_panic("%s", msg); }

void interrupts_init(bool use_ioapic)
{
    u64 base = reinterpret_cast<u64>(interrupt_vectors);
    for (unsigned v = 0; v < NR_VECTORS; v++) {
        // The entry stubs lie 16 bytes apart, so vector 33 starts at base + 528. Type 0x8e is a
        // present ring 0 interrupt gate, which enters with interrupts off.
        u64 a = base + v * 16;
        idt[v] = {u16(a), 0x08, 0, 0x8e, u16(a >> 16), u32(a >> 32), 0};
    }
    idt_desc = {sizeof idt - 1, reinterpret_cast<u64>(idt)};
    asm volatile("lidt %0" ::"m"(idt_desc));

    // Both controllers remapped to vectors 32-47, the slave on line 2; edge
    // or level per line stays as the firmware set it in the ELCR.
    outb(0x11, PIC1_CMD);
    outb(0x11, PIC2_CMD);
    outb(IRQ_VECTOR_BASE, PIC1_DATA);
    outb(IRQ_VECTOR_BASE + 8, PIC2_DATA);
    outb(0x04, PIC1_DATA);
    outb(0x02, PIC2_DATA);
    outb(0x01, PIC1_DATA);
    outb(0x01, PIC2_DATA);
    level_lines = u16(inb(ELCR1) | inb(ELCR2) << 8);
    if (use_ioapic) {
        // The 8259s stay fully masked; the local APIC takes every line.
        pic_mask = 0xffff;
        pic_write_mask();
        u32 lo, hi;
        asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(MSR_APIC_BASE));
        lo |= 1u << 11;  // global enable
        asm volatile("wrmsr" ::"a"(lo), "d"(hi), "c"(MSR_APIC_BASE));
        *lapic(LAPIC_TPR) = 0;
        *lapic(LAPIC_SVR) = 0x100 | APIC_SPURIOUS_VECTOR;
        for (unsigned line = 0; line < NR_IRQ_LINES; line++)
            if (line != 2)
                ioapic_route(line, true);
        // Set last, so that cpu_id and the dispatcher touch the local APIC only once it is
        // enabled.
        ioapic_mode = true;
    } else {
        pic_mask = 0xffff & ~(1u << 2);
        pic_write_mask();
    }

    // The counter holds 16 bits, so HOST_HZ must be at least 19. The chip takes the low byte
    // first, then the high one.
    u16 divisor = u16(PIT_HZ / HOST_HZ);
    outb(0x34, PIT_CMD);  // channel 0, rate generator
    outb(u8(divisor), PIT_CH0);
    outb(u8(divisor >> 8), PIT_CH0);
    irq_line_unmask(0);
}

void irq_line_mask(unsigned line)
{
    unsigned long f = kernel_lock();
    if (ioapic_mode) {
        ioapic_route(line, true);
    } else {
        pic_mask = u16(pic_mask | 1u << line);
        pic_write_mask();
    }
    kernel_unlock(f);
}

void irq_line_unmask(unsigned line)
{
    unsigned long f = kernel_lock();
    if (ioapic_mode) {
        ioapic_route(line, false);
    } else {
        pic_mask = u16(pic_mask & ~(1u << line));
        pic_write_mask();
    }
    kernel_unlock(f);
}

bool irq_line_level(unsigned line) { return level_lines & (1u << line); }
const char *interrupt_controller() { return ioapic_mode ? "I/O APIC" : "8259"; }

// Needs the timer running and interrupts on, or the loops never end. The first loop waits for a
// tick to begin, so no partial tick is counted. The result is counts per tick, which equals counts
// per millisecond at a HOST_HZ of 1000.
void delay_calibrate()
{
    // Counts the time-stamp counter over 20 timer ticks.
    unsigned long start = jiffies;
    while (jiffies == start)
        asm volatile("pause");
    u64 t0 = rdtsc();
    start = jiffies;
    while (jiffies - start < 20)
        asm volatile("pause");
    tsc_per_ms = (rdtsc() - t0) / 20;
    if (!tsc_per_ms)
        tsc_per_ms = 1;
}

void delay_ns(u64 ns)
{
    // Before calibration a rate of 1 GHz is assumed. At 3000000 counts per millisecond, 100000 ns
    // becomes 300000 counts.
    u64 per_ms = tsc_per_ms ? tsc_per_ms : 1000000;
    u64 end = rdtsc() + ns * per_ms / 1000000;
    while (rdtsc() < end)
        asm volatile("pause");
}

void memory_init(u64 free_start, u64 free_end)
{
    // Only whole pages count: 0x100800 to 0x104000 gives a pool of three pages from 0x101000. An
    // empty range leaves no pages, and page_alloc then returns null.
    pool_start = (free_start + PAGE - 1) & ~(PAGE - 1);
    pool_pages = free_end > pool_start ? (free_end - pool_start) / PAGE : 0;
    if (pool_pages > MAX_PAGES)
        pool_pages = MAX_PAGES;
}

// First fit: takes the lowest run of n free pages, or returns null when there is none. A request
// for zero bytes still takes one page.
void *page_alloc(u64 bytes)
{
    u64 n = (bytes + PAGE - 1) / PAGE;
    if (!n)
        n = 1;
    unsigned long f = kernel_lock();
    u64 run = 0;
    for (u64 i = 0; i < pool_pages; i++) {
        run = page_busy(i) ? 0 : run + 1;
        if (run == n) {
            // With n = 3 and the run ending at page 6, the first page is 4.
            u64 first = i + 1 - n;
            for (u64 k = first; k <= i; k++)
                page_mark(k, true);
            kernel_unlock(f);
            void *p = reinterpret_cast<void *>(pool_start + first * PAGE);
            // Clearing can happen outside the lock, because the pages are already marked busy and
            // nobody else can be given them.
            memset(p, 0, n * PAGE);
            return p;
        }
    }
    kernel_unlock(f);
    return nullptr;
}

// The bitmap does not record lengths, so the caller must supply the size.
void page_free(void *p, u64 bytes)
{
    if (!p)
        return;
    u64 first = (reinterpret_cast<u64>(p) - pool_start) / PAGE;
    u64 n = (bytes + PAGE - 1) / PAGE;
    unsigned long f = kernel_lock();
    for (u64 k = first; k < first + n && k < pool_pages; k++) {
        if (!page_busy(k))
            kernel_panic("page %#lx freed twice", pool_start + k * PAGE);
        page_mark(k, false);
    }
    kernel_unlock(f);
}

void *kmalloc(u64 bytes)
{
    // The 16-byte header counts towards the size: 4080 bytes fit one page, 4081 take two. The
    // caller's pointer lies 16 bytes into the first page.
    u64 total = bytes + sizeof(alloc_header);
    auto *h = static_cast<alloc_header *>(page_alloc(total));
    if (!h)
        return nullptr;
    h->pages = (total + PAGE - 1) / PAGE;
    h->magic = ALLOC_MAGIC;
    return h + 1;
}

void kfree(void *p)
{
    if (!p)
        return;
    auto *h = static_cast<alloc_header *>(p) - 1;
    if (h->magic != ALLOC_MAGIC)
        kernel_panic("kfree of %p, which kmalloc did not give", p);
    // Clearing the mark makes a second kfree of the same pointer panic above, as long as the page
    // has not been reused.
    h->magic = 0;
    page_free(h, h->pages * PAGE);
}

// ---------------------------------------------------------------------------
// The second processor.

extern "C" {
extern char ap_trampoline[], ap_trampoline_end[];
extern u64 ap_stack_top;
}

namespace {
constexpr u64 AP_TRAMPOLINE = 0x70000;
constexpr u32 LAPIC_ICR_LOW = 0x300, LAPIC_ICR_HIGH = 0x310;
constexpr u32 ICR_INIT = 0x4500, ICR_STARTUP = 0x4600, ICR_PENDING = 1u << 12;
constexpr u64 AP_STACK_BYTES = 64 * 1024;

volatile bool ap_online;
void (*volatile ap_job)();
volatile unsigned long ap_jobs_done;

// The target goes in first, because writing the low register is what sends the interrupt. The wait
// for delivery is bounded.
void send_ipi(u32 apic_id, u32 command)
{
    *lapic(LAPIC_ICR_HIGH) = apic_id << 24;
    *lapic(LAPIC_ICR_LOW) = command;
    for (int i = 0; i < 100000 && (*lapic(LAPIC_ICR_LOW) & ICR_PENDING); i++)
        asm volatile("pause");
}
}  // namespace

extern "C" [[noreturn]] void ap_main()
{
    asm volatile("lidt %0" ::"m"(idt_desc));
    *lapic(LAPIC_TPR) = 0;
    *lapic(LAPIC_SVR) = 0x100 | APIC_SPURIOUS_VECTOR;
    ap_online = true;
    for (;;) {
        void (*job)() = ap_job;
        if (!job) {
            asm volatile("pause");
            continue;
        }
        job();
        // The slot is emptied before the count rises, so whoever sees the new count can post
        // another job without this store erasing it.
        ap_job = nullptr;
        ap_jobs_done = ap_jobs_done + 1;
    }
}

bool ap_start(u32 apic_id)
{
    if (!ioapic_mode)
        return false;
    memcpy(reinterpret_cast<void *>(AP_TRAMPOLINE), ap_trampoline, size_t(ap_trampoline_end - ap_trampoline));
    u8 *stack = static_cast<u8 *>(page_alloc(AP_STACK_BYTES));
    if (!stack)
        return false;
    // The stack grows down, so the new processor gets the end of the block; this must be set
    // before it is started.
    ap_stack_top = reinterpret_cast<u64>(stack) + AP_STACK_BYTES;
    send_ipi(apic_id, ICR_INIT);
    delay_ns(10000000);
    for (int attempt = 0; attempt < 2 && !ap_online; attempt++) {
        // The startup command carries a page number, 0x70 for address 0x70000, so the trampoline
        // must be page-aligned and below 1 MiB. Each of the two attempts waits about 100 ms.
        send_ipi(apic_id, ICR_STARTUP | u32(AP_TRAMPOLINE >> 12));
        for (int i = 0; i < 1000 && !ap_online; i++)
            delay_ns(100000);
    }
    return ap_online;
}

// There is a single slot and no queue: wait for ap_jobs to rise before posting again, or a job can
// be lost.
void ap_run(void (*job)()) { ap_job = job; }
unsigned long ap_jobs() { return ap_jobs_done; }

// The lan test kernel's own services: console, exit, processor and
// interrupt-controller plumbing, memory and time.
#pragma once

#include <stdarg.h>

#include "arch/types.h"
#include "decompressor/string.h"
#include "drivers/net/hostkernel.h"  // port I/O

// Console on the first serial port. Lines from the kernel begin "lan: ".
void console_write(const char *s);
void kprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kvprintf(const char *fmt, va_list ap);

// Leaves QEMU through its debug-exit port (exit status 2 * code + 1).
[[noreturn]] void kernel_exit(u8 code);
inline constexpr u8 EXIT_PASS = 0x10, EXIT_FAIL = 0x11;
[[noreturn]] void kernel_panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

inline unsigned long irq_save()
{
    unsigned long f;
    asm volatile("pushfq; popq %0; cli" : "=r"(f)::"memory");
    return f;
}
inline void irq_restore(unsigned long f)
{
    if (f & 0x200)
        asm volatile("sti" ::: "memory");
}
// The kernel's own data (allocator, console, interrupt lines, the host's
// lists) is guarded by one lock that nests on its holder's processor; it
// also turns local interrupts off. Never held while module code runs.
unsigned long kernel_lock();
void kernel_unlock(unsigned long flags);
// This processor's number (its local APIC's ID; 0 before the APIC is on).
unsigned cpu_id();

inline void irq_on() { asm volatile("sti" ::: "memory"); }

// Interrupts: IDT, the two 8259s or the I/O APIC (lines 0-15 at vectors
// 32-47) and the timer at HOST_HZ. irq_line_* mask and unmask one line at
// the controller.
inline constexpr unsigned HOST_HZ = 1000;
inline constexpr unsigned NR_IRQ_LINES = 16;
void interrupts_init(bool use_ioapic);
bool irq_line_level(unsigned line);  // level-triggered, as the firmware set it
const char *interrupt_controller();
void irq_line_mask(unsigned line);
void irq_line_unmask(unsigned line);
// Called with interrupts off for each line interrupt; returns whether a
// handler claimed it (host.cpp).
void host_handle_irq(unsigned line);

// The second processor (I/O APIC mode only): started once, then it runs
// the jobs it is given, one at a time, with interrupts off; ap_jobs counts
// the finished ones.
bool ap_start(u32 apic_id);
void ap_run(void (*job)());
unsigned long ap_jobs();

// Time: the tick counter and a busy wait calibrated against the timer.
extern "C" volatile unsigned long jiffies;
void delay_calibrate();
void delay_ns(u64 ns);

// Memory: a page allocator over the free memory multiboot reports, and a
// small-object heap on top of it.
void memory_init(u64 free_start, u64 free_end);
void *page_alloc(u64 bytes);  // zero-filled, 4 KiB-aligned; null when out
void page_free(void *p, u64 bytes);
void *kmalloc(u64 bytes);  // zero-filled
void kfree(void *p);

bool kstartswith(const char *s, const char *prefix);

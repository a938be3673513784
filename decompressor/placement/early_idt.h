// The decompressor's own interrupt table while it runs in 64-bit mode:
// page faults map on demand, NMIs are counted, and in an SEV-ES guest the
// VMM-communication exception goes to its handler. Interrupts stay off.
#pragma once

#include "arch/x86.h"
#include "image/head_defs.h"

inline constexpr int EARLY_IDT_GATES = 32;
inline constexpr u16 EARLY_IDT_LIMIT = EARLY_IDT_GATES * 16 - 1;
inline constexpr int VECTOR_NMI = 2;
inline constexpr int VECTOR_PAGE_FAULT = 14;
inline constexpr int VECTOR_VC = 29;
// The 64-bit code segment of head_gdt.
inline constexpr u16 EARLY_IDT_SELECTOR = HEAD_CS64;
// Present, privilege 0, 64-bit trap gate.
inline constexpr u8 EARLY_IDT_TRAP_GATE = 0x8f;

// Page-fault error-code bits that no mapping can cure: protection
// violation, user mode, reserved bit.
inline constexpr u64 PF_ERROR_FATAL_BITS = 0x0d;

struct idt_gate {
    u16 offset_low;
    u16 selector;
    u8 ist;
    u8 type_attr;
    u16 offset_mid;
    u32 offset_high;
    u32 reserved;
} __attribute__((packed));
static_assert(sizeof(idt_gate) == 16);

// What the entry code builds on the interrupted stack, lowest address first;
// the last five fields are the processor's own frame. A handler's changes
// are what the interrupted code resumes with.
struct saved_regs {
    u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
    u64 error_code;
    u64 ip, cs, flags, sp, ss;
};
static_assert(sizeof(saved_regs) == 21 * 8);

extern idt_gate early_idt[EARLY_IDT_GATES];
extern descriptor_ptr early_idt_desc;
extern int early_nmi_count;
// The last page fault's address (once one was seen): a second fault there
// means the mapping did not take (for instance a loader's 4 KiB table under
// the address), and retrying would fault for ever.
extern u64 page_fault_last_address;
extern bool page_fault_seen;

// Stage 1 (64-bit entry, before the image moves): only the #VC gate.
void idt_setup_startup();
// Stage 2 (in the moved copy): page faults, NMIs and, in an SEV-ES guest,
// #VC; the stale copied gate of #VC is rewritten either way.
void idt_setup_relocated();
// Releases the stub GHCB page and loads an empty table.
void exception_handling_off();
// Writes "Spurious early NMIs ignored: <count>\n" when NMIs were taken.
void early_nmi_report();

// Builds the gate of handler (its run-time address) for vector.
void idt_gate_install(int vector, void (*handler)());

extern "C" {
// Entry code (early_idt_entry.S), one routine per vector.
void page_fault_entry_stub();
void nmi_entry_stub();
void vc_entry_stub_msr();
void vc_entry_stub_ghcb();

void page_fault_handler(saved_regs *r, u64 error_code);
void nmi_count_handler(saved_regs *r, u64 error_code);
}

[[noreturn]] void report_page_fault_fatal(const char *msg, u64 error_code, u64 address, u64 ip);

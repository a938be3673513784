// The early interrupt table and its handlers.
#include "decompressor/placement/early_idt.h"

#include "arch/x86.h"
#include "decompressor/confidential/sev.h"
#include "decompressor/console.h"
#include "decompressor/placement/ident_map.h"
#include "decompressor/placement/paging_switch.h"
#include "decompressor/string.h"

// Initialised data: the table and its descriptor travel with the copy of
// the image, which is why stage 2 rewrites both.
__attribute__((section(".data"))) idt_gate early_idt[EARLY_IDT_GATES];
// The limit is the offset of the last valid byte, 32 * 16 - 1 = 511. The base stays 0 until
// idt_load fills in the table's run-time address.
__attribute__((section(".data"))) descriptor_ptr early_idt_desc = {EARLY_IDT_LIMIT, 0};

int early_nmi_count;

u64 page_fault_last_address;
bool page_fault_seen;

// Splits the address over three fields: 0x123456789a gives low 0x789a, mid 0x3456 and high 0x12.
// The zero fill leaves ist at 0, so no separate interrupt stack is selected. The caller keeps
// vector below EARLY_IDT_GATES.
void idt_gate_install(int vector, void (*handler)())
{
    u64 a = (u64)(uintptr_t)handler;
    idt_gate g;
    mem_fill(&g, 0, sizeof g);
    g.offset_low = (u16)a;
    g.selector = EARLY_IDT_SELECTOR;
    g.type_attr = EARLY_IDT_TRAP_GATE;
    g.offset_mid = (u16)(a >> 16);
    g.offset_high = (u32)(a >> 32);
    memcpy(&early_idt[vector], &g, sizeof g);
}

// The descriptor's base is the table's run-time address, wherever the image
// runs now.
static void idt_load()
{
    early_idt_desc.base = (u64)(uintptr_t)early_idt;
    arch_lidt(&early_idt_desc);
}

void idt_setup_startup()
{
    idt_gate_install(VECTOR_VC, vc_entry_stub_msr);
    idt_load();
}

void idt_setup_relocated()
{
    idt_gate_install(VECTOR_PAGE_FAULT, page_fault_entry_stub);
    idt_gate_install(VECTOR_NMI, nmi_entry_stub);
    if (sev_status_word & SEV_STATUS_SEV_ES)
        idt_gate_install(VECTOR_VC, vc_entry_stub_ghcb);
    else
        mem_fill(&early_idt[VECTOR_VC], 0, sizeof early_idt[VECTOR_VC]);
    idt_load();
}

void exception_handling_off()
{
    // The release comes while the handlers are still loaded. After the lidt below no vector has a
    // gate, so an exception or NMI would shut the processor down.
    stub_ghcb_release();
    early_idt_desc.limit = 0;
    early_idt_desc.base = 0;
    arch_lidt(&early_idt_desc);
}

void early_nmi_report()
{
    if (!early_nmi_count)
        return;
    console_write_string("Spurious early NMIs ignored: ");
    console_write_number((u64)early_nmi_count, 10, 1);
    console_write_string("\n");
}

void report_page_fault_fatal(const char *msg, u64 error_code, u64 address, u64 ip)
{
    console_write_string(msg);
    console_write_string("\nError Code: ");
    console_write_hex64(error_code);
    console_write_string("\nCR2: 0x");
    console_write_hex64(address);
    console_write_string("\nRIP relative to _head: 0x");
    // ip 0x1001234 with _head at 0x1000000 prints 0x1234, wherever the image was moved.
    console_write_hex64(ip - (u64)(uintptr_t)_head);
    console_write_string("\n");
    fatal_error("Stopping.\n");
}

// Returning retries the access, so a fault that mapping cannot cure has to end in the noreturn
// report first. Error code 2, a write to an absent page, passes the mask; 3, a protection
// violation, leaves 3 & 0x0d = 1 and is fatal.
void page_fault_handler(saved_regs *r, u64 error_code)
{
    u64 address = arch_read_cr2();
    u64 block = address & ~(PAGE_SIZE_2M - 1);
    if (error_code & PF_ERROR_FATAL_BITS)
        report_page_fault_fatal("Unexpected page-fault:", error_code, address, r->ip);
    if (on_stub_ghcb_page(address))
        report_page_fault_fatal("Page-fault on GHCB page:", error_code, address, r->ip);
    // The flag matters for address 0: without it a first fault there would match the
    // zero-initialised last address and pass for a repeat.
    if (page_fault_seen && address == page_fault_last_address)
        report_page_fault_fatal("Page-fault again after mapping:", error_code, address, r->ip);
    page_fault_seen = true;
    page_fault_last_address = address;

    // Zero means identity_maps_init has not chosen a top table yet, so there is no new tree to
    // extend.
    if (ident_top_table)
        identity_map_range(block, block + PAGE_SIZE_2M);
    // Until identity_maps_init loads its new top, the tables in use are
    // another tree (the loader's); the retried access goes through those.
    u64 live = arch_read_cr3() & pte_phys_mask & ~(PAGE_SIZE_4K - 1);
    if (live != ident_top_table)
        identity_map_range_into(live, block, block + PAGE_SIZE_2M);
}

void nmi_count_handler(saved_regs *r, u64 error_code) { early_nmi_count++; }

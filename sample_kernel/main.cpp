// The sample kernel proper's C++ part: runs at its relocated virtual
// address on its own page tables (head.S) and reports what it was handed.
#include <stdint.h>

#include "sample_kernel/block_facts.h"
#include "sample_kernel/efi_facts.h"
#include "sample_kernel/report.h"
#include "sample_kernel/uefi_extras.h"

struct reloc_pair64 {
    uint64_t field, twin;
};
struct reloc_pair32 {
    uint32_t field, twin;
};

extern "C" {
// Set by head.S: where _text runs physically and virtually, and where it
// was linked.
extern uint64_t boot_phys_text, boot_virt_text, boot_link_text, boot_info_phys;
extern reloc_pair64 rodata_pairs64[], rodata_pairs64_end[], data_pairs64[], data_pairs64_end[],
    init_pairs64[], init_pairs64_end[];
extern reloc_pair32 rodata_pairs32[], rodata_pairs32_end[], data_pairs32[], data_pairs32_end[],
    init_pairs32[], init_pairs32_end[];
void sample_kernel_main(uint64_t boot_info);
void boot_checks(uint64_t boot_info);
}

namespace {

struct pair_group {
    const reloc_pair64 *p64, *p64_end;
    const reloc_pair32 *p32, *p32_end;
};

// Every relocated field must differ from its twin by the one delta between
// where the kernel runs and where it was linked; 32-bit fields by its low
// half.
__attribute__((noinline, section(".init.text"))) void check_relocations()
{
    const uint64_t delta = boot_virt_text - boot_link_text;
    report_hex("virt_text", boot_virt_text);
    report_hex("phys_text", boot_phys_text);
    report_hex("reloc_delta", delta);
    // Filled at run time: a static table of pointers would itself be a set
    // of relocated fields.
    pair_group groups[3];
    groups[0] = {rodata_pairs64, rodata_pairs64_end, rodata_pairs32, rodata_pairs32_end};
    groups[1] = {data_pairs64, data_pairs64_end, data_pairs32, data_pairs32_end};
    groups[2] = {init_pairs64, init_pairs64_end, init_pairs32, init_pairs32_end};
    unsigned n64 = 0, n32 = 0, bad = 0;
    for (const pair_group &g : groups) {
        for (const reloc_pair64 *p = g.p64; p < g.p64_end; p++, n64++)
            bad += p->field - p->twin != delta;
        for (const reloc_pair32 *p = g.p32; p < g.p32_end; p++, n32++)
            bad += (uint32_t)(p->field - p->twin) != (uint32_t)delta;
    }
    report_decimal("reloc_fields64", n64);
    report_decimal("reloc_fields32", n32);
    report_check("reloc_check", bad == 0 && n64 && n32);
}

// Where the code runs must be where the relocated addresses say it does.
void check_running_address()
{
    uint64_t rip;
    asm volatile("lea 0(%%rip), %0" : "=r"(rip));
    report_check("runs_virtual", rip >= boot_virt_text && rip - boot_virt_text < (1u << 30));
}

}  // namespace

void sample_kernel_main(uint64_t boot_info)
{
    report_begin();
    report_text("kernel", "sample");
    report_hex("boot_info", boot_info);
    uint64_t cr4;
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    report_decimal("paging_levels", cr4 & (1u << 12) ? 5 : 4);
    check_running_address();
    check_relocations();
    boot_checks(boot_info);
    report_block_facts(boot_info);
    report_efi_facts(boot_info);
    report_uefi_extras(boot_info);
    report_finish();
}

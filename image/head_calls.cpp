// The C++ routines the start-up head calls, under names assembly can use.
#include "decompressor/confidential/sev.h"
#include "decompressor/placement/early_idt.h"
#include "decompressor/placement/ident_map.h"
#include "decompressor/placement/paging_switch.h"

extern "C" {
void head_idt_setup_startup() { idt_setup_startup(); }
void head_sev_detect_and_prepare(boot_info_block *bp) { sev_detect_and_prepare(bp); }
void head_paging_mode_switch(boot_info_block *bp, u64 *spare) { paging_mode_switch(bp, spare); }
void head_idt_setup_relocated() { idt_setup_relocated(); }
void head_identity_maps_init(boot_info_block *bp) { identity_maps_init(bp); }
}

// The arithmetic of the switch from 32-bit firmware into long mode, as pure
// functions: where the copy of the firmware's descriptor table goes and what
// it holds, and the identity tables. mixed_mode.S does the same in 32-bit
// code before any C++ can run; these are its checked model.
#pragma once

#include "arch/types.h"
#include "uefi_stub/mixed_mode_defs.h"

struct mixed_gdt_plan {
    u32 copy_bytes;  // n: whole firmware descriptors copied
    u16 new_limit;   // n + 7
    u16 code64_sel;  // n: the appended 64-bit code descriptor
    u32 table;       // the copy's home on the stack
    u32 record;      // the 8-byte {limit, base, n} record below it
};

constexpr u64 MIXED_CODE64_DESC = ((u64)MIXED_CODE64_DESC_HI << 32) | MIXED_CODE64_DESC_LO;

// The plan for a firmware GDT limit with the stack pointer at esp (after the
// 8-byte SGDT slot).
mixed_gdt_plan mixed_gdt_layout(u16 firmware_limit, u32 esp);

// Copies the firmware's table (firmware_limit + 1 bytes at fw) into a buffer
// laid out by the plan and appends the 64-bit descriptor; writes the record.
// out must hold plan.copy_bytes + 8 bytes; record_out 8 bytes.
void mixed_gdt_build(const u8 *fw, const mixed_gdt_plan &plan, u8 *out, u8 *record_out);

// Fills the six pages of mixed_mode_page_tables at physical address base
// (tables points at them): an identity map of the first 4 GiB.
void mixed_identity_fill(u64 *tables, u32 base);

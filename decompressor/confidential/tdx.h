// Intel TDX guest support of the decompressor: port access through the
// hypervisor, and acceptance of memory the firmware left unaccepted, which
// the firmware (or the UEFI stub) describes in a bitmap configuration table.
#pragma once

#include "arch/types.h"
#include "decompressor/confidential/firmware_tables.h"

// accept_bitmap_table_guid: d5d1de3c-105c-44f9-9ea9-bcef98120031.
inline constexpr efi_guid ACCEPT_BITMAP_TABLE_GUID =
    make_efi_guid(0xd5d1de3c, 0x105c, 0x44f9, 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31);
inline constexpr u32 ACCEPT_BITMAP_TABLE_VERSION = 1;

struct accept_bitmap_table {
    u32 table_version;
    u32 unit_bytes;
    u64 first_unit_addr;
    u64 bitmap_bytes;
    u64 unaccepted_bits[];
};
static_assert(__builtin_offsetof(accept_bitmap_table, unaccepted_bits) == 24);

// Registers of a TDCALL, in the order the routines load them.
struct tdcall_args {
    u64 rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
// tdx_call.S reads and writes the block at these offsets.
static_assert(__builtin_offsetof(tdcall_args, r12) == 48 && __builtin_offsetof(tdcall_args, rbx) == 80 &&
              __builtin_offsetof(tdcall_args, rsi) == 96);

inline constexpr u32 TDX_CPUID_LEAF = 0x21;
inline constexpr u64 TDG_VP_VMCALL = 0;
inline constexpr u64 TDG_MEM_PAGE_ACCEPT = 6;
// rcx of a VMCALL: the registers the hypervisor may see.
inline constexpr u64 TDX_VMCALL_EXPOSED = 0xffcc;
inline constexpr u64 TDX_VMCALL_IO = 30;

struct accept_platform_state {
    u8 platform_known;
    u8 is_tdx;
};

extern u64 accept_bitmap_table_pointer;
extern accept_platform_state accept_platform;

// True when CPUID leaf 0x21 names the TDX module ("IntelTDX    ").
bool tdx_guest_detected();
// In a TDX guest, routes the three port hooks through the hypervisor.
void tdx_detect_hook_ports();
u8 tdx_port_read8(u16 port);
void tdx_port_write8(u8 value, u16 port);
void tdx_port_write16(u16 value, u16 port);
u64 tdx_vmcall(tdcall_args *a);
[[noreturn]] void tdx_vmcall_fatal();
// All thirteen registers in and out (tdx_call.S); the scratch registers
// come back cleared.
extern "C" u64 tdx_module_call_all_regs(u64 leaf, tdcall_args *a);
u64 tdx_module_call(u64 leaf, tdcall_args *a);
u64 tdx_module_call_ret(u64 leaf, tdcall_args *a);
bool tdx_accept_range(u64 start, u64 end);

// Accepts [start, end) on the detected platform; returns only on success.
void accept_memory_dispatch(u64 start, u64 end);
// Finds the firmware's table of unaccepted memory through the block at
// boot_info_ptr and records it; false when there is none.
bool accept_bitmap_table_locate();
// Accepts every still-marked unit overlapping [start, start + size) and
// clears its bit.
void accept_range(u64 start, u64 size);

void bitmap_clear_range(u64 *bitmap, u32 start, u32 count);
u64 next_set_bit(const u64 *bitmap, u64 size, u64 from);
u64 next_clear_bit(const u64 *bitmap, u64 size, u64 from);

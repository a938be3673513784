#include "uefi_stub/memory_protection.h"

#include "arch/efi/efi_tables.h"
#include "arch/sizes.h"
#include "arch/x86.h"
#include "decompressor/confidential/sev.h"
#include "decompressor/cpu_features.h"
#include "decompressor/placement/paging_switch.h"
#include "decompressor/string.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/stub_console.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/stub_state.h"

// The two code entries differ only in the flag nibble: 0xc is 4 KiB units with the 32-bit default
// size, 0xa is 4 KiB units with the long-mode bit.
const u64 trampoline_gdt[3] = {0, 0x00cf9b000000ffffull, 0x00af9b000000ffffull};
// A GDT limit is the offset of the last byte: 3 entries of 8 bytes give 24 - 1 = 0x17.
static_assert(sizeof(trampoline_gdt) == TRAMPOLINE_GDT_LIMIT + 1);

namespace {

// Large enough for either width's descriptor; the fields read lie at the
// same offsets in both.
union gcd_descriptor {
    efi_gcd_memory_space_descriptor_t<u64> d64;
    efi_gcd_memory_space_descriptor_t<u32> d32;
};
static_assert(__builtin_offsetof(efi_gcd_memory_space_descriptor_t<u32>, gcd_memory_type) ==
              __builtin_offsetof(efi_gcd_memory_space_descriptor_t<u64>, gcd_memory_type));

// The DXE memory-space walk over [start, start + size), unprotecting system
// memory within the page range [base, end).
void unprotect_with_dxe(u64 start, u64 size, u64 base, u64 end)
{
    for (u64 addr = start; addr < start + size;) {
        gcd_descriptor g;
        mem_fill(&g, 0, sizeof g);
        if (efi_is_error(efi_dxe_get_memory_space_descriptor(stub_state.dxe_services, addr, &g)))
            return;
        const efi_gcd_memory_space_descriptor_t<u64> &d = g.d64;
        u64 d_end = d.base_address + d.length;
        bool system = d.gcd_memory_type == EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY ||
                      d.gcd_memory_type == EFI_GCD_MEMORY_TYPE_MORE_RELIABLE;
        if (system && (d.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            u64 clip_base = d.base_address > base ? d.base_address : base;
            u64 clip_end = d_end < end ? d_end : end;
            efi_status s = efi_dxe_set_memory_space_attributes(stub_state.dxe_services, clip_base,
                                                               clip_end - clip_base, EFI_MEMORY_WB);
            if (efi_is_error(s)) {
                stub_log(STUB_LOG_WARN "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                         (unsigned long)clip_base, (unsigned long)clip_end, (unsigned long)s);
                return;
            }
        }
        // A descriptor that does not move the walk forward would repeat
        // for ever.
        if (d_end <= addr)
            return;
        addr = d_end;
    }
}

}  // namespace

efi_status make_range_executable(u64 start, u64 size)
{
    u64 base = align_down(start, PAGE_SIZE_4K);
    u64 end = align_up(start + size, PAGE_SIZE_4K);
    if (stub_state.memattr_protocol) {
        efi_status s = efi_memattr_set(stub_state.memattr_protocol, base, end - base, EFI_MEMORY_RO);
        if (efi_is_error(s)) {
            stub_log(STUB_LOG_WARN "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return s;
        }
        s = efi_memattr_clear(stub_state.memattr_protocol, base, end - base, EFI_MEMORY_XP);
        if (efi_is_error(s)) {
            stub_log(STUB_LOG_WARN "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return s;
        }
        return EFI_SUCCESS;
    }
    if (stub_state.dxe_services)
        unprotect_with_dxe(start, size, base, end);
    return EFI_SUCCESS;
}

void protect_image_regions(u64 base, u32 alloc_size, u64 code_size)
{
    if (!stub_state.memattr_protocol)
        return;
    u64 attributes = 0;
    efi_status s = efi_memattr_get(stub_state.memattr_protocol, base, alloc_size, &attributes);
    if (efi_is_error(s)) {
        stub_log(STUB_LOG_WARN "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                 (unsigned long)s);
        return;
    }
    if (efi_is_error(efi_memattr_set(stub_state.memattr_protocol, base, code_size, EFI_MEMORY_RO))) {
        stub_log(STUB_LOG_WARN "WARNING: Failed to remap code region read-only\n");
        return;
    }
    if (attributes & EFI_MEMORY_XP) {
        if (efi_is_error(efi_memattr_clear(stub_state.memattr_protocol, base, code_size, EFI_MEMORY_XP)))
            stub_log(STUB_LOG_WARN "WARNING: Failed to remap code region executable\n");
    } else if (efi_is_error(efi_memattr_set(stub_state.memattr_protocol, base + code_size,
                                            alloc_size - code_size, EFI_MEMORY_XP))) {
        stub_log(STUB_LOG_WARN "WARNING: Failed to remap data region non-executable\n");
    }
}

efi_status efi_setup_5level_paging()
{
    if (!firmware_is_64bit)
        return EFI_SUCCESS;
    if (!cpu_la57_capable())
        return EFI_SUCCESS;
    u64 addr = 0;
    efi_status s = alloc_pages_below(TRAMPOLINE_ALLOC_BYTES, &addr, 0xffffffffull);
    if (efi_is_error(s))
        return s;
    u8 *code = (u8 *)arch_phys_ptr(addr);
    memcpy(code, paging_level_trampoline, PAGING_TRAMPOLINE_BYTES);
    mem_fill(code + PAGING_TRAMPOLINE_BYTES, 0x90, PAGE_SIZE_4K - PAGING_TRAMPOLINE_BYTES);
    stub_state.trampoline_page = addr;
    // The far jump's target becomes absolute at the copy's address.
    u16 fixup;
    memcpy(&fixup, code + PAGING_TRAMPOLINE_FIXUP_WORD, sizeof fixup);
    u32 target;
    memcpy(&target, code + fixup, sizeof target);
    target += (u32)addr;
    memcpy(code + fixup, &target, sizeof target);
    make_range_executable(addr, PAGE_SIZE_4K);
    return EFI_SUCCESS;
}

bool paging_switch_needed(bool want_level5, bool level5_now, u64 trampoline)
{
    return trampoline != 0 && want_level5 != level5_now;
}

void switch_paging_levels()
{
    // Paging goes off for a moment and the firmware's handlers are no
    // longer ours to run: no interrupt from here to the kernel.
    arch_cli();
    bool level5_now = arch_read_cr4() & CR4_LA57;
    if (!paging_switch_needed(!stub_state.stub_options.no5lvl, level5_now, stub_state.trampoline_page))
        return;
    u64 table_mask = pte_phys_mask & ~encryption_mask & ~(PAGE_SIZE_4K - 1);
    u64 root = arch_read_cr3() & table_mask;
    u64 new_top_addr = stub_state.trampoline_page + PAGE_SIZE_4K;
    u64 *new_top = (u64 *)arch_phys_ptr(new_top_addr);
    if (!level5_now) {
        mem_fill(new_top, 0, PAGE_SIZE_4K);
        new_top[0] = root | LEVEL5_TOP_ENTRY_FLAGS;
    } else {
        // The encryption bit lies inside the physical mask: clear it too,
        // or the second-level table would seem to lie far above 4 GiB.
        u64 second = ((const u64 *)arch_phys_ptr(root))[0] & table_mask;
        if (second > 0xffffffffull)
            memcpy(new_top, arch_phys_ptr(second), PAGE_SIZE_4K);
        else
            new_top_addr = second;
    }
    // The far jump back reads the table with paging off, through a 32-bit
    // base: an image above 4 GiB lends the table to the end of the
    // trampoline's code page instead, which lies below.
    u64 gdt_base = (u64)(uintptr_t)trampoline_gdt;
    if (gdt_base + sizeof trampoline_gdt > 0x100000000ull) {
        gdt_base = stub_state.trampoline_page + PAGE_SIZE_4K - sizeof trampoline_gdt;
        memcpy(arch_phys_ptr(gdt_base), trampoline_gdt, sizeof trampoline_gdt);
    }
    descriptor_ptr gdt{(u16)TRAMPOLINE_GDT_LIMIT, gdt_base};
    arch_lgdt(&gdt);
    arch_call_paging_trampoline(stub_state.trampoline_page, new_top_addr);
}

#include "uefi_stub/stub_entry.h"

#include "arch/efi/efi_tables.h"
#include "arch/sizes.h"
#include "arch/x86.h"
#include "decompressor/confidential/sev.h"
#include "decompressor/placement/entropy.h"
#include "decompressor/placement/kaslr.h"
#include "decompressor/string.h"
#include "decompressor/unpack.h"
#include "image/boot_info.h"
#include "uefi_stub/exit_boot.h"
#include "uefi_stub/graphics.h"
#include "uefi_stub/initrd.h"
#include "uefi_stub/installed_tables.h"
#include "uefi_stub/measure.h"
#include "uefi_stub/memory_map.h"
#include "uefi_stub/memory_protection.h"
#include "uefi_stub/mixed_mode.h"
#include "uefi_stub/quirks.h"
#include "uefi_stub/stub_console.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/stub_state.h"

namespace {

constexpr u32 AMI_OLD_REVISION = 0x20000;
constexpr u8 STUB_LOADER_ID = 0x21;
constexpr u32 STUB_INITRD_LIMIT = 0x7fffffff;

const efi_table_header *system_table_header() { return (const efi_table_header *)stub_state.system_table; }

void release_allocations()
{
    stub_allocations &made = stub_state.made;
    // The tables this boot installed go first: some describe pages of ours.
    uninstall_stub_tables();
    if (made.kernel_bytes)
        free_pages_range(made.kernel_bytes, made.kernel_addr);
    if (stub_state.trampoline_page)
        free_pages_range(TRAMPOLINE_ALLOC_BYTES, stub_state.trampoline_page);
    stub_state.trampoline_page = 0;
    void *cmdline = made.cmdline;
    free_pool_cleanup(&cmdline);
    if (made.block_page)
        free_pages_range(sizeof(boot_info_block), made.block_page);
    made = {};
}

// The end of a step that fails once the firmware's protocols have been
// probed, after the step's own message.
[[noreturn]] void fail(efi_handle handle, efi_status status)
{
    // Releasing needs boot services, so it has to come before the exit, which does not return.
    release_allocations();
    stub_log(STUB_LOG_ERR "ERROR: efi_stub_entry() failed!\n");
    exit_to_firmware(handle, status);
}

boot_info_block *new_block(efi_handle handle)
{
    efi_status s = efi_handle_protocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &stub_state.loaded_image);
    if (efi_is_error(s)) {
        stub_log(STUB_LOG_ERR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        exit_to_firmware(handle, s);
    }
    u64 addr = 0;
    s = alloc_pages_below(sizeof(boot_info_block), &addr, ~0ull);
    if (efi_is_error(s))
        exit_to_firmware(handle, s);
    boot_info_block *bp = (boot_info_block *)arch_phys_ptr(addr);
    mem_fill(bp, 0, sizeof *bp);
    bp->boot_header.root_readonly = 1;
    bp->boot_header.video_mode_req = VIDEO_MODE_NORMAL;
    bp->boot_header.loader_id = STUB_LOADER_ID;
    bp->boot_header.initrd_addr_limit = STUB_INITRD_LIMIT;

    char *text = load_options_to_cmdline(stub_state.loaded_image);
    if (!text) {
        free_pages_range(sizeof(boot_info_block), addr);
        exit_to_firmware(handle, EFI_OUT_OF_RESOURCES);
    }
    stub_state.made.block_page = addr;
    stub_state.made.cmdline = text;
    boot_info_set_cmdline_addr(bp, (u64)(uintptr_t)text);
    return bp;
}

}  // namespace

u64 kernel_virtual_offset(u64 seed, u64 mem_bytes)
{
    // A kernel larger than the span can only take the lowest offset.
    u64 room = mem_bytes < PLACEMENT_VIRT_SPAN ? PLACEMENT_VIRT_SPAN - mem_bytes : 0;
    u64 v = ((room * (seed >> 32)) >> 32) + KERNEL_LINK_BASE;
    return align_down(v, PAGE_SIZE_2M);
}

bool firmware_vendor_is(const char16_t *want, u32 bytes)
{
    u64 vendor = EFI_FIELD(stub_state.system_table, efi_system_table_t, firmware_vendor);
    if (!vendor)
        return false;
    const u16 *v = (const u16 *)arch_phys_ptr(vendor);
    for (u32 i = 0; i < bytes / 2; i++) {
        if (v[i] != (u16)want[i])
            return false;
        if (v[i] == 0)
            return true;
    }
    return true;
}

efi_status pick_kernel_placement(boot_info_block *bp, u64 size, u64 *phys, u64 *virt)
{
    boot_info_ptr = bp;
    u64 seed = 0;
    *virt = KERNEL_LINK_BASE;
    if (!stub_state.stub_options.nokaslr) {
        get_firmware_random(sizeof seed, (u8 *)&seed);
        seed ^= placement_random_u64();
        *virt = kernel_virtual_offset(seed, kernel_mem_bytes);
        if (system_table_header()->revision <= AMI_OLD_REVISION &&
            firmware_vendor_is(u"American Megatrends", 40)) {
            stub_log(STUB_LOG_DEBUG
                     "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
            seed &= ~0xffffffffull;
        } else if (stub_state.kaslr_disabling_option_found) {
            stub_log(STUB_LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                     stub_state.kaslr_disabling_option_found);
            seed &= ~0xffffffffull;
        }
        bp->boot_header.load_mode_flags |= LMF_RANDOMISED;
    }
    u64 max = firmware_is_64bit ? ~0ull : 0xffffffffull;
    return alloc_at_random_slot(size, PAGE_SIZE_2M, phys, (u32)seed, EFI_LOADER_CODE, KERNEL_LINK_BASE, max);
}

void report_decompress_error(const char *message)
{
    stub_log(STUB_LOG_WARN "WARNING: Decompression failed: %s\n", message);
}

void exit_to_firmware(efi_handle handle, efi_status status)
{
    if (!firmware_is_64bit)
        mixed_mode_prepare_exit();
    // A 64-bit status carries its error flag in bit 63, which a 32-bit call would cut off;
    // narrowing puts it in 32-bit form.
    efi_exit(handle, firmware_is_64bit ? status : (efi_status)efi_narrow_status(status), 0, nullptr);
    arch_halt_forever();
}

void efi_stub_entry(efi_handle handle, void *st, boot_info_block *bp)
{
    stub_state = {};
    stub_state.system_table = st;
    if (system_table_header()->signature != EFI_SYSTEM_TABLE_SIGNATURE)
        exit_to_firmware(handle, EFI_INVALID_PARAMETER);
    if (!bp)
        bp = new_block(handle);

    u64 unsupported = snp_status_unsupported_bits(sev_status_for_stub());
    if (unsupported) {
        stub_log(STUB_LOG_ERR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                 (unsigned long long)unsupported);
        release_allocations();
        exit_to_firmware(handle, EFI_UNSUPPORTED);
    }

    void *&dxe = stub_state.dxe_services;
    dxe = (void *)(uintptr_t)find_config_table(EFI_DXE_SERVICES_TABLE_GUID);
    if (dxe && ((const efi_table_header *)dxe)->signature != EFI_DXE_SERVICES_SIGNATURE) {
        stub_log(STUB_LOG_WARN "WARNING: Ignoring DXE services table: invalid signature\n");
        dxe = nullptr;
    }
    void *&memattr = stub_state.memattr_protocol;
    if (efi_is_error(efi_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &memattr)))
        memattr = nullptr;

    efi_status s = efi_setup_5level_paging();
    if (efi_is_error(s)) {
        stub_log(STUB_LOG_ERR "ERROR: efi_setup_5level_paging() failed!\n");
        fail(handle, s);
    }

    u64 cmd_addr = boot_info_cmdline_addr(bp);
    const char *cmd = cmd_addr ? (const char *)arch_phys_ptr(cmd_addr) : nullptr;
    find_kaslr_disabling_option(cmd);
    s = scan_cmdline_for_stub_options(cmd);
    if (efi_is_error(s)) {
        stub_log(STUB_LOG_ERR "ERROR: Failed to parse options\n");
        fail(handle, s);
    }
    if (stub_state.stub_options.mem_encrypt > 0)
        bp->boot_header.ext_mode_flags |= EMF_MEM_ENCRYPT;

    u64 size = decompress_needed_bytes(), addr = 0, virt = 0;
    s = pick_kernel_placement(bp, size, &addr, &virt);
    if (efi_is_error(s)) {
        stub_log(STUB_LOG_ERR "ERROR: Failed to decompress kernel\n");
        fail(handle, s);
    }

    stub_state.made.kernel_addr = addr;
    stub_state.made.kernel_bytes = size;
    long off = unpack_kernel_image((u8 *)arch_phys_ptr(addr), virt, report_decompress_error);
    if (off == -1) {
        stub_log(STUB_LOG_ERR "ERROR: Failed to decompress kernel\n");
        fail(handle, EFI_LOAD_ERROR);
    }

    s = make_range_executable(addr, kernel_text_bytes);
    if (!efi_is_error(s))
        s = make_range_executable(addr + kernel_inittext_offset, kernel_inittext_bytes);
    if (efi_is_error(s)) {
        stub_log(STUB_LOG_ERR "ERROR: Failed to decompress kernel\n");
        fail(handle, s);
    }

    initrd_table *initrd = nullptr;
    s = load_initrd_image(stub_state.loaded_image, bp->boot_header.initrd_addr_limit, ~0ull, &initrd);
    if (efi_is_error(s))
        fail(handle, s);
    if (initrd && initrd->size) {
        boot_info_set_initrd_addr(bp, initrd->base);
        boot_info_set_initrd_size(bp, initrd->size);
    }

    if (bp->secure_boot_mode == SECURE_BOOT_UNSET)
        bp->secure_boot_mode = query_secure_boot_mode();
    request_memory_overwrite_on_reset();
    install_random_seed_table();
    install_tpm_event_log_table();

    mem_fill(&bp->display_info, 0, sizeof bp->display_info);
    setup_graphics_output(&bp->display_info);

    collect_pci_option_roms(bp);
    if (firmware_vendor_is(u"Apple", 12)) {
        collect_apple_device_properties(bp);
        if (firmware_is_64bit)
            apple_set_os();
    }

    exit_boot_context ctx{};
    s = exit_boot(handle, bp, &ctx);
    if (efi_is_error(s)) {
        // Once ExitBootServices has been called, even when it refused, the
        // firmware allows nothing but its memory-map and exit calls: no
        // message and no Exit, the processor stops here.
        if (stub_state.exit_boot_services_called)
            arch_halt_forever();
        stub_log(STUB_LOG_ERR "ERROR: exit_boot() failed!\n");
        fail(handle, s);
    }

    // Boot services are gone: no firmware call, no interrupt, from here on.
    arch_cli();
    if (efi_is_error(convert_memory_map_to_mem_ranges(bp, ctx.extra_rows, ctx.extra_rows_bytes)))
        arch_halt_forever();
    sev_detect_and_prepare(bp);
    switch_paging_levels();
    stub_enter_kernel(addr + (u64)off, bp);
}

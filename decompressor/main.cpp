// decompressor_main: called once by the relocated head with interrupts off,
// on the boot stack, with identity maps and the early exception table in
// place.
#include "decompressor/main.h"

#include "arch/sizes.h"
#include "decompressor/cmdline.h"
#include "decompressor/confidential/firmware_tables.h"
#include "decompressor/confidential/sev.h"
#include "decompressor/confidential/tdx.h"
#include "decompressor/console.h"
#include "decompressor/heap.h"
#include "decompressor/placement/early_idt.h"
#include "decompressor/placement/kaslr.h"
#include "decompressor/unpack.h"
#include "image/boot_format.h"

#ifdef BOOT_UNPACK_STAMPS
#include "arch/x86.h"
#endif

extern "C" u8 *decompressor_main(boot_info_block *bi, u8 *output_arg)
{
    bi->boot_header.load_mode_flags &= (u8)~LMF_RANDOMISED;
    boot_info_ptr = bi;
    u64 output = (u64)output_arg;
    u64 virt = KERNEL_LINK_BASE;  // the unrandomised virtual offset

    // Signed: a missing command line (-1) never counts as "on".
    int on = cmdline_has_flag("mem_encrypt=on");
    int off = cmdline_has_flag("mem_encrypt=off");
    if (on > off)
        bi->boot_header.ext_mode_flags |= EMF_MEM_ENCRYPT;

    if (bi->display_info.text_mode == TEXT_MODE_MONO) {
        screen_buffer = (u8 *)SCREEN_MONO_BUFFER;
        crtc_index_port = SCREEN_MONO_CRTC;
    } else {
        screen_buffer = (u8 *)SCREEN_COLOUR_BUFFER;
        crtc_index_port = SCREEN_COLOUR_CRTC;
    }
    screen_lines = bi->display_info.text_lines;
    screen_cols = bi->display_info.text_cols;

    port_io_hooks_bind_plain();
    tdx_detect_hook_ports();

    // The text screen would need the hypervisor's help in an SEV-ES guest.
    if (sev_status_word & SEV_STATUS_SEV_ES)
        screen_cols = screen_lines = 0;

    serial_console_from_options();

    bi->rsdp_phys = acpi_locate_rsdp();

    heap_start = stub_heap;
    heap_end = heap_start + STUB_HEAP_BYTES;

    u64 needed = decompress_needed_bytes();
    choose_load_addresses((u64)compressed_payload, &output, needed, &virt);

    if (!is_aligned(output, PAGE_SIZE_2M))
        fatal_error("Destination physical address inappropriately aligned");
    if (!is_aligned(virt, PAGE_SIZE_2M))
        fatal_error("Destination virtual address inappropriately aligned");
    if ((u64)stub_heap >= DECOMPRESS_HEAP_LIMIT)
        fatal_error("Destination address too large");
    if (virt + needed > KERNEL_MAPPING_AREA_BYTES)
        fatal_error("Destination virtual address is beyond the kernel mapping area");

    return decompress_at(output, virt, needed);
}

u8 *decompress_at(u64 output, u64 virt, u64 needed)
{
    if (accept_bitmap_table_locate())
        accept_range(output, needed);

#ifdef BOOT_UNPACK_STAMPS
    // Benchmark images only: under QEMU's -icount the time-stamp counter
    // counts guest instructions, so the difference is the unpacking's cost.
    const u64 stamp_start = arch_rdtsc();
#endif
    long offset = unpack_kernel_image((u8 *)output, virt, fatal_error);
#ifdef BOOT_UNPACK_STAMPS
    const u64 stamp_stop = arch_rdtsc();
    console_write_string("\nunpack_stamps: tsc=");
    console_write_decimal(stamp_stop - stamp_start);
    console_write_string(" unpacked=");
    console_write_decimal(unpacked_length_word);
    console_write_string(" relocated=");
    console_write_decimal(virt != KERNEL_LINK_BASE);
    console_write_string("\n");
#endif

    // Reported while the exception table and the stub's GHCB still exist:
    // in an SEV-ES guest the console's port writes need the #VC handler.
    early_nmi_report();
    exception_handling_off();

    return (u8 *)(output + offset);
}

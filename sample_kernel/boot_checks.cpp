// The sample kernel's checks of what the boot-protocol roads hand it: the
// block in rsi, its sanitised state, the command line, the memory map, and
// the processor state the format promises (interrupts off, an empty
// interrupt table). The block and the command line are read through the
// kernel's identity map of the low 4 GiB.
#include <stddef.h>
#include <stdint.h>

#include "image/boot_format.h"
#include "sample_kernel/efi_facts.h"
#include "sample_kernel/report.h"
#include "tests/loaders/block_ranges.h"

extern "C" {
extern uint64_t boot_phys_text, boot_entry_rflags;
extern const char kernel_image_bytes[];  // absolute: the kernel's memory size
void boot_checks(uint64_t boot_info);
}

namespace {

constexpr uint64_t IDENTITY_LIMIT = 1ull << 32;
constexpr uint64_t RFLAGS_IF = 1u << 9;
constexpr unsigned CMDLINE_SHOWN = 200;
constexpr uint32_t CMDLINE_MAX_DEFAULT = 0x7ff;
// loader_id of QEMU's -kernel and of the multiboot test loader.
constexpr uint8_t LOADER_ID_QEMU = 0xb0, LOADER_ID_TEST = 0xff;

void check_cmdline(const boot_info_block *bp)
{
    uint64_t addr = boot_info_cmdline_addr(bp);
    report_hex("cmdline_addr", addr);
    if (addr == 0) {
        report_text("cmdline", "");
        return;
    }
    // A block without the header copied (the UEFI stub's) names no limit:
    // the image's own, 2047 bytes, holds.
    uint32_t max = bp->boot_header.cmdline_max ? bp->boot_header.cmdline_max : CMDLINE_MAX_DEFAULT;
    if (!report_check("cmdline_readable", addr + max < IDENTITY_LIMIT))
        return;
    const char *s = (const char *)addr;
    size_t n = 0;
    while (n <= max && s[n])
        n++;
    report_check("cmdline_terminated", n <= max);
    char shown[CMDLINE_SHOWN + 1];
    size_t k = 0;
    for (; k < n && k < CMDLINE_SHOWN; k++)
        shown[k] = s[k] == '\n' ? ' ' : s[k];
    shown[k] = 0;
    report_text("cmdline", shown);
}

// The kernel's own memory must lie in one usable row of the map.
void check_memory_map(const boot_info_block *bp)
{
    unsigned rows = bp->mem_range_count;
    report_decimal("memmap_rows", rows);
    if (!report_check("memmap_count", rows >= 1 && rows <= BOOT_INFO_MEM_RANGES_MAX))
        return;
    uint64_t start = boot_phys_text, end = start + (uint64_t)kernel_image_bytes;
    bool inside = false;
    for (unsigned i = 0; i < rows; i++) {
        const mem_range &r = bp->mem_ranges[i];
        if (r.range_kind == RANGE_USABLE && start >= r.range_start && end <= r.range_start + r.range_length)
            inside = true;
    }
    report_hex("kernel_mem", (uint64_t)kernel_image_bytes);
    report_check("kernel_in_usable_memory", inside);
}

// The UEFI stub builds its block from zero and copies no header field from
// the image: there the header's magic and version are facts, not checks.
void check_block(const boot_info_block *bp, bool uefi)
{
    bool header = *(const uint32_t *)bp->boot_header.header_magic == HEADER_MAGIC &&
                  bp->boot_header.protocol_version == HEADER_PROTOCOL_VERSION;
    if (uefi)
        report_decimal("block_header", header);
    else
        report_check("block_header", header);
    report_check("block_sentinel_clear", bp->loader_sentinel == 0);
    // What no producer fills must reach the kernel as zeros: a loader that
    // handed over an uncleared block had it sanitised.
    const uint8_t *b = (const uint8_t *)bp;
    unsigned stray = 0, first = 0, last = 0;
    for (unsigned i = 0; i < BOOT_INFO_SIZE; i++)
        if (!block_byte_kept(i) && !block_byte_writable_unkept(i) && b[i] != 0) {
            if (stray++ == 0)
                first = i;
            last = i;
        }
    report_decimal("block_stray_bytes", stray);
    // Where they lie, so a failing boot names the loader's fields.
    if (stray) {
        report_hex("block_stray_first", first);
        report_hex("block_stray_last", last);
    }
    // A UEFI loader's block (GRUB's, with the image's header copied in) is
    // never sanitised and may carry fields of the loader's own; the stub's
    // own block (built from zero, no header) must be clean. So must the
    // blocks of QEMU's -kernel (the setup program builds it from zero) and
    // of the test loader. Another loader with the sentinel clear hands over
    // its page as it left it: GRUB for BIOS fills its own parameters and
    // leaves the bytes past its memory-map rows as its buffers left them
    // (seen: the initrd's last page), which the format lets through.
    uint8_t loader = bp->boot_header.loader_id;
    bool own_road = loader == LOADER_ID_QEMU || loader == LOADER_ID_TEST;
    if ((uefi && header) || (!uefi && !own_road))
        report_decimal("block_clean", stray == 0);
    else
        report_check("block_clean", stray == 0);
    report_decimal("randomised", (bp->boot_header.load_mode_flags & LMF_RANDOMISED) != 0);
    report_decimal("mem_encrypt", (bp->boot_header.ext_mode_flags & EMF_MEM_ENCRYPT) != 0);
    report_hex("rsdp", bp->rsdp_phys);
}

// The UEFI road leaves the firmware's interrupt table loaded: the format
// promises an empty one only on the boot-protocol roads.
void check_processor_state(bool uefi)
{
    report_check("interrupts_off", !(boot_entry_rflags & RFLAGS_IF));
    struct {
        uint16_t limit;
        uint64_t base;
    } __attribute__((packed)) idt;
    asm volatile("sidt %0" : "=m"(idt));
    if (uefi)
        report_decimal("idt_empty", idt.limit == 0 && idt.base == 0);
    else
        report_check("idt_empty", idt.limit == 0 && idt.base == 0);
}

}  // namespace

void boot_checks(uint64_t boot_info)
{
    bool block_ok = boot_info != 0 && boot_info % 16 == 0 && boot_info + BOOT_INFO_SIZE <= IDENTITY_LIMIT;
    check_processor_state(block_ok && block_from_uefi(boot_info));
    if (!report_check("rsi_block", block_ok))
        return;
    const boot_info_block *bp = (const boot_info_block *)boot_info;
    check_block(bp, block_from_uefi(boot_info));
    check_cmdline(bp);
    check_memory_map(bp);
}

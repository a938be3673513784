// The current block, the rebuilding of a block a loader did not clear and
// the node chain's tail.
#include "image/boot_format.h"

#include "decompressor/string.h"

boot_info_block *boot_info_ptr;

#define KEEP(field)                                                                                          \
    {                                                                                                        \
        __builtin_offsetof(boot_info_block, field), sizeof(((boot_info_block *)0)->field)                    \
    }
const boot_info_keep_range boot_info_keep_ranges[BOOT_INFO_KEEP_RANGE_COUNT] = {
    KEEP(display_info),     KEEP(opaque_040),    KEEP(opaque_058),     KEEP(bios_e980_result),
    KEEP(opaque_080),       KEEP(opaque_090),    KEEP(opaque_0a0),     KEEP(opaque_0b0),
    KEEP(efi_handoff_info), KEEP(high_mem_kib),  KEEP(head_scratch),   KEEP(mem_range_count),
    KEEP(disk_info_count),  KEEP(mbr_sig_count), KEEP(mbr_signatures), KEEP(secure_boot_mode),
    KEEP(boot_header),      KEEP(mem_ranges),    KEEP(disk_info),      KEEP(cc_blob_phys),
};
#undef KEEP

// A static page rather than a stack buffer: the boot stack is only 16 KiB.
static boot_info_block sanitise_scratch;

void boot_info_sanitise(boot_info_block *bp)
{
    if (!bp->loader_sentinel)
        return;
    u8 *scratch = (u8 *)&sanitise_scratch;
    const u8 *src = (const u8 *)bp;
    mem_fill(scratch, 0, sizeof sanitise_scratch);
    for (const boot_info_keep_range &r : boot_info_keep_ranges)
        memcpy(scratch + r.offset, src + r.offset, r.length);
    memcpy(bp, scratch, sizeof sanitise_scratch);
}

void boot_info_append_node(boot_info_block *bp, setup_data_node *node)
{
    node->next_node = 0;
    u64 addr = (u64)(uintptr_t)node;
    if (!bp->boot_header.node_list_head) {
        bp->boot_header.node_list_head = addr;
        return;
    }
    auto *tail = (setup_data_node *)(uintptr_t)bp->boot_header.node_list_head;
    while (tail->next_node)
        tail = (setup_data_node *)(uintptr_t)tail->next_node;
    tail->next_node = addr;
}

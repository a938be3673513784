// The current boot information block and its sanitising. Included by
// image/boot_format.h; either header gives both.
#pragma once

#include "arch/types.h"

struct boot_info_block;
struct setup_data_node;

// The block every later step reads: set by the paging-mode step, the
// identity-map set-up, decompressor_main and the UEFI stub; 0 before that.
extern boot_info_block *boot_info_ptr;

struct boot_info_keep_range {
    u32 offset;
    u32 length;
};

inline constexpr u32 BOOT_INFO_KEEP_RANGE_COUNT = 20;

// The bytes of a block that a loader is known to fill; everything else is
// zeroed when a loader handed over an uncleared block.
extern const boot_info_keep_range boot_info_keep_ranges[BOOT_INFO_KEEP_RANGE_COUNT];

// When loader_sentinel is non-zero, rebuilds *bp from the kept ranges with
// every other byte zero (the sentinel among them); otherwise leaves it alone.
void boot_info_sanitise(boot_info_block *bp);

// Appends node at the tail of the block's node chain (at node_list_head
// itself when the chain is empty) and ends the chain there.
void boot_info_append_node(boot_info_block *bp, setup_data_node *node);

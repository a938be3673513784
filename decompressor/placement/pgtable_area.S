// The page-table area of the identity maps and the spare top page of the
// paging-mode switch, the last page of the image's memory. A section of its
// own: the image's linker script puts it after the uninitialised data,
// which the relocated head clears, so the tables in use survive the clear.
#include "decompressor/placement/ident_map.h"

    .section .pgtable, "aw", @nobits
    .balign 4096
#ifdef BOOT_HOST
    // The host tests have no image around the area: it starts their image,
    // unless a test brings a _head of its own.
    .weak _head
_head:
#endif
    .globl pgtable_area
    .type pgtable_area, @object
pgtable_area:
    .skip PGT_AREA_PAGE_COUNT * 4096
    .size pgtable_area, . - pgtable_area
    .globl spare_top_page
    .type spare_top_page, @object
spare_top_page:
    .skip 4096
    .size spare_top_page, . - spare_top_page

    .section .note.GNU-stack, "", @progbits

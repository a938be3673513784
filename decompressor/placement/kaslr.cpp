#include "decompressor/placement/kaslr.h"

#include "arch/efi/efi_memory.h"
#include "arch/sizes.h"
#include "arch/x86.h"
#include "decompressor/cmdline.h"
#include "decompressor/confidential/firmware_tables.h"
#include "decompressor/console.h"
#include "decompressor/heap.h"
#include "decompressor/placement/entropy.h"
#include "decompressor/placement/paging_switch.h"
#include "decompressor/string.h"
#include "image/boot_format.h"

// Entries that are not filled stay {0, 0}; such a range ends at 0 and so fails the overlap test
// for every address.
memory_region avoid_ranges[AVOID_RANGE_COUNT];
int memmap_region_count;
bool memmap_overflow;
u64 usable_memory_limit;
bool gb_pagesize_selected;
// Counts down during the memory walk as placement_area_add leaves out blocks, so regions met first
// absorb the skip.
u64 gb_pages_to_skip;
int fixed_range_count;
placement_area placement_areas[PLACEMENT_AREAS_MAX];
int placement_area_count;
u64 placement_slot_total;

static const char no_slot_message[] = "Physical KASLR disabled: no suitable memory region!";

// A chain longer than this is taken to loop back on itself; every node of a
// real chain, and every node of a looping one, is met well within it.
static constexpr int NODE_CHAIN_WALK_MAX = 65536;

// The end of [start, start + size); a range that would wrap ends at the top
// of the address space.
static u64 range_end(u64 start, u64 size)
{
    // Unsigned wrap-around shows as an end below the start: 0xfffffffffffff000 + 0x2000 gives
    // 0x1000, and ~0 is returned instead.
    u64 end = start + size;
    return end < start ? ~0ull : end;
}

static u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }
static u64 max_u64(u64 a, u64 b) { return a > b ? a : b; }

// Copies bytes instead of dereferencing, because a field in the node chain may lie at an unaligned
// address.
static u64 phys_u64(u64 phys)
{
    u64 v;
    memcpy(&v, arch_phys_ptr(phys), sizeof v);
    return v;
}

static u32 phys_u32(u64 phys)
{
    u32 v;
    memcpy(&v, arch_phys_ptr(phys), sizeof v);
    return v;
}

// --- Option scan -----------------------------------------------------------

static void lower_limit(u64 size)
{
    // The limit can only fall, so the smallest size wins whatever the order of the options. Zero
    // is ignored, as it would rule out all memory.
    if (size && size < usable_memory_limit)
        usable_memory_limit = size;
}

// One "memmap" value: comma-separated items size[#$!]start, size@start or
// a bare size.
static void memmap_option(char *value)
{
    // With all four entries taken, a reservation in this word would be
    // dropped and the kernel could land on it; the physical choice goes off
    // instead, as for a fifth region within one word.
    if (memmap_region_count >= MEMMAP_REGIONS_MAX) {
        memmap_overflow = true;
        return;
    }
    // Each item is cut off at its comma before parsing, so the value is modified in place;
    // scan_options passes a private copy for this reason.
    char *item = value;
    while (item) {
        char *next = str_find_char(item, ',');
        if (next)
            *next++ = '\0';
        char *after;
        u64 size = parse_size(item, &after);
        // "exactmap", or an item from which no size could be read, ends the whole value.
        // Reservations already stored from earlier items remain in force.
        if (!str_compare_n(item, "exactmap", 8) || after == item)
            return;
        char kind = *after;
        if (kind == '#' || kind == '$' || kind == '!') {
            u64 start = parse_size(after + 1, nullptr);
            // A reservation with start 0 is not stored as a range but lowers the limit to its
            // size, just like a bare size: "1G$0" and "1G" both give a limit of 1 GiB.
            if (start) {
                avoid_ranges[AVOID_MEMMAP_FIRST + memmap_region_count] = {start, size};
                memmap_region_count++;
            } else {
                lower_limit(size);
            }
        } else if (kind != '@') {
            // Reached for a bare size; size@start neither lowers the limit nor reserves anything.
            lower_limit(size);
        }
        // Four items exactly fill the table and are fine. Only when more text follows the fourth
        // is the flag set, since a further reservation could not be recorded.
        if (next && memmap_region_count >= MEMMAP_REGIONS_MAX) {
            memmap_overflow = true;
            return;
        }
        item = next;
    }
}

static void hugepages_option(const char *name, const char *value)
{
    // The page size is sticky: a count applies to the size named most recently before it.
    // "hugepagesz=1G hugepages=4 hugepagesz=2M hugepages=512" leaves gb_pages_to_skip at 4,
    // because the 2M clears the flag before the second count is read.
    if (!str_compare(name, "hugepagesz")) {
        if (parse_size(value, nullptr) == PAGE_SIZE_1G) {
            if (gb_pagesize_selected)
                console_warn("Repeatedly set hugeTLB page size of 1G!\n");
            gb_pagesize_selected = true;
        } else {
            gb_pagesize_selected = false;
        }
    } else if (!str_compare(name, "hugepages")) {
        if (gb_pagesize_selected)
            gb_pages_to_skip = parse_unsigned(value, nullptr, 0);
    }
}

static void mem_option(const char *value)
{
    if (!str_compare(value, "nopentium"))
        return;
    // A zero or unreadable size says nothing about the limit; the words after
    // it (memmap reservations among them) still count.
    lower_limit(parse_size(value, nullptr));
}

static void scan_options(u64 cmdline)
{
    const char *text = (const char *)arch_phys_ptr(cmdline);
    size_t len = str_length_bounded(text, PLACEMENT_CMDLINE_MAX);
    // Parsing writes terminators into the text, and the original must stay intact for later
    // readers. The length is bounded by PLACEMENT_CMDLINE_MAX, so at most 2048 bytes are taken,
    // and leaving the loop at "--" still reaches the release below.
    char *copy = (char *)heap_alloc((int)(len + 1));
    if (!copy)
        fatal_error("Failed to allocate space for tmp_cmdline");
    memcpy(copy, text, len);
    copy[len] = '\0';

    char *rest = skip_whitespace(copy);
    while (*rest) {
        char *name, *value;
        rest = next_param(rest, &name, &value);
        // Every option handled here needs a value, so bare words are passed over. A bare "--" ends
        // the kernel's own options; what follows is meant for init.
        if (!value) {
            if (!str_compare(name, "--"))
                break;
            continue;
        }
        if (!str_compare(name, "memmap"))
            memmap_option(value);
        else if (str_find(name, "hugepages"))
            hugepages_option(name, value);
        else if (!str_compare(name, "mem"))
            mem_option(value);
    }
    heap_release(copy);
}

// --- Area table -----------------------------------------------------------

static void area_store(u64 start, u64 slots)
{
    // An area that finds the table full is dropped without touching the total, so
    // placement_slot_total stays the exact sum of the stored slot counts, which
    // placement_slot_address relies on.
    if (placement_area_count >= PLACEMENT_AREAS_MAX)
        return;
    placement_areas[placement_area_count++] = {start, slots};
    placement_slot_total += slots;
}

// Example with a 64 MiB image, one block to skip and a region from 512 MiB to 4.5 GiB: first is 1
// GiB and last 4 GiB. The head gives 1 + (512 - 64) / 2 = 225 slots at 512 MiB. The block from 1
// to 2 GiB is left out, and the tail gives 1 + (2560 - 64) / 2 = 1249 slots at 2 GiB.
void placement_area_add(const memory_region *r, u64 image_size)
{
    u64 start = r->start;
    u64 end = range_end(r->start, r->size);
    if (end - start < image_size)
        return;

    // Rounding up near the top of the address space would wrap to 0; ~0 instead makes first >=
    // last, so the region counts as having no whole block.
    u64 first = start > ~0ull - (PAGE_SIZE_1G - 1) ? ~0ull : align_up(start, PAGE_SIZE_1G);
    u64 last = align_down(end, PAGE_SIZE_1G);
    if (!gb_pages_to_skip || first >= last) {
        // The extra 1 is the slot at start itself. A 64 MiB image in 100 MiB has 1 + 36 / 2 = 19
        // slots, the last ending exactly at the region's end.
        area_store(start, 1 + (end - start - image_size) / PAGE_SIZE_2M);
        return;
    }

    if (first - start >= image_size)
        area_store(start, 1 + (first - start - image_size) / PAGE_SIZE_2M);
    u64 blocks = (last - first) / PAGE_SIZE_1G;
    // If the region has blocks to spare, last is pulled back so that the spare ones join the tail
    // area. Otherwise all its blocks are left out and the remaining count carries over to later
    // regions.
    if (gb_pages_to_skip < blocks) {
        last = first + gb_pages_to_skip * PAGE_SIZE_1G;
        gb_pages_to_skip = 0;
    } else {
        gb_pages_to_skip -= blocks;
    }
    if (end - last >= image_size)
        area_store(last, 1 + (end - last - image_size) / PAGE_SIZE_2M);
}

struct avoided {
    bool found;
    u64 start;
    u64 end;
};

static void avoided_consider(avoided *best, u64 s, u64 n, u64 cur, u64 end)
{
    // Both ranges are half-open, so ranges that merely touch do not overlap.
    if (s < end && cur < range_end(s, n) && (!best->found || s < best->start))
        *best = {true, s, range_end(s, n)};
}

// The overlapping avoided range with the lowest start; among equal starts
// the first met wins.
static avoided lowest_overlap(u64 cur, u64 end)
{
    avoided best{false, 0, 0};
    for (int i = 0; i < AVOID_RANGE_COUNT; i++)
        avoided_consider(&best, avoid_ranges[i].start, avoid_ranges[i].size, cur, end);

    // The boot header's node chain is avoided too, since the kernel still has to read it. It is
    // walked afresh on every call, and each node counts with its header and body.
    u64 node = boot_info_ptr->boot_header.node_list_head;
    for (int walked = 0; node && walked < NODE_CHAIN_WALK_MAX; walked++) {
        u32 type = phys_u32(node + __builtin_offsetof(setup_data_node, node_type));
        u32 body_len = phys_u32(node + __builtin_offsetof(setup_data_node, body_len));
        avoided_consider(&best, node, SETUP_DATA_NODE_HEADER_BYTES + (u64)body_len, cur, end);
        // An indirect node describes data stored elsewhere, so that target is avoided as well as
        // the node itself. A target that is again of the indirect type is not followed.
        if (type == NODE_INDIRECT) {
            u64 body = node + SETUP_DATA_NODE_HEADER_BYTES;
            if (phys_u32(body + __builtin_offsetof(indirect_ref, target_type)) != NODE_INDIRECT)
                avoided_consider(&best, phys_u64(body + __builtin_offsetof(indirect_ref, target_addr)),
                                 phys_u64(body + __builtin_offsetof(indirect_ref, target_len)), cur, end);
        }
        node = phys_u64(node + __builtin_offsetof(setup_data_node, next_node));
    }
    return best;
}

// Example with a 32 MiB image, clear memory from 16 to 256 MiB and an avoided range from 101 to
// 103.5 MiB: the gap before it gives 27 slots at 16 MiB. The scan resumes at 103.5, rounds up to
// 104 MiB and adds 61 slots there.
void region_add_placement_areas(u64 start, u64 size, u64 minimum, u64 image_size)
{
    if (placement_area_count >= PLACEMENT_AREAS_MAX)
        return;
    u64 cur = max_u64(start, minimum);
    u64 end = min_u64(range_end(start, size), usable_memory_limit);
    for (;;) {
        // Stops before align_up could wrap to 0, which also ends the scan after an avoided range
        // that reaches the top of the address space.
        if (cur > ~0ull - (PAGE_SIZE_2M - 1))
            return;
        cur = align_up(cur, PAGE_SIZE_2M);
        // The comparison comes first because rounding, or a high minimum, can put cur past end,
        // and the unsigned difference would then be huge.
        if (end < cur || end - cur < image_size)
            return;
        avoided hit = lowest_overlap(cur, end);
        if (!hit.found) {
            memory_region clear{cur, end - cur};
            placement_area_add(&clear, image_size);
            return;
        }
        // The avoided range may begin below cur, in which case there is no gap before it and the
        // subtraction would wrap.
        if (hit.start >= cur && hit.start - cur >= image_size) {
            memory_region clear{cur, hit.start - cur};
            placement_area_add(&clear, image_size);
        }
        if (placement_area_count >= PLACEMENT_AREAS_MAX)
            return;
        // A reported overlap ends above cur, so cur rises on each pass and the loop terminates.
        cur = hit.end;
    }
}

// Without fixed ranges the region is used whole. Otherwise only its intersections with them are,
// so one region may yield several separate pieces.
bool memory_region_consider(const memory_region *r, u64 minimum, u64 image_size)
{
    if (!fixed_range_count) {
        region_add_placement_areas(r->start, r->size, minimum, image_size);
        return placement_area_count >= PLACEMENT_AREAS_MAX;
    }
    u64 region_end = range_end(r->start, r->size);
    for (int i = 0; i < fixed_range_count; i++) {
        const memory_region *f = &fixed_memory_ranges[i];
        u64 fixed_end = range_end(f->start, f->size);
        if (!(f->start < region_end && r->start < fixed_end))
            continue;
        u64 s = max_u64(f->start, r->start);
        region_add_placement_areas(s, min_u64(fixed_end, region_end) - s, minimum, image_size);
        if (placement_area_count >= PLACEMENT_AREAS_MAX)
            return true;
    }
    return false;
}

// --- Memory walk -----------------------------------------------------------

static efi_memory_descriptor read_descriptor(u64 at) { return read_memory_descriptor(arch_phys_ptr(at)); }

static void walk_firmware_map(const efi_handoff_info *ei, u64 minimum, u64 image_size)
{
    u64 map = boot_info_efi_mmap_addr(ei);
    u32 stride = ei->mmap_desc_size;
    u64 count = memory_descriptor_count(ei->mmap_bytes, stride);

    bool mirrored = false;
    for (u64 i = 0; i < count && !mirrored; i++)
        mirrored = read_descriptor(map + i * stride).attribute & EFI_MEMORY_MORE_RELIABLE;

    for (u64 i = 0; i < count; i++) {
        const efi_memory_descriptor md = read_descriptor(map + i * stride);
        if (md.type != EFI_CONVENTIONAL_MEMORY && md.type != EFI_UNACCEPTED_MEMORY)
            continue;
        if (md.attribute & EFI_MEMORY_SP)
            continue;
        if (mirrored && !(md.attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        memory_region r{md.phys_start, md.pages > (~0ull / EFI_PAGE_SIZE) ? ~0ull : md.pages * EFI_PAGE_SIZE};
        if (memory_region_consider(&r, minimum, image_size))
            return;
    }
}

static void walk_memory(u64 minimum, u64 image_size)
{
    boot_info_block *bp = boot_info_ptr;
    // With EFI the firmware's map is the sole source, even if it yields no slot; the boot block's
    // own rows are then not consulted.
    if (bootinfo_efi_kind(bp) != EFI_KIND_NONE) {
        walk_firmware_map(&bp->efi_handoff_info, minimum, image_size);
        return;
    }
    u32 rows = min_u64(bp->mem_range_count, BOOT_INFO_MEM_RANGES_MAX);
    for (u32 i = 0; i < rows; i++) {
        const mem_range *row = &bp->mem_ranges[i];
        if (row->range_kind != RANGE_USABLE)
            continue;
        memory_region r{row->range_start, row->range_length};
        if (memory_region_consider(&r, minimum, image_size))
            return;
    }
}

// --- Choices ----------------------------------------------------------------

u64 placement_slot_address(u64 random)
{
    if (!placement_slot_total)
        return 0;
    // The areas are treated as one row of slots laid end to end. With areas of 27 slots at 16 MiB
    // and 61 at 104 MiB, a remainder of 30 passes the first area, leaves 3 and gives 110 MiB.
    u64 slot = random % placement_slot_total;
    for (int i = 0; i < placement_area_count; i++) {
        if (slot < placement_areas[i].slot_count)
            return placement_areas[i].start + slot * PAGE_SIZE_2M;
        slot -= placement_areas[i].slot_count;
    }
    return 0;
}

u64 placement_virtual_address(u64 random, u64 image_size)
{
    // For a 64 MiB image this is (1008 - 64) / 2 + 1 = 473 slots; the last starts at 960 MiB and
    // ends at 1 GiB. image_size must not exceed PLACEMENT_VIRT_SPAN, as the subtraction is
    // unsigned.
    u64 slots = (PLACEMENT_VIRT_SPAN - image_size) / PAGE_SIZE_2M + 1;
    return PLACEMENT_VIRT_BASE + (random % slots) * PAGE_SIZE_2M;
}

static void choose_physical(u64 *output, u64 minimum, u64 image_size)
{
    walk_memory(minimum, image_size);
    // 0 stands for no slot. In that case, or if the range check fails, *output is not written and
    // the caller's fallback address stays in force.
    u64 candidate = placement_slot_total ? placement_slot_address(placement_random_u64()) : 0;
    if (candidate < minimum || range_end(candidate, image_size) > usable_memory_limit) {
        console_warn("Invalid physical address chosen!\n");
        candidate = 0;
    }
    if (!candidate)
        console_warn(no_slot_message);
    else
        *output = candidate;
}

void choose_load_addresses(u64 input, u64 *output, u64 image_size, u64 *virt_addr)
{
    // Returning here leaves both addresses at the values they had on entry.
    if (cmdline_has_flag("nokaslr") > 0) {
        console_warn("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    boot_info_block *bp = boot_info_ptr;
    // Set before the physical choice is known, because the virtual address is randomised even when
    // the physical one falls back.
    bp->boot_header.load_mode_flags |= LMF_RANDOMISED;

    // Has to precede scan_options, which can only lower the limit. paging_level5 must already hold
    // the result of paging_mode_switch.
    usable_memory_limit = paging_level5 ? PLACEMENT_LIMIT_5LEVEL : PLACEMENT_LIMIT_4LEVEL;
    // Computed from the original output address, so it has to come before choose_physical
    // overwrites *output.
    u64 init_end = *output + bp->boot_header.init_bytes;
    avoid_ranges[AVOID_PAYLOAD] = {input, init_end - input};
    avoid_ranges[AVOID_INITRD] = {boot_info_initrd_addr(bp), boot_info_initrd_size(bp)};

    u64 cmdline = cmdline_address();
    // The added byte covers the terminator. Without a command line the entry stays empty.
    if (cmdline)
        avoid_ranges[AVOID_CMDLINE] = {
            cmdline, str_length_bounded((const char *)arch_phys_ptr(cmdline), PLACEMENT_CMDLINE_MAX) + 1};
    avoid_ranges[AVOID_BOOT_INFO] = {(u64)(uintptr_t)bp, BOOT_INFO_SIZE};

    if (cmdline)
        scan_options(cmdline);

    // Must come before the walk, where memory_region_consider uses the count to decide whether
    // regions are restricted.
    fixed_range_count = srat_collect_fixed_ranges();

    // The cap lets the kernel land below a high fallback: an output of 1 GiB gives a minimum of
    // 512 MiB, while 16 MiB stays 16 MiB.
    u64 minimum = align_up(min_u64(*output, PLACEMENT_MINIMUM_CAP), PAGE_SIZE_2M);
    // Only the physical choice is given up here; the virtual address below is still drawn.
    if (usable_memory_limit < range_end(minimum, image_size) || memmap_overflow)
        console_warn(no_slot_message);
    else
        choose_physical(output, minimum, image_size);

    *virt_addr = placement_virtual_address(placement_random_u64(), image_size);
}

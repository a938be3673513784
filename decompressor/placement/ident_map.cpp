// Identity page tables of the decompressor.
#include "decompressor/placement/ident_map.h"

#include "arch/x86.h"
#include "decompressor/cmdline.h"
#include "decompressor/confidential/sev.h"
#include "decompressor/console.h"
#include "decompressor/placement/paging_switch.h"
#include "decompressor/string.h"
#include "image/boot_format.h"
#include "image/boot_info.h"

// Builds and edits the page tables that give the decompressor physical memory at equal virtual
// addresses. identity_maps_init comes first: it fills the shared settings, sets up the pool of
// table pages, chooses the top table, maps what is needed at once and loads CR3. Later ranges,
// such as those of the page-fault handler, enter through identity_map_range and descend level by
// level, taking absent tables from the pool. page_flags_update changes a single 4 KiB page in that
// tree, splitting its 2 MiB entry if need be.
ident_map_config ident_map_settings;
pgt_pool ident_pgt_pool;
// Physical address of the top table, 0 until identity_maps_init sets it. It can differ from CR3
// while a new tree is being filled.
u64 ident_top_table;

static const char map_failed_msg[] = "Error: kernel_ident_mapping_init() failed\n";

static u64 *table_at(u64 entry) { return (u64 *)arch_phys_ptr(entry & pte_phys_mask & ~(PAGE_SIZE_4K - 1)); }

// Next multiple of size above addr, or end when that is not below end.
static u64 step_end(u64 addr, u64 size, u64 end)
{
    // size must be a power of two. From 0x40200000 with 1 GiB steps the result is 0x80000000, or
    // end if that comes first. Comparing the values less one keeps this right when next wraps to
    // 0.
    u64 next = (addr + size) & ~(size - 1);
    return next - 1 < end - 1 ? next : end;
}

// Hands out pages in address order and does not clear them: callers rely on identity_maps_init
// having zeroed the whole pool, since stale bytes would read as entries.
void *pool_page_take(pgt_pool *p)
{
    if (p->used >= p->size)
        return nullptr;
    void *page = (void *)(uintptr_t)(p->base + p->used);
    p->used += PAGE_SIZE_4K;
    return page;
}

static void *pool_page_take_cb(void *context) { return pool_page_take((pgt_pool *)context); }

// Needs no table page and so cannot fail. An entry with any of the keep bits stays as it is, so
// the range may not be mapped as asked; page_fault_handler notices that when the same address
// faults again.
void map_pd_range(ident_map_config *m, u64 *table, u64 addr, u64 end)
{
    for (addr &= ~(PAGE_SIZE_2M - 1); addr < end; addr += PAGE_SIZE_2M) {
        u64 &e = table[(addr >> 21) & 511];
        if (e & PTE_PD_KEEP_BITS)
            continue;
        e = (addr - m->offset) | m->page_flag;
    }
}

int map_pdpt_range(ident_map_config *m, u64 *table, u64 addr, u64 end)
{
    for (u64 next; addr < end; addr = next) {
        next = step_end(addr, PAGE_SIZE_1G, end);
        u64 &e = table[(addr >> 30) & 511];
        if (e & PTE_LARGE)
            continue;
        // A 1 GiB leaf needs the setting, both ends on a 1 GiB boundary and an empty entry.
        // identity_maps_init turns the setting off, so its ranges get 2 MiB leaves.
        if (m->direct_gbpages && !(addr & (PAGE_SIZE_1G - 1)) && !(next & (PAGE_SIZE_1G - 1)) &&
            !(e & PTE_PRESENT)) {
            e = (addr - m->offset) | m->page_flag;
            continue;
        }
        if (e & PTE_PRESENT) {
            map_pd_range(m, table_at(e), addr, next);
            continue;
        }
        u64 *pd = (u64 *)m->alloc_pgt_page(m->context);
        if (!pd)
            return IDENT_ENOMEM;
        // The table is filled before it is linked, so a tree already in use never shows a
        // half-built one.
        map_pd_range(m, pd, addr, next);
        e = (u64)(uintptr_t)pd | m->kernpg_flag;
    }
    return 0;
}

int map_pml4_range(ident_map_config *m, u64 *table, u64 addr, u64 end)
{
    for (u64 next; addr < end; addr = next) {
        next = step_end(addr, PAGE_SIZE_512G, end);
        u64 &e = table[(addr >> 39) & (pml4_entries - 1)];
        if (e & PTE_PRESENT) {
            if (int rc = map_pdpt_range(m, table_at(e), addr, next))
                return rc;
            continue;
        }
        u64 *pdpt = (u64 *)m->alloc_pgt_page(m->context);
        if (!pdpt)
            return IDENT_ENOMEM;
        int rc = map_pdpt_range(m, pdpt, addr, next);
        // Link what was filled even on failure: what was mapped stays.
        e = (u64)(uintptr_t)pdpt | m->kernpg_flag | PTE_UPPER_MARK;
        if (rc)
            return rc;
    }
    return 0;
}

int kernel_ident_mapping_init(ident_map_config *m, u64 *top, u64 pstart, u64 pend)
{
    // Table indexes come from the virtual address, physical plus offset; the leaf writers subtract
    // offset again. With offset 0 the two are equal.
    u64 addr = pstart + m->offset, end = pend + m->offset;
    if (!m->kernpg_flag)
        m->kernpg_flag = encryption_mask | PTE_TABLE_FLAGS;
    for (u64 next; addr < end; addr = next) {
        next = step_end(addr, 1ull << top_level_shift, end);
        u64 &e = top[(addr >> top_level_shift) & 511];
        int rc;
        // With four levels the top table is the PML4, so its entry is passed as a one-entry table.
        // This relies on pml4_entries being 1, which makes the index in map_pml4_range 0.
        if (!paging_level5) {
            rc = map_pml4_range(m, &e, addr, next);
        } else if (e & PTE_PRESENT) {
            rc = map_pml4_range(m, table_at(e), addr, next);
        } else {
            u64 *p4d = (u64 *)m->alloc_pgt_page(m->context);
            if (!p4d)
                return IDENT_ENOMEM;
            rc = map_pml4_range(m, p4d, addr, next);
            e = (u64)(uintptr_t)p4d | m->kernpg_flag | PTE_UPPER_MARK;
        }
        if (rc)
            return rc;
    }
    return 0;
}

// Highest address + 1 that an identity entry can name under the current
// depth: the top table's reach, and no more than the entries' address bits.
static u64 ident_reach()
{
    // Each table has 512 entries, hence the 9: a shift of 39 gives 2^48 bytes.
    u64 reach = 1ull << (top_level_shift + 9);
    u64 phys = (pte_phys_mask | (PAGE_SIZE_4K - 1)) + 1;
    return reach < phys ? reach : phys;
}

void identity_map_range_into(u64 top, u64 start, u64 end)
{
    // Rounding outwards maps whole blocks: 0x1ff000 to 0x201000 becomes 0 to 0x400000, two
    // entries.
    start = align_down(start, PAGE_SIZE_2M);
    end = align_up(end, PAGE_SIZE_2M);
    if (start >= end)
        return;
    // An address past the reach would wrap round the top table and put
    // reserved bits into an entry.
    if (end > ident_reach())
        fatal_error("Error: address beyond the identity map's reach\n");
    if (kernel_ident_mapping_init(&ident_map_settings, (u64 *)arch_phys_ptr(top), start, end))
        fatal_error(map_failed_msg);
}

void identity_map_range(u64 start, u64 end) { identity_map_range_into(ident_top_table, start, end); }

static u64 image_start() { return (u64)(uintptr_t)_head; }
static u64 image_end() { return (u64)(uintptr_t)spare_top_page + PAGE_SIZE_4K; }

void identity_maps_init(boot_info_block *bp)
{
    ident_map_config &m = ident_map_settings;
    pgt_pool &pool = ident_pgt_pool;
    m.alloc_pgt_page = pool_page_take_cb;
    m.free_pgt_page = nullptr;
    m.context = &pool;
    m.page_flag = encryption_mask | PTE_LEAF2M_FLAGS;
    m.offset = 0;
    m.direct_gbpages = 0;
    m.kernpg_flag = encryption_mask | PTE_TABLE_FLAGS;
    pool.used = 0;
    // Must precede the masking of CR3 and of table entries below, or the encryption bit would be
    // taken for part of an address.
    pte_phys_mask &= ~encryption_mask;

    ident_top_table = arch_read_cr3() & pte_phys_mask & ~(PAGE_SIZE_4K - 1);
    u64 below = ident_top_table;
    if (paging_level5)
        below = *table_at(ident_top_table) & pte_phys_mask & ~(PAGE_SIZE_4K - 1);
    u64 area = (u64)(uintptr_t)pgtable_area;
    // A match means the tables in use already lie in pgtable_area. They are extended in place, and
    // the pool starts behind the early pages so that the fill does not wipe live tables. With five
    // levels the comparison looks one level down, through the top table's first entry.
    if (below == area) {
        pool.base = area + PGT_EARLY_PAGES * PAGE_SIZE_4K;
        pool.size = PGT_AREA_BYTES - PGT_EARLY_PAGES * PAGE_SIZE_4K;
        mem_fill((void *)(uintptr_t)pool.base, 0, pool.size);
    } else {
        pool.base = area;
        pool.size = PGT_AREA_BYTES;
        mem_fill((void *)(uintptr_t)pool.base, 0, pool.size);
        // Faults from here until CR3 is loaded are mapped into both trees
        // (early_idt.cpp), since the new one is not live yet.
        ident_top_table = (u64)(uintptr_t)pool_page_take(&pool);
    }

    // A new top table starts empty, so the running image must be in it before CR3 is loaded.
    identity_map_range(image_start(), image_end());
    boot_info_ptr = bp;
    u64 b = (u64)(uintptr_t)bp;
    identity_map_range(b, b + IDENT_BOOT_INFO_BYTES);
    u64 cmdline = cmdline_address();
    identity_map_range(cmdline, cmdline + IDENT_CMDLINE_BYTES);

    // A chain that loops back on itself would keep this walk going for
    // ever; a second cursor at half speed meets the first one then.
    u64 slow = bp->boot_header.node_list_head;
    // After k steps n is k nodes in and slow k/2, so they can only be equal in a loop. For A, B, A
    // the third step finds both at B.
    u64 steps = 0;
    for (u64 n = slow; n;) {
        // Reading the node may fault; the handler maps its block.
        const setup_data_node *node = (const setup_data_node *)arch_phys_ptr(n);
        identity_map_range(n, n + SETUP_DATA_NODE_HEADER_BYTES + node->body_len);
        n = node->next_node;
        if (++steps % 2 == 0)
            slow = ((const setup_data_node *)arch_phys_ptr(slow))->next_node;
        if (n && n == slow)
            fatal_error("Error: the setup_data node chain loops\n");
    }

    ident_top_table = sev_map_cc_blob_pages(ident_top_table);
    arch_write_cr3(ident_top_table);
    snp_refuse_unsupported_features();
}

// Returns 0, IDENT_EFAULT when the walk finds no table or a 1 GiB leaf, or IDENT_ENOMEM when a
// split gets no page. A bit in both set and clear ends up clear.
int page_flags_update(u64 address, u64 set, u64 clear)
{
    // Touching the page lets the page-fault handler map its block first.
    (void)*(volatile u64 *)arch_phys_ptr(address & ~7ull);

    u64 *t = (u64 *)arch_phys_ptr(ident_top_table);
    if (paging_level5) {
        u64 e = t[(address >> 48) & 511];
        if (!(e & PTE_PRESENT))
            return IDENT_EFAULT;
        t = table_at(e);
    }
    u64 e = t[(address >> 39) & 511];
    if (!(e & PTE_PRESENT))
        return IDENT_EFAULT;
    t = table_at(e);
    e = t[(address >> 30) & 511];
    if (!(e & PTE_PRESENT) || (e & PTE_LARGE))
        return IDENT_EFAULT;
    u64 *pd = table_at(e);
    u64 &pde = pd[(address >> 21) & 511];
    if (!(pde & PTE_PRESENT))
        return IDENT_EFAULT;

    ident_map_config &m = ident_map_settings;
    if (pde & PTE_LARGE) {
        u64 *pt = (u64 *)m.alloc_pgt_page(m.context);
        if (!pt)
            return IDENT_ENOMEM;
        u64 base = pde & pte_phys_mask & ~(PAGE_SIZE_2M - 1);
        // Reproduces the block page by page: base 0x40200000 with i = 3 gives 0x40203000.
        // PTE_LARGE must go, because that bit has another meaning in a 4 KiB entry.
        for (int i = 0; i < PT_ENTRIES; i++)
            pt[i] = (base + (u64)i * PAGE_SIZE_4K) | (m.page_flag & ~PTE_LARGE);
        pde = (u64)(uintptr_t)pt | m.kernpg_flag;
        // Reloading CR3 drops the cached 2 MiB translation.
        arch_write_cr3(arch_read_cr3());
    }
    u64 &pte = table_at(pde)[(address >> 12) & 511];
    u64 page = align_down(address, PAGE_SIZE_4K);

    if ((set | clear) & encryption_mask) {
        // Lines cached under the old attribute would be written back
        // under the new one.
        arch_mfence();
        for (u64 line = 0; line < PAGE_SIZE_4K; line += 64)
            arch_clflush(arch_phys_ptr(page + line));
        // The page turns shared before its entry loses the encryption bit, and private only after
        // the entry has gained it.
        if (clear)
            snp_page_to_shared(page);
    }
    pte = (pte | set) & ~clear;
    if (set & encryption_mask)
        snp_page_to_private(page);
    arch_write_cr3(arch_read_cr3());
    return 0;
}

int page_mark_decrypted(u64 address) { return page_flags_update(address, 0, encryption_mask); }
int page_mark_encrypted(u64 address) { return page_flags_update(address, encryption_mask, 0); }
// The page cannot go through page_flags_update again as it stands, since the opening read would
// fault.
int page_mark_not_present(u64 address) { return page_flags_update(address, 0, PTE_PRESENT); }

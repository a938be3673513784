/*
 * Decodes x86-64 page tables held in simulated RAM, starting at the table whose physical address
 * is in top. Lookup and path descend one entry per level for a single address, while leaves hands
 * over to collect, which recurses through the whole tree. The three share one leaf rule: level 1
 * is a leaf, and levels 2 and 3 are when PS is set.
 */
#include "tests/fakes/page_walker.h"

#include "tests/fakes/phys_mem.h"

namespace {

constexpr u64 P = 0x1, PS = 0x80;

const u64 *table(u64 phys) { return static_cast<const u64 *>(phys_mem_ptr(phys)); }

// Canonical form of an address built from the table indexes.
u64 canonical(u64 v, bool level5)
{
    int bits = level5 ? 57 : 48;
    // Copies the highest translated bit into the bits above it: with 4 levels, 0x800000000000
    // becomes 0xffff800000000000.
    if (v & (1ull << (bits - 1)))
        v |= ~0ull << bits;
    return v;
}

void collect(const page_walker &w, u64 t, int level, u64 base, std::vector<page_leaf> &out)
{
    const int shift = 12 + 9 * (level - 1);
    for (u64 i = 0; i < 512; i++) {
        u64 e = table(t)[i];
        if (!(e & P))
            continue;
        // Adds this level's nine index bits to those of the levels above; entry 3 of a level 2
        // table adds 0x600000.
        u64 virt = base | (i << shift);
        bool leaf = level == 1 || ((level == 2 || level == 3) && (e & PS));
        if (leaf) {
            u64 size = 1ull << shift;
            // In a large leaf the bits below the page size are not address; bit 12 is the PAT flag
            // there.
            u64 phys = e & w.addr_mask & ~(size - 1);
            out.push_back({canonical(virt, w.level5), phys, size, e});
        } else {
            collect(w, e & w.addr_mask, level - 1, virt, out);
        }
    }
}

}  // namespace

std::vector<u64> page_walker::path(u64 addr) const
{
    std::vector<u64> out;
    u64 t = top;
    for (int level = level5 ? 5 : 4; level >= 1; level--) {
        const int shift = 12 + 9 * (level - 1);
        u64 e = table(t)[(addr >> shift) & 511];
        out.push_back(e);
        if (!(e & P) || level == 1 || ((level == 2 || level == 3) && (e & PS)))
            break;
        t = e & addr_mask;
    }
    return out;
}

std::optional<page_leaf> page_walker::lookup(u64 addr) const
{
    u64 t = top;
    for (int level = level5 ? 5 : 4; level >= 1; level--) {
        const int shift = 12 + 9 * (level - 1);
        u64 e = table(t)[(addr >> shift) & 511];
        if (!(e & P))
            return std::nullopt;
        if (level == 1 || ((level == 2 || level == 3) && (e & PS))) {
            u64 size = 1ull << shift;
            u64 phys = e & addr_mask & ~(size - 1);
            return page_leaf{addr & ~(size - 1), phys, size, e};
        }
        t = e & addr_mask;
    }
    return std::nullopt;
}

std::vector<page_leaf> page_walker::leaves() const
{
    std::vector<page_leaf> out;
    collect(*this, top, level5 ? 5 : 4, 0, out);
    return out;
}

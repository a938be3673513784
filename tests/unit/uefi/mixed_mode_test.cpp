// The switch from 32-bit firmware into long mode: the copy of the firmware's
// descriptor table with the 64-bit descriptor appended, and the identity
// tables of the first 4 GiB.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "uefi_stub/mixed_mode_layout.h"

namespace {

u64 rd64(const u8 *p)
{
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

TEST(MixedModeGdt, CopiesWholeDescriptorsAndAppendsTheCodeDescriptor)
{
    struct row {
        u16 limit;
        u32 esp;
        u32 n, new_limit, sel, table;
    } rows[] = {
        // Four descriptors; a partial fifth is dropped.
        {0x1f, 0x7fff00, 32, 39, 0x20, 0x7ffee0},
        {0x23, 0x7fff00, 32, 39, 0x20, 0x7ffee0},
        // An odd stack pointer: the table's home is 16-byte aligned below.
        {0x47, 0x7fff0c, 72, 79, 0x48, 0x7ffec0},
        // The largest table: the copy leaves room for the appended one.
        {0xffff, 0x100000, 0xfff0, 0xfff7, 0xfff0, 0xf0010},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.limit);
        mixed_gdt_plan p = mixed_gdt_layout(r.limit, r.esp);
        EXPECT_EQ(p.copy_bytes, r.n);
        EXPECT_EQ(p.new_limit, r.new_limit);
        EXPECT_EQ(p.code64_sel, r.sel);
        EXPECT_EQ(p.table, r.table);
        EXPECT_EQ(p.record, r.table - 8);
        EXPECT_EQ(p.table % 16, 0u);
        EXPECT_LE(p.table + p.copy_bytes, r.esp);

        std::vector<u8> fw(r.limit + 1u);
        for (size_t i = 0; i < fw.size(); i++)
            fw[i] = (u8)(i * 7 + 1);
        std::vector<u8> out(p.copy_bytes + 8, 0xee);
        u8 rec[8];
        mixed_gdt_build(fw.data(), p, out.data(), rec);
        EXPECT_EQ(std::memcmp(out.data(), fw.data(), p.copy_bytes), 0);
        EXPECT_EQ(rd64(out.data() + p.copy_bytes), 0x00af9b000000ffffull);
        // LGDT reads {limit, base}; the far pointer {offset, selector} is the
        // last six bytes.
        u16 lim, sel;
        u32 base;
        std::memcpy(&lim, rec, 2);
        std::memcpy(&base, rec + 2, 4);
        std::memcpy(&sel, rec + 6, 2);
        EXPECT_EQ(lim, r.new_limit);
        EXPECT_EQ(base, r.table);
        EXPECT_EQ(sel, r.sel);
    }
}

TEST(MixedModeGdt, TheAppendedDescriptorIsFlatLongModeCode)
{
    u64 d = MIXED_CODE64_DESC;
    EXPECT_EQ(d & 0xffff, 0xffffu);                             // limit 15:0
    EXPECT_EQ((d >> 48) & 0xf, 0xfu);                           // limit 19:16
    EXPECT_EQ(((d >> 16) & 0xffffff) | ((d >> 56) << 24), 0u);  // base 0
    EXPECT_EQ((d >> 40) & 0xff, 0x9bu);                         // present, ring 0, code, read, accessed
    EXPECT_EQ((d >> 52) & 0xf, 0xau);                           // G=1, D=0, L=1
}

TEST(MixedModeIdentity, MapsTheFirstFourGiBInTwoMiBPages)
{
    constexpr u32 base = 0x7c000;
    std::vector<u64> t(MIXED_PT_PAGES * 512, 0xdeadbeefdeadbeefull);
    mixed_identity_fill(t.data(), base);
    for (u64 i = 0; i < 2048; i++)
        ASSERT_EQ(t[i], (i << 21) | 0x83) << i;
    const u64 *pdpt = t.data() + 4 * 512, *top = t.data() + 5 * 512;
    for (u32 d = 0; d < 4; d++)
        EXPECT_EQ(pdpt[d], base + d * 4096u + 3u);
    EXPECT_EQ(top[0], base + 4 * 4096u + 3u);
    // Nothing above 4 GiB is mapped: the rest of both upper tables is empty.
    for (u32 i = 4; i < 512; i++)
        ASSERT_EQ(pdpt[i], 0u) << i;
    for (u32 i = 1; i < 512; i++)
        ASSERT_EQ(top[i], 0u) << i;

    // A walk of a few addresses ends where it began.
    for (u64 va : {0x0ull, 0x1234567ull, 0x7fffffffull, 0xc0200000ull, 0xffffffffull}) {
        u64 l4 = top[(va >> 39) & 511], l3 = pdpt[(va >> 30) & 511];
        ASSERT_EQ(l4 & 1, 1u);
        ASSERT_EQ(l4 & ~0xfffull, base + 4 * 4096u);
        u64 pde = t[((l3 & ~0xfffull) - base) / 8 + ((va >> 21) & 511)];
        EXPECT_EQ((pde & ~0x1fffffull) | (va & 0x1fffff), va);
    }
}

}  // namespace

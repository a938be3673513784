// A test boot loader: QEMU starts it as a multiboot(1) program with
// bootimage as its first module. It loads the image's protected-mode part at
// the place its command line names, builds a boot_info_block (memory map
// from the multiboot information, the header copied from the image, the
// module's arguments as the kernel command line) and enters the 32-bit or
// the 64-bit entry the way a boot loader would.
//
// Loader options (QEMU -append): load=ADDR  entry=32|64  la57 (64-bit entry
// with 5-level paging already on)  uncleared (junk outside the kept ranges,
// sentinel set)  tightmap (64-bit entry: map only what the entry requires)
// dirtybss (junk in the image's memory past the file, which a loader need
// not clear)  paging32 (32-bit entry with the loader's PAE paging still on,
// an identity map of the first 4 GiB, as some firmware's own loaders leave it).
#include <stddef.h>
#include <stdint.h>

#include "image/boot_format.h"
#include "tests/loaders/block_ranges.h"

extern "C" {
void loader_main(uint32_t magic, uint32_t mbi);
[[noreturn]] void enter_entry32(uint32_t entry, uint32_t block);
[[noreturn]] void enter_entry32_paging(uint32_t entry, uint32_t block, uint32_t pae_top);
[[noreturn]] void enter_entry64(uint32_t top, uint32_t la57);
extern uint64_t enter64_target;
extern uint32_t enter64_block;
void *memset(void *d, int c, size_t n);
void *memcpy(void *d, const void *s, size_t n);
}

namespace {

constexpr uint16_t COM1 = 0x3f8;
constexpr uint32_t MULTIBOOT_MAGIC = 0x2badb002;
constexpr uint8_t LOADER_EXIT_FAIL = 0x12;
constexpr uint32_t PAGE = 4096;
constexpr uint64_t MB2 = 0x200000;
constexpr uint8_t JUNK = 0xa5;
constexpr uint32_t PE_SIZE_OF_IMAGE_OFFSET = 0x90;
// Words of this byte read as positive sizes and non-canonical pointers.
constexpr uint8_t BSS_JUNK = 0x5a;

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void put_char(char c)
{
    for (int i = 0; i < 100000 && !(inb(COM1 + 5) & 0x20); i++)
        ;
    outb(COM1, (uint8_t)c);
}
void put(const char *s)
{
    while (*s)
        put_char(*s++);
}
void put_hex(uint64_t v)
{
    put("0x");
    for (int i = 60; i >= 0; i -= 4)
        put_char("0123456789abcdef"[(v >> i) & 15]);
}
void put_kv(const char *key, uint64_t v)
{
    put("loader_");
    put(key);
    put("=");
    put_hex(v);
    put("\n");
}

[[noreturn]] void fail(const char *why)
{
    put("loader_error=");
    put(why);
    put("\n");
    outb(0xf4, LOADER_EXIT_FAIL);
    for (;;)
        asm volatile("cli; hlt");
}

uint32_t rd32(uint32_t a) { return *(volatile uint32_t *)a; }

bool word_is(const char *w, const char *end, const char *lit)
{
    while (w < end && *lit && *w == *lit)
        w++, lit++;
    return w == end && !*lit;
}

bool prefix(const char *w, const char *end, const char *lit, const char **value)
{
    while (w < end && *lit && *w == *lit)
        w++, lit++;
    if (*lit)
        return false;
    *value = w;
    return true;
}

uint64_t parse_number(const char *s, const char *end)
{
    uint64_t v = 0;
    if (end - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (s += 2; s < end; s++) {
            char c = *s;
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                fail("bad number");
            v = v << 4 | (uint64_t)d;
        }
        return v;
    }
    for (; s < end; s++) {
        if (*s < '0' || *s > '9')
            fail("bad number");
        v = (v << 3) + (v << 1) + (uint64_t)(*s - '0');
    }
    return v;
}

const char *skip_word(const char *s)
{
    while (*s && *s != ' ')
        s++;
    while (*s == ' ')
        s++;
    return s;
}

struct options {
    uint64_t load = 0;
    int entry = 32;
    bool la57 = false, uncleared = false, tightmap = false, dirtybss = false, paging32 = false;
};

options parse_options(const char *s)
{
    options o;
    s = skip_word(s);  // the loader's own file name
    while (*s) {
        const char *e = s;
        while (*e && *e != ' ')
            e++;
        const char *v;
        if (prefix(s, e, "load=", &v))
            o.load = parse_number(v, e);
        else if (word_is(s, e, "entry=32"))
            o.entry = 32;
        else if (word_is(s, e, "entry=64"))
            o.entry = 64;
        else if (word_is(s, e, "la57"))
            o.la57 = true;
        else if (word_is(s, e, "uncleared"))
            o.uncleared = true;
        else if (word_is(s, e, "tightmap"))
            o.tightmap = true;
        else if (word_is(s, e, "dirtybss"))
            o.dirtybss = true;
        else if (word_is(s, e, "paging32"))
            o.paging32 = true;
        else
            fail("unknown loader option");
        s = e;
        while (*s == ' ')
            s++;
    }
    return o;
}

alignas(PAGE) boot_info_block block;
char kernel_cmdline[2048];
// Page tables of the 64-bit entry: a fifth-level top, a fourth-level top,
// one third-level table and four directories of 2 MiB pages (4 GiB).
alignas(PAGE) uint64_t pml5[512], pml4[512], pdpt[512], pd[4][512];

// Identity-maps [start, end) in 2 MiB pages (below 4 GiB).
void map_range(uint64_t start, uint64_t end)
{
    for (uint64_t a = start & ~(MB2 - 1); a < end && a < (4ull << 30); a += MB2)
        pd[a >> 30][(a >> 21) & 511] = a | 0x83;
}

void fill_memory_map(uint32_t mbi)
{
    if (!(rd32(mbi) & (1u << 6)))
        fail("no memory map");
    uint32_t p = rd32(mbi + 48), end = p + rd32(mbi + 44);
    unsigned n = 0;
    while (p < end && n < BOOT_INFO_MEM_RANGES_MAX) {
        uint32_t size = rd32(p);
        mem_range &r = block.mem_ranges[n++];
        r.range_start = *(volatile uint64_t *)(p + 4);
        r.range_length = *(volatile uint64_t *)(p + 12);
        r.range_kind = rd32(p + 20);
        p += size + 4;
    }
    block.mem_range_count = (uint8_t)n;
}

}  // namespace

extern "C" void *memset(void *d, int c, size_t n)
{
    uint8_t *p = (uint8_t *)d;
    while (n--)
        *p++ = (uint8_t)c;
    return d;
}

extern "C" void *memcpy(void *d, const void *s, size_t n)
{
    uint8_t *p = (uint8_t *)d;
    const uint8_t *q = (const uint8_t *)s;
    while (n--)
        *p++ = *q++;
    return d;
}

// Overlap-safe: the image's part may move up or down over its old place.
static void move_bytes(uint8_t *d, const uint8_t *s, uint32_t n)
{
    if (d < s)
        for (uint32_t i = 0; i < n; i++)
            d[i] = s[i];
    else
        for (uint32_t i = n; i-- > 0;)
            d[i] = s[i];
}

extern "C" void loader_main(uint32_t magic, uint32_t mbi)
{
    outb(COM1 + 3, 0x80);
    outb(COM1 + 0, 1);
    outb(COM1 + 1, 0);
    outb(COM1 + 3, 0x03);
    if (magic != MULTIBOOT_MAGIC)
        fail("not started by a multiboot loader");
    uint32_t flags = rd32(mbi);
    options o = parse_options(flags & (1u << 2) ? (const char *)rd32(mbi + 16) : "loader");
    if (!(flags & (1u << 3)) || rd32(mbi + 20) < 1)
        fail("no image module (start QEMU with -initrd bootimage)");
    uint32_t mod = rd32(mbi + 24);
    const uint8_t *image = (const uint8_t *)rd32(mod);
    uint32_t image_bytes = rd32(mod + 4) - rd32(mod);
    const boot_header *hdr = (const boot_header *)(image + BOOT_HEADER_OFFSET);
    if (image_bytes < 0x1000 || *(const uint32_t *)hdr->header_magic != HEADER_MAGIC)
        fail("module is not a boot image");
    uint32_t rm = (hdr->setup_sector_count + 1u) * 512;
    uint32_t pm_bytes = hdr->image_paras * 16;
    if (rm + pm_bytes > image_bytes)
        fail("image shorter than its header says");
    uint64_t load = o.load ? o.load : hdr->preferred_load_addr;

    // The block: zero, the header copied from the image, the loader's fields.
    memset(&block, 0, sizeof block);
    memcpy(&block.boot_header, hdr, BOOT_HEADER_SIZE);
    block.boot_header.loader_id = 0xff;
    const char *args = skip_word(rd32(mod + 8) ? (const char *)rd32(mod + 8) : "");
    unsigned n = 0;
    while (args[n] && n < sizeof kernel_cmdline - 1) {
        kernel_cmdline[n] = args[n];
        n++;
    }
    kernel_cmdline[n] = 0;
    block.boot_header.cmdline_addr = (uint32_t)(uintptr_t)kernel_cmdline;
    block.cmdline_addr_high = 0;
    // A second module is the initrd, left where the firmware put it.
    if (rd32(mbi + 20) >= 2) {
        block.boot_header.initrd_addr = rd32(mod + 16);
        block.boot_header.initrd_size = rd32(mod + 20) - rd32(mod + 16);
    }
    fill_memory_map(mbi);

    move_bytes((uint8_t *)(uintptr_t)load, image + rm, pm_bytes);
    if (o.dirtybss) {
        // The part's memory ends at SizeOfImage (an image offset).
        uint32_t mem_end = *(const uint32_t *)(image + PE_SIZE_OF_IMAGE_OFFSET) - rm;
        if (mem_end > pm_bytes)
            memset((uint8_t *)(uintptr_t)(load + pm_bytes), BSS_JUNK, mem_end - pm_bytes);
    }

    put_kv("block", (uintptr_t)&block);
    put_kv("cmdline", (uintptr_t)kernel_cmdline);
    put_kv("load", load);
    put_kv("image_bytes", pm_bytes);

    if (o.uncleared) {
        uint8_t *b = (uint8_t *)&block;
        for (unsigned i = 0; i < sizeof block; i++)
            if (!block_byte_kept(i))
                b[i] = JUNK;
        block.loader_sentinel = 0xff;
    }

    if (o.entry == 32 && o.paging32) {
        // PAE: four pointer entries (present only; their other low bits are
        // reserved) over the same directories.
        map_range(0, 4ull << 30);
        for (int i = 0; i < 4; i++)
            pdpt[i] = (uint32_t)(uintptr_t)pd[i] | 1;
        put("loader_entry=32 loader_paging=pae\n");
        enter_entry32_paging((uint32_t)load, (uint32_t)(uintptr_t)&block, (uint32_t)(uintptr_t)pdpt);
    }
    if (o.entry == 32) {
        put("loader_entry=32\n");
        enter_entry32((uint32_t)load, (uint32_t)(uintptr_t)&block);
    }

    // The 64-bit entry: the loader's own identity map.
    uint64_t align = hdr->image_align;
    uint64_t output = (load + align - 1) & ~(align - 1);
    if (output < 0x1000000)
        output = 0x1000000;
    if (o.tightmap) {
        // The image where it lies and its init area: [load, output + init_bytes).
        map_range(load, output + hdr->init_bytes);
        // The loader itself, its block and the command line.
        map_range(0x800000, 0x800000 + MB2);
    } else {
        map_range(0, 4ull << 30);
    }
    for (int i = 0; i < 4; i++)
        pdpt[i] = (uint32_t)(uintptr_t)pd[i] | 3;
    pml4[0] = (uint32_t)(uintptr_t)pdpt | 3;
    pml5[0] = (uint32_t)(uintptr_t)pml4 | 3;
    enter64_target = load + HEADER_ENTRY64_DELTA;
    enter64_block = (uint32_t)(uintptr_t)&block;
    put(o.la57 ? "loader_entry=64 loader_paging=5\n" : "loader_entry=64 loader_paging=4\n");
    enter_entry64(o.la57 ? (uint32_t)(uintptr_t)pml5 : (uint32_t)(uintptr_t)pml4, o.la57);
}

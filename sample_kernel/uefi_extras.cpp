/*
 * Turns what the firmware left behind into report lines: it hashes the initrd, searches the
 * firmware's configuration tables, walks the TPM event log, asks the TPM itself, and reads
 * option-ROM nodes and PCI registers. report_uefi_extras runs these steps in order. Addresses
 * found in the block or in the tables are used directly as pointers, so readable() is asked before
 * they are followed. Longer values are joined in stack buffers by helpers that return the place of
 * the NUL, where the next piece continues.
 */
#include "sample_kernel/uefi_extras.h"

#include "image/boot_format.h"
#include "sample_kernel/efi_facts.h"
#include "sample_kernel/report.h"
#include "tests/fakes/sha256/sha256.h"

namespace {

constexpr uint64_t IDENTITY_LIMIT = 1ull << 32;

// Accepts a range only if it ends at or below 4 GiB. The last test catches a sum that wraps:
// 0xfffffffffffffff0 + 0x20 gives 0x10, which is under the limit but below addr. Address 0 is
// refused, which lets callers use 0 for "not found"; a length of 0 at another address passes.
bool readable(uint64_t addr, uint64_t bytes)
{
    return addr && addr + bytes <= IDENTITY_LIMIT && addr + bytes >= addr;
}

uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint64_t rd64(const uint8_t *p) { return rd32(p) | (uint64_t)rd32(p + 4) << 32; }

// GUIDs in their memory layout.
struct guid_bytes {
    uint8_t b[16];
};
// The first three fields are stored low byte first, the last eight bytes in the order they are
// written. So 0x5568e427 becomes 27 e4 68 55, while 0xac74ca55... begins ac 74 ca.
constexpr guid_bytes make_guid(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4)
{
    guid_bytes g{};
    for (int i = 0; i < 4; i++)
        g.b[i] = (uint8_t)(d1 >> (8 * i));
    g.b[4] = (uint8_t)d2, g.b[5] = (uint8_t)(d2 >> 8), g.b[6] = (uint8_t)d3, g.b[7] = (uint8_t)(d3 >> 8);
    for (int i = 0; i < 8; i++)
        g.b[8 + i] = (uint8_t)(d4 >> (56 - 8 * i));
    return g;
}
constexpr guid_bytes INITRD_TABLE = make_guid(0x5568e427, 0x68fc, 0x4f3d, 0xac74ca555231cc68ull);
constexpr guid_bytes SEED_TABLE = make_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81e58aadf180f57bull);
constexpr guid_bytes EVENT_LOG_TABLE = make_guid(0xb7799cb0, 0xeca2, 0x4943, 0x96671fae07b747faull);

// The configuration table of the firmware's system table, or 0. 32-bit
// firmware ("EL32") lays the table out with 4-byte pointers: the count at
// 0x40, the array at 0x44, 20-byte entries.
uint64_t config_table(uint64_t systab, bool efi32, const guid_bytes &g)
{
    // Both sizes reach just past the array pointer, the last field read here: 0x44 + 4 and 0x70 +
    // 8.
    if (!readable(systab, efi32 ? 0x48 : 0x78))
        return 0;
    const uint8_t *st = (const uint8_t *)systab;
    uint64_t count = efi32 ? rd32(st + 0x40) : rd32(st + 0x68);
    uint64_t array = efi32 ? rd32(st + 0x44) : rd64(st + 0x70);
    uint64_t entry = efi32 ? 20 : 24;
    // The count was read as 32 bits, so its product with 24 cannot overflow 64 bits.
    if (!readable(array, count * entry))
        return 0;
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *e = (const uint8_t *)array + entry * i;
        bool same = true;
        for (int j = 0; j < 16; j++)
            same &= e[j] == g.b[j];
        // The table's address follows the 16 GUID bytes, as wide as the firmware's pointers. The
        // first match wins.
        if (same)
            return efi32 ? rd32(e + 16) : rd64(e + 16);
    }
    return 0;
}

char *hex_bytes(char *o, const uint8_t *p, unsigned n)
{
    const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < n; i++) {
        *o++ = digits[p[i] >> 4];
        *o++ = digits[p[i] & 15];
    }
    *o = 0;
    return o;
}

char *put(char *o, const char *s)
{
    while (*s)
        *o++ = *s++;
    *o = 0;
    return o;
}

char *put_hex(char *o, uint64_t v)
{
    o = put(o, "0x");
    return report_format_number(o, v, 16);
}

void report_digest(const char *key, const uint8_t *p, uint64_t n)
{
    uint8_t d[32];
    sha256(p, n, d);
    // 32 bytes make 64 digits, plus the NUL.
    char text[65];
    hex_bytes(text, d, 32);
    report_text(key, text);
}

// Joins a prefix and a decimal index, such as "pcr9_event" and 0 into "pcr9_event0". The buffer
// must hold both and the NUL.
void key_index(char *buf, const char *prefix, unsigned i) { report_format_number(put(buf, prefix), i, 10); }

// The crypto-agile log: every PCR 9 event as type,tag,sha256-digest (the
// tag of an EV_EVENT_TAG event, else 0).
void report_event_log(uint64_t table)
{
    if (!readable(table, 12)) {
        report_text("event_log", "none");
        return;
    }
    // The table starts with the log's size at 0, the final events' size at 4 and the version byte
    // at 8; the log itself follows unaligned at 9, which is why fields are read byte by byte.
    const uint8_t *t = (const uint8_t *)table;
    uint32_t size = rd32(t);
    uint8_t version = t[8];
    report_decimal("event_log_version", version);
    report_decimal("event_log_size", size);
    report_decimal("event_log_final_size", rd32(t + 4));
    const uint8_t *log = t + 9;
    if (version != 2 || size < 64 || !readable(table + 9, size))
        return;
    // The log's header event: its algorithm list sizes every digest.
    uint32_t header_event = rd32(log + 28);
    // The header event has the older layout: 32 bytes up to its data, with the data's size at 28.
    // The algorithm count lies 24 bytes into that data, at 32 + 24 = 56, and is followed by 4-byte
    // pairs of algorithm id and digest size.
    uint32_t algs = rd32(log + 56);
    const uint8_t *pairs = log + 60;
    const uint8_t *p = log + 32 + header_event, *end = log + size;
    unsigned n = 0;
    while (p + 12 <= end) {
        uint32_t pcr = rd32(p), type = rd32(p + 4), count = rd32(p + 8);
        const uint8_t *q = p + 12, *sha = nullptr;
        // An event has to carry one digest for each listed algorithm; any other count ends the
        // walk.
        bool ok = count == algs;
        // Digests have no length of their own, so each id is looked up in the header's pairs to
        // find where the next one starts. With SHA-1 (20 bytes) and SHA-256 (32), q moves by 22 +
        // 34 = 56. An id that is not listed leaves the rest of the log unparsable.
        for (uint32_t d = 0; ok && d < count; d++) {
            uint16_t id = rd16(q);
            uint32_t i = 0;
            while (i < algs && rd16(pairs + 4 * i) != id)
                i++;
            if (i == algs) {
                ok = false;
                break;
            }
            if (id == 0x000b)
                sha = q + 2;
            q += 2 + rd16(pairs + 4 * i + 2);
        }
        // Stopping here keeps the events already reported, and the count after the loop still
        // covers them.
        if (!ok || q + 4 > end)
            break;
        uint32_t event_size = rd32(q);
        const uint8_t *data = q + 4;
        if (data + event_size > end)
            break;
        if (pcr == 9 && sha) {
            // The longest value takes 10 + 1 + 10 + 1 + 64 characters and a NUL, 87 bytes in all.
            char key[24], value[120];
            key_index(key, "pcr9_event", n++);
            char *o = put_hex(value, type);
            *o++ = ',';
            // The tag is the first four bytes of the event's data, so a shorter event reports 0.
            o = put_hex(o, type == 6 && event_size >= 4 ? rd32(data) : 0);
            *o++ = ',';
            hex_bytes(o, sha, 32);
            report_text(key, value);
        }
        p = data + event_size;
    }
    report_decimal("pcr9_events", n);
}

// ---------------------------------------------------------------------------
// The TPM's PCR 9 through the TIS interface of locality 0.

constexpr uint64_t TIS_BASE = 0xfed40000;
constexpr uint32_t TIS_ACCESS = 0x00, TIS_STS = 0x18, TIS_FIFO = 0x24, TIS_DID_VID = 0xf00;

volatile uint8_t *tis8(uint32_t off) { return (volatile uint8_t *)(TIS_BASE + off); }
volatile uint32_t *tis32(uint32_t off) { return (volatile uint32_t *)(TIS_BASE + off); }

// Polls until the masked bits equal want. The number of reads is bounded, so a device that stops
// answering yields false instead of a hang.
bool tis_wait(uint32_t off, uint32_t mask, uint32_t want)
{
    for (unsigned i = 0; i < 10000000; i++)
        if ((*tis32(off) & mask) == want)
            return true;
    return false;
}

// TPM2_PCR_Read of SHA-256 PCR 9; false when no TPM answers.
bool tpm_read_pcr9(uint8_t out[32])
{
    // An id of all zeros or all ones is taken as no device, before anything is written to the
    // registers.
    uint32_t id = *tis32(TIS_DID_VID);
    if (id == 0 || id == 0xffffffff)
        return false;
    *tis8(TIS_ACCESS) = 0x02;  // requestUse
    // 0x80 says the access register is valid, 0x20 that this locality is active; both must be set
    // before a command is sent.
    if (!tis_wait(TIS_ACCESS, 0xa0, 0xa0))
        return false;
    *tis32(TIS_STS) = 0x40;  // commandReady
    if (!tis_wait(TIS_STS, 0x40, 0x40))
        return false;
    // Big-endian fields: tag 0x8001 (no sessions), total size 20, command 0x17e, one selection,
    // algorithm 0x000b, then a 3-byte PCR bitmap. PCR 9 is bit 1 of the second byte, hence 00 02
    // 00. The size field must match the array's length.
    const uint8_t cmd[] = {0x80, 0x01, 0, 0, 0,    20,   0, 0,    0x01, 0x7e,
                           0,    0,    0, 1, 0x00, 0x0b, 3, 0x00, 0x02, 0x00};
    for (uint8_t b : cmd)
        *tis8(TIS_FIFO) = b;
    *tis32(TIS_STS) = 0x20;  // tpmGo
    // 0x80 marks the status as valid and 0x10 says response bytes are waiting. The same pair is
    // tested before each byte read below, so the loop ends when the response is drained or the
    // buffer is full.
    if (!tis_wait(TIS_STS, 0x90, 0x90))
        return false;
    uint8_t rsp[128];
    unsigned n = 0;
    while (n < sizeof rsp && (*tis32(TIS_STS) & 0x90) == 0x90)
        rsp[n++] = *tis8(TIS_FIFO);
    *tis32(TIS_STS) = 0x40;
    *tis8(TIS_ACCESS) = 0x20;  // give the locality up
    // header(10) counter(4) selection(4 + 2 + 1 + 3) digests count(4) size(2) digest(32)
    if (n < 62 || rsp[6] | rsp[7] | rsp[8] | rsp[9] || rsp[28] != 0 || rsp[29] != 32)
        return false;
    // The digest begins after 10 + 4 + 10 + 4 + 2 = 30 bytes and ends at 62, the least length
    // accepted above. Bytes 6 to 9 are the response code, where zero means success.
    for (int i = 0; i < 32; i++)
        out[i] = rsp[30 + i];
    return true;
}

// ---------------------------------------------------------------------------
// PCI

inline void outl(uint32_t v, uint16_t port) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
inline uint32_t inl(uint16_t port)
{
    uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

uint32_t pci_read32(unsigned bus, unsigned dev, unsigned fn, unsigned off)
{
    // Selects the register through the address port; the data port then returns it. Device 3,
    // function 0, offset 4 gives 0x80001804. The low two offset bits are dropped because whole
    // 32-bit registers are read.
    outl(0x80000000u | bus << 16 | dev << 11 | fn << 8 | (off & 0xfc), 0xcf8);
    return inl(0xcfc);
}

// Every PCI-to-PCI bridge on bus 0 with its command register, read
// through the configuration ports as the firmware left it.
void report_pci_bridges()
{
    unsigned n = 0;
    for (unsigned dev = 0; dev < 32; dev++) {
        // A vendor id of 0xffff means that no device answers in this slot.
        if ((pci_read32(0, dev, 0, 0) & 0xffff) == 0xffff)
            continue;
        uint32_t class_rev = pci_read32(0, dev, 0, 8);
        // The top half holds class 06 and subclass 04; the interface and revision bytes below are
        // ignored.
        if (class_rev >> 16 != 0x0604)
            continue;
        char key[24], value[48];
        key_index(key, "pci_bridge", n++);
        char *o = put(value, "00:");
        o = report_format_number(o, dev, 16);
        o = put(o, ".0,command=");
        // This register holds the command in its low half and the status in its high half, which
        // is masked off.
        put_hex(o, pci_read32(0, dev, 0, 4) & 0xffff);
        report_text(key, value);
    }
    report_decimal("pci_bridges", n);
}

void report_rom_nodes(const boot_info_block *bp)
{
    unsigned n = 0;
    uint64_t at = bp->boot_header.node_list_head;
    // The hop limit ends the walk even if the list loops back on itself. The 16 header bytes are
    // checked before the node is touched, and a node that fails the check ends the walk.
    for (unsigned hops = 0; at && hops < 64 && readable(at, 16); hops++) {
        const setup_data_node *node = (const setup_data_node *)at;
        // The length test comes first because the subtraction further down would wrap for a body
        // shorter than its header.
        if (node->node_type == NODE_PCI_ROM && node->body_len >= PCI_ROM_BODY_HEADER_BYTES &&
            readable(at + 16, node->body_len)) {
            const pci_rom_body *rom = (const pci_rom_body *)node->body;
            char key[24], value[160];
            key_index(key, "pci_rom", n++);
            char *o = put_hex(value, rom->vendor_id);
            *o++ = ':';
            o = put_hex(o, rom->device_id);
            *o++ = ',';
            o = report_format_number(o, rom->pci_segment, 16);
            *o++ = ':';
            o = report_format_number(o, rom->pci_bus, 16);
            *o++ = ':';
            o = report_format_number(o, rom->pci_device, 16);
            *o++ = '.';
            o = report_format_number(o, rom->pci_function, 16);
            *o++ = ',';
            o = report_format_number(o, rom->rom_size, 10);
            *o++ = ',';
            // A ROM size larger than the body can hold hashes zero bytes, so the line shows the
            // claimed size with the digest of empty input.
            uint64_t bytes = rom->rom_size <= node->body_len - PCI_ROM_BODY_HEADER_BYTES ? rom->rom_size : 0;
            uint8_t d[32];
            sha256(rom->rom_image, bytes, d);
            hex_bytes(o, d, 32);
            report_text(key, value);
        }
        at = node->next_node;
    }
    report_decimal("pci_roms", n);
}

bool cmdline_has(const boot_info_block *bp, const char *word)
{
    uint64_t at = boot_info_cmdline_addr(bp);
    if (!readable(at, 1))
        return false;
    for (const char *s = (const char *)at; *s; s++) {
        const char *a = s, *b = word;
        while (*b && *a == *b)
            a++, b++;
        // Only whole words count: "quiet fb_hold" matches "fb_hold", "fb_holder" does not. The
        // start of the line is tested first so that s[-1] is not read before it.
        if (!*b && (s == (const char *)at || s[-1] == ' ') && (*a == 0 || *a == ' '))
            return true;
    }
    return false;
}

// With "fb_hold": a pattern drawn through display_info alone (256 x 16
// pixels, red rising, green falling, blue by row), then the processor stops
// so that the test can compare the screen with what display_info promised.
void draw_pattern_and_hold(const display_info &d)
{
    uint64_t base = boot_info_fb_base(&d);
    unsigned bytes = d.fb_depth / 8;
    if (d.display_kind != DISPLAY_EFI_FB || d.fb_width < 256 || d.fb_height < 16 || !bytes || bytes > 4 ||
        !readable(base, (uint64_t)d.fb_line_bytes * 16))
        return;
    // Keeps the top bits of an 8-bit level and moves them into place: 200 in 5 bits is 25, and at
    // shift 11 that is 0xc800. A channel with no bits adds nothing.
    auto channel = [](uint32_t v, uint8_t bits, uint8_t shift) {
        return bits ? ((v >> (8 - bits)) & ((1u << bits) - 1)) << shift : 0;
    };
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 256; x++) {
            uint32_t px = channel(x, d.red_bits, d.red_shift) |
                          channel(255 - x, d.green_bits, d.green_shift) |
                          channel(y * 16, d.blue_bits, d.blue_shift);
            volatile uint8_t *p = (volatile uint8_t *)(base + (uint64_t)y * d.fb_line_bytes + x * bytes);
            // Pixels are written byte by byte, lowest first, so one loop serves each depth from
            // one to four bytes.
            for (unsigned i = 0; i < bytes; i++)
                p[i] = (uint8_t)(px >> (8 * i));
        }
    report_text("fb_pattern", "drawn");
    for (;;)
        asm volatile("cli; hlt");
}

}  // namespace

void report_uefi_extras(uint64_t block_phys)
{
    if (!block_from_uefi(block_phys))
        return;
    const boot_info_block *bp = (const boot_info_block *)block_phys;
    report_decimal("secure_boot", bp->secure_boot_mode);

    uint64_t initrd = boot_info_initrd_addr(bp), initrd_size = boot_info_initrd_size(bp);
    // Without a readable initrd the line is left out altogether, unlike the tables below, which
    // report "none".
    if (readable(initrd, initrd_size))
        report_digest("initrd_sha256", (const uint8_t *)initrd, initrd_size);

    uint64_t systab = boot_info_efi_systab(&bp->efi_handoff_info);
    const char *tag = bp->efi_handoff_info.loader_tag;
    bool efi32 = tag[0] == 'E' && tag[1] == 'L' && tag[2] == '3' && tag[3] == '2';
    uint64_t t = config_table(systab, efi32, INITRD_TABLE);
    // A table that was not found comes back as 0, which readable() refuses, so it takes the same
    // branch as one out of reach. Two 64-bit values are read, hence 16 bytes.
    if (readable(t, 16)) {
        char value[48];
        char *o = put_hex(value, rd64((const uint8_t *)t));
        *o++ = ',';
        put_hex(o, rd64((const uint8_t *)t + 8));
        report_text("initrd_table", value);
    } else {
        report_text("initrd_table", "none");
    }

    t = config_table(systab, efi32, SEED_TABLE);
    if (readable(t, 4))
        report_decimal("seed_table_size", rd32((const uint8_t *)t));
    else
        report_text("seed_table_size", "none");

    report_event_log(config_table(systab, efi32, EVENT_LOG_TABLE));
    uint8_t pcr[32];
    if (tpm_read_pcr9(pcr)) {
        char text[65];
        hex_bytes(text, pcr, 32);
        report_text("tpm_pcr9", text);
    } else {
        report_text("tpm_pcr9", "none");
    }

    report_rom_nodes(bp);
    report_pci_bridges();
    // Has to stay last: once the pattern is drawn the processor halts, so neither later facts nor
    // the final result line would be sent.
    if (cmdline_has(bp, "fb_hold"))
        draw_pattern_and_hold(bp->display_info);
}

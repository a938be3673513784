// The record formats of the initrd, graphics, measurement and quirk steps,
// with no firmware call: option-name scanning, display_info from a mode, the
// tagged event's bytes, event-log record sizes, SMBIOS strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/uefi/stub_fixture.h"
#include "uefi_stub/event_log_format.h"
#include "uefi_stub/graphics_modes.h"
#include "uefi_stub/initrd_names.h"
#include "uefi_stub/smbios_apple.h"

namespace {

// ---------------------------------------------------------------------------
// initrd= names

std::vector<std::u16string> scan_names(const std::u16string &text)
{
    // The scanner moves pos forward itself; the loop only hands it back, so a position that did
    // not advance would find the same name again.
    std::vector<std::u16string> names;
    u32 pos = 0;
    u16 name[INITRD_NAME_UNITS];
    // The length passed below is 7, the units of the word without its terminating NUL.
    const char16_t word[] = u"initrd=";
    while (initrd_option_next_name((const u16 *)text.data(), (u32)text.size(), (const u16 *)word, 7, &pos,
                                   name)) {
        // The buffer is reused on the next call, so the name is copied here, up to the NUL the
        // scanner must have written.
        names.emplace_back((const char16_t *)name);
        EXPECT_LE(pos, text.size());
    }
    return names;
}

using InitrdNames = StubTest;

TEST_F(InitrdNames, ScanTable)
{
    struct row {
        std::string text;
        std::vector<std::string> names;
    } rows[] = {
        {"initrd=\\a.img initrd=/b.img", {"a.img", "b.img"}},
        {"root=/dev/sda initrd=//\\x/y.img quiet", {"x/y.img"}},
        {"quiet initrd=", {}},                // nothing follows the word
        {"quiet initrd= ", {""}},             // an empty name goes on
        {"xinitrd=a.img", {"a.img"}},         // a plain substring search
        {"initrd=a\tb\rc\nd", {"a\tb\rc"}},   // tab and CR are part of the name
        {"initrd=\"q.img\"", {"\"q.img\""}},  // quotes mean nothing
        {"initrd=a", {"a"}},
        {"", {}},
    };
    for (const auto &r : rows) {
        std::vector<std::u16string> want;
        for (const auto &n : r.names)
            want.push_back(ascii16(n));
        EXPECT_EQ(scan_names(ascii16(r.text)), want) << r.text;
    }
}

TEST_F(InitrdNames, NulEndsNameAndTextMayHoldMore)
{
    std::u16string text = ascii16("initrd=a.img");
    text.push_back(0);
    text += ascii16("initrd=b.img");
    EXPECT_EQ(scan_names(text), (std::vector<std::u16string>{u"a.img", u"b.img"}));
}

TEST_F(InitrdNames, LongNameCutAt255AndScanResumesInside)
{
    std::u16string text = ascii16("initrd=") + std::u16string(255, u'x') + ascii16("initrd=tail");
    auto names = scan_names(text);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], std::u16string(255, u'x'));
    EXPECT_EQ(names[1], u"tail");

    std::u16string longer = ascii16("initrd=") + std::u16string(300, u'y');
    names = scan_names(longer);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].size(), 255u);
}

TEST_F(InitrdNames, PathNodeTextStaysTerminated)
{
    // A node whose text alone fills 600 bytes: cut to 255 units.
    std::vector<u8> node(4 + 600);
    node[0] = EFI_DEVICE_PATH_MEDIA;
    node[1] = EFI_DEVICE_PATH_MEDIA_FILE_PATH;
    node[2] = (u8)node.size();
    node[3] = (u8)(node.size() >> 8);
    for (size_t i = 4; i < node.size(); i += 2)
        node[i] = 'p';
    u16 name[INITRD_NAME_UNITS];
    std::memset(name, 0xff, sizeof name);
    initrd_name_from_path_node(node.data(), name);
    EXPECT_EQ(std::u16string((const char16_t *)name), std::u16string(255, u'p'));

    const u8 short_node[] = {4, 4, 10, 0, '\\', 0, 'a', 0, 0, 0};
    initrd_name_from_path_node(short_node, name);
    EXPECT_EQ(std::u16string((const char16_t *)name), u"\\a");

    initrd_name_to_backslashes(name);
    u16 slashes[] = {'/', 'a', '/', 'b', 0};
    initrd_name_to_backslashes(slashes);
    EXPECT_EQ(std::u16string((const char16_t *)slashes), u"\\a\\b");
}

// ---------------------------------------------------------------------------
// display_info

using GraphicsModes = StubTest;

TEST_F(GraphicsModes, PixelBitsAndMasks)
{
    EXPECT_EQ(pixel_bits_from_masks(PIXEL_RGB_RESERVED_8BIT, 0, 0, 0, 0), 32);
    EXPECT_EQ(pixel_bits_from_masks(PIXEL_BLT_ONLY, 0, 0, 0, 0), 32);
    EXPECT_EQ(pixel_bits_from_masks(PIXEL_BIT_MASK, 0, 0, 0, 0), 0);
    EXPECT_EQ(pixel_bits_from_masks(PIXEL_BIT_MASK, 0xf800, 0x07e0, 0x001f, 0), 16);
    EXPECT_EQ(pixel_bits_from_masks(PIXEL_BIT_MASK, 0xff0000, 0xff00, 0xff, 0), 24);
    EXPECT_EQ(pixel_bits_from_masks(PIXEL_BIT_MASK, 0xff000000, 0, 0, 0x100), 24);  // span, not count
    u8 pos = 9, width = 9;
    mask_position_and_width(0, &pos, &width);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(width, 0);
    mask_position_and_width(0x80000000, &pos, &width);
    EXPECT_EQ(pos, 31);
    EXPECT_EQ(width, 1);
}

// One graphics mode and the display_info it must produce. The rows are initialised by position, so
// a field added or moved here shifts the values in the table below.
struct fb_expect {
    const char *what;
    efi_gop_mode_info info;
    u64 base;
    u16 depth, line_bytes;
    // Bits then shift, for red, green, blue and padding in turn.
    u8 rb, rs, gb, gs, bb, bs, pb, ps;
    u32 caps;
};

TEST_F(GraphicsModes, DisplayInfoTable)
{
    const fb_expect rows[] = {
        {"rgb",
         {0, 1024, 768, PIXEL_RGB_RESERVED_8BIT, {}, 1024},
         0x80000000,
         32,
         4096,
         8,
         0,
         8,
         8,
         8,
         16,
         8,
         24,
         1},
        {"bgr",
         {0, 800, 600, PIXEL_BGR_RESERVED_8BIT, {}, 832},
         0xc0000000,
         32,
         3328,
         8,
         16,
         8,
         8,
         8,
         0,
         8,
         24,
         1},
        {"565",
         {0, 640, 480, PIXEL_BIT_MASK, {0xf800, 0x07e0, 0x001f, 0}, 640},
         0xd0000000,
         16,
         1280,
         5,
         11,
         6,
         5,
         5,
         0,
         0,
         0,
         1},
        {"above 4 GiB",
         {0, 1280, 1024, PIXEL_BGR_RESERVED_8BIT, {}, 1280},
         0x8000000000ull,
         32,
         5120,
         8,
         16,
         8,
         8,
         8,
         0,
         8,
         24,
         3},
    };
    for (const auto &r : rows) {
        display_info di{};
        display_info_from_mode(&di, &r.info, r.base);
        SCOPED_TRACE(r.what);
        EXPECT_EQ(di.display_kind, DISPLAY_EFI_FB);
        EXPECT_EQ(di.fb_width, r.info.horizontal_resolution);
        EXPECT_EQ(di.fb_height, r.info.vertical_resolution);
        EXPECT_EQ(di.fb_depth, r.depth);
        EXPECT_EQ(di.fb_line_bytes, r.line_bytes);
        EXPECT_EQ(di.fb_size, (u32)r.line_bytes * r.info.vertical_resolution);
        EXPECT_EQ(di.fb_base_low, (u32)r.base);
        EXPECT_EQ(di.fb_base_high, (u32)(r.base >> 32));
        EXPECT_EQ(di.fb_pages, 1);
        EXPECT_EQ(di.fb_caps, r.caps);
        EXPECT_EQ(di.red_bits, r.rb);
        EXPECT_EQ(di.red_shift, r.rs);
        EXPECT_EQ(di.green_bits, r.gb);
        EXPECT_EQ(di.green_shift, r.gs);
        EXPECT_EQ(di.blue_bits, r.bb);
        EXPECT_EQ(di.blue_shift, r.bs);
        EXPECT_EQ(di.pad_bits, r.pb);
        EXPECT_EQ(di.pad_shift, r.ps);
        EXPECT_EQ(di.text_cols, 0);  // untouched
    }
}

// ---------------------------------------------------------------------------
// Tagged events

using EventFormat = StubTest;

TEST_F(EventFormat, TaggedEventGoldenBytes)
{
    const u8 initrd_event[] = {0x27, 0,   0,   0,   14,  0,    0,    0,    1,    0,   9,   0,   0,
                               0,    6,   0,   0,   0,   0xec, 0x22, 0x3b, 0x8f, 13,  0,   0,   0,
                               'T',  'o', 'v', 'r', 'a', ' ',  'i',  'n',  'i',  't', 'r', 'd', 0};
    const char options_text[] = "LOADED_IMAGE::LoadOptions";
    std::vector<u8> options_event = {0x34, 0, 0, 0, 14, 0,    0,    0,    1,    0,  0x1f, 0, 0,
                                     0,    6, 0, 0, 0,  0xed, 0x22, 0x3b, 0x8f, 26, 0,    0, 0};
    options_event.insert(options_event.end(), options_text, options_text + sizeof options_text);

    struct {
        u32 id, index;
        std::vector<u8> want;
    } rows[] = {
        {TAGGED_EVENT_INITRD, 9, {initrd_event, initrd_event + sizeof initrd_event}},
        {TAGGED_EVENT_LOAD_OPTIONS, 0x1f, options_event},
    };
    for (const auto &r : rows) {
        const tagged_event_row *row = tagged_event_row_for(r.id);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->pcr_index, 9u);
        std::vector<u8> buf(tagged_event_bytes(row) + 8, 0xcc);
        tagged_event_fill((tagged_event *)buf.data(), row, r.index);
        EXPECT_EQ(std::vector<u8>(buf.begin(), buf.begin() + tagged_event_bytes(row)), r.want);
        EXPECT_EQ(buf[tagged_event_bytes(row)], 0xcc);  // nothing written beyond
    }
    EXPECT_EQ(tagged_event_row_for(2), nullptr);
}

// ---------------------------------------------------------------------------
// Event-log record sizes

struct log_builder {
    // Fields are appended low byte first. Appending may move the storage, so positions are kept as
    // offsets and not as pointers.
    std::vector<u8> bytes;
    void u8v(u8 v) { bytes.push_back(v); }
    void u16v(u16 v) { u8v((u8)v), u8v((u8)(v >> 8)); }
    void u32v(u32 v) { u16v((u16)v), u16v((u16)(v >> 16)); }
    void fill(size_t n, u8 v = 0) { bytes.insert(bytes.end(), n, v); }

    // The log's header event as a TCG 1.2 record listing the algorithms.
    void spec_id(const std::vector<std::pair<u16, u16>> &algs)
    {
        // Tests pass the start of the log as the header event, so this has to be the first record
        // written.
        u32pcr_type(0, EV_NO_ACTION);
        fill(20);
        // The event size is not known yet: a zero holds its place, and the real value is copied in
        // at this offset at the end.
        size_t size_at = bytes.size();
        u32v(0);
        const char sig[16] = "Spec ID Event03";
        bytes.insert(bytes.end(), sig, sig + 16);
        u32v(0);                         // platform class
        u8v(0), u8v(2), u8v(0), u8v(2);  // versions, uintn size
        u32v((u32)algs.size());
        for (auto [id, size] : algs)
            u16v(id), u16v(size);
        u8v(0);  // vendor info size
        // The size field does not count itself, hence the 4. With two algorithms the event is 16 +
        // 4 + 4 + 4 + 8 + 1 = 37 bytes.
        u32 event_size = (u32)(bytes.size() - size_at - 4);
        std::memcpy(&bytes[size_at], &event_size, 4);
    }
    void u32pcr_type(u32 pcr, u32 type) { u32v(pcr), u32v(type); }
    // A crypto-agile record with the given digests and event bytes.
    size_t event2(u32 type, const std::vector<std::pair<u16, u16>> &digests, u32 event_bytes)
    {
        size_t at = bytes.size();
        u32pcr_type(9, type);
        u32v((u32)digests.size());
        // A digest is stored as its id and then its bytes, with no length. A reader can step over
        // it only by looking the id up in the header event's list.
        for (auto [id, size] : digests)
            u16v(id), fill(size, 0xab);
        u32v(event_bytes);
        fill(event_bytes, 0x5a);
        return at;
    }
};

constexpr u16 SHA1 = 4, SHA256 = 0xb;

TEST_F(EventFormat, CryptoAgileSizes)
{
    log_builder log;
    log.spec_id({{SHA1, 20}, {SHA256, 32}});
    size_t first = log.event2(EV_EVENT_TAG, {{SHA1, 20}, {SHA256, 32}}, 39);
    size_t unknown = log.event2(EV_EVENT_TAG, {{SHA1, 20}, {0x12, 48}}, 4);
    size_t one_digest = log.event2(EV_EVENT_TAG, {{SHA256, 32}}, 4);
    size_t empty = log.event2(0, {{SHA1, 20}, {SHA256, 32}}, 0);
    size_t no_data = log.event2(EV_NO_ACTION, {{SHA256, 32}, {SHA1, 20}}, 0);
    const u8 *l = log.bytes.data();

    EXPECT_EQ(crypto_agile_event_size(l + first, l), 12u + 22 + 34 + 4 + 39);
    EXPECT_EQ(crypto_agile_event_size(l + unknown, l), 0u);
    EXPECT_EQ(crypto_agile_event_size(l + one_digest, l), 0u);  // count differs
    EXPECT_EQ(crypto_agile_event_size(l + empty, l), 0u);
    EXPECT_EQ(crypto_agile_event_size(l + no_data, l), 12u + 34 + 22 + 4);  // order free

    // Not the log's header event: nothing can be sized.
    std::vector<u8> bad = log.bytes;
    bad[32] = 'X';
    EXPECT_EQ(crypto_agile_event_size(bad.data() + first, bad.data()), 0u);

    // The log's size runs to the end of its last record.
    u64 loc = (u64)(uintptr_t)l;
    EXPECT_EQ(event_log_bytes(loc, loc + first, 2), first + crypto_agile_event_size(l + first, l));
    EXPECT_EQ(event_log_bytes(loc, 0, 2), 0u);
}

TEST_F(EventFormat, Tcg12LogAndFinalEvents)
{
    log_builder log;
    log.u32pcr_type(0, 8);
    log.fill(20);
    log.u32v(10);
    log.fill(10);
    size_t last = log.bytes.size();
    log.u32pcr_type(9, 6);
    log.fill(20);
    log.u32v(7);
    log.fill(7);
    u64 loc = (u64)(uintptr_t)log.bytes.data();
    EXPECT_EQ(event_log_bytes(loc, loc + last, 1), log.bytes.size());

    log_builder agile;
    agile.spec_id({{SHA256, 32}});
    log_builder fin;
    fin.event2(EV_EVENT_TAG, {{SHA256, 32}}, 5);
    fin.event2(EV_EVENT_TAG, {{SHA256, 32}}, 9);
    fin.event2(0, {{SHA256, 32}}, 0);  // sizes as 0: the walk stops here
    fin.event2(EV_EVENT_TAG, {{SHA256, 32}}, 1);
    const u8 *f = fin.bytes.data();
    u32 one = 12 + 34 + 4;
    EXPECT_EQ(final_events_bytes(f, 0, agile.bytes.data()), 0u);
    EXPECT_EQ(final_events_bytes(f, 1, agile.bytes.data()), one + 5);
    EXPECT_EQ(final_events_bytes(f, 2, agile.bytes.data()), 2 * one + 14);
    EXPECT_EQ(final_events_bytes(f, 4, agile.bytes.data()), 2 * one + 14);
}

// ---------------------------------------------------------------------------
// SMBIOS strings and the Apple machine list

using Smbios = StubTest;

TEST_F(Smbios, StringNumbering)
{
    const u8 record[] = {1, 8, 0, 0, 1, 2, 3, 0, 'A', 'c', 'm', 'e', 0, 'B', 'o', 'x', 0, 0};
    struct {
        u8 number;
        const char *want;
    } rows[] = {{0, nullptr}, {1, "Acme"}, {2, "Box"}, {3, nullptr}, {200, nullptr}};
    for (const auto &r : rows) {
        const char *got = smbios_record_string(record, &r.number);
        if (r.want)
            EXPECT_STREQ(got, r.want) << (int)r.number;
        else
            EXPECT_EQ(got, nullptr) << (int)r.number;
    }
    const u8 one = 1;
    const u8 no_strings[] = {1, 4, 0, 0, 0, 0};
    EXPECT_EQ(smbios_record_string(no_strings, &one), nullptr);
    EXPECT_EQ(smbios_record_string(nullptr, &one), nullptr);
}

TEST_F(Smbios, AppleModelList)
{
    EXPECT_TRUE(apple_set_os_model_listed("MacBookPro11,3"));
    EXPECT_TRUE(apple_set_os_model_listed("MacBookPro16,4"));
    EXPECT_FALSE(apple_set_os_model_listed("MacBookPro16,2"));
    EXPECT_FALSE(apple_set_os_model_listed("MacBookPro11,3 "));
    EXPECT_FALSE(apple_set_os_model_listed("MacBookPro11"));
}

using PciRom = StubTest;

TEST_F(PciRom, SizeRule)
{
    EXPECT_FALSE(pci_rom_size_taken(0));
    EXPECT_TRUE(pci_rom_size_taken(1));
    EXPECT_TRUE(pci_rom_size_taken(0x1000000));
    EXPECT_FALSE(pci_rom_size_taken(0x1000001));
}

}  // namespace

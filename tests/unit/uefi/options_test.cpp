// The command line from the load options, EFI_LOAD_OPTION records, the
// stub's options, the frame-buffer request and the KASLR-disabling search.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/phys_mem.h"
#include "tests/fakes/uefi/fake_platform.h"
#include "tests/fakes/uefi/stub_fixture.h"
#include "uefi_stub/efi_tcg_defs.h"
#include "uefi_stub/stub_console.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/stub_state.h"

namespace {

using bytes = std::vector<u8>;

// An EFI_LOAD_OPTION around optional data.
bytes load_option(u32 attributes, const std::u16string &description, const bytes &path, const bytes &optional,
                  int path_length_delta = 0)
{
    // The record is a 32-bit attribute word, a 16-bit path length, the description with its
    // terminator, the device path and then the optional data. Both numbers are little-endian,
    // which makes the fixed head six bytes long.
    bytes b = {(u8)attributes, (u8)(attributes >> 8), (u8)(attributes >> 16), (u8)(attributes >> 24)};
    // The delta falsifies only the stored length, not the path bytes. With good_path, 14 bytes
    // long, a delta of 2 stores 16 and so claims two bytes of the optional data as path.
    u16 path_len = (u16)(path.size() + path_length_delta);
    b.push_back((u8)path_len);
    b.push_back((u8)(path_len >> 8));
    bytes d = utf16_bytes(description + u'\0');
    b.insert(b.end(), d.begin(), d.end());
    b.insert(b.end(), path.begin(), path.end());
    b.insert(b.end(), optional.begin(), optional.end());
    return b;
}

// A file-path node for "\\k" and the end node.
const bytes good_path = {4, 4, 10, 0, '\\', 0, 'k', 0, 0, 0, 0x7f, 0xff, 4, 0};

class LoadOptions : public StubWidthTest {
protected:
    // Passes the bytes through the fake's loaded image, so the whole route from raw options to
    // command line runs. A null result is reported as a failure and then replaced by an empty
    // string, because std::string must not be built from null.
    std::string cmdline_of(const bytes &options)
    {
        g_uefi.set_load_options(options);
        char *c = load_options_to_cmdline((const void *)(uintptr_t)g_uefi.loaded_image());
        EXPECT_NE(c, nullptr);
        return c ? std::string(c) : std::string();
    }
};
STUB_BOTH_WIDTHS(LoadOptions);

TEST_P(LoadOptions, TextBecomesTheCommandLine)
{
    // U+1F600 as a surrogate pair, which must become one four-byte UTF-8 sequence.
    std::u16string pair = u"\xd83d\xde00";
    // A newline or a NUL ends the command line. A high surrogate with nothing after it is dropped,
    // while a lone low surrogate turns into U+FFFD, the bytes ef bf bd.
    struct row {
        std::u16string text;
        std::string cmdline;
    } rows[] = {
        {u"root=/dev/sda quiet", "root=/dev/sda quiet"},
        {u"a\nb", "a"},
        {std::u16string(u"x\0y", 3), "x"},
        {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
        {u"s=" + pair, "s=\xf0\x9f\x98\x80"},
        {u"end" + std::u16string(1, 0xd83d), "end"},
        {u"lo" + std::u16string(1, 0xde00) + u"x", "lo\xef\xbf\xbdx"},
        {u"", ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(cmdline_of(utf16_bytes(r.text)), r.cmdline);
    // An odd last byte is ignored.
    bytes odd = utf16_bytes(u"ab");
    // Five bytes now: the 'c' would be half of a third UTF-16 unit.
    odd.push_back('c');
    EXPECT_EQ(cmdline_of(odd), "ab");
}

TEST_P(LoadOptions, LongTextsAreCutAtWhiteSpaceOutsideQuotes)
{
    std::string text;
    // Spaces fall at 99, 199 and so on. The last one inside the 2047-byte limit is at 1999, so the
    // cut keeps the bytes 0 to 1998 and drops the space itself.
    for (int i = 0; i < 4100; i++)
        text += i % 100 == 99 ? ' ' : 'a';
    std::string c = cmdline_of(utf16_bytes(ascii16(text)));
    EXPECT_EQ(c, text.substr(0, 1999));
    EXPECT_NE(g_uefi.console_utf8().find("ERROR: Command line is too long: truncated to 1999 bytes\r\n"),
              std::string::npos);

    g_uefi.console.clear();
    // The only space, at index 1001, lies inside the quotes and is no place to cut. With no other
    // white space in reach nothing can be kept, and the result is empty rather than a broken
    // argument.
    std::string quoted = "\"" + std::string(1000, 'q') + " " + std::string(1999, 'q') + "\"";
    EXPECT_EQ(cmdline_of(utf16_bytes(ascii16(quoted))), "");
    EXPECT_NE(g_uefi.console_utf8().find("truncated to 0 bytes"), std::string::npos);

    // Exactly 2047 bytes fit whole.
    g_uefi.console.clear();
    std::string full(2047, 'f');
    EXPECT_EQ(cmdline_of(utf16_bytes(ascii16(full))), full);
    EXPECT_EQ(g_uefi.console_utf8(), "");
}

TEST_P(LoadOptions, NullOptionsGiveAnEmptyLineAndAreNotRead)
{
    g_platform.install_tcg2();
    g_uefi.set_load_options_raw(0, 64);
    char *c = load_options_to_cmdline((const void *)(uintptr_t)g_uefi.loaded_image());
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "");
    EXPECT_TRUE(g_platform.measurements.empty());
}

TEST_P(LoadOptions, RawOptionsAreMeasuredBeforeUnwrapping)
{
    g_platform.install_tcg2();
    bytes rec = load_option(1, u"Linux", good_path, utf16_bytes(u"root=/dev/vda"));
    EXPECT_EQ(cmdline_of(rec), "root=/dev/vda");
    ASSERT_EQ(g_platform.measurements.size(), 1u);
    const fake_measurement &m = g_platform.measurements[0];
    EXPECT_EQ(m.length, rec.size());
    EXPECT_EQ(m.data, rec);
    const tagged_event *event = (const tagged_event *)m.event.data();
    EXPECT_STREQ(event->text, "LOADED_IMAGE::LoadOptions");
}

// Network boot entries carry a 37-byte MAC node, which leaves the optional
// data at an odd address; raw options may sit at one too. The sanitizer
// stops on any u16 load from there.
TEST_P(LoadOptions, TextAtAnOddAddress)
{
    std::u16string text = u"ip=dhcp caf\u00e9 \u20ac \xd83d\xde00";
    std::string want = "ip=dhcp caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
    bytes mac_node(37, 0x5a);
    mac_node[0] = 3, mac_node[1] = 11, mac_node[2] = 37, mac_node[3] = 0;
    bytes path = mac_node;
    path.insert(path.end(), {0x7f, 0xff, 4, 0});
    bytes rec = load_option(1, u"PXE", path, utf16_bytes(text));
    ASSERT_EQ((rec.size() - text.size() * 2) % 2, 1u);
    EXPECT_EQ(cmdline_of(rec), want);

    bytes raw = utf16_bytes(text);
    u64 at = g_uefi.alloc_firmware(raw.size() + 1) + 1;
    std::memcpy(phys_mem_ptr(at), raw.data(), raw.size());
    g_uefi.set_load_options_raw(at, (u32)raw.size());
    char *c = load_options_to_cmdline((const void *)(uintptr_t)g_uefi.loaded_image());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c), want);
}

TEST_P(LoadOptions, LoadOptionRecordsAreUnwrappedWithTwoWarningsOnce)
{
    bytes rec = load_option(1, u"Linux", good_path, utf16_bytes(u"console=ttyS0"));
    EXPECT_EQ(cmdline_of(rec), "console=ttyS0");
    std::string warnings =
        "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
        "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";
    EXPECT_EQ(g_uefi.console_utf8(), warnings);
    // The second conversion of the same record must still unwrap it but print nothing, since the
    // warnings appear only the first time.
    g_uefi.console.clear();
    EXPECT_EQ(cmdline_of(rec), "console=ttyS0");
    EXPECT_EQ(g_uefi.console_utf8(), "");
    // No optional data: an empty command line.
    EXPECT_EQ(cmdline_of(load_option(0x1f09, u"", good_path, {})), "");
}

TEST_P(LoadOptions, RecordsThatDoNotQualifyAreLeftAlone)
{
    bytes opt = utf16_bytes(u"x");
    // A path node starts with type, subtype and a 16-bit length that includes these four bytes. A
    // length of 3 is therefore impossible, and 0x40 runs past a record of only 18 bytes. The last
    // path is a well-formed node after which the path stops without an end node.
    bytes short_node = {4, 4, 3, 0, 0x7f, 0xff, 4, 0};
    bytes past_end = {4, 4, 0x40, 0, 0x7f, 0xff, 4, 0};
    bytes no_end = {4, 4, 4, 0};
    // Each record breaks one condition. Attribute 0x2 disqualifies a record, whereas 0x1f09 in the
    // previous test is accepted.
    struct row {
        const char *why;
        bytes rec;
    } rows[] = {
        {"attribute 0x2", load_option(2, u"L", good_path, opt)},
        {"path length off by two", load_option(1, u"L", good_path, opt, 2)},
        {"node shorter than its head", load_option(1, u"L", short_node, opt)},
        {"node beyond the record", load_option(1, u"L", past_end, {})},
        {"no end node", load_option(1, u"L", no_end, {})},
    };
    for (const row &r : rows) {
        const void *p = r.rec.data();
        u32 size = (u32)r.rec.size();
        // Called directly, because pointer and size are both in and out parameters and a rejected
        // record must leave the two as they were.
        unwrap_load_option_descriptor(&p, &size);
        EXPECT_EQ(p, r.rec.data()) << r.why;
        EXPECT_EQ(size, r.rec.size()) << r.why;
    }
    // An unterminated description, and records under six bytes.
    bytes unterminated = {1, 0, 0, 0, 0, 0, 'L', 0, 'x', 0};
    // At ten bytes the head is complete but the description has no terminator before the end. Five
    // bytes are less than the fixed head, and zero is the empty case.
    for (u32 n : {10u, 5u, 0u}) {
        const void *p = unterminated.data();
        u32 size = n;
        unwrap_load_option_descriptor(&p, &size);
        EXPECT_EQ(p, unterminated.data());
        EXPECT_EQ(size, n);
    }
    EXPECT_EQ(g_uefi.console_utf8(), "");
}

// Damaged records and random texts, each in a buffer of exactly its size so
// that the sanitizer sees any read beyond it.
using LoadOptionsRandom = StubTest;

TEST_F(LoadOptionsRandom, NothingIsReadBeyondTheOptions)
{
    u64 state = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const bytes base = load_option(1, u"Linux", good_path, utf16_bytes(u"root=/dev/vda quiet"));
    for (int i = 0; i < 3000; i++) {
        bytes rec = base;
        for (int k = next() % 4; k >= 0; k--)
            rec[next() % rec.size()] = (u8)next();
        rec.resize(next() % (rec.size() + 1));
        u8 *exact = new u8[rec.size() + 1];
        std::memcpy(exact, rec.data(), rec.size());
        const void *p = rec.empty() ? nullptr : exact;
        u32 size = (u32)rec.size();
        unwrap_load_option_descriptor(&p, &size);
        if (p != exact || size != rec.size()) {
            // Unwrapped: the optional data is the record's tail.
            EXPECT_TRUE(size == 0 ? p == nullptr : (const u8 *)p + size == exact + rec.size());
        }
        delete[] exact;
    }
    for (int i = 0; i < 2000; i++) {
        size_t units = next() % 2600;
        u16 *text = new u16[units ? units : 1];
        for (size_t k = 0; k < units; k++) {
            static const u16 pick[] = {'a', ' ', '"', '\n', 0, 0xe9, 0x20ac, 0xd83d, 0xde00, 0x7f, 0xffff};
            text[k] = next() % 3 ? (u16)('a' + next() % 26) : pick[next() % 11];
        }
        g_uefi.set_load_options_raw((u64)(uintptr_t)text, (u32)(units * 2));
        char *c = load_options_to_cmdline((const void *)(uintptr_t)g_uefi.loaded_image());
        ASSERT_NE(c, nullptr);
        EXPECT_LE(std::strlen(c), STUB_CMDLINE_MAX);
        efi_free_pool(c);
        delete[] text;
    }
    EXPECT_TRUE(g_uefi.pool.empty());
}

TEST_P(LoadOptions, NoPoolNoCommandLine)
{
    g_uefi.fail_call("AllocatePool", EFI_OUT_OF_RESOURCES);
    g_uefi.set_load_options(utf16_bytes(u"quiet"));
    EXPECT_EQ(load_options_to_cmdline((const void *)(uintptr_t)g_uefi.loaded_image()), nullptr);
}

class StubOptions : public StubWidthTest {};
STUB_BOTH_WIDTHS(StubOptions);

TEST_P(StubOptions, ScanSetsTheRecord)
{
    struct row {
        const char *cmdline;
        stub_option_record want;
        s32 loglevel;
    } rows[] = {
        {"nokaslr noinitrd no5lvl", {0, 1, 0, 0, 0, 1, 1}, 5},
        {"nokaslr=0", {0, 1, 0, 0, 0, 0, 0}, 5},
        {"quiet", {}, 4},
        {"mem_encrypt", {}, 5},
        {"mem_encrypt=off,on", {1, 0, 0, 0, 0, 0, 0}, 5},
        {"mem_encrypt=off", {-1, 0, 0, 0, 0, 0, 0}, 5},
        {"mem_encrypt=maybe", {}, 5},
        {"efi=debug,nochunk", {0, 0, 1, 0, 0, 0, 0}, 10},
        {"efi=debug,nochunk efi=novamap", {}, 10},
        {"efi=nosoftreserve,disable_early_pci_dma", {0, 0, 0, 1, 1, 0, 0}, 5},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}, 5},
        {"efi=disable_early_pci_dma efi=nochunk", {0, 0, 1, 1, 0, 0, 0}, 5},
        {"efi", {}, 5},
        {"-- nokaslr", {}, 5},
        {"--=1 nokaslr", {0, 1, 0, 0, 0, 0, 0}, 5},
        {"\"nokaslr\"", {0, 1, 0, 0, 0, 0, 0}, 5},
        {"xnokaslr nokaslrx quiet=no", {}, 4},
        {"  \t no5lvl", {0, 0, 0, 0, 0, 0, 1}, 5},
    };
    for (const row &r : rows) {
        restart_stub_state();
        ASSERT_EQ(scan_cmdline_for_stub_options(r.cmdline), EFI_SUCCESS) << r.cmdline;
        const stub_option_record &o = stub_state.stub_options;
        EXPECT_EQ(o.mem_encrypt, r.want.mem_encrypt) << r.cmdline;
        EXPECT_EQ(o.nokaslr, r.want.nokaslr) << r.cmdline;
        EXPECT_EQ(o.nochunk, r.want.nochunk) << r.cmdline;
        EXPECT_EQ(o.disable_early_pci_dma, r.want.disable_early_pci_dma) << r.cmdline;
        EXPECT_EQ(o.nosoftreserve, r.want.nosoftreserve) << r.cmdline;
        EXPECT_EQ(o.noinitrd, r.want.noinitrd) << r.cmdline;
        EXPECT_EQ(o.no5lvl, r.want.no5lvl) << r.cmdline;
        EXPECT_EQ(stub_state.stub_loglevel, r.loglevel) << r.cmdline;
        EXPECT_EQ(soft_reserve_in_effect(), !r.want.nosoftreserve) << r.cmdline;
    }
    EXPECT_TRUE(g_uefi.pool.empty());
    EXPECT_EQ(scan_cmdline_for_stub_options(nullptr), EFI_SUCCESS);
}

TEST_P(StubOptions, OnlyTheFirst2047BytesAreScanned)
{
    std::string c = std::string(2040, 'x') + " nokaslr";
    ASSERT_EQ(scan_cmdline_for_stub_options(c.c_str()), EFI_SUCCESS);
    EXPECT_EQ(stub_state.stub_options.nokaslr, 0);
    ASSERT_EQ(scan_cmdline_for_stub_options((std::string(2030, 'x') + " nokaslr").c_str()), EFI_SUCCESS);
    EXPECT_EQ(stub_state.stub_options.nokaslr, 1);
}

TEST_P(StubOptions, ScanWithoutPoolReturnsTheStatus)
{
    g_uefi.fail_call("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(scan_cmdline_for_stub_options("nokaslr"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(stub_state.stub_options.nokaslr, 0);
}

TEST_P(StubOptions, FrameBufferRequests)
{
    struct row {
        const char *cmdline;
        graphics_option_record want;
    } rows[] = {
        {"video=efifb:1024x768-bgr,mode=0x3", {GRAPHICS_MODE, 3, 768, 1, 0}},
        {"video=efifb:800x600", {GRAPHICS_RESOLUTION, 800, 600, -1, 0}},
        {"video=efifb:800x600-32", {GRAPHICS_RESOLUTION, 800, 600, -1, 32}},
        {"video=efifb:800x600-rgb", {GRAPHICS_RESOLUTION, 800, 600, 0, 0}},
        {"video=efifb:800x600-288", {GRAPHICS_RESOLUTION, 800, 600, -1, 32}},
        {"video=efifb:800X600", {}},
        {"video=efifb:800x", {}},
        {"video=efifb:800x600-", {}},
        {"video=efifb:800x600-xyz", {}},
        {"video=efifb:800x600z", {}},
        {"video=efifb:list,bogus", {GRAPHICS_LIST, 0, 0, 0, 0}},
        {"video=efifb:auto", {GRAPHICS_AUTO, 0, 0, 0, 0}},
        {"video=efifb:autox,listy", {}},
        {"video=efifb:mode=010", {GRAPHICS_MODE, 8, 0, 0, 0}},
        {"video=efifb:mode=12x", {}},
        {"video=efifb:bogus,mode=7,", {GRAPHICS_MODE, 7, 0, 0, 0}},
        {"video=vesafb:mode=7", {}},
    };
    for (const row &r : rows) {
        restart_stub_state();
        ASSERT_EQ(scan_cmdline_for_stub_options(r.cmdline), EFI_SUCCESS);
        EXPECT_EQ(stub_state.graphics_option.kind, r.want.kind) << r.cmdline;
        EXPECT_EQ(stub_state.graphics_option.mode_or_width, r.want.mode_or_width) << r.cmdline;
        EXPECT_EQ(stub_state.graphics_option.height, r.want.height) << r.cmdline;
        EXPECT_EQ(stub_state.graphics_option.pixel_format, r.want.pixel_format) << r.cmdline;
        EXPECT_EQ(stub_state.graphics_option.depth, r.want.depth) << r.cmdline;
    }
}

using KaslrDisabling = StubTest;

TEST_F(KaslrDisabling, EveryOccurrenceAtAWordStartCounts)
{
    struct row {
        const char *cmdline;
        const char *found;
    } rows[] = {
        {"hugepages=4", "hugepages="},
        {"xhugepages=4", nullptr},
        {"quiet mem=1G", "mem="},
        {"xmem=1 mem=2", "mem="},
        {"memmap=1G$4G", "memmap="},
        {"a\tmemmap=1", "memmap="},
        {"xmemmap=1 xmem=2", nullptr},
        {"\"x mem=1\"", "mem="},
        {"-- mem=1", "mem="},
        {"memory=1 nokaslr", nullptr},
        {"", nullptr},
    };
    for (const row &r : rows) {
        stub_state.kaslr_disabling_option_found = nullptr;
        find_kaslr_disabling_option(r.cmdline);
        if (r.found)
            EXPECT_STREQ(stub_state.kaslr_disabling_option_found, r.found) << r.cmdline;
        else
            EXPECT_EQ(stub_state.kaslr_disabling_option_found, nullptr) << r.cmdline;
    }
    stub_state.kaslr_disabling_option_found = nullptr;
    find_kaslr_disabling_option(nullptr);
    EXPECT_EQ(stub_state.kaslr_disabling_option_found, nullptr);
}

using HasPrefix = StubTest;

TEST_F(HasPrefix, Cases)
{
    EXPECT_TRUE(has_prefix("efifb:auto", "efifb:"));
    EXPECT_TRUE(has_prefix("anything", ""));
    EXPECT_FALSE(has_prefix("efi", "efifb:"));
    EXPECT_FALSE(has_prefix("Efifb:", "efifb:"));
}

}  // namespace

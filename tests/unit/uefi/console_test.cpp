// The stub's console and logger: levels, truncation, UTF-8 to UTF-16 and
// the chunks that reach ConOut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/uefi/stub_fixture.h"
#include "uefi_stub/stub_console.h"

namespace {

class Console : public StubWidthTest {};
STUB_BOTH_WIDTHS(Console);

TEST_P(Console, LevelsDecideWhatPrints)
{
    struct row {
        const char *format;
        s32 loglevel;
        const char *printed;  // as UTF-8, CR LF for each line feed
        int result;
    } rows[] = {
        {STUB_LOG_WARN "WARNING: low\n", 5, "EFI stub: WARNING: low\r\n", 13},
        {STUB_LOG_ERR "ERROR: Failed to parse options\n", 5, "EFI stub: ERROR: Failed to parse options\r\n",
         31},
        {STUB_LOG_INFO "info\n", 6, "", 0},
        {STUB_LOG_INFO "info\n", 7, "EFI stub: info\r\n", 5},
        {STUB_LOG_DEBUG "DEBUG: d\n", 7, "", 0},
        {STUB_LOG_DEBUG "DEBUG: d\n", 8, "EFI stub: DEBUG: d\r\n", 9},
        // "quiet": warnings go, errors stay.
        {STUB_LOG_WARN "WARNING: w\n", 4, "", 0},
        {STUB_LOG_ERR "ERROR: e\n", 4, "EFI stub: ERROR: e\r\n", 9},
        // No marker: no level, no prefix, at any level of 0 or more.
        {"plain\n", 0, "plain\r\n", 6},
        {"plain\n", 10, "plain\r\n", 6},
        // A continuation has no level and no prefix either.
        {STUB_LOG_CONT "more\n", 0, "more\r\n", 5},
        // A marker with a digit beyond 7 is no marker.
        {"\0018x", 5, "\0018x", 3},
    };
    for (const row &r : rows) {
        g_uefi.console.clear();
        stub_state.stub_loglevel = r.loglevel;
        EXPECT_EQ(stub_log(r.format), r.result) << r.format + 1;
        EXPECT_EQ(g_uefi.console_utf8(), r.printed) << r.format + 1;
    }
}

TEST_P(Console, LongMessagesAreCut)
{
    std::string text(300, 'x');
    EXPECT_EQ(stub_log(STUB_LOG_ERR "%s", text.c_str()), -1);
    EXPECT_EQ(g_uefi.console_utf8(), "EFI stub: " + std::string(255, 'x') + "[Message truncated]\r\n");

    g_uefi.console.clear();
    std::string fits(255, 'y');
    EXPECT_EQ(stub_log("%s", fits.c_str()), 255);
    EXPECT_EQ(g_uefi.console_utf8(), fits);
}

TEST_P(Console, Utf8BecomesUtf16AndBadBytesShowAsThemselves)
{
    struct row {
        std::string text;
        std::u16string units;
    } rows[] = {
        {"\xc3\xa9", u"\u00e9"},
        {"\xc0\xaf", u"\u00c0\u00af"},            // overlong slash
        {"\xe0\x80\xaf", u"\u00e0\u0080\u00af"},  // overlong, three bytes
        {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},  // an encoded surrogate
        {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
        {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},  // above U+10FFFF
        {"\xe2\x82", u"\u00e2\u0082"},                      // cut short by the NUL
        {"\x80z", u"\u0080z"},                              // stray continuation byte
        {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"a\nb", u"a\r\nb"},
    };
    for (const row &r : rows) {
        g_uefi.console.clear();
        console_write_utf8(r.text.c_str());
        EXPECT_EQ(g_uefi.console, r.units) << r.text;
    }
}

TEST_P(Console, LongTextsGoOutInChunks)
{
    std::string text(300, 'a');
    console_write_utf8(text.c_str());
    std::vector<size_t> sizes;
    for (const auto &c : g_uefi.console_chunks)
        sizes.push_back(c.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{126, 126, 48}));

    // A CR LF pair and a surrogate pair never straddle two chunks.
    for (size_t lead = 124; lead <= 127; lead++) {
        g_uefi.console_chunks.clear();
        std::string t = std::string(lead, 'b') + "\n\xf0\x9f\x98\x80" + std::string(200, 'c');
        console_write_utf8(t.c_str());
        for (const auto &c : g_uefi.console_chunks) {
            EXPECT_LE(c.size(), 128u);
            EXPECT_NE(c.back(), u'\r') << lead;
            EXPECT_FALSE(c.back() >= 0xd800 && c.back() <= 0xdbff) << lead;
        }
    }
}

}  // namespace

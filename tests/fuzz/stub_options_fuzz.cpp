// The load options as the firmware hands them to the stub: raw UTF-16 text,
// or an EFI_LOAD_OPTION record around it whose device path may have any
// length (a 37-byte MAC node leaves the text at an odd address), at an even
// or odd address. The command line must be valid UTF-8 of the length the
// sizing rule gives, within 2047 bytes, NUL-terminated in a buffer of that
// size, and the same bytes as a plain reference conversion.
//
// The first input byte steers: bit 0 wraps the rest as OptionalData of a
// record, bits 1-6 the length of its one device-path node beyond the
// 4-byte head, bit 7 places the options at an odd address.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/efi/efi_tables.h"
#include "tests/fuzz/stub_fuzz_firmware.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/stub_options.h"

namespace {

using bytes = std::vector<u8>;

u32 unit(const bytes &b, size_t i) { return b[2 * i] | b[2 * i + 1] << 8; }

// The record test, written from the record's layout: Attributes within
// 0x1f09, a terminated Description, device-path nodes up to the end node
// spanning FilePathListLength. Gives the OptionalData, or the text itself.
bytes unwrapped(const bytes &b, bool *was_record)
{
    *was_record = false;
    if (b.size() < 6)
        return b;
    u32 attributes = b[0] | b[1] << 8 | b[2] << 16 | (u32)b[3] << 24;
    if (attributes & 0xffffe0f6)
        return b;
    size_t pos = 6;
    for (;;) {
        if (pos + 2 > b.size())
            return b;
        u32 c = b[pos] | b[pos + 1] << 8;
        pos += 2;
        if (c == 0)
            break;
    }
    size_t path = pos;
    for (;;) {
        if (pos + 4 > b.size())
            return b;
        size_t len = b[pos + 2] | b[pos + 3] << 8;
        if (len < 4 || len > b.size() - pos)
            return b;
        bool end = (b[pos] & 0x7f) == 0x7f && b[pos + 1] == 0xff;
        pos += len;
        if (end)
            break;
    }
    if (pos - path != (size_t)(b[4] | b[5] << 8))
        return b;
    *was_record = true;
    return bytes(b.begin() + pos, b.end());
}

bool high(u32 u) { return u >= 0xd800 && u <= 0xdbff; }
bool low(u32 u) { return u >= 0xdc00 && u <= 0xdfff; }

struct sizing {
    u32 cut;
    bool too_long;
};

// The sizing walk: line feed or NUL ends the text, white space outside
// quotes is where a long text may be cut, 2047 bytes at most.
sizing size_text(const bytes &t)
{
    size_t units = t.size() / 2;
    u32 len = 0, cut = 0;
    bool quoted = false;
    for (size_t i = 0; i < units; i++) {
        u32 c = unit(t, i);
        if (c == 0 || c == '\n')
            break;
        if (c < 0x80) {
            if (c == '"')
                quoted = !quoted;
            else if (std::isspace((int)c) && !quoted)
                cut = len;
            len += 1;
        } else if (c < 0x800) {
            len += 2;
        } else if (high(c)) {
            if (i + 1 == units)
                break;
            if (low(unit(t, i + 1))) {
                len += 4;
                i++;
            } else {
                len += 3;
            }
        } else {
            len += 3;
        }
        if (len > 2047)
            return {cut, true};
    }
    return {len, false};
}

void put_utf8(std::string &s, u32 cp)
{
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xc0 | cp >> 6);
        s += (char)(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        s += (char)(0xe0 | cp >> 12);
        s += (char)(0x80 | (cp >> 6 & 0x3f));
        s += (char)(0x80 | (cp & 0x3f));
    } else {
        s += (char)(0xf0 | cp >> 18);
        s += (char)(0x80 | (cp >> 12 & 0x3f));
        s += (char)(0x80 | (cp >> 6 & 0x3f));
        s += (char)(0x80 | (cp & 0x3f));
    }
}

// UTF-16 to UTF-8 within limit bytes, a character only when it fits whole;
// a high surrogate, paired or not, needs room for four. Sets *stopped_at_high
// when that last rule ended the text.
std::string convert(const bytes &t, u32 limit, bool *stopped_at_high)
{
    std::string s;
    size_t units = t.size() / 2;
    *stopped_at_high = false;
    for (size_t i = 0; i < units && s.size() < limit;) {
        u32 c = unit(t, i), room = limit - (u32)s.size();
        if (c == 0)
            break;
        u32 cp = c, n = c < 0x80 ? 1 : c < 0x800 ? 2 : 3, take = 1;
        if (high(c)) {
            if (room < 4) {
                *stopped_at_high = true;
                break;
            }
            if (i + 1 < units && low(unit(t, i + 1))) {
                cp = 0x10000 + ((c - 0xd800) << 10) + (unit(t, i + 1) - 0xdc00);
                n = 4;
                take = 2;
            } else {
                cp = 0xfffd;
            }
        } else if (low(c)) {
            cp = 0xfffd;
        }
        if (n > room)
            break;
        put_utf8(s, cp);
        i += take;
    }
    return s;
}

bool valid_utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        u8 b = (u8)s[i];
        size_t n = b < 0x80             ? 1
                   : (b & 0xe0) == 0xc0 ? 2
                   : (b & 0xf0) == 0xe0 ? 3
                   : (b & 0xf8) == 0xf0 ? 4
                                        : 0;
        if (n == 0 || i + n > s.size())
            return false;
        u32 cp = n == 1 ? b : b & (0x7f >> n);
        for (size_t k = 1; k < n; k++) {
            if (((u8)s[i + k] & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | ((u8)s[i + k] & 0x3f);
        }
        static const u32 least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    u8 steer = data[0];
    bytes text(data + 1, data + size);
    stub_fuzz::reset();

    bytes options = text;
    if (steer & 1) {
        // Attributes 1, Description "L", one node of 4 + n bytes, the end.
        u32 node = 4 + (steer >> 1 & 0x3f);
        options = {1, 0, 0, 0, (u8)(node + 4), 0, 'L', 0, 0, 0, 3, 11, (u8)node, 0};
        options.resize(10 + node, 0x5a);
        options.insert(options.end(), {0x7f, 0xff, 4, 0});
        options.insert(options.end(), text.begin(), text.end());
    }
    bool record;
    bytes want_text = unwrapped(options, &record);
    if ((steer & 1) && (!record || want_text != text))
        abort();

    // The options in a heap block of exactly their size.
    size_t odd = steer >> 7;
    u8 *block = (u8 *)std::malloc(options.size() + odd ? options.size() + odd : 1);
    if (!options.empty())
        std::memcpy(block + odd, options.data(), options.size());
    efi_loaded_image_t<u64> li{};
    li.load_options = options.empty() ? 0 : (u64)(uintptr_t)(block + odd);
    li.load_options_size = (u32)options.size();

    char *cmdline = load_options_to_cmdline(&li);
    if (!cmdline)
        abort();

    sizing z = size_text(want_text);
    bool stopped_at_high;
    std::string want = convert(want_text, z.cut, &stopped_at_high);
    u64 room = stub_fuzz::fw.pool.at((u64)(uintptr_t)cmdline);
    size_t n = strnlen(cmdline, room);
    if (room != (u64)z.cut + 1 || n == room || n > 2047)
        abort();  // the buffer the sizing gives, NUL-terminated inside it
    std::string got(cmdline, n);
    if (got != want || !valid_utf8(got))
        abort();
    // Short of the sizing only where a high surrogate found no room for four.
    if (n != z.cut && !stopped_at_high)
        abort();
    bool warned = stub_fuzz::fw.log.find("Command line is too long: truncated to " + std::to_string(z.cut) +
                                         " bytes\n") != std::string::npos;
    if (warned != z.too_long)
        abort();
    if (record !=
        (stub_fuzz::fw.log.find("LoadOptions is an EFI_LOAD_OPTION descriptor") != std::string::npos))
        abort();
    // The raw options are measured, before any unwrapping.
    if (!options.empty() &&
        (stub_fuzz::fw.measured.size() != 1 || stub_fuzz::fw.measured[0].first != li.load_options ||
         stub_fuzz::fw.measured[0].second != options.size()))
        abort();

    // The option scan of the line just made: its copy goes back to the pool.
    if (scan_cmdline_for_stub_options(cmdline) != EFI_SUCCESS)
        abort();
    efi_free_pool(cmdline);
    if (!stub_fuzz::fw.pool.empty())
        abort();
    std::free(block);
    return 0;
}

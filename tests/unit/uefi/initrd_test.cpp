// The initrd step against the fake firmware in both widths: the loader's
// LoadFile2 provider, "initrd=" files from the image's volume or a text
// device path, the page limits, the table, and nothing left behind when a
// load fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/uefi/stub_fixture.h"
#include "uefi_stub/initrd.h"
#include "uefi_stub/installed_tables.h"
#include "uefi_stub/stub_options.h"

namespace {

// Limits are the highest usable address, inclusive: SOFT is the last byte below 2 GiB, and HARD
// sets no bound.
constexpr u64 SOFT = 0x7fffffff;
constexpr u64 HARD = ~0ull;

class Initrd : public StubWidthTest {
protected:
    // Filled in by load(). It is reset before each case because a null value afterwards is how the
    // tests see that no initrd was installed.
    initrd_table *table = nullptr;
    u64 image_volume = 0;

    // Volume 1 becomes the device the image was loaded from, so plain names in "initrd=" are
    // looked up among the files added to volume 1. Cases in a loop call this again to start with
    // fresh firmware state.
    void SetUp() override
    {
        StubWidthTest::SetUp();
        show_information_messages();
        table = nullptr;
        image_volume = g_platform.add_volume(1);
        g_platform.set_image_device(image_volume);
    }

    void options(const std::u16string &text) { g_uefi.set_load_options(utf16_bytes(text)); }

    // Without with_image the stub gets a null loaded image, as on the handover entry, and so has
    // no options and no volume to read files from.
    efi_status load(u64 soft = SOFT, u64 hard = HARD, bool with_image = true)
    {
        const void *li = with_image ? (const void *)(uintptr_t)g_uefi.loaded_image() : nullptr;
        return load_initrd_image(li, soft, hard, &table);
    }

    // The installed table, checked against the configuration tables.
    void expect_table(const std::vector<u8> &want)
    {
        // A failed ASSERT leaves only this helper, not the test that called it, so a test that
        // reads table afterwards still runs on.
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(g_uefi.config_table(TOVRA_EFI_INITRD_MEDIA_GUID), (u64)(uintptr_t)table);
        EXPECT_EQ(table->size, want.size());
        EXPECT_EQ(bytes_at(table->base, table->size), want);
        // The initrd's pages and the table's pool, nothing else.
        EXPECT_EQ(pages_held(), 1u);
        EXPECT_EQ(pool_held(), 1u);
        EXPECT_EQ(g_platform.open_files(), 0u);
    }

    // The common end state for a failed load and for a boot without an initrd: no table, no memory
    // and no open file. It doesn't look at the status, which callers check themselves.
    void expect_nothing_left()
    {
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(g_uefi.config_table(TOVRA_EFI_INITRD_MEDIA_GUID), 0u);
        EXPECT_EQ(pages_held(), 0u);
        EXPECT_EQ(pool_held(), 0u);
        EXPECT_EQ(g_platform.open_files(), 0u);
    }
};

TEST_P(Initrd, FromLoadFile2Provider)
{
    // 5000 bytes need two pages, which is why the limit check below looks at base + 8191, the last
    // byte of the second page, and not at the last byte of data.
    std::vector<u8> data = pattern(5000, 3);
    g_platform.install_initrd_provider(data);
    // The named file exists and could be loaded, so the absence of any File.Open shows that the
    // provider takes precedence over the options.
    options(u"initrd=\\ignored.img");
    g_platform.add_file(1, u"ignored.img", {1, 2, 3});
    ASSERT_EQ(load(SOFT, 0x3fffffff), EFI_SUCCESS);
    expect_table(data);
    EXPECT_LE(table->base + 8191, 0x3fffffffu);  // the hard limit holds
    EXPECT_EQ(g_uefi.count_of("File.Open"), 0u);
    EXPECT_NE(console().find("EFI stub: Loaded initrd from TOVRA_EFI_INITRD_MEDIA_GUID device path\n"),
              std::string::npos);
}

TEST_P(Initrd, ProviderFailures)
{
    struct row {
        const char *what;
        bool noinitrd, first_call_succeeds;
        // The provider is called twice: the first call asks for the size, the second fetches the
        // data. Failing call 1 or call 2 therefore hits one step or the other.
        unsigned fail_load_file;  // nth LoadFile call that fails (0 none)
        efi_status want;
    } rows[] = {
        {"noinitrd", true, false, 0, EFI_SUCCESS},
        {"first call succeeds", false, true, 0, EFI_LOAD_ERROR},
        {"size query fails", false, false, 1, EFI_LOAD_ERROR},
        {"load fails", false, false, 2, EFI_LOAD_ERROR},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        g_platform.install_initrd_provider(pattern(100, 1), r.first_call_succeeds);
        if (r.fail_load_file)
            g_uefi.fail_call("LoadFile", EFI_DEVICE_ERROR, r.fail_load_file);
        // Has to follow SetUp. With this option the provider isn't called at all, and the result
        // is success without an initrd.
        stub_state.stub_options.noinitrd = r.noinitrd;
        EXPECT_EQ(load(), r.want);
        expect_nothing_left();
        if (r.noinitrd)
            EXPECT_EQ(g_uefi.count_of("LoadFile"), 0u);
        // The printed status is EFI_LOAD_ERROR with its 64-bit error bit in both widths, even
        // where the firmware call itself failed with EFI_DEVICE_ERROR.
        if (r.want)
            EXPECT_NE(console().find("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\n"),
                      std::string::npos);
    }
}

// A provider of 0 bytes counts as no provider: no pages are asked for, and
// the boot goes on as it would without one.
TEST_P(Initrd, EmptyProviderIsNoInitrd)
{
    for (bool with_image : {true, false}) {
        SetUp();
        SCOPED_TRACE(with_image ? "with loaded image" : "handover entry");
        g_platform.install_initrd_provider({});
        options(u"quiet");
        EXPECT_EQ(load(SOFT, HARD, with_image), EFI_SUCCESS);
        expect_nothing_left();
        EXPECT_EQ(g_uefi.count_of("AllocatePages"), 0u);
        EXPECT_EQ(console().find("ERROR"), std::string::npos) << console();
    }
    // The names in the options are the next source, as without a provider.
    SetUp();
    std::vector<u8> a = pattern(3000, 1);
    g_platform.add_file(1, u"a.img", a);
    g_platform.install_initrd_provider({});
    options(u"initrd=a.img");
    ASSERT_EQ(load(), EFI_SUCCESS);
    expect_table(a);
}

TEST_P(Initrd, FilesInOrderWithSeparatorsAndBackslashes)
{
    std::vector<u8> a = pattern(3000, 1), b = pattern(5000, 2);
    g_platform.add_file(1, u"a.img", a);
    g_platform.add_file(1, u"dir\\b.img", b);
    // Leading slashes and backslashes are dropped and the remaining slashes become backslashes, so
    // "//dir/b.img" is opened as "dir\b.img". The other words between the two options are skipped.
    options(u"root=/dev/vda initrd=\\a.img quiet initrd=//dir/b.img");
    ASSERT_EQ(load(), EFI_SUCCESS);
    std::vector<u8> both = a;
    // Files are joined in option order without padding: 3000 and 5000 bytes give a table size of
    // 8000.
    both.insert(both.end(), b.begin(), b.end());
    expect_table(both);
    EXPECT_EQ(g_platform.opened, (std::vector<std::u16string>{u"a.img", u"dir\\b.img"}));
    EXPECT_LE(table->base + table->size - 1, SOFT);
    EXPECT_NE(console().find("EFI stub: Loaded initrd from command line option\n"), std::string::npos);
}

TEST_P(Initrd, NoInitrdCases)
{
    // Each of these cases lets the boot go on: the load returns EFI_SUCCESS and installs no table.
    struct row {
        const char *what;
        std::u16string text;
        bool image_has_fs, with_image;
        // Null where the output must hold no error at all; otherwise a text that must appear
        // somewhere in it.
        const char *message;
    } rows[] = {
        {"word at the end", u"quiet initrd=", true, true, nullptr},
        {"zero-length file", u"initrd=empty.img", true, true, nullptr},
        {"no options", u"", true, true, nullptr},
        {"handover entry", u"initrd=a.img", true, false, nullptr},
        {"no file system on the image's volume", u"initrd=a.img initrd=b.img", false, true,
         "EFI stub: ERROR: Failed to handle fs_proto\n"},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        g_platform.add_file(1, u"a.img", pattern(10, 1));
        g_platform.add_file(1, u"empty.img", {});
        // A fresh handle carries no file system protocol, so the files on volume 1 can't be
        // reached through the image's device.
        if (!r.image_has_fs)
            g_platform.set_image_device(g_uefi.new_handle());
        options(r.text);
        EXPECT_EQ(load(SOFT, HARD, r.with_image), EFI_SUCCESS);
        expect_nothing_left();
        std::string out = console();
        if (r.message) {
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
            // The files that were dropped are named.
            EXPECT_NE(
                out.find("WARNING: initrd file not loaded, no file system on the image's volume: a.img\n"),
                std::string::npos)
                << out;
            EXPECT_NE(out.find("volume: b.img\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
        }
    }
}

TEST_P(Initrd, TextDevicePaths)
{
    g_platform.install_devpath_from_text();
    g_platform.add_volume(2);
    std::vector<u8> x = pattern(700, 9);
    g_platform.add_file(2, u"sub\\x.img", x);
    g_platform.add_file(1, u"y.img", pattern(5, 5));
    // A path to another volume; a plain name on the image's own volume.
    options(u"initrd=Vol(2)/sub/x.img initrd=y.img");
    ASSERT_EQ(load(), EFI_SUCCESS);
    std::vector<u8> both = x, y = pattern(5, 5);
    both.insert(both.end(), y.begin(), y.end());
    expect_table(both);
    // Both names went through the converter, the plain one included.
    EXPECT_EQ(g_platform.converted_paths, 2u);  // each converted path was freed (no pool left)
    EXPECT_EQ(g_uefi.count_of("LocateProtocol") >= 1, true);

    // A volume followed by a node that is no file path.
    SetUp();
    g_platform.install_devpath_from_text();
    // After the volume only a file path node is accepted. Pci(0) is a hardware node of type 1,
    // subtype 1, the pair shown in the warning, and the whole load fails instead of skipping the
    // name.
    options(u"initrd=Vol(1)/Pci(0)");
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    expect_nothing_left();
    EXPECT_NE(console().find("EFI stub: WARNING: Unexpected device path node type: (1, 1)\n"),
              std::string::npos);
}

TEST_P(Initrd, FileFailuresLeaveNothing)
{
    struct row {
        const char *what;
        std::u16string text;
        const char *fail;  // service that fails once
        // Which call of the service fails. The read row uses 2 because a.img, at 6000 bytes, takes
        // a single read; the second belongs to b.img, so a block that already holds a.img has to
        // be released.
        unsigned nth;
        // Also the status injected into the failing service, so these rows show that the
        // firmware's own status reaches the caller unchanged.
        efi_status want;
        const char *message;
    } rows[] = {
        {"missing file after a loaded one", u"initrd=a.img initrd=missing.img", nullptr, 0, EFI_NOT_FOUND,
         "ERROR: Failed to open file: missing.img\n"},
        {"300-unit name cut to 255", u"initrd=a.img initrd=" + std::u16string(300, u'n'), nullptr, 0,
         EFI_NOT_FOUND, nullptr},
        {"open volume", u"initrd=a.img", "OpenVolume", 1, EFI_DEVICE_ERROR, "ERROR: Failed to open volume\n"},
        {"get info", u"initrd=a.img", "File.GetInfo", 1, EFI_DEVICE_ERROR,
         "ERROR: Failed to get file info\n"},
        {"read", u"initrd=a.img initrd=b.img", "File.Read", 2, EFI_DEVICE_ERROR,
         "ERROR: Failed to read file\n"},
        {"pages", u"initrd=a.img", "AllocatePages", 1, EFI_DEVICE_ERROR,
         "ERROR: Failed to allocate memory for files\n"},
        {"table pool", u"initrd=a.img", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, nullptr},
        {"table install", u"initrd=a.img", "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, nullptr},
    };
    for (const row &r : rows) {
        SetUp();
        SCOPED_TRACE(r.what);
        g_platform.add_file(1, u"a.img", pattern(6000, 1));
        g_platform.add_file(1, u"b.img", pattern(9000, 2));
        options(r.text);
        if (r.fail)
            g_uefi.fail_call(r.fail, r.want, r.nth);
        EXPECT_EQ(load(), r.want);
        expect_nothing_left();
        std::string out = console();
        if (r.message)
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        EXPECT_NE(out.find("ERROR: Failed to load initrd: 0x"), std::string::npos) << out;
    }
    // The cut name is what reached Open.
    SetUp();
    // Run apart from the table so that only one name is opened and its exact length can be
    // checked.
    options(u"initrd=" + std::u16string(300, u'n'));
    load();
    ASSERT_EQ(g_platform.opened.size(), 1u);
    EXPECT_EQ(g_platform.opened[0], std::u16string(255, u'n'));
}

TEST_P(Initrd, ReadsChunkedOrWhole)
{
    // 0x280000 bytes are 2.5 MiB, read by default in pieces of at most 1 MiB: two full ones and a
    // last one of 0x80000.
    std::vector<u8> big = pattern(0x280000, 4);
    g_platform.add_file(1, u"big.img", big);
    options(u"initrd=big.img");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(g_platform.read_requests, (std::vector<u64>{0x100000, 0x100000, 0x80000}));
    expect_table(big);

    SetUp();
    g_platform.add_file(1, u"big.img", big);
    options(u"initrd=big.img");
    // Set after SetUp and before the load; the same file is then asked for in one read.
    stub_state.stub_options.nochunk = 1;
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(g_platform.read_requests, (std::vector<u64>{0x280000}));

    // Short reads: each request is what is left, never more.
    SetUp();
    std::vector<u8> odd = pattern(10000, 7);
    g_platform.add_file(1, u"odd.img", odd);
    // Each read delivers at most 4096 bytes, so the reader must advance by what it got and not by
    // what it asked for: 10000, then 5904, then 1808.
    g_platform.read_cap = 4096;
    options(u"initrd=odd.img");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(g_platform.read_requests, (std::vector<u64>{10000, 10000 - 4096, 10000 - 8192}));
    expect_table(odd);
}

TEST_P(Initrd, ReadReturningNothingEarlyFails)
{
    g_platform.add_file(1, u"a.img", pattern(5000, 1));
    // The first read delivers 1000 bytes and the next one none, with 4000 still missing. Reading
    // on would never finish, so a read of zero bytes before the end counts as a failure.
    g_platform.zero_read_at = 1000;
    g_platform.read_cap = 1000;
    options(u"initrd=a.img");
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    expect_nothing_left();
    EXPECT_NE(console().find("ERROR: Failed to read file\n"), std::string::npos);
}

TEST_P(Initrd, SoftLimitRetriedBelowHardLimit)
{
    // No conventional memory below 8 MiB: the soft limit cannot be met.
    g_platform.add_file(1, u"a.img", pattern(100, 1));
    options(u"initrd=a.img");
    // The first AllocatePages, bounded by the soft limit, runs out of room; the second, bounded by
    // the hard limit, succeeds, and the base ends up above 0x7fffff.
    ASSERT_EQ(load(0x7fffff, HARD), EFI_SUCCESS);
    EXPECT_EQ(g_uefi.count_of("AllocatePages"), 2u);
    EXPECT_GT(table->base, 0x7fffffu);

    // Only running out of room is retried.
    SetUp();
    g_platform.add_file(1, u"a.img", pattern(100, 1));
    options(u"initrd=a.img");
    // The first allocation now fails for a different reason, so the count stays at one and the
    // status is passed on.
    g_uefi.fail_call("AllocatePages", EFI_DEVICE_ERROR);
    EXPECT_EQ(load(0x7fffff, HARD), EFI_DEVICE_ERROR);
    EXPECT_EQ(g_uefi.count_of("AllocatePages"), 1u);
    expect_nothing_left();
}

TEST_P(Initrd, BlockGrowsByWholePagesOnly)
{
    // 100 + 200 bytes share one page: the second file costs no allocation;
    // a third that crosses the page moves the block.
    g_platform.add_file(1, u"a", pattern(100, 1));
    g_platform.add_file(1, u"b", pattern(200, 2));
    g_platform.add_file(1, u"c", pattern(4000, 3));
    // The sizes add up to 100, 300 and 4300. The first two fit in 4096 bytes; the third needs a
    // second page, so a larger block is allocated, the 300 bytes already read move over and the
    // old block is freed.
    options(u"initrd=a initrd=b initrd=c");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(g_uefi.count_of("AllocatePages"), 2u);
    EXPECT_EQ(g_uefi.count_of("FreePages"), 1u);
    std::vector<u8> all = pattern(100, 1), b = pattern(200, 2), c = pattern(4000, 3);
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    expect_table(all);
}

TEST_P(Initrd, SizesThatWrapAreRefused)
{
    g_platform.add_file(1, u"a.img", pattern(0x2000, 1));
    g_platform.add_file(1, u"b.img", pattern(16, 2));
    // The reported size is 0xfffffffffffff000. Added to the 0x2000 bytes already loaded it wraps
    // to 0x1000, which would seem to fit in the block held, so the overflow has to be noticed
    // before any read of b.img.
    g_platform.set_reported_size(1, u"b.img", ~0ull - 0xfff);
    options(u"initrd=a.img initrd=b.img");
    EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
    expect_nothing_left();
    // No Read was asked for more than the block holds for its file.
    for (u64 asked : g_platform.read_requests)
        EXPECT_LE(asked, 0x2000u);
}

TEST_P(Initrd, MeasuredIntoPcr9)
{
    g_platform.install_tcg2();
    std::vector<u8> data = pattern(3000, 8);
    g_platform.install_initrd_provider(data);
    ASSERT_EQ(load(), EFI_SUCCESS);
    ASSERT_EQ(g_platform.measurements.size(), 1u);
    const fake_measurement &m = g_platform.measurements[0];
    // The measurement covers the initrd where the table says it lies, and exactly its 3000 bytes.
    EXPECT_EQ(m.address, table->base);
    EXPECT_EQ(m.data, data);
    ASSERT_GE(m.event.size(), 26u);
    // The event record is packed: a 4-byte size, a 4-byte header size and a 2-byte version come
    // before the PCR index, which puts its low byte at offset 10.
    EXPECT_EQ(m.event[10], 9);  // PCR index
    EXPECT_NE(console().find("EFI stub: Measured initrd data into PCR 9\n"), std::string::npos);
    EXPECT_EQ(pool_held(), 1u);  // the event record was freed
}

TEST_P(Initrd, TablesOfAFailedBootAreTakenOut)
{
    g_platform.install_initrd_provider(pattern(4000, 2));
    ASSERT_EQ(load(), EFI_SUCCESS);
    ASSERT_NE(g_uefi.config_table(TOVRA_EFI_INITRD_MEDIA_GUID), 0u);
    // Removes the table entry and also frees the initrd's pages and the table's pool, both of
    // which a successful load leaves allocated.
    uninstall_stub_tables();
    EXPECT_EQ(g_uefi.config_table(TOVRA_EFI_INITRD_MEDIA_GUID), 0u);
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_EQ(pool_held(), 0u);
    uninstall_stub_tables();  // a second call has nothing left to do
    // One call installed the table and one removed it; the repeated uninstall adds none.
    EXPECT_EQ(g_uefi.count_of("InstallConfigurationTable"), 2u);
}

STUB_BOTH_WIDTHS(Initrd);

}  // namespace

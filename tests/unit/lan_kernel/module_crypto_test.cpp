// The test kernel's freestanding signature check against what the build's
// signer produces and what OpenSSL computes.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "tests/lan_kernel/module_crypto.h"
#include "tools/module/module_sign.h"

namespace {

// A failed read is a non-fatal failure with the error text, because a function that returns a
// value cannot use ASSERT; the caller goes on with whatever data then holds.
std::vector<u8> read(const std::string &path)
{
    std::vector<u8> data;
    std::string err;
    EXPECT_TRUE(module_read_file(path, data, err)) << err;
    return data;
}

// Splits a signed module file into image and signature block.
bool split(const std::vector<u8> &file, size_t *image_len, size_t *sig_off, size_t *sig_len)
{
    // The file ends with a 12-byte record followed by 28 more bytes, so the record starts 40 bytes
    // before the end.
    const size_t tail = 12 + 28;
    if (file.size() < tail)
        return false;
    const u8 *info = file.data() + file.size() - tail;
    // The signature length is big-endian in the record's last four bytes: 00 00 02 a0 gives 672.
    size_t n = size_t(info[8]) << 24 | size_t(info[9]) << 16 | size_t(info[10]) << 8 | info[11];
    // Compared before the subtractions below, which would wrap in size_t if the stated length were
    // larger than the file.
    if (n > file.size() - tail)
        return false;
    *sig_len = n;
    *sig_off = file.size() - tail - n;
    *image_len = *sig_off;
    return true;
}

// The certificate and the module file are read afresh for each test, and SetUp then parses the key
// and finds the signature block before the body runs.
struct lan_kernel_signed_module : ::testing::Test {
    std::vector<u8> cert = read(MODULE_CERT);
    std::vector<u8> file = read(DUMMY_KO);
    trusted_key key{};
    size_t image_len = 0, sig_off = 0, sig_len = 0;

    void SetUp() override
    {
        const char *why = nullptr;
        ASSERT_TRUE(parse_certificate(cert.data(), cert.size(), &key, &why)) << why;
        ASSERT_TRUE(split(file, &image_len, &sig_off, &sig_len));
    }
    // The offsets come from the unedited file, so f must have the same layout; a longer or shorter
    // copy would be cut in the wrong places.
    int verify(const std::vector<u8> &f, const char **why)
    {
        return verify_module_signature(key, f.data(), image_len, f.data() + sig_off, sig_len, why);
    }
};

TEST(lan_kernel_digest, matches_openssl_across_block_boundaries)
{
    // Lengths around the 55/56/64-byte padding edges and a long input.
    for (size_t len : {0, 1, 3, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 70000}) {
        std::vector<u8> data(len);
        // Gives 7, 138, 13 and so on, so neighbouring bytes differ and a byte read from the wrong
        // place changes the digest.
        for (size_t i = 0; i < len; i++)
            data[i] = u8(i * 131 + 7);
        u8 mine[32], ref[32];
        sha256(data.data(), len, mine);
        SHA256(data.data(), len, ref);
        EXPECT_EQ(0, memcmp(mine, ref, 32)) << "sha256 of " << len << " bytes";
        u8 mine1[20], ref1[20];
        sha1(data.data(), len, mine1);
        SHA1(data.data(), len, ref1);
        EXPECT_EQ(0, memcmp(mine1, ref1, 20)) << "sha1 of " << len << " bytes";
    }
    // Fed in uneven pieces, the same digest.
    std::vector<u8> data(1000, 0x5a);
    sha256_state s;
    sha256_init(s);
    // Steps of 1, 3, 7, 15 and up start pieces at 0, 1, 4, 11, 26, 57, 120, 247 and 502. The last
    // step of 511 is cut to the 498 bytes left.
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 2 + 1)
        sha256_update(s, data.data() + at, std::min(step, data.size() - at));
    u8 mine[32], ref[32];
    sha256_final(s, mine);
    SHA256(data.data(), data.size(), ref);
    EXPECT_EQ(0, memcmp(mine, ref, 32));
}

TEST_F(lan_kernel_signed_module, the_builds_module_verifies)
{
    const char *why = nullptr;
    EXPECT_EQ(0, verify(file, &why)) << why;
    // 512 bytes is a 4096-bit key. The edits in the next test rely on this when they step back 512
    // bytes to the start of the signature value.
    EXPECT_EQ(key.modulus_len, 512u);
}

TEST_F(lan_kernel_signed_module, any_change_is_refused)
{
    // The expected results are negative errno values: -129 is EKEYREJECTED, for data that parses
    // but does not verify, and -74 is EBADMSG, for a block that does not parse.
    struct edit {
        const char *what;
        size_t offset;
        int expect;
    };
    const edit edits[] = {
        {"first image byte", 0, -129},
        {"last image byte", image_len - 1, -129},
        {"signature value", sig_off + sig_len - 1, -129},
        {"first signature value byte", sig_off + sig_len - 512, -129},
        {"block's outer tag", sig_off, -74},
    };
    for (const edit &e : edits) {
        // A new copy for each edit, so one flipped bit is the sole difference from the good file.
        std::vector<u8> f = file;
        f[e.offset] ^= 0x01;
        const char *why = nullptr;
        EXPECT_EQ(e.expect, verify(f, &why)) << e.what;
    }
    // A truncated block never reads outside itself.
    for (size_t cut : {size_t(1), size_t(100), sig_len - 1}) {
        const char *why = nullptr;
        EXPECT_EQ(-74, verify_module_signature(key, file.data(), image_len, file.data() + sig_off, cut, &why))
            << cut;
    }
}

TEST_F(lan_kernel_signed_module, another_key_is_not_trusted)
{
    std::string err;
    std::string k = std::string(SCRATCH_DIR) + "/other_key.pem", c = std::string(SCRATCH_DIR) + "/other.x509";
    ASSERT_TRUE(module_sign_generate_key(k, c, err)) << err;
    std::vector<u8> other_cert = read(c);
    trusted_key other{};
    const char *why = nullptr;
    ASSERT_TRUE(parse_certificate(other_cert.data(), other_cert.size(), &other, &why)) << why;
    EXPECT_NE(0,
              verify_module_signature(other, file.data(), image_len, file.data() + sig_off, sig_len, &why));

    // Signed by the other key: refused by the build's.
    std::vector<u8> image(file.begin(), file.begin() + image_len), resigned;
    // The image is cut at image_len first, so the old signature block is not signed along with it.
    ASSERT_TRUE(module_sign_image(image, k, c, resigned, err)) << err;
    size_t il, so, sl;
    ASSERT_TRUE(split(resigned, &il, &so, &sl));
    EXPECT_NE(0, verify_module_signature(key, resigned.data(), il, resigned.data() + so, sl, &why));
    // The same bytes pass with the matching key, which shows that the refusal above comes from the
    // key and not from a badly made file.
    EXPECT_EQ(0, verify_module_signature(other, resigned.data(), il, resigned.data() + so, sl, &why)) << why;
}

TEST(lan_kernel_certificate, malformed_certificates_are_refused)
{
    std::vector<u8> cert = read(MODULE_CERT);
    trusted_key key{};
    const char *why = nullptr;
    for (size_t cut : {size_t(0), size_t(1), size_t(10), cert.size() / 2, cert.size() - 1})
        EXPECT_FALSE(parse_certificate(cert.data(), cut, &key, &why)) << cut;
    std::vector<u8> longer = cert;
    // One byte after a complete certificate is refused as well: the encoded length has to match
    // the given length exactly.
    longer.push_back(0);
    EXPECT_FALSE(parse_certificate(longer.data(), longer.size(), &key, &why));
}

}  // namespace

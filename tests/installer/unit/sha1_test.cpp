#include "support/sha1.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <climits>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/sha1_impl.h"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#define VELTRANO_TEST_HAS_MMAP 1
#endif

namespace veltrano {
namespace {

using DigestFn = void (*)(const void*, int32_t, uint8_t[20]);

std::string hexOf(DigestFn fn, const void* data, int32_t length) {
    uint8_t digest[20];
    fn(data, length, digest);
    char hex[41];
    digestToHex(digest, hex);
    return hex;
}

// OpenSSL serves only as the reference the results are compared with.
std::string referenceHex(const void* data, size_t length) {
    uint8_t digest[20];
    SHA1(static_cast<const unsigned char*>(data), length, digest);
    char hex[41];
    digestToHex(digest, hex);
    return hex;
}

struct CodePath {
    const char* name;
    DigestFn fn;
    bool needsShaExtensions;
};

void PrintTo(const CodePath& path, std::ostream* out) { *out << path.name; }

// The dispatched entry point is checked too, whichever path it picked here.
const CodePath kPaths[] = {
    {"Portable", detail::sha1Portable, false},
    {"Hardware", detail::sha1Hardware, true},
    {"Dispatched", sha1Digest, false},
};

class Sha1PathTest : public ::testing::TestWithParam<CodePath> {
protected:
    void SetUp() override {
        if (GetParam().needsShaExtensions && !detail::sha1HardwareAvailable()) {
            GTEST_SKIP() << "this processor lacks the SHA extensions";
        }
    }

    std::string hex(const void* data, int32_t length) const { return hexOf(GetParam().fn, data, length); }
    std::string hex(const std::string& s) const { return hex(s.data(), static_cast<int32_t>(s.size())); }
};

TEST_P(Sha1PathTest, PublishedVectors) {
    struct Vector {
        std::string message;
        const char* digest;
    };
    const Vector vectors[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(hex(v.message), v.digest) << "message of " << v.message.size() << " bytes";
    }
}

// Every length up to four blocks, so that each position of the tail against the
// 55/56 (one or two closing blocks) and 63/64/65 (whole block) limits is hit.
TEST_P(Sha1PathTest, EveryLengthAcrossBlockBoundaries) {
    std::vector<uint8_t> data(256);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    for (int32_t length = 0; length <= 256; ++length) {
        EXPECT_EQ(hex(data.data(), length), referenceHex(data.data(), static_cast<size_t>(length)))
            << "length " << length;
    }
}

TEST_P(Sha1PathTest, RandomInputsAtRandomAlignments) {
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int32_t> lengthOf(0, 10000);
    std::uniform_int_distribution<size_t> offsetOf(0, 15);
    std::vector<uint8_t> buffer(10000 + 16);
    for (int round = 0; round < 300; ++round) {
        const int32_t length = lengthOf(rng);
        const size_t offset = offsetOf(rng);
        for (int32_t i = 0; i < length; ++i)
            buffer[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(byte(rng));
        const uint8_t* start = buffer.data() + offset;
        ASSERT_EQ(hex(start, length), referenceHex(start, static_cast<size_t>(length)))
            << "round " << round << ", length " << length << ", offset " << offset;
    }
}

TEST_P(Sha1PathTest, NegativeLengthHashesNothing) {
    const char* empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    const char bytes[] = "never read";
    EXPECT_EQ(hex(bytes, -1), empty);
    EXPECT_EQ(hex(bytes, INT32_MIN), empty);
    EXPECT_EQ(hex(nullptr, -5), empty);
    EXPECT_EQ(hex(nullptr, 0), empty);
}

#ifdef VELTRANO_TEST_HAS_MMAP
// From 2^29 bytes on, the bit count in the closing block no longer fits 32 bits.
// The zero pages of a private read-only mapping cost no memory.
TEST_P(Sha1PathTest, BitCountBeyondThirtyTwoBits) {
    const size_t length = (size_t{1} << 29) + 3;
    void* zeros = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    static const std::string expected = referenceHex(zeros, length);
    EXPECT_EQ(hex(zeros, static_cast<int32_t>(length)), expected);
    munmap(zeros, length);
}
#endif

INSTANTIATE_TEST_SUITE_P(Sha1, Sha1PathTest, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<CodePath>& info) { return info.param.name; });

TEST(DigestToHex, WritesFortyLowercaseDigitsAndZero) {
    struct Case {
        std::array<uint8_t, 20> digest;
        const char* hex;
    };
    const Case cases[] = {
        {{}, "0000000000000000000000000000000000000000"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         "ffffffffffffffffffffffffffffffffffffffff"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc,
          0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0x0a, 0xb0, 0x5c, 0xe7},
         "0123456789abcdeffedcba98765432100ab05ce7"},
    };
    for (const auto& c : cases) {
        // One guard byte past the 41 the call may write.
        char out[42];
        std::memset(out, '#', sizeof out);
        digestToHex(c.digest.data(), out);
        EXPECT_EQ(std::string(out, 40), c.hex);
        EXPECT_EQ(out[40], '\0');
        EXPECT_EQ(out[41], '#');
    }
}

TEST(Sha1Hex, GivesTheDigestTextOfTheBytes) {
    EXPECT_EQ(sha1Hex("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1Hex("", 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // Bytes past the length and embedded zeros are the caller's business.
    const char withZero[] = {'a', '\0', 'b', 'c'};
    EXPECT_EQ(sha1Hex(withZero, 4), referenceHex(withZero, 4));
    EXPECT_EQ(sha1Hex("abcdef", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1Hex("abc", 3).size(), 40u);
}

// Pieces of every size, cut at random, give the digest of the whole input;
// after finishHex the stream starts over.
TEST(Sha1Stream, PiecesGiveTheDigestOfTheWhole) {
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> lengthOf(0, 5000);
    std::uniform_int_distribution<size_t> pieceOf(0, 200);
    Sha1Stream stream;
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> data(lengthOf(rng));
        for (uint8_t& b : data) b = static_cast<uint8_t>(byte(rng));
        for (size_t at = 0; at < data.size();) {
            const size_t piece = std::min(data.size() - at, pieceOf(rng));
            stream.update(data.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(stream.finishHex(), sha1Hex(data.data(), static_cast<int32_t>(data.size())))
            << "round " << round << ", length " << data.size();
    }
}

}  // namespace
}  // namespace veltrano

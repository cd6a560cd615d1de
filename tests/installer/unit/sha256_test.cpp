// SHA-256 by the platform's implementation, and the block digest the
// downloader checks by.
#include "support/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "downloader/block_hasher.h"
#include "downloader/download_job.h"

namespace veltrano {
namespace {

TEST(Sha256, GivesTheFips180Digests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(sha256Hex(c.input.data(), c.input.size()), c.digest);
        // In uneven pieces, and again after a finish: the stream starts over.
        Sha256Stream stream;
        for (int round = 0; round < 2; ++round) {
            for (size_t at = 0; at < c.input.size();) {
                const size_t piece = std::min<size_t>(c.input.size() - at, 1 + at % 97);
                stream.update(c.input.data() + at, piece);
                at += piece;
            }
            EXPECT_EQ(stream.finishHex(), c.digest);
        }
    }
    EXPECT_TRUE(isSha256Text(cases[0].digest));
    EXPECT_FALSE(isSha256Text("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
    EXPECT_FALSE(isSha256Text(std::string(63, 'a')));
}

// A job with SHA-256 texts is checked by them, one without by SHA-1.
TEST(BlockDigest, FollowsTheDigestsTheJobHas) {
    DownloadJob job;
    job.setFileSize(5);
    job.setBlockSize(5);
    job.setBlockHashes({"a9993e364706816aba3e25717850c26c9cd0d89d"});
    EXPECT_EQ(blockDigestKind(job), BlockDigestKind::Sha1);
    EXPECT_EQ(expectedBlockDigest(job, 0), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(blockDigestHex(BlockDigestKind::Sha1, "abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    job.setBlockSha256s({"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"});
    EXPECT_EQ(blockDigestKind(job), BlockDigestKind::Sha256);
    EXPECT_EQ(expectedBlockDigest(job, 0),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(expectedBlockDigest(job, 1), "");
    BlockDigestStream stream(BlockDigestKind::Sha256);
    stream.update("a", 1);
    stream.update("bc", 2);
    EXPECT_EQ(stream.finishHex(), expectedBlockDigest(job, 0));
    // The state file keeps the SHA-1 texts: a job read back has none.
    DownloadJob copy = job;
    EXPECT_TRUE(copy.sameDownload(job));
    EXPECT_EQ(copy.blockSha256s(), job.blockSha256s());
}

}  // namespace
}  // namespace veltrano

// The one reader of replies in the publisher tools: the installer's own
// reader and the checks its workflow makes before it downloads, so that a
// reply a tool calls usable is one an installer gets past, and a refusal says
// what the installer would show.

#include "common/reply_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "publish/distribution_reply_writer.h"
#include "testsupport/fixtures/signed_reply.h"

namespace veltrano::tools {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Adding 0s turns a day count into a time in seconds, 2030-01-01T00:00:00Z. The expiry cases below
// lie exactly on this moment and one second after it, so changing it means changing their dates
// too.
const auto kNow = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1} + 0s;

// A reply for a file of 3,500 bytes in blocks of 1,000, as veltrano-publish
// writes it, after `change`.
std::string reply(const std::function<void(ReplyDescription&, FileDigests&)>& change = {}) {
    ReplyDescription description{
        "2.0", "/vs/2.0/Setup.exe", "Setup.exe", {"http://127.0.0.1:1", "https://b.test"}, 1000};
    // 3,500 bytes in blocks of 1,000 make three full blocks and one of 500, hence four digests in
    // each list. The digests are filler of the right length, 40 and 64 characters; no file is
    // hashed here.
    FileDigests digests{3500, std::string(40, 'a'), std::vector<std::string>(4, std::string(40, 'b')),
                        std::string(64, 'c'), std::vector<std::string>(4, std::string(64, 'd'))};
    // A default-constructed std::function tests false, so plain reply() skips the call, which
    // would otherwise throw std::bad_function_call.
    if (change) change(description, digests);
    // One SHA-256 per SHA-1, however many the change left.
    digests.blockSha256s.resize(digests.blockHashes.size(), std::string(64, 'd'));
    // The cases with a zero or negative size rely on the writer putting such values out as given.
    // A throw from here would come while a case table is being built, outside the try block that
    // expects the refusal.
    return distributionReplyJson(description, digests);
}

TEST(ReadReply, TakesAReplyAsTheInstallersWorkflowDoes) {
    const CheckedReply checked = readReply(reply());
    EXPECT_EQ(checked.info.version, u"2.0");
    EXPECT_EQ(checked.info.fileSize, 3500);
    EXPECT_EQ(checked.info.servers, (std::vector<std::string>{"http://127.0.0.1:1", "https://b.test"}));
    EXPECT_EQ(checked.job.blockCount(), 4);
    EXPECT_EQ(checked.job.blockSize(), 1000);
    EXPECT_EQ(checked.job.blockHashes().size(), 4u);
}

TEST(ReadReply, RefusesWhatNoInstallerGetsPastAndSaysWhatItShows) {
    // Replaces the first occurrence only. `from` must occur in the reply, since replace() throws
    // std::out_of_range when find() returns npos.
    auto renamed = [](const std::string& from, const std::string& to) {
        std::string body = reply();
        return body.replace(body.find(from), from.size(), to);
    };
    struct Case {
        const char* label;
        std::string body;
        const char* reason;
    };
    // Each reason need only be a part of the message. The digest counts are held against the four
    // blocks of the unchanged reply, so 3, 5 and 0 are all refused.
    const Case cases[] = {
        {"not_json", "<html>502 Bad Gateway</html>",
         "the installer cannot read the reply (it shows \"Internal Error.\")"},
        {"empty", "", "the installer cannot read the reply"},
        {"server_error", "{\"X-Message-Error\": 404}",
         "\"X-Message-Error\": 404 (the installer shows \"Server Error (system code: 404)\")"},
        {"missing_digests", renamed("\"sha1-parts\"", "\"sha1-partz\""),
         "the installer cannot read the reply"},
        {"server_of_another_protocol",
         reply([](ReplyDescription& d, FileDigests&) { d.servers.push_back("ftp://127.0.0.1/"); }),
         "neither http nor https"},
        {"no_servers", reply([](ReplyDescription& d, FileDigests&) { d.servers.clear(); }),
         "the reply lists no servers"},
        {"empty_file_url", reply([](ReplyDescription& d, FileDigests&) { d.fileUrl.clear(); }),
         "the reply's \"fileurl\" is empty"},
        {"empty_file", reply([](ReplyDescription&, FileDigests& f) { f.fileSize = 0; }),
         "the reply's \"filesize\" is not above 0"},
        {"negative_file_size", reply([](ReplyDescription&, FileDigests& f) { f.fileSize = -1; }),
         "the reply's \"filesize\" is not above 0"},
        {"zero_blocks", reply([](ReplyDescription& d, FileDigests&) { d.blockSize = 0; }),
         "the reply's \"sha1-block-size\" is not above 0"},
        {"huge_blocks", reply([](ReplyDescription& d, FileDigests& f) {
             d.blockSize = DownloadJob::kMaxBlockSize + 1;
             // At this block size the 3,500 bytes fit in one block, so one digest is left. With
             // four, the reply would also have a wrong digest count, and the case would no longer
             // isolate the size limit.
             f.blockHashes.resize(1);
         }),
         "\"sha1-block-size\" is above 268435456, the largest block the installer downloads"},
        {"too_few_digests", reply([](ReplyDescription&, FileDigests& f) { f.blockHashes.resize(3); }),
         "the reply has 3 \"sha1-parts\" for 4 blocks"},
        {"one_digest_too_many",
         reply([](ReplyDescription&, FileDigests& f) { f.blockHashes.push_back(std::string(40, 'c')); }),
         "the reply has 5 \"sha1-parts\" for 4 blocks"},
        {"no_digests", reply([](ReplyDescription&, FileDigests& f) { f.blockHashes.clear(); }),
         "the reply has 0 \"sha1-parts\" for 4 blocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            readReply(c.body);
            // Records the failure without throwing, so the remaining cases still run. An exception
            // of another type than UnusableReply is not caught here and fails the whole test.
            ADD_FAILURE() << "accepted";
        } catch (const UnusableReply& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
        }
    }
    // The largest blocks an installer takes are still taken.
    EXPECT_NO_THROW(readReply(reply([](ReplyDescription& d, FileDigests& f) {
        d.blockSize = DownloadJob::kMaxBlockSize;
        f.blockHashes.resize(1);
    })));
}

// With keys, as an installer built with them reads it: signed by one of them,
// for the product asked, not expired.
TEST(ReadReply, WithKeysTakesOnlyWhatSuchAnInstallerTakes) {
    const test::TestSigningKey key(5), other(6);
    // The expiry goes in before the reply is signed; set afterwards, it would be a change to
    // signed content, as in the tampered case.
    auto expiring = [](const char* when) {
        return reply([when](ReplyDescription& d, FileDigests&) { d.expires = when; });
    };
    const std::string good = test::signedReply(reply(), "sv", key);
    std::string tampered = good;
    // The quotes in the pattern pass over the 2.0 inside the file's URL. Five characters replace
    // five, so the JSON stays well formed and only the signed content differs.
    tampered.replace(tampered.find("\"2.0\""), 5, "\"2.1\"");
    struct Case {
        const char* label;
        std::string body;
        const char* product;
        std::vector<ReplyPublicKey> keys;
        const char* refusal;  // nullptr: taken
    };
    // The signing key comes second among several, so trying only the first trusted key would fail.
    // The two expiry cases fix the boundary: one second after kNow is taken, exactly kNow is
    // already expired.
    const Case cases[] = {
        {"signed", good, "sv", {key.publicKey()}, nullptr},
        {"one_of_several_keys", good, "sv", {other.publicKey(), key.publicKey()}, nullptr},
        {"not_yet_expired",
         test::signedReply(expiring("2030-01-01T00:00:01Z"), "sv", key),
         "sv",
         {key.publicKey()},
         nullptr},
        {"another_key", good, "sv", {other.publicKey()}, "signed by none of the 1 trusted keys"},
        {"another_product", good, "vs", {key.publicKey()}, "signed for product \"sv\", not \"vs\""},
        {"tampered", tampered, "sv", {key.publicKey()}, "signed by none of the 1 trusted keys"},
        {"unsigned", reply(), "sv", {key.publicKey()}, "unsigned"},
        {"expired",
         test::signedReply(expiring("2030-01-01T00:00:00Z"), "sv", key),
         "sv",
         {key.publicKey()},
         "expired at 2030-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            readReply(c.body, c.product, c.keys, kNow);
            EXPECT_EQ(c.refusal, nullptr) << "taken";
        } catch (const UnusableReply& e) {
            // Must stop the test here: HasSubstr below would otherwise build a string from a null
            // pointer when a reply meant to be taken is refused.
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_THAT(e.what(),
                        HasSubstr("an installer built with the given keys refuses the reply (it shows "
                                  "\"Internal Error.\")"));
            EXPECT_THAT(e.what(), HasSubstr(c.refusal));
        }
    }
    // Without keys, as an installer built without them: the signature is not looked at.
    EXPECT_NO_THROW(readReply(tampered, "vs", {}, kNow));
}

}  // namespace
}  // namespace veltrano::tools

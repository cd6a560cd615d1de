// What a reply may cost: the reader's byte, value and nesting limits, and
// that the largest legitimate replies stay within them.
#include "exchange/reply_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "exchange/distribution_info.h"

namespace veltrano {
namespace {

using ::testing::HasSubstr;

// A reply as veltrano-publish lays it out, for a file of `fileSize` bytes in
// blocks of `blockSize`, with `servers` mirrors.
std::string publishedReply(int64_t fileSize, int64_t blockSize, int servers) {
    std::string json =
        "{\n  \"version\": \"10.4.2\",\n  \"fileurl\": \"/vs/10.4.2/VeltranoSweeperSetup.exe\",\n"
        "  \"filename\": \"VeltranoSweeperSetup.exe\",\n  \"filesize\": " +
        std::to_string(fileSize) + ",\n  \"sha1-block-size\": " + std::to_string(blockSize) +
        ",\n  \"sha1\": \"" + std::string(40, 'a') + "\",\n  \"servers\": [";
    for (int i = 0; i < servers; ++i) {
        json += (i ? ",\n    \"" : "\n    \"") + std::string("https://mirror") + std::to_string(i) +
                ".downloads.example.com\"";
    }
    json += "\n  ],\n  \"sha1-parts\": [";
    for (int64_t offset = 0; offset < fileSize; offset += blockSize) {
        json += (offset ? ",\n    \"" : "\n    \"") + std::string(40, 'b') + "\"";
    }
    return json + "\n  ],\n  \"expires\": \"2030-01-31T12:00:00Z\",\n  \"signature\": \"" +
           std::string(88, 'c') + "\"\n}\n";
}

// {"a":[0,0,...]}: the object, its key, the array and `zeros` values.
std::string valuesInAll(std::size_t values) {
    std::string body = "{\"a\":[";
    for (std::size_t i = 0; i + 3 < values; ++i) body += i ? ",0" : "0";
    return body + "]}";
}

// {"a": nested arrays}, `levels` deep in all.
std::string nestedLevels(int levels) {
    return "{\"a\":" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
}

TEST(ReplyDocument, LargestLegitimateRepliesFit) {
    constexpr int64_t kLargestFile = 2147483647;
    for (int64_t blockSize : {int64_t{1} << 20, int64_t{128} << 10}) {
        SCOPED_TRACE(blockSize);
        const std::string body = publishedReply(kLargestFile, blockSize, 100);
        EXPECT_LE(body.size(), kMaxDistributionReplyBytes);
        const DistributionInfo info = parseDistributionReply(body);
        EXPECT_EQ(static_cast<int64_t>(info.blockHashes.size()), (kLargestFile + blockSize - 1) / blockSize);
        EXPECT_EQ(info.servers.size(), 100u);
    }
}

TEST(ReplyDocument, LimitsHoldAtTheirEdges) {
    const std::string smallReply = publishedReply(5000, 4096, 1);
    struct Case {
        const char* name;
        std::string body;
        const char* failure;  // nullptr: read
    };
    const Case cases[] = {
        {"exactly the byte limit",
         smallReply + std::string(kMaxDistributionReplyBytes - smallReply.size(), ' '), nullptr},
        {"one byte above it",
         smallReply + std::string(kMaxDistributionReplyBytes - smallReply.size() + 1, ' '),
         "larger than the accepted maximum"},
        {"as many values as allowed", valuesInAll(kMaxReplyValues), nullptr},
        {"one value more", valuesInAll(kMaxReplyValues + 1), "more than 32768 values"},
        {"one key more", "{" + std::string("\"k\":0,") + valuesInAll(kMaxReplyValues).substr(1), "more than"},
        {"as deep as allowed", nestedLevels(kMaxReplyNesting), nullptr},
        {"one level deeper", nestedLevels(kMaxReplyNesting + 1), "nested too deeply"},
        {"deep inside a list the installer reads",
         "{\"servers\":" + nestedLevels(kMaxReplyNesting + 1).substr(5), "nested too deeply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failure) {
            try {
                readReplyDocument(c.body);
                ADD_FAILURE() << "read";
            } catch (const std::runtime_error& e) {
                EXPECT_THAT(e.what(), HasSubstr(c.failure));
            }
        } else {
            EXPECT_NO_THROW(readReplyDocument(c.body));
        }
    }
}

TEST(ReplyDocument, ASyntaxErrorSaysWhereAndWhat) {
    try {
        readReplyDocument("{\n\"version\": \"1\",\n\"servers\":\n}");
        ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "distribution reply: not valid JSON: <unspecified file>(4): expected value");
    }
}

TEST(ReplyDocument, KeepsOnlyTheTopLevelKeysTheInstallerReads) {
    const ReplyDocument document = readReplyDocument(
        R"({"unused":{"version":"nested","servers":["x"]},"version":"1","version":"2",)"
        R"("servers":{"a":"s1","b":["s2"],"c":{"d":"s3"}},"sha1-parts":"aa","sha1-parts":["bb"],)"
        R"("filename":["x"],"expires":null})");
    EXPECT_EQ(document.version, "1");
    EXPECT_THAT(document.servers.value(), ::testing::ElementsAre("s1", "", ""));
    EXPECT_THAT(document.blockHashes.value(), ::testing::IsEmpty());
    EXPECT_EQ(document.fileName, "");
    EXPECT_EQ(document.expires, "null");
    EXPECT_FALSE(document.fileUrl);
    EXPECT_FALSE(document.signature);
    EXPECT_FALSE(document.messageError);
}

}  // namespace
}  // namespace veltrano

#include "app/payload_tag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::string_literals;

TEST(ParsePayloadValue, TagTails) {
    struct Case {
        std::string window;
        std::string key;
        std::string expected;
    };
    const std::string example = "PayloadInfo:partnerId=p100;programId=vs;vid=;";
    const Case cases[] = {
        {example, "partnerId", "p100"},
        {example, "programId", "vs"},
        {example, "vid", ""},
        {example, "other", ""},
        {example, "", ""},
        {"PayloadInfo:programId=vs", "programId", ""},             // no final ";"
        {"PayloadInfo:;programId=vs;", "programId", ""},           // empty first entry ends the scan
        {"PayloadInfo:vid=1;;programId=vs;", "programId", ""},     // empty later entry too
        {"PayloadInfo:junk;=x;programId=vs;", "programId", "vs"},  // malformed entries skipped
        {"PayloadInfo:=x;", "", ""},                               // an empty name never matches
        {"PayloadInfo:programid=vs;", "programId", ""},            // case matters
        {"PayloadInfo:vid=a=b;", "vid", "a=b"},
        {"PayloadInfo:vid= 7 ;", "vid", " 7 "},
        {"PayloadInfo: vid=7;", "vid", ""},        // names are not trimmed
        {"PayloadInfo:vid=1;vid=2;", "vid", "1"},  // first entry wins
        {"PayloadInfo:vid=1;PayloadInfo:programId=ar;", "programId",
         ""},                                                             // "PayloadInfo:programId" is a name
        {"PayloadInfo:vid=1;\0\0\0programId=vs;"s, "programId", ""},      // filler is part of the next name
        {"\0\0MZ\0PayloadInfo:programId=vs;\0\0\0"s, "programId", "vs"},  // NULs before and after
        {"PayloadInfo:vid=a\0b;"s, "vid", "a\0b"s},                       // NUL inside a value is kept
        {"PayloadInfo:programId=sv;filler without terminator", "programId", "sv"},
        {"Payloadinfo:programId=vs;", "programId", ""},  // marker is case-sensitive
        {"PayloadInfo", "programId", ""},
        {"", "programId", ""},
        {std::string(400, ';'), "programId", ""},
        {"PayloadInfo:" + std::string(388, ';'), "programId", ""},
        {"PayloadInfo:" + std::string(388, '='), "programId", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsePayloadValue(c.window, c.key), c.expected)
            << "window: " << c.window << " key: " << c.key;
    }
}

TEST(ParsePayloadValue, OnlyTheFirstMarkerCounts) {
    EXPECT_EQ(parsePayloadValue("PayloadInfo:vid=1;\0PayloadInfo:programId=vs;"s, "programId"), "");
    EXPECT_EQ(parsePayloadValue("PayloadInfo:vid=1;\0PayloadInfo:programId=vs;"s, "vid"), "1");
    // A first marker whose scan ends at once still hides a later one.
    EXPECT_EQ(parsePayloadValue("PayloadInfo:;PayloadInfo:programId=vs;", "programId"), "");
}

class PayloadFile : public ::testing::Test {
protected:
    std::string read(const std::string& bytes, const std::string& key) {
        test::writeFile(dir / "copy.exe", bytes);
        return readPayloadValue(dir / "copy.exe", key);
    }
    test::TempDir dir;
};

TEST_F(PayloadFile, ReadsOnlyTheLast400Bytes) {
    const std::string tag = "PayloadInfo:partnerId=p100;programId=vs;vid=;";
    const std::string image(5000, 'M');
    EXPECT_EQ(read(image + tag, "programId"), "vs");
    // The last ";" is the file's last byte.
    EXPECT_EQ(read(image + "PayloadInfo:programId=dm;", "programId"), "dm");

    // Marker starting exactly at the window's first byte: seen.
    const std::string atEdge = "PayloadInfo:programId=ar;";
    EXPECT_EQ(read(image + atEdge + std::string(400 - atEdge.size(), '\0'), "programId"), "ar");
    // One byte further out: its first byte is cut off, so no marker.
    EXPECT_EQ(read(image + atEdge + std::string(401 - atEdge.size(), '\0'), "programId"), "");
    // Marker split across the window's edge: six bytes outside, six inside.
    EXPECT_EQ(read(image + atEdge + std::string(406 - atEdge.size(), '\0'), "programId"), "");
}

TEST_F(PayloadFile, EntriesPastTheMarkerRunToTheEndOfTheFile) {
    // The value's ";" is the last byte: read in full.
    const std::string tail = "PayloadInfo:vid=" + std::string(400 - 12 - 4 - 1, 'v') + ";";
    ASSERT_EQ(tail.size(), 400u);
    EXPECT_EQ(read(std::string(1000, 'M') + tail, "vid"), std::string(383, 'v'));
    // The same with the final ";" missing: nothing.
    EXPECT_EQ(read(std::string(1000, 'M') + tail.substr(0, 399), "vid"), "");
}

TEST_F(PayloadFile, ShortFilesAreReadWhole) {
    EXPECT_EQ(read("PayloadInfo:programId=sv;", "programId"), "sv");
    EXPECT_EQ(read("MZ\0\0PayloadInfo:vid=7;"s, "vid"), "7");
    EXPECT_EQ(read(std::string(399, ';'), "programId"), "");
    EXPECT_EQ(read("", "programId"), "");
}

TEST_F(PayloadFile, UnreadablePathsGiveEmptyValues) {
    EXPECT_EQ(readPayloadValue(dir / "missing.exe", "programId"), "");
    EXPECT_EQ(readPayloadValue(dir.path(), "programId"), "");  // a folder
    EXPECT_EQ(readPayloadValue("", "programId"), "");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(readPayloadValue(dir / "fifo", "programId"), "");  // returns rather than waiting
}

TEST_F(PayloadFile, EveryCallReadsTheFileAnew) {
    EXPECT_EQ(read("PayloadInfo:programId=vs;", "programId"), "vs");
    EXPECT_EQ(read("PayloadInfo:programId=dm;", "programId"), "dm");
}

TEST(ReadOwnPayloadValue, TestProgramHasNoTag) {
    // This executable carries no tag; a tag-like string in its data section
    // lies far outside the window.
    EXPECT_EQ(readOwnPayloadValue("programId"), "");
}

}  // namespace
}  // namespace veltrano

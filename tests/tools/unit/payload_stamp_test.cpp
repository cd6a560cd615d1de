// Payload tags as veltrano-tag builds and stamps them, each read back with
// the installer's own tag reader: the entries it takes, the ones it refuses
// because the reader would read them differently, tags swapped with
// --replace, and tags inside the certificate table of a signed executable.

#include "tag/payload_stamp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/payload_tag.h"
#include "tag/signed_pe.h"
#include "tools/windows_image.h"

namespace veltrano::tools {
namespace {

using namespace std::string_literals;
using test::get32;
using test::kCodeOffset;
using test::kEntry;
using test::kTable;
using test::madeUpSignedImage;
using test::put32;
using ::testing::HasSubstr;

// Stands in for the installer: binary bytes with NULs, longer than the window.
std::string programImage(std::size_t size = 3000) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
    return bytes;
}

std::string tailWindow(const std::string& bytes) {
    return bytes.size() > kPayloadWindowSize ? bytes.substr(bytes.size() - kPayloadWindowSize) : bytes;
}

// The value of "vid" that makes "PayloadInfo:vid=VALUE;" `length` bytes long.
std::string vidForTagOfLength(std::size_t length) { return std::string(length - 12 - 4 - 1, 'v'); }

// The message of the std::invalid_argument `run` throws; "" when it throws none.
std::string refusal(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(ParseTagEntry, SplitsAtTheFirstEquals) {
    struct Case {
        std::string argument;
        std::string name, value;
    };
    const Case cases[] = {
        {"partnerId=p100", "partnerId", "p100"},
        {"vid=", "vid", ""},
        {"vid=a=b", "vid", "a=b"},
        {"=7", "", "7"},  // the tag's own checks refuse the empty name
        {"vid= 7 ", "vid", " 7 "},
    };
    for (const Case& c : cases) {
        const TagEntry entry = parseTagEntry(c.argument);
        EXPECT_EQ(entry.name, c.name) << c.argument;
        EXPECT_EQ(entry.value, c.value) << c.argument;
    }
    EXPECT_THAT(refusal([] { parseTagEntry("programId"); }),
                HasSubstr("\"programId\" is not of the form name=value"));
}

TEST(BuildPayloadTag, RefusesWhatTheReaderWouldMisread) {
    struct Case {
        const char* label;
        std::vector<TagEntry> entries;
        const char* message;
    };
    const Case cases[] = {
        {"semicolon_in_value", {{"programId", "vs"}, {"vid", "1;2"}}, "the value of \"vid\" holds ';'"},
        {"nul_in_value", {{"vid", "1\0002"s}}, "the value of \"vid\" holds a NUL byte"},
        {"empty_name", {{"programId", "vs"}, {"", "7"}}, "an entry has an empty name"},
        {"semicolon_in_name", {{"a;b", "1"}}, "name \"a;b\" holds ';'"},
        {"equals_in_name", {{"a=b", "1"}}, "name \"a=b\" holds '='"},
        {"nul_in_name", {{"a\0b"s, "1"}}, "name \"a\\0b\" holds a NUL byte"},
        {"repeated_name", {{"programId", "vs"}, {"vid", "1"}, {"vid", "2"}}, "name \"vid\" is repeated"},
        {"one_byte_over_the_window", {{"vid", vidForTagOfLength(401)}}, "the tag is 401 bytes long"},
        {"no_entries", {}, "no name=value entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_THAT(refusal([&] { buildPayloadTag(c.entries); }), HasSubstr(c.message));
        EXPECT_THAT(refusal([&] { stampPayloadTag(programImage(), c.entries, false); }),
                    HasSubstr(c.message));
    }
}

TEST(StampPayloadTag, TheInstallersReaderReadsBackEveryEntry) {
    struct Case {
        const char* label;
        std::vector<TagEntry> entries;
    };
    const Case cases[] = {
        {"usual", {{"partnerId", "p100"}, {"programId", "vs"}, {"vid", "7"}}},
        {"empty_value", {{"partnerId", "p100"}, {"programId", "vs"}, {"vid", ""}}},
        {"equals_and_blanks", {{"vid", "a=b"}, {"partnerId", " 7 "}, {"programId", "vs"}}},
        {"cyrillic", {{"partnerId", "Партнёр №5"}, {"programId", "dm"}, {"vid", "видео"}}},
        {"cjk_and_emoji", {{"partnerId", "合作伙伴"}, {"vid", "🚀 launch"}, {"programId", "sv"}}},
        {"name_is_case_sensitive", {{"programid", "x"}, {"programId", "vs"}}},
        {"marker_inside_a_value", {{"vid", "PayloadInfo:vid=9"}, {"programId", "vs"}}},
        {"tag_of_exactly_the_window", {{"vid", vidForTagOfLength(400)}}},
    };
    const std::string installer = programImage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string copy = stampPayloadTag(installer, c.entries, false);
        EXPECT_EQ(copy, installer + buildPayloadTag(c.entries)) << "the program image must stay untouched";
        for (const auto& [name, value] : c.entries) {
            EXPECT_EQ(parsePayloadValue(tailWindow(copy), name), value) << name;
        }
    }
}

TEST(StampPayloadTag, AppendsToFilesWithoutACertificateTable) {
    struct Case {
        const char* label;
        std::string bytes;
    };
    const Case cases[] = {
        {"pe32plus", test::windowsImage(true)},
        {"pe32", test::windowsImage(false)},
        {"mz_without_pe_signature", test::dosProgram()},
        {"short_file", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(stampPayloadTag(c.bytes, {{"partnerId", "p100"}, {"programId", "vs"}, {"vid", "7"}}, false),
                  c.bytes + "PayloadInfo:partnerId=p100;programId=vs;vid=7;");
    }
}

TEST(StampPayloadTag, SwapsATagOnlyWithReplace) {
    const std::string installer = programImage();
    const std::string tagged = stampPayloadTag(installer, {{"partnerId", "old"}, {"vid", "1"}}, false);

    EXPECT_THAT(refusal([&] {
                    stampPayloadTag(tagged, {{"partnerId", "new"}}, false);
                }),
                HasSubstr("already carries a payload tag in its last 400 bytes (use --replace to swap it)"));
    // The old tag is cut off, not left in front of the new one.
    EXPECT_EQ(stampPayloadTag(tagged, {{"partnerId", "new"}, {"programId", "ar"}}, true),
              installer + "PayloadInfo:partnerId=new;programId=ar;");
    // Replacing an untagged file just stamps it.
    EXPECT_EQ(stampPayloadTag(installer, {{"vid", "2"}}, true), installer + "PayloadInfo:vid=2;");
}

TEST(StampPayloadTag, ReplaceRefusesCutsTheReaderWouldNotFollow) {
    struct Case {
        const char* label;
        std::string installer;
        const char* message;
    };
    const Case cases[] = {
        // An older tag lies just outside the window, in front of the current
        // one; cutting the current one off would bring it back into view.
        {"older_marker_comes_into_the_window",
         programImage() + "PayloadInfo:vid=old;" + std::string(100, 'f') +
             "PayloadInfo:vid=" + std::string(300, 'x') + ";",
         "the bytes before the new tag hold another payload marker"},
        // A tag is text; a marker followed by NULs is part of the program.
        {"marker_that_is_part_of_the_program",
         programImage() + "PayloadInfo:" + "\0\x01\x02 code"s + programImage(200), "followed by binary data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_THAT(refusal([&] {
                        stampPayloadTag(c.installer, {{"vid", "new"}}, true);
                    }),
                    HasSubstr(c.message));
    }
}

TEST(StampPayloadTag, PutsTheTagInsideTheCertificateTableOfASignedImage) {
    const std::string image = madeUpSignedImage();
    std::string expected = image + "PayloadInfo:vid=7;" + std::string(6, '\0');
    put32(expected, kTable + 4, 32 + 24);
    put32(expected, kEntry, 32 + 24);
    const std::string copy = stampPayloadTag(image, {{"vid", "7"}}, false);
    EXPECT_EQ(copy, expected);

    // --replace takes the old tag out of the table first and gives the table
    // its lengths back: swapping back gives the first copy again.
    const std::string swapped = stampPayloadTag(copy, {{"partnerId", "p200"}}, true);
    EXPECT_EQ(parsePayloadValue(tailWindow(swapped), "partnerId"), "p200");
    EXPECT_EQ(parsePayloadValue(tailWindow(swapped), "vid"), "");
    EXPECT_EQ(stampPayloadTag(swapped, {{"vid", "7"}}, true), copy);

    // A signed copy tagged the plain way (after the table) has its tag moved
    // into the table.
    EXPECT_EQ(stampPayloadTag(image + "PayloadInfo:vid=old;", {{"vid", "7"}}, true), copy);
}

TEST(StampPayloadTag, PadsTagsInTheTableToEightBytesUpToTheWindowsEdge) {
    // Tags of 393 to 400 bytes need 7 to 0 bytes of padding.
    const std::string image = madeUpSignedImage();
    for (std::size_t length = 393; length <= 400; ++length) {
        SCOPED_TRACE(length);
        const std::string value = vidForTagOfLength(length);
        const std::string copy = stampPayloadTag(image, {{"vid", value}}, false);
        EXPECT_EQ(copy.size(), image.size() + 400);
        EXPECT_EQ(get32(copy, kTable + 4), 32u + 400);
        EXPECT_EQ(parsePayloadValue(tailWindow(copy), "vid"), value);
        EXPECT_EQ(inspectPe(copy).table.end(), copy.size());
    }
}

TEST(StampPayloadTag, RefusesSignedImagesItWouldBreak) {
    struct Case {
        const char* label;
        std::function<void(std::string&)> change;  // to madeUpSignedImage()
        bool replace;
        const char* message;
    };
    const Case cases[] = {
        {"data_after_the_table", [](std::string& b) { b += "junk"; }, false,
         "4 bytes follow the certificate table"},
        {"inconsistent_headers", [](std::string& b) { put32(b, kTable, 0x10); }, false,
         "overlaps the headers"},
        {"marker_in_the_table_before_binary",
         [](std::string& b) { b.replace(kEntry + 8, 20, "PayloadInfo:vid=1\0\1\2"s); }, true,
         "followed by binary data"},
        {"marker_in_the_signed_code",
         [](std::string& b) { b.replace(kCodeOffset + 0x100, 18, "PayloadInfo:vid=1;"); }, true,
         "lies in the signed part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string bytes = madeUpSignedImage();
        c.change(bytes);
        EXPECT_THAT(refusal([&] {
                        stampPayloadTag(bytes, {{"vid", "7"}}, c.replace);
                    }),
                    HasSubstr(c.message));
    }
}

}  // namespace
}  // namespace veltrano::tools

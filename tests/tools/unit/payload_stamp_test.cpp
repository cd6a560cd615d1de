// Payload tags as veltrano-tag builds and stamps them, each read back with
// the installer's own tag reader: the entries it takes, the ones it refuses
// because the reader would read them differently, tags swapped with
// --replace, and tags inside the signature of a signed executable, each
// signature checked with the tests' own DER reading.

#include "tag/payload_stamp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/payload_tag.h"
#include "tag/signature_tag.h"
#include "tag/signed_pe.h"
#include "tools/der_walk.h"
#include "tools/windows_image.h"

namespace veltrano::tools {
namespace {

using namespace std::string_literals;
using test::der;
using test::get32;
using test::kCodeOffset;
using test::kEntry;
using test::kTable;
using test::madeUpAttribute;
using test::madeUpSignature;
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

// A signed copy as the tests' own DER reading finds it: its certificate entry
// holds one signature and nothing after it; the signature's last path runs
// ContentInfo, [0], SignedData, SignerInfos, the last SignerInfo, its
// unauthenticated attributes, the tag attribute (of the tag's type), its SET,
// the OCTET STRING; the string's content is NUL bytes of filler and the tag,
// and it ends the file.
struct TaggedSignature {
    std::string signature;
    std::string otherAttributes;  // the unauthenticated attributes before the tag's
    std::string value;            // the tag attribute's OCTET STRING content
};

TaggedSignature readTaggedCopy(const std::string& copy, const std::string& tag) {
    TaggedSignature found;
    const PeLayout layout = inspectPe(copy);
    EXPECT_EQ(layout.kind, PeLayout::Kind::Signed);
    EXPECT_EQ(layout.table.end(), copy.size());
    EXPECT_EQ(layout.table.lastEntryOffset + layout.table.lastEntryLength, copy.size());
    EXPECT_EQ(layout.table.lastEntryLength % 8, 0u);
    const std::size_t start = layout.table.lastEntryOffset + 8;
    const test::DerNode root = test::readDer(copy, start, copy.size());
    EXPECT_EQ(root.end(), copy.size()) << "bytes after the signature";
    const std::vector<const test::DerNode*> path = test::lastPath(root);
    std::string tags;
    for (const test::DerNode* node : path) tags += static_cast<char>(node->tag);
    EXPECT_EQ(tags, "\x30\xa0\x30\x31\x30\xa1\x30\x31\x04"s);
    if (tags != "\x30\xa0\x30\x31\x30\xa1\x30\x31\x04"s) return found;
    const test::DerNode& type = path[6]->children.front();
    EXPECT_EQ(type.tag, 0x06);
    EXPECT_EQ(copy.substr(type.content(), type.length), kTagAttributeOid);
    found.signature = copy.substr(start);
    found.value = copy.substr(path[8]->content(), path[8]->length);
    const auto& attributes = path[5]->children;
    found.otherAttributes =
        copy.substr(attributes.front().offset, path[6]->offset - attributes.front().offset);
    EXPECT_TRUE(found.value.ends_with(tag));
    const std::string filler =
        found.value.substr(0, found.value.size() - std::min(found.value.size(), tag.size()));
    EXPECT_LT(filler.size(), 80u);
    EXPECT_EQ(filler, std::string(filler.size(), '\0'));
    return found;
}

std::string tagAttribute(const std::string& value) {
    return der(0x30, der(0x06, std::string(kTagAttributeOid)) + der(0x31, der(0x04, value)));
}

// A signed copy as an earlier veltrano-tag stamped it: the tag behind the
// signature's DER and its padding, inside the grown certificate entry.
std::string taggedBehindTheSignature(const std::string& image, const std::string& tag) {
    std::string bytes = image + tag + std::string((8 - tag.size() % 8) % 8, '\0');
    const std::uint32_t grown = static_cast<std::uint32_t>(bytes.size() - image.size());
    put32(bytes, kEntry, get32(image, kEntry) + grown);
    put32(bytes, kTable + 4, get32(image, kTable + 4) + grown);
    return bytes;
}

TEST(StampPayloadTag, PutsTheTagInsideTheSignatureOfASignedImage) {
    struct Case {
        const char* label;
        std::string attributes;  // the signature's unauthenticated attributes before tagging
    };
    const Case cases[] = {
        {"no_unauthenticated_attributes", ""},
        {"a_timestamp", madeUpAttribute()},
        // Long enough that the lengths up the tree take two bytes.
        {"a_timestamp_and_a_nested_signature", madeUpAttribute(300) + madeUpAttribute(5, 'n')},
    };
    const std::string tag = "PayloadInfo:vid=7;";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string image = madeUpSignedImage(madeUpSignature(c.attributes));
        const std::string copy = stampPayloadTag(image, {{"vid", "7"}}, false);
        EXPECT_EQ(copy.substr(0, kEntry),
                  image.substr(0, kEntry).replace(kTable + 4, 4, copy, kTable + 4, 4));
        const TaggedSignature found = readTaggedCopy(copy, tag);
        EXPECT_EQ(found.otherAttributes, c.attributes) << "the other attributes stay as they were";
        // Every length up the tree is what the tests' own encoder makes of the
        // same parts.
        EXPECT_EQ(found.signature, madeUpSignature(c.attributes + tagAttribute(found.value)));
        EXPECT_EQ(parsePayloadValue(tailWindow(copy), "vid"), "7");

        // --replace swaps the attribute's value; swapping back gives the
        // first copy again.
        const std::string swapped = stampPayloadTag(copy, {{"partnerId", "p200"}}, true);
        EXPECT_EQ(readTaggedCopy(swapped, "PayloadInfo:partnerId=p200;").otherAttributes, c.attributes);
        EXPECT_EQ(parsePayloadValue(tailWindow(swapped), "partnerId"), "p200");
        EXPECT_EQ(parsePayloadValue(tailWindow(swapped), "vid"), "");
        EXPECT_EQ(swapped.find("vid=7"), std::string::npos);
        EXPECT_EQ(stampPayloadTag(swapped, {{"vid", "7"}}, true), copy);

        // Copies tagged the plain way (after the table) or by an earlier
        // veltrano-tag (behind the signature's DER, inside its entry) have
        // their tag moved into the signature.
        EXPECT_EQ(stampPayloadTag(image + "PayloadInfo:vid=old;", {{"vid", "7"}}, true), copy);
        const std::string behind = taggedBehindTheSignature(image, "PayloadInfo:vid=old;");
        EXPECT_THAT(refusal([&] {
                        stampPayloadTag(behind, {{"vid", "7"}}, false);
                    }),
                    HasSubstr("already carries a payload tag"));
        EXPECT_EQ(stampPayloadTag(behind, {{"vid", "7"}}, true), copy);
    }
}

TEST(StampPayloadTag, TagsOfEveryLengthEndASignedImage) {
    // From the shortest tag to the window's size, over a signature whose
    // lengths grow from one byte to two on the way: the filler keeps the
    // signature a multiple of 8 long, and the tag is always the file's end.
    const std::string attributes = madeUpAttribute(40);
    const std::string image = madeUpSignedImage(madeUpSignature(attributes));
    for (std::size_t length = 17; length <= kPayloadWindowSize; ++length) {
        SCOPED_TRACE(length);
        const std::string value = vidForTagOfLength(length);
        const std::string copy = stampPayloadTag(image, {{"vid", value}}, false);
        const TaggedSignature found = readTaggedCopy(copy, "PayloadInfo:vid=" + value + ";");
        EXPECT_EQ(found.signature, madeUpSignature(attributes + tagAttribute(found.value)));
        EXPECT_EQ(parsePayloadValue(tailWindow(copy), "vid"), value);
    }
}

TEST(StampPayloadTag, RefusesSignedImagesItWouldBreak) {
    const std::string image = madeUpSignedImage();
    const std::size_t digest = image.find("made-up encrypted digest");
    const std::size_t afterSignature = kEntry + 8 + madeUpSignature().size();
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
        {"signature_not_der", [](std::string& b) { b[kEntry + 8] = '\x31'; }, false,
         "not a PKCS#7 signature in DER"},
        {"bytes_behind_the_signature", [&](std::string& b) { b[afterSignature] = 'x'; }, false,
         "bytes that are not padding follow the signature"},
        {"marker_in_the_signature", [&](std::string& b) { b.replace(digest, 18, "PayloadInfo:vid=1;"); },
         true, "not in the signature's tag"},
        {"marker_in_the_signed_code",
         [](std::string& b) { b.replace(kCodeOffset + 0x100, 18, "PayloadInfo:vid=1;"); }, true,
         "lies in the signed part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string bytes = image;
        c.change(bytes);
        EXPECT_THAT(refusal([&] {
                        stampPayloadTag(bytes, {{"vid", "7"}}, c.replace);
                    }),
                    HasSubstr(c.message));
    }
}

}  // namespace
}  // namespace veltrano::tools

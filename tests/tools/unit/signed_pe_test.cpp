// The headers of Windows executables as veltrano-tag reads them: the layout
// it finds in each kind of file, every inconsistent header it refuses (never
// reading past the bytes it was given), and the last certificate entry it
// replaces around a tagged signature.

#include "tag/signed_pe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tools/windows_image.h"

namespace veltrano::tools {
namespace {

using namespace std::string_literals;
using test::get32;
using test::kChecksumField;
using test::kEntry;
using test::kEntryLength;
using test::kImageSize;
using test::kOptionalHeader;
using test::kPeOffset;
using test::kTable;
using test::madeUpSignedImage;
using test::put16;
using test::put32;
using test::windowsImage;
using ::testing::HasSubstr;

// madeUpSignedImage() with its one certificate entry split in two: a first
// entry of `firstLength` bytes (padded to 8) and a second one filling the rest.
std::string twoEntryImage(std::uint32_t firstLength) {
    // madeUpSignedImage() is 1104 bytes long, 1024 of image and one entry of 80, so for the
    // lengths used here the resize cuts into the old signature. With a firstLength of 13, padded
    // is (13 + 7) / 8 * 8 = 16: the second entry starts at 1040 and the file ends at 1056.
    std::string b = madeUpSignedImage();
    const std::uint32_t padded = (firstLength + 7) / 8 * 8;
    b.resize(kEntry + padded + 16);
    put32(b, kEntry, firstLength);
    // Only dwLength is written for the second entry. Its revision and type are whatever signature
    // bytes lay there, so tests that expect this image to be accepted rest on the lengths alone.
    put32(b, kEntry + padded, 16);
    // The directory still gives the old size of 80, which would run past the shortened file, so it
    // has to follow the resize.
    put32(b, kTable + 4, padded + 16);
    return b;
}

TEST(InspectPe, FindsTheLayoutOfEachKindOfFile) {
    struct Case {
        const char* label;
        std::string bytes;
        PeLayout::Kind kind;
        std::uint64_t lastEntryOffset = 0;  // with Signed
        std::uint32_t lastEntryLength = 0;
    };
    // The security directory has index 4. A directory count of 4 covers indices 0 to 3 and so
    // leaves it out, which must read as unsigned rather than as an error.
    std::string fewDirectories = windowsImage(true);
    put32(fewDirectories, kOptionalHeader + 108, 4);  // no security directory among them
    // NotPe is a plain result, not an exception: it covers files without the MZ start and MZ files
    // with something else where the PE signature belongs. The ELF literal is split after its first
    // byte because E is a hex digit and would be taken into the escape.
    const Case cases[] = {
        {"empty", "", PeLayout::Kind::NotPe},
        {"one_byte", "M", PeLayout::Kind::NotPe},
        {"text", "#!/bin/sh\nexit 0\n", PeLayout::Kind::NotPe},
        {"elf",
         "\x7f"
         "ELF\2\1\1\0"s +
             std::string(100, '\0'),
         PeLayout::Kind::NotPe},
        {"dos_program", test::dosProgram(), PeLayout::Kind::NotPe},
        {"pe32", windowsImage(false), PeLayout::Kind::Unsigned},
        {"pe32plus", windowsImage(true), PeLayout::Kind::Unsigned},
        {"no_security_directory", fewDirectories, PeLayout::Kind::Unsigned},
        {"signed", madeUpSignedImage(), PeLayout::Kind::Signed, kEntry, kEntryLength},
        {"signed_two_entries", twoEntryImage(16), PeLayout::Kind::Signed, kEntry + 16, 16},
        // Entries start at 8-byte boundaries, whatever the length before.
        {"signed_unaligned_first_entry", twoEntryImage(13), PeLayout::Kind::Signed, kEntry + 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const PeLayout layout = inspectPe(c.bytes);
        EXPECT_EQ(layout.kind, c.kind);
        if (c.kind != PeLayout::Kind::Signed) continue;
        EXPECT_EQ(layout.table.offset, kImageSize);
        // The table has to reach exactly to the end of the file, since in these images nothing
        // follows the last entry.
        EXPECT_EQ(layout.table.end(), c.bytes.size());
        EXPECT_EQ(layout.table.directoryOffset, kTable);
        EXPECT_EQ(layout.table.checksumOffset, kChecksumField);
        // After a first entry of 13 bytes the last one is expected at 1024 + 16 = 1040, not at
        // 1037.
        EXPECT_EQ(layout.table.lastEntryOffset, c.lastEntryOffset);
        EXPECT_EQ(layout.table.lastEntryLength, c.lastEntryLength);
    }
}

// Starting from an image that inspectPe() accepts, each case breaks one thing, so the refusal can
// be traced to that change.
TEST(InspectPe, RefusesHeadersThatContradictThemselvesOrTheFile) {
    struct Case {
        const char* label;
        std::function<void(std::string&)> change;  // to madeUpSignedImage()
        const char* message;
    };
    // Two cases only show up when sums are made in more than 32 bits: 0xfffffff8 + 80 would wrap
    // to 72, and 1024 + 0xffffffff to 1023, both of which would seem to lie within the 1104-byte
    // file.
    const Case cases[] = {
        {"table_past_the_end", [](std::string& b) { put32(b, kTable + 4, 0x1000); },
         "runs past the end of the file"},
        {"table_offset_huge", [](std::string& b) { put32(b, kTable, 0xfffffff8); },
         "runs past the end of the file"},
        {"offset_plus_size_overflows", [](std::string& b) { put32(b, kTable + 4, 0xffffffff); },
         "runs past the end of the file"},
        {"table_offset_zero", [](std::string& b) { put32(b, kTable, 0); }, "offset 0 but size 80"},
        {"table_size_zero", [](std::string& b) { put32(b, kTable + 4, 0); }, "offset 1024 but size 0"},
        {"table_inside_the_headers", [](std::string& b) { put32(b, kTable, 0x10); }, "overlaps the headers"},
        {"entry_length_huge", [](std::string& b) { put32(b, kEntry, 0xffffffff); },
         "claims 4294967295 bytes"},
        {"entry_length_zero", [](std::string& b) { put32(b, kEntry, 0); }, "claims 0 bytes"},
        {"entry_length_below_its_header", [](std::string& b) { put32(b, kEntry, 7); }, "claims 7 bytes"},
        {"table_shorter_than_an_entry_header",
         [](std::string& b) {
             // The file is cut along with the table, to 1028 bytes. Otherwise the 4-byte table
             // would not end with the file, and the case would no longer be about the entry header
             // alone.
             put32(b, kTable + 4, 4);
             b.resize(kEntry + 4);
         },
         "ends inside the header"},
        {"second_entry_header_cut_off",
         [](std::string& b) {
             // The first entry takes 16 of the table's 20 bytes, which leaves 4 at offset 1040,
             // fewer than the 8 of an entry header. This needs the walk to go on past a good first
             // entry.
             put32(b, kEntry, 16);
             put32(b, kTable + 4, 20);
             b.resize(kEntry + 20);
         },
         "ends inside the header of the entry at offset 1040"},
        {"pe_offset_past_the_end", [](std::string& b) { put32(b, 0x3c, 0x7fffffff); }, "points past the end"},
        {"optional_header_past_the_end", [](std::string& b) { put16(b, kPeOffset + 20, 0xffff); },
         "runs past the end of the file"},
        {"optional_header_too_short", [](std::string& b) { put16(b, kPeOffset + 20, 100); }, "too short"},
        {"unknown_optional_header", [](std::string& b) { put16(b, kOptionalHeader, 0x107); },
         "neither PE32 nor PE32+ (magic 0x107)"},
        {"too_many_directories", [](std::string& b) { put32(b, kOptionalHeader + 108, 0xffffffff); },
         "data directories"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string bytes = madeUpSignedImage();
        c.change(bytes);
        try {
            inspectPe(bytes);
            // Reached only when inspectPe() returns. An exception of another type is not caught
            // below and fails the test too.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr("the Windows executable's headers are inconsistent"));
            // The common opening alone would let a case pass when some unrelated check refuses it,
            // so the part about its own fault is required as well.
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// Every field is read within the bytes given: a file cut anywhere (as a
// download or a copy can leave one) is refused, never read past its end.
TEST(InspectPe, RefusesEveryTruncationOfASignedImage) {
    const std::string image = madeUpSignedImage();
    // Starts at 2 because a single M is merely NotPe, while MZ already commits the file to being
    // an executable. The longest cut lacks one byte, a padding NUL of the entry, and must be
    // refused all the same.
    for (std::size_t length = 2; length < image.size(); ++length) {
        SCOPED_TRACE(length);
        const std::string cut = image.substr(0, length);
        try {
            inspectPe(cut);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // Cuts at different places may fail different checks, so only the words their messages
            // share are required.
            EXPECT_THAT(e.what(), HasSubstr("Windows executable"));
        }
    }
}

// The last entry takes new content of any length: padded with NULs to 8
// bytes, its dwLength and the table's size following, entries before it and
// the checksum (when the file carries one) kept right; putting the old content
// back gives the same bytes again.
TEST(CertificateTable, ReplacesTheLastEntrysContentAndBackToTheSameBytes) {
    struct Case {
        const char* label;
        std::string image;
        bool withChecksum;
    };
    const Case cases[] = {
        {"one_entry", madeUpSignedImage(), false},
        {"one_entry_with_checksum", madeUpSignedImage(), true},
        {"two_entries", twoEntryImage(13), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string image = c.image;
        // peChecksum() counts the field itself as zero, so the value stays right once it is stored
        // there.
        if (c.withChecksum) put32(image, kChecksumField, peChecksum(image, kChecksumField));
        const std::string original = image;
        const CertificateTable table = inspectPe(image).table;
        // dwLength covers the padding, so the old content includes its trailing NULs: 80 - 8 = 72
        // bytes for the single entry. Put back, it needs no further padding, which is what lets
        // the bytes come out identical.
        const std::string oldContent = image.substr(table.lastEntryOffset + 8, table.lastEntryLength - 8);
        // Lengths 0 to 17 go through every remainder modulo 8, and 0 leaves an entry that is only
        // its header.
        for (std::size_t length = 0; length <= 17; ++length) {
            SCOPED_TRACE(length);
            std::string changed = original;
            const std::string content(length, 'c');
            replaceLastCertificate(changed, table, content);
            // The 8 is the entry header. Content of 8 bytes gives 23 / 8 * 8 = 16, and 9 bytes
            // give 24.
            const std::size_t padded = (8 + length + 7) / 8 * 8;
            EXPECT_EQ(changed.size(), table.lastEntryOffset + padded);
            // Before the entry only the table's size and the checksum change.
            std::string before = original.substr(0, table.lastEntryOffset);
            // The two fields allowed to change are copied from the result, so that any other
            // difference before the entry shows. Their values are checked on their own further
            // down.
            put32(before, kTable + 4, get32(changed, kTable + 4));
            put32(before, kChecksumField, get32(changed, kChecksumField));
            EXPECT_EQ(changed.substr(0, table.lastEntryOffset), before);
            EXPECT_EQ(changed.substr(table.lastEntryOffset + 8),
                      content + std::string(padded - 8 - length, '\0'));
            EXPECT_EQ(get32(changed, table.lastEntryOffset), padded);
            EXPECT_EQ(get32(changed, kTable + 4), table.lastEntryOffset - table.offset + padded);
            // A file whose checksum field is 0 carries none, and the replacement must leave it at
            // 0 rather than fill it in.
            EXPECT_EQ(get32(changed, kChecksumField),
                      c.withChecksum ? peChecksum(changed, kChecksumField) : 0u);
            const PeLayout again = inspectPe(changed);
            ASSERT_EQ(again.kind, PeLayout::Kind::Signed);
            EXPECT_EQ(again.table.end(), changed.size());
            EXPECT_EQ(again.table.lastEntryOffset, table.lastEntryOffset);

            // The table found in the changed file is used here, since the earlier one still
            // describes the old entry length. The comparison that follows also covers the entry's
            // revision and type, which no check above looks at.
            replaceLastCertificate(changed, again.table, oldContent);
            EXPECT_EQ(changed, original);
        }
    }
}

TEST(PeChecksum, AddsWordsWithEndAroundCarryThenTheLength) {
    struct Case {
        const char* label;
        std::string bytes;
        std::uint64_t checksumOffset;
        std::uint32_t expected;
    };
    // The s suffix keeps the NUL bytes inside the literals. An offset of 100 lies past the data,
    // so no field is left out. In all_ones, 0xffff + 0xffff = 0x1fffe folds to 0xffff, and the
    // length is then added without folding, giving 0x10003. An odd last byte counts as the low
    // half of a word.
    const Case cases[] = {
        {"empty", "", 100, 0},
        {"words_little_endian", "\x01\x00\x02\x01"s, 100, 0x0103 + 4},
        {"odd_length", "\x01\x00\x05"s, 100, 0x0006 + 3},
        {"carry_folds_back", "\xff\xff\x02\x00"s, 100, 0x0002 + 4},
        {"all_ones", "\xff\xff\xff\xff"s, 100, 0xffff + 4},
        {"checksum_field_counts_as_zero", "\x01\x00\xaa\xbb\xcc\xdd\x02\x00"s, 2, 0x0003 + 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(peChecksum(c.bytes, c.checksumOffset), c.expected);
    }
}

}  // namespace
}  // namespace veltrano::tools

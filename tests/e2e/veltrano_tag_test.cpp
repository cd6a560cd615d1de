// veltrano-tag run as a program; every copy it makes is read back with the
// installer's own tag reader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/payload_tag.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runProcess;
using test::TempDir;
using test::writeFile;
using ::testing::HasSubstr;

// Stands in for the installer: binary bytes with NULs, longer than the window.
std::string programImage(std::size_t size = 3000) {
    std::string bytes(size, '\0');
    // The bytes run 7, 138, 13 and so on. As 131 is odd, every 256 bytes hold each value once, NUL
    // included. Neighbours always differ by 131 modulo 256, so the text "PayloadInfo:" cannot
    // occur by chance.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
    return bytes;
}

// Takes the arguments by value because it puts the program's path in front of them.
test::ProcessResult tag(std::vector<std::string> args) {
    args.insert(args.begin(), test::toolPath("veltrano-tag"));
    return runProcess(args);
}

// The last kPayloadWindowSize bytes, or everything when there are fewer. It gives
// parsePayloadValue, which works on bytes, the same tail that a tag has to fit into.
std::string tailWindow(const std::string& bytes) {
    return bytes.size() > kPayloadWindowSize ? bytes.substr(bytes.size() - kPayloadWindowSize) : bytes;
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so results
    // compare directly with values such as 0755.
    return st.st_mode & 07777;
}

class TagFixture : public ::testing::Test {
protected:
    // The output is deliberately not created, so that tests can take its absence as proof that
    // nothing was written.
    void SetUp() override {
        writeFile(installer, programImage());
        chmod(installer.c_str(), 0755);
    }

    // Must stay ahead of the two paths, whose initializers use it.
    TempDir dir;
    fs::path installer = dir / "VeltranoInstaller.exe";
    fs::path output = dir / "copy.exe";
};

// The entries are a vector of pairs, not a map, so they are stamped in the order written. The
// label becomes part of the test name and may hold only letters, digits and underscores.
struct RoundTripCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> entries;
};

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second ::testing::Test base.
class TagRoundTrip : public TagFixture, public ::testing::WithParamInterface<RoundTripCase> {};

// Reads each value back in three ways that must agree: from the file, from the tail bytes, and
// through the tool's own read command.
TEST_P(TagRoundTrip, InstallerReaderReadsBackEveryEntry) {
    std::vector<std::string> args{"stamp", installer.string(), output.string()};
    for (const auto& [name, value] : GetParam().entries) args.push_back(name + "=" + value);
    test::ProcessResult result = tag(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    std::string original = readFile(installer);
    std::string copy = readFile(output);
    ASSERT_GT(copy.size(), original.size());
    EXPECT_EQ(copy.substr(0, original.size()), original) << "the program image must stay untouched";
    EXPECT_EQ(modeOf(output), 0755u);
    for (const auto& [name, value] : GetParam().entries) {
        EXPECT_EQ(readPayloadValue(output, name), value) << name;
        EXPECT_EQ(parsePayloadValue(tailWindow(copy), name), value) << name;
        test::ProcessResult read = tag({"read", output.string(), name});
        EXPECT_EQ(read.exitCode, 0) << read.err;
        // An empty value still prints its newline, so the output is then a lone line break.
        EXPECT_EQ(read.out, value + "\n");
    }
}

// Returns the vid value, not the tag, that makes a whole tag of the given length: 400 gives 400 -
// 12 - 4 - 1 = 383 letters. The length must be at least 17, or the unsigned subtraction wraps.
std::string tagOfLength(std::size_t length) {
    // "PayloadInfo:" + "vid=" + value + ";"
    return std::string(length - 12 - 4 - 1, 'v');
}

// Several cases pin down how the reader splits. For "vid=a=b" the name ends at the first '='. For
// a marker inside a value the reader must start at the first marker in the window; starting at the
// last one would give vid as "9". Blanks around a value are kept.
INSTANTIATE_TEST_SUITE_P(
    Values, TagRoundTrip,
    ::testing::Values(
        RoundTripCase{"usual", {{"partnerId", "p100"}, {"programId", "vs"}, {"vid", "7"}}},
        RoundTripCase{"empty_value", {{"partnerId", "p100"}, {"programId", "vs"}, {"vid", ""}}},
        RoundTripCase{"equals_and_blanks", {{"vid", "a=b"}, {"partnerId", " 7 "}, {"programId", "vs"}}},
        RoundTripCase{"cyrillic", {{"partnerId", "Партнёр №5"}, {"programId", "dm"}, {"vid", "видео"}}},
        RoundTripCase{"cjk_and_emoji", {{"partnerId", "合作伙伴"}, {"vid", "🚀 launch"}, {"programId", "sv"}}},
        RoundTripCase{"name_is_case_sensitive", {{"programid", "x"}, {"programId", "vs"}}},
        RoundTripCase{"marker_inside_a_value", {{"vid", "PayloadInfo:vid=9"}, {"programId", "vs"}}},
        RoundTripCase{"tag_of_exactly_the_window", {{"vid", tagOfLength(400)}}}),
    [](const auto& info) { return std::string(info.param.label); });

// Entries are raw arguments here, since pairs could not express one without '=' or with an empty
// name. The message is only a part of the expected error text.
struct Refusal {
    const char* label;
    std::vector<std::string> entries;
    const char* message;
};

class TagRefusal : public TagFixture, public ::testing::WithParamInterface<Refusal> {};

// A refusal needs all three signs: a failing exit code, the reason on the error stream and no
// output file.
TEST_P(TagRefusal, RefusesWhatTheReaderWouldMisread) {
    std::vector<std::string> args{"stamp", installer.string(), output.string()};
    args.insert(args.end(), GetParam().entries.begin(), GetParam().entries.end());
    test::ProcessResult result = tag(args);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_THAT(result.err, HasSubstr(GetParam().message));
    EXPECT_FALSE(fs::exists(output));
}

// A ';' ends an entry, so "vid=1;2" would be read back as 1. At 401 bytes the first letter of the
// marker would lie outside the window, and the reader would find no tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagRefusal,
    ::testing::Values(Refusal{"semicolon_in_value", {"programId=vs", "vid=1;2"}, "holds ';'"},
                      Refusal{"empty_name", {"programId=vs", "=7"}, "empty name"},
                      Refusal{"no_equals", {"programId"}, "not of the form name=value"},
                      Refusal{"semicolon_in_name", {"a;b=1"}, "holds ';'"},
                      Refusal{"repeated_name", {"programId=vs", "vid=1", "vid=2"}, "repeated"},
                      Refusal{"tag_one_byte_over_the_window", {"vid=" + tagOfLength(401)}, "401 bytes"},
                      Refusal{"no_entries", {}, "NAME=VALUE"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(TagFixture, RefusesAnInstallerThatIsAlreadyTaggedUnlessReplacing) {
    // Produces a tagged copy that serves as the input of both attempts below.
    ASSERT_EQ(tag({"stamp", installer.string(), output.string(), "partnerId=old", "programId=vs", "vid=1"})
                  .exitCode,
              0);
    fs::path second = dir / "second.exe";

    test::ProcessResult refused =
        tag({"stamp", output.string(), second.string(), "partnerId=new", "programId=vs"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_THAT(refused.err, HasSubstr("already carries a payload tag"));
    EXPECT_FALSE(fs::exists(second));

    test::ProcessResult replaced =
        tag({"stamp", "--replace", output.string(), second.string(), "partnerId=new", "programId=ar"});
    ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
    // The old tag is cut off, not left in front of the new one.
    EXPECT_EQ(readFile(second), readFile(installer) + "PayloadInfo:partnerId=new;programId=ar;");
    // The replacement leaves vid out on purpose: the old value 1 must be gone, and a name that is
    // not in the tag reads as an empty string.
    EXPECT_EQ(readPayloadValue(second, "vid"), "");
}

TEST_F(TagFixture, ReplaceRefusesWhenAnOlderMarkerWouldComeIntoTheWindow) {
    // An older tag lies just outside the window, in front of the current one;
    // cutting the current one off would bring it back into view.
    std::string stacked = programImage() + "PayloadInfo:vid=old;" + std::string(100, 'f') +
                          "PayloadInfo:vid=" + std::string(300, 'x') + ";";
    // Guards the set-up. The old marker starts 20 + 100 + 317 = 437 bytes before the end, outside
    // the window of 400. Once the current tag of 317 bytes is cut off, it would start only 120
    // bytes before the end.
    ASSERT_GT(stacked.size() - stacked.find("PayloadInfo:vid=old"), kPayloadWindowSize);
    writeFile(installer, stacked);
    test::ProcessResult result = tag({"stamp", "--replace", installer.string(), output.string(), "vid=new"});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_THAT(result.err, HasSubstr("another payload marker"));
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(TagFixture, ReplaceRefusesToCutAMarkerThatIsPartOfTheProgram) {
    // The explicit length 8 is needed because the literal begins with a NUL, at which a plain C
    // string would end. The marker starts 12 + 8 + 200 = 220 bytes before the end, well inside the
    // window, but what follows it is not a tag.
    writeFile(installer,
              programImage() + "PayloadInfo:" + std::string("\0\x01\x02 code", 8) + programImage(200));
    test::ProcessResult result = tag({"stamp", "--replace", installer.string(), output.string(), "vid=1"});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_THAT(result.err, HasSubstr("binary data"));
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(TagFixture, KeepsThePermissionsOfTheInstaller) {
    // Differs from the fixture's 0755 and has no execute bits, so a tool that set a fixed mode on
    // its copies would fail here.
    chmod(installer.c_str(), 0640);
    ASSERT_EQ(tag({"stamp", installer.string(), output.string(), "programId=vs"}).exitCode, 0);
    EXPECT_EQ(modeOf(output), 0640u);
}

TEST_F(TagFixture, ReadReportsAFileWithoutTagAndAMissingFile) {
    test::ProcessResult untagged = tag({"read", installer.string()});
    EXPECT_NE(untagged.exitCode, 0);
    EXPECT_THAT(untagged.err, HasSubstr("no payload tag"));
    test::ProcessResult missing = tag({"read", (dir / "missing.exe").string()});
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_THAT(missing.err, HasSubstr("cannot open"));

    ASSERT_EQ(
        tag({"stamp", installer.string(), output.string(), "partnerId=p1", "programId=vs", "vid=9"}).exitCode,
        0);
    // Without a name, read lists all entries. The order is not that of the command line: vid was
    // given last and is printed first.
    test::ProcessResult all = tag({"read", output.string()});
    EXPECT_EQ(all.exitCode, 0);
    EXPECT_EQ(all.out, "vid=9\npartnerId=p1\nprogramId=vs\n");
}

TEST(TagCommandLine, HelpAndUsageErrors) {
    test::ProcessResult help = tag({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, HasSubstr("veltrano-tag stamp"));
    // The first element spells out its type because the compiler cannot deduce the list's element
    // type from bare braces. The cases are no command, an unknown command and a stamp without its
    // output.
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"frobnicate"}, {"stamp", "only-one"}}) {
        test::ProcessResult result = tag(args);
        EXPECT_NE(result.exitCode, 0);
        EXPECT_THAT(result.err, HasSubstr("Usage"));
    }
}

// The subalias as the installer takes it from its file name: between the
// first '+' and the next '.'.
std::string subaliasOf(const std::string& fileName) {
    // In "VeltranoInstaller+spring_sale.exe" the '+' is at 17 and the dot at 29, which leaves 29 -
    // 17 - 1 = 11 characters. Without a '+' the result is empty; without a later dot it is the
    // rest of the name.
    std::size_t plus = fileName.find('+');
    if (plus == std::string::npos) return "";
    std::size_t dot = fileName.find('.', plus + 1);
    return fileName.substr(plus + 1, dot == std::string::npos ? std::string::npos : dot - plus - 1);
}

TEST_F(TagFixture, BatchNamesEachCopyAfterItsSubalias) {
    fs::path table = dir / "partners.csv";
    // The table mixes what the tool has to accept: a header, CRLF line ends, a blank line, an
    // empty vid, and a last row whose subalias column is left out.
    writeFile(table,
              "partnerId,programId,vid,subalias\r\n"
              "p100,vs,7,spring_sale\r\n"
              "\r\n"
              "Партнёр,dm,,весна-2\r\n"
              "p300,orveknavigator,v3\r\n");
    fs::path outDir = dir / "copies";
    test::ProcessResult result = tag({"batch", installer.string(), table.string(), outDir.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    struct Expected {
        std::string file, partnerId, programId, vid, subalias;
    };
    for (const Expected& e : {Expected{"VeltranoInstaller+spring_sale.exe", "p100", "vs", "7", "spring_sale"},
                              Expected{"VeltranoInstaller+весна-2.exe", "Партнёр", "dm", "", "весна-2"},
                              Expected{"VeltranoInstaller.exe", "p300", "orveknavigator", "v3", ""}}) {
        SCOPED_TRACE(e.file);
        fs::path copy = outDir / e.file;
        ASSERT_TRUE(fs::exists(copy));
        // Checks the copy's name from the installer's side: what it would take from the file name
        // must equal the subalias in the table.
        EXPECT_EQ(subaliasOf(e.file), e.subalias);
        EXPECT_EQ(readPayloadValue(copy, "partnerId"), e.partnerId);
        EXPECT_EQ(readPayloadValue(copy, "programId"), e.programId);
        EXPECT_EQ(readPayloadValue(copy, "vid"), e.vid);
        EXPECT_EQ(modeOf(copy), 0755u);
    }
    // One copy for each of the three data rows; the header and the blank line produce none.
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir), fs::directory_iterator()), 3);
}

// The table is a std::string because one case contains a NUL, which would cut a C string short.
struct BatchRefusal {
    const char* label;
    std::string table;
    const char* message;
};

class TagBatchRefusal : public TagFixture, public ::testing::WithParamInterface<BatchRefusal> {};

TEST_P(TagBatchRefusal, NamesTheLineAndWritesNothing) {
    fs::path table = dir / "partners.csv";
    writeFile(table, GetParam().table);
    fs::path outDir = dir / "copies";
    test::ProcessResult result = tag({"batch", installer.string(), table.string(), outDir.string()});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_THAT(result.err, HasSubstr(GetParam().message));
    // Several tables start with a good row, so this also shows that a later bad row leaves no copy
    // of the earlier ones behind. The folder itself may exist as long as it is empty.
    EXPECT_TRUE(!fs::exists(outDir) || fs::is_empty(outDir));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagBatchRefusal,
    ::testing::Values(
        BatchRefusal{"too_few_fields", "p1,vs,1,a\np2,vs\n", "line 2: expected partnerId,programId,vid"},
        BatchRefusal{"too_many_fields", "partnerId,programId,vid\np1,vs,1,a,b\n", "line 2: expected"},
        BatchRefusal{"quoted_field", "p1,vs,1,a\n\"p,2\",vs,1,b\n", "line 2: quoted fields"},
        BatchRefusal{"empty_program", "p1,,1,a\n", "line 1: programId is empty"},
        BatchRefusal{"dot_in_subalias", "p1,vs,1,a.b\n", "line 1: subalias"},
        BatchRefusal{"plus_in_subalias", "p1,vs,1,a\np2,vs,2,a+b\n", "line 2: subalias"},
        BatchRefusal{"slash_in_subalias", "p1,vs,1,../a\n", "line 1: subalias"},
        BatchRefusal{"nul_in_field", std::string("p1,vs,1,a\np2,vs,\0,b\n", 20), "line 2: holds a NUL"},
        BatchRefusal{"semicolon_in_value", "p1,vs,1;2,a\n", "line 1: the value of \"vid\" holds ';'"},
        BatchRefusal{"same_copy_twice", "p1,vs,1,a\np2,vs,2,b\np3,vs,3,a\n", "line 3: the copy"},
        BatchRefusal{"empty_table", "partnerId,programId,vid\n\n", "no rows"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace veltrano

// veltrano-tag run as a program: what a publisher sees (exit statuses,
// messages, the files written or left alone), every copy read back with the
// installer's own tag reader, and signed copies judged by osslsigncode. The
// edge cases of tags, signed images and partner tables are unit tests
// (tests/tools/unit).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/payload_tag.h"
#include "testsupport/fixtures/temp_dir.h"
#include "tools/windows_image.h"
#include "testsupport/process/program.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runProgram;
using test::TempDir;
using test::writeFile;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for the installer: binary bytes with NULs, longer than the
// window, that start as a Linux executable does.
std::string programImage(std::size_t size = 3000) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
    bytes.replace(0, 4, "\x7f" "ELF");
    return bytes;
}

test::ProgramResult tag(const std::vector<std::string>& args) {
    return runProgram(test::toolPath("veltrano-tag"), {.arguments = args});
}

std::string tailWindow(const std::string& bytes) {
    return bytes.size() > kPayloadWindowSize ? bytes.substr(bytes.size() - kPayloadWindowSize) : bytes;
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class TagFixture : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(installer, programImage());
        chmod(installer.c_str(), 0755);
    }

    TempDir dir;
    fs::path installer = dir / "VeltranoInstaller.exe";
    fs::path output = dir / "copy.exe";
};

struct RoundTripCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> entries;
};

void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.label; }

class TagRoundTrip : public TagFixture, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(TagRoundTrip, InstallerReaderReadsBackEveryEntry) {
    std::vector<std::string> args{"stamp", installer.string(), output.string()};
    for (const auto& [name, value] : GetParam().entries) args.push_back(name + "=" + value);
    test::ProgramResult result = tag(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    std::string original = readFile(installer);
    std::string copy = readFile(output);
    ASSERT_GT(copy.size(), original.size());
    EXPECT_EQ(copy.substr(0, original.size()), original) << "the program image must stay untouched";
    EXPECT_EQ(modeOf(output), 0755u);
    for (const auto& [name, value] : GetParam().entries) {
        EXPECT_EQ(readPayloadValue(output, name), value) << name;
        EXPECT_EQ(parsePayloadValue(tailWindow(copy), name), value) << name;
        test::ProgramResult read = tag({"read", output.string(), name});
        EXPECT_EQ(read.exitCode, 0) << read.err;
        EXPECT_EQ(read.out, value + "\n");
    }
}

std::string tagOfLength(std::size_t length) {
    // "PayloadInfo:" + "vid=" + value + ";"
    return std::string(length - 12 - 4 - 1, 'v');
}

INSTANTIATE_TEST_SUITE_P(
    Values, TagRoundTrip,
    ::testing::Values(
        RoundTripCase{"usual", {{"partnerId", "p100"}, {"programId", "vs"}, {"vid", "7"}}},
        RoundTripCase{"cyrillic", {{"partnerId", "Партнёр №5"}, {"programId", "dm"}, {"vid", "видео"}}}),
    [](const auto& info) { return std::string(info.param.label); });

struct Refusal {
    const char* label;
    std::vector<std::string> entries;
    int exitCode;
    const char* message;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.label; }

class TagRefusal : public TagFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TagRefusal, RefusesWhatTheReaderWouldMisread) {
    std::vector<std::string> args{"stamp", installer.string(), output.string()};
    args.insert(args.end(), GetParam().entries.begin(), GetParam().entries.end());
    test::ProgramResult result = tag(args);
    EXPECT_EQ(result.exitCode, GetParam().exitCode);
    EXPECT_EQ(result.err, std::string("veltrano-tag: ") + GetParam().message);
    EXPECT_FALSE(fs::exists(output));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagRefusal,
    ::testing::Values(Refusal{"semicolon_in_value",
                              {"programId=vs", "vid=1;2"},
                              1,
                              "the value of \"vid\" holds ';', which would end the entry early\n"},
                      Refusal{"no_entries",
                              {},
                              2,
                              "stamp needs INSTALLER, OUTPUT and at least one NAME=VALUE\n"
                              "Try 'veltrano-tag --help'.\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// Tags that read back whole but that no installer of this build acts on as
// meant: each is refused with its reason (for a table, its line), nothing is
// written, and --force stamps it all the same.
struct AcceptanceCase {
    const char* label;
    std::vector<std::string> entries;  // for stamp; empty: the table below
    std::string table;                 // for batch
    std::string says;
};

void PrintTo(const AcceptanceCase& c, std::ostream* out) { *out << c.label; }

class TagAcceptance : public TagFixture, public ::testing::WithParamInterface<AcceptanceCase> {};

TEST_P(TagAcceptance, RefusesUnlessForced) {
    const AcceptanceCase& c = GetParam();
    const fs::path table = dir / "partners.csv";
    const fs::path copies = dir / "copies";
    std::vector<std::string> args;
    if (c.entries.empty()) {
        writeFile(table, c.table);
        args = {"batch", installer.string(), table.string(), copies.string()};
    } else {
        args = {"stamp", installer.string(), output.string()};
        args.insert(args.end(), c.entries.begin(), c.entries.end());
    }
    std::string says = c.says;
    if (says.starts_with("TABLE")) says.replace(0, 5, table.string());
    const test::ProgramResult refused = tag(args);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, AllOf(::testing::StartsWith("veltrano-tag: " + says),
                                   ::testing::EndsWith(" (--force stamps it all the same)\n")));
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(copies));

    args.insert(args.begin() + 1, "--force");
    const test::ProgramResult forced = tag(args);
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_TRUE(fs::exists(output) || fs::exists(copies));
}

INSTANTIATE_TEST_SUITE_P(
    Tags, TagAcceptance,
    ::testing::Values(
        AcceptanceCase{"no_program_id",
                       {"partnerId=p1", "vid=7"},
                       "",
                       "the tag has no programId: an installer says \"Invalid installer!\" (give programId=CODE, "
                       "CODE one of vs, dm, arp, ar, sv or orveknavigator)"},
        AcceptanceCase{"unknown_code",
                       {"partnerId=p1", "programId=vss"},
                       "",
                       "programId \"vss\" is no product code of this build (vs, dm, arp, ar, sv or "
                       "orveknavigator): an installer says \"Invalid installer!\""},
        AcceptanceCase{"code_in_capitals",
                       {"programId=VS"},
                       "",
                       "programId \"VS\" is not written as the product code \"vs\": product codes are lower case"},
        AcceptanceCase{"name_in_the_wrong_case",
                       {"partnerid=p1", "programId=vs"},
                       "",
                       "the name \"partnerid\" is not \"partnerId\": the installer reads names exactly as written "
                       "and would not see it"},
        AcceptanceCase{"name_the_installer_does_not_read",
                       {"programId=vs", "partner=p1"},
                       "",
                       "the installer reads only vid, partnerId and programId; it would not see \"partner\""},
        AcceptanceCase{"table_row_in_capitals",
                       {},
                       "partnerId,programId,vid\np1,vs,1,a\np2,VS,2,b\n",
                       "TABLE: line 3: programId \"VS\" is not written as the product code \"vs\": product codes "
                       "are lower case"},
        AcceptanceCase{"table_row_with_an_unknown_code",
                       {},
                       "p1,vs,1,a\n\np3,vss,3,c\n",
                       "TABLE: line 3: programId \"vss\" is no product code of this build"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(TagFixture, RefusesAFileThatIsNoExecutableUnlessForced) {
    writeFile(dir / "hostname", "build-machine\n" + std::string(500, ' '));
    writeFile(dir / "partners.csv", "p1,vs,1,a\n");
    const std::string says = " is neither a Windows (PE) nor a Linux (ELF) executable; a copy of it would not run "
                             "(--force stamps it all the same)\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"stamp", (dir / "hostname").string(), output.string(), "programId=vs"},
          std::vector<std::string>{"batch", (dir / "hostname").string(), (dir / "partners.csv").string(),
                                   (dir / "copies").string()}}) {
        SCOPED_TRACE(args[0]);
        const test::ProgramResult refused = tag(args);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.err, "veltrano-tag: " + (dir / "hostname").string() + says);
        EXPECT_FALSE(fs::exists(output) || fs::exists(dir / "copies"));
        std::vector<std::string> forced = args;
        forced.insert(forced.begin() + 1, "--force");
        EXPECT_EQ(tag(forced).exitCode, 0);
        fs::remove(output);
        fs::remove_all(dir / "copies");
    }
    // A Windows executable is one too.
    writeFile(installer, test::windowsImage(false));
    EXPECT_EQ(tag({"stamp", "--replace", installer.string(), output.string(), "programId=vs"}).exitCode, 0);
}

TEST_F(TagFixture, RefusesAnInstallerThatIsAlreadyTaggedUnlessReplacing) {
    ASSERT_EQ(tag({"stamp", installer.string(), output.string(), "partnerId=old", "programId=vs", "vid=1"})
                  .exitCode,
              0);
    fs::path second = dir / "second.exe";

    test::ProgramResult refused =
        tag({"stamp", output.string(), second.string(), "partnerId=new", "programId=vs"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_THAT(refused.err, HasSubstr("already carries a payload tag"));
    EXPECT_FALSE(fs::exists(second));

    test::ProgramResult replaced =
        tag({"stamp", "--replace", output.string(), second.string(), "partnerId=new", "programId=ar"});
    ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
    // The old tag is cut off, not left in front of the new one.
    EXPECT_EQ(readFile(second), readFile(installer) + "PayloadInfo:partnerId=new;programId=ar;");
    EXPECT_EQ(readPayloadValue(second, "vid"), "");
}

TEST_F(TagFixture, KeepsThePermissionsOfTheInstaller) {
    chmod(installer.c_str(), 0640);
    ASSERT_EQ(tag({"stamp", installer.string(), output.string(), "programId=vs"}).exitCode, 0);
    EXPECT_EQ(modeOf(output), 0640u);
}

TEST_F(TagFixture, ReadReportsAFileWithoutTagAndAMissingFile) {
    test::ProgramResult untagged = tag({"read", installer.string()});
    EXPECT_NE(untagged.exitCode, 0);
    EXPECT_THAT(untagged.err, HasSubstr("no payload tag"));
    test::ProgramResult missing = tag({"read", (dir / "missing.exe").string()});
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_THAT(missing.err, HasSubstr("cannot open"));

    ASSERT_EQ(
        tag({"stamp", installer.string(), output.string(), "partnerId=p1", "programId=vs", "vid=9"}).exitCode,
        0);
    test::ProgramResult all = tag({"read", output.string()});
    EXPECT_EQ(all.exitCode, 0);
    EXPECT_EQ(all.out, "vid=9\npartnerId=p1\nprogramId=vs\n");
}

// The subalias as the installer takes it from its file name: between the
// first '+' and the next '.'.
std::string subaliasOf(const std::string& fileName) {
    std::size_t plus = fileName.find('+');
    if (plus == std::string::npos) return "";
    std::size_t dot = fileName.find('.', plus + 1);
    return fileName.substr(plus + 1, dot == std::string::npos ? std::string::npos : dot - plus - 1);
}

TEST_F(TagFixture, BatchNamesEachCopyAfterItsSubalias) {
    fs::path table = dir / "partners.csv";
    writeFile(table,
              "partnerId,programId,vid,subalias\r\n"
              "p100,vs,7,spring_sale\r\n"
              "\r\n"
              "Партнёр,dm,,весна-2\r\n"
              "p300,orveknavigator,v3\r\n");
    fs::path outDir = dir / "copies";
    test::ProgramResult result = tag({"batch", installer.string(), table.string(), outDir.string()});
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
        EXPECT_EQ(subaliasOf(e.file), e.subalias);
        EXPECT_EQ(readPayloadValue(copy, "partnerId"), e.partnerId);
        EXPECT_EQ(readPayloadValue(copy, "programId"), e.programId);
        EXPECT_EQ(readPayloadValue(copy, "vid"), e.vid);
        EXPECT_EQ(modeOf(copy), 0755u);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir), fs::directory_iterator()), 3);
}

struct BatchRefusal {
    const char* label;
    std::string table;
    const char* message;
};

void PrintTo(const BatchRefusal& c, std::ostream* out) { *out << c.label; }

class TagBatchRefusal : public TagFixture, public ::testing::WithParamInterface<BatchRefusal> {};

TEST_P(TagBatchRefusal, NamesTheLineAndWritesNothing) {
    fs::path table = dir / "partners.csv";
    writeFile(table, GetParam().table);
    fs::path outDir = dir / "copies";
    test::ProgramResult result = tag({"batch", installer.string(), table.string(), outDir.string()});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_THAT(result.err, HasSubstr(GetParam().message));
    EXPECT_TRUE(!fs::exists(outDir) || fs::is_empty(outDir));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagBatchRefusal,
    ::testing::Values(
        BatchRefusal{"too_few_fields", "p1,vs,1,a\np2,vs\n", "line 2: expected partnerId,programId,vid"},
        BatchRefusal{"semicolon_in_value", "p1,vs,1;2,a\n", "line 1: the value of \"vid\" holds ';'"},
        BatchRefusal{"same_copy_twice", "p1,vs,1,a\np2,vs,2,b\np3,vs,3,a\n", "line 3: the copy"},
        // One file on Windows, which compares names without regard to case.
        BatchRefusal{
            "same_copy_in_other_case", "p1,vs,1,a\np2,vs,2,b\np3,vs,3,A\n",
            "line 3: the copy VeltranoInstaller+A.exe and the copy VeltranoInstaller+a.exe of line 1 "
            "differ only in case"},
        BatchRefusal{"empty_table", "partnerId,programId,vid\n\n", "no rows"}),
    [](const auto& info) { return std::string(info.param.label); });

// What a publisher may hand the tool by mistake instead of a file: it must
// say so at once, not read for ever or wait for a writer. Run under
// timeout(1), so a tool that does hang fails the test instead of holding it.
struct InputRefusal {
    const char* label;
    std::vector<std::string> args;  // INSTALLER, CSV, FIFO, DIR and OUT stand for paths in the fixture
    const char* message;
};

void PrintTo(const InputRefusal& c, std::ostream* out) { *out << c.label; }

class TagInputRefusal : public TagFixture, public ::testing::WithParamInterface<InputRefusal> {};

TEST_P(TagInputRefusal, RefusesAtOnceAndWritesNothing) {
    writeFile(dir / "partners.csv", "p1,vs,1,a\n");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Sparse files one byte over the limits: no disk space taken.
    writeFile(dir / "huge.exe", "");
    ASSERT_EQ(truncate((dir / "huge.exe").c_str(), (256LL << 20) + 1), 0);
    writeFile(dir / "huge.csv", "");
    ASSERT_EQ(truncate((dir / "huge.csv").c_str(), (64LL << 20) + 1), 0);
    std::vector<std::string> args{"30", test::toolPath("veltrano-tag")};
    for (const std::string& a : GetParam().args) {
        if (a == "INSTALLER") {
            args.push_back(installer.string());
        } else if (a == "OUT") {
            args.push_back((dir / "out").string());
        } else if (a == "CSV" || a == "FIFO" || a == "huge.exe" || a == "huge.csv") {
            args.push_back((dir / (a == "CSV" ? "partners.csv" : a == "FIFO" ? "fifo" : a)).string());
        } else {
            args.push_back(a);
        }
    }
    test::ProgramResult result = runProgram("/usr/bin/timeout", {.arguments = args});
    EXPECT_EQ(result.exitCode, 1) << "124: still running after 30 s";
    EXPECT_THAT(result.err, HasSubstr(GetParam().message));
    EXPECT_FALSE(fs::exists(dir / "out"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagInputRefusal,
    ::testing::Values(
        InputRefusal{"stamp_fifo", {"stamp", "FIFO", "OUT", "programId=vs"}, "is a FIFO, not a regular file"},
        InputRefusal{"stamp_above_the_limit",
                     {"stamp", "huge.exe", "OUT", "programId=vs"},
                     "at most 268,435,456 bytes"},
        InputRefusal{"batch_fifo_table", {"batch", "INSTALLER", "FIFO", "OUT"}, "is a FIFO"},
        InputRefusal{"batch_table_above_the_limit",
                     {"batch", "INSTALLER", "huge.csv", "OUT"},
                     "at most 67,108,864 bytes"},
        InputRefusal{"read_dev_zero", {"read", "/dev/zero"}, "/dev/zero is a character device"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(TagFixture, NeverWritesTheCopyOverTheInstaller) {
    const std::string master = readFile(installer);
    fs::create_symlink(installer, dir / "link.exe");
    fs::create_hard_link(installer, dir / "hard.exe");
    for (const fs::path& target : {installer, dir / "link.exe", dir / "hard.exe"}) {
        SCOPED_TRACE(target);
        test::ProgramResult result = tag({"stamp", installer.string(), target.string(), "programId=vs"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.err, HasSubstr("is the installer"));
        EXPECT_EQ(readFile(installer), master);
    }
    // A row without subalias names its copy after the installer: in the
    // installer's own folder, that is the installer.
    writeFile(dir / "partners.csv", "p1,vs,1,spring\np2,vs,2\n");
    test::ProgramResult batch =
        tag({"batch", installer.string(), (dir / "partners.csv").string(), dir.path().string()});
    EXPECT_EQ(batch.exitCode, 1);
    EXPECT_THAT(batch.err, HasSubstr("line 2: the output"));
    EXPECT_EQ(readFile(installer), master);
    EXPECT_FALSE(fs::exists(dir / "VeltranoInstaller+spring.exe"));
}

TEST_F(TagFixture, BatchHoldsOneCopyAtATime) {
    // A hundred copies of a 2 MB installer: 200 MB if every copy were kept
    // until the end. Under a 100 MB address space only one at a time fits.
    writeFile(installer, programImage(2'000'000));
    std::string rows;
    for (int i = 1; i <= 100; ++i)
        rows += "p" + std::to_string(i) + ",vs," + std::to_string(i) + ",s" + std::to_string(i) + "\n";
    writeFile(dir / "partners.csv", rows);
    test::ProgramResult result = runProgram(
        "/usr/bin/prlimit",
        {.arguments = {"--as=100000000", "--", test::toolPath("veltrano-tag"), "batch", installer.string(),
                       (dir / "partners.csv").string(), (dir / "copies").string()}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "copies"), fs::directory_iterator()), 100);
    EXPECT_EQ(readPayloadValue(dir / "copies" / "VeltranoInstaller+s100.exe", "vid"), "100");
}

// Signed Windows executables: the tag goes inside the Authenticode
// certificate table, and osslsigncode is the judge of the signature.

using test::get32;
using test::kChecksumField;
using test::kCodeOffset;
using test::madeUpSignedImage;
using test::put32;
using test::securityDirectory;
using test::windowsImage;

const std::string kTag = "PayloadInfo:partnerId=p100;programId=vs;vid=7;";

// A throwaway self-signed code-signing key, made once for the signed tests.
class SignedTag : public TagFixture {
protected:
    static void TearDownTestSuite() { keys.reset(); }

    void SetUp() override {
        TagFixture::SetUp();
        ASSERT_TRUE(fs::exists(kOsslsigncode)) << "osslsigncode is missing: run scripts/install-deps";
        if (!keys) {
            keys = std::make_unique<TempDir>();
            test::ProgramResult made = runProgram(
                "/usr/bin/openssl", {.arguments = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                                   key().string(), "-out", certificate().string(), "-days",
                                                   "2", "-subj", "/CN=Veltrano test publisher"}});
            ASSERT_EQ(made.exitCode, 0) << made.err;
        }
    }

    static fs::path key() { return *keys / "key.pem"; }
    static fs::path certificate() { return *keys / "cert.pem"; }

    // Signs a copy of `image`.
    fs::path sign(const std::string& image, const std::string& name) {
        fs::path unsignedFile = dir / (name + ".unsigned.exe");
        fs::path signedFile = dir / name;
        writeFile(unsignedFile, image);
        test::ProgramResult result = runProgram(
            kOsslsigncode, {.arguments = {"sign", "-certs", certificate().string(), "-key", key().string(),
                                          "-in", unsignedFile.string(), "-out", signedFile.string()}});
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        return signedFile;
    }

    // The whole check passes: our own certificate is the trusted root, so the
    // exit code stands for the chain and the message digest (the Authenticode
    // hash of the file as it is now against the one signed). A wrong PE
    // checksum is only warned about, so that is looked for as well; a zero one
    // (no checksum) gets the same warning and is left as it is.
    void expectValidSignature(const fs::path& file) {
        test::ProgramResult result =
            runProgram(kOsslsigncode,
                       {.arguments = {"verify", "-CAfile", certificate().string(), "-in", file.string()}});
        std::string all = result.out + result.err;
        EXPECT_EQ(result.exitCode, 0) << all;
        EXPECT_THAT(all, HasSubstr("Signature verification: ok"));
        if (get32(readFile(file), kChecksumField) != 0) {
            EXPECT_THAT(all, Not(HasSubstr("invalid PE checksum")));
        }
    }

    int verifyExitCode(const fs::path& file) {
        return runProgram(kOsslsigncode,
                          {.arguments = {"verify", "-CAfile", certificate().string(), "-in", file.string()}})
            .exitCode;
    }

    static inline const std::string kOsslsigncode = "/usr/bin/osslsigncode";
    static inline std::unique_ptr<TempDir> keys;
};

struct SignedCase {
    const char* label;
    bool pe32plus;
    bool withoutChecksum;  // signed, then the (unhashed) checksum zeroed
};

void PrintTo(const SignedCase& c, std::ostream* out) { *out << c.label; }

class SignedTagRoundTrip : public SignedTag, public ::testing::WithParamInterface<SignedCase> {};

TEST_P(SignedTagRoundTrip, SignatureStaysValidThroughStampAndReplace) {
    const bool pe32plus = GetParam().pe32plus;
    fs::path signedFile = sign(windowsImage(pe32plus), "signed.exe");
    if (GetParam().withoutChecksum) {
        std::string bytes = readFile(signedFile);
        put32(bytes, kChecksumField, 0);
        writeFile(signedFile, bytes);
    }
    expectValidSignature(signedFile);
    const std::string original = readFile(signedFile);
    const std::size_t directory = securityDirectory(pe32plus);
    const std::uint32_t tableOffset = get32(original, directory);
    ASSERT_EQ(tableOffset + get32(original, directory + 4), original.size());

    test::ProgramResult stamped =
        tag({"stamp", signedFile.string(), output.string(), "partnerId=p100", "programId=vs", "vid=7"});
    ASSERT_EQ(stamped.exitCode, 0) << stamped.err;
    expectValidSignature(output);
    const std::string copy = readFile(output);
    // The tag and its NUL padding end the table; both lengths cover them.
    const std::size_t added = copy.size() - original.size();
    EXPECT_EQ(added, (kTag.size() + 7) / 8 * 8);
    EXPECT_EQ(copy.substr(original.size()), kTag + std::string(added - kTag.size(), '\0'));
    EXPECT_EQ(get32(copy, directory + 4), get32(original, directory + 4) + added);
    EXPECT_EQ(get32(copy, tableOffset), get32(original, tableOffset) + added);
    if (GetParam().withoutChecksum) {
        EXPECT_EQ(get32(copy, kChecksumField), 0u);
    }
    for (const auto& [name, value] : {std::pair{"partnerId", "p100"}, {"programId", "vs"}, {"vid", "7"}}) {
        EXPECT_EQ(readPayloadValue(output, name), value) << name;
    }

    // Replacing takes the old tag out of the table before adding the new one.
    fs::path replacedFile = dir / "replaced.exe";
    test::ProgramResult replaced =
        tag({"stamp", "--replace", output.string(), replacedFile.string(), "partnerId=p200", "programId=ar"});
    ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
    expectValidSignature(replacedFile);
    EXPECT_EQ(readPayloadValue(replacedFile, "partnerId"), "p200");
    EXPECT_EQ(readPayloadValue(replacedFile, "programId"), "ar");
    EXPECT_EQ(readPayloadValue(replacedFile, "vid"), "");
    EXPECT_EQ(readFile(replacedFile).find("p100"), std::string::npos);

    // ... and restores the lengths exactly: swapping back gives the first copy.
    fs::path back = dir / "back.exe";
    ASSERT_EQ(tag({"stamp", "--replace", replacedFile.string(), back.string(), "partnerId=p100", "programId=vs",
                   "vid=7"})
                  .exitCode,
              0);
    EXPECT_EQ(readFile(back), copy);

    test::ProgramResult twice =
        tag({"stamp", output.string(), (dir / "twice.exe").string(), "programId=vs", "vid=8"});
    EXPECT_NE(twice.exitCode, 0);
    EXPECT_THAT(twice.err, HasSubstr("already carries a payload tag"));

    // A signed copy tagged the plain way earlier (a tag after the table) has
    // its tag moved into the table.
    fs::path plain = dir / "plain.exe";
    writeFile(plain, original + "PayloadInfo:vid=old;");
    fs::path moved = dir / "moved.exe";
    test::ProgramResult move = tag(
        {"stamp", "--replace", plain.string(), moved.string(), "partnerId=p100", "programId=vs", "vid=7"});
    ASSERT_EQ(move.exitCode, 0) << move.err;
    EXPECT_EQ(readFile(moved), copy);

    // The check has teeth: one changed byte of code breaks it.
    std::string tampered = copy;
    tampered[kCodeOffset + 1] ^= 1;
    writeFile(dir / "tampered.exe", tampered);
    EXPECT_NE(verifyExitCode(dir / "tampered.exe"), 0);
}

INSTANTIATE_TEST_SUITE_P(Images, SignedTagRoundTrip,
                         ::testing::Values(SignedCase{"pe32plus", true, false}, SignedCase{"pe32", false, false},
                                           SignedCase{"pe32plus_without_checksum", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SignedTag, EveryPaddingLengthReadsBackWhole) {
    // Tags of 393 to 400 bytes need 7 to 0 bytes of padding, up to the edge of
    // the window.
    fs::path signedFile = sign(windowsImage(true), "signed.exe");
    const std::size_t signedSize = readFile(signedFile).size();
    for (std::size_t length = 393; length <= 400; ++length) {
        SCOPED_TRACE(length);
        const std::string value = tagOfLength(length);
        // A tag of vid alone fills the window exactly; no installer would take it (--force).
        ASSERT_EQ(
            tag({"stamp", "--replace", "--force", signedFile.string(), output.string(), "vid=" + value}).exitCode,
            0);
        const std::string copy = readFile(output);
        EXPECT_EQ(copy.size() - signedSize, 400u);
        EXPECT_EQ(readPayloadValue(output, "vid"), value);
        EXPECT_EQ(parsePayloadValue(tailWindow(copy), "vid"), value);
        expectValidSignature(output);
    }
}

struct MalformedImage {
    const char* label;
    std::function<void(std::string&)> change;
    const char* message;
};

void PrintTo(const MalformedImage& c, std::ostream* out) { *out << c.label; }

class TagMalformedImage : public TagFixture, public ::testing::WithParamInterface<MalformedImage> {};

TEST_P(TagMalformedImage, IsRefusedWithAClearError) {
    std::string bytes = madeUpSignedImage();
    GetParam().change(bytes);
    writeFile(installer, bytes);
    test::ProgramResult result = tag({"stamp", installer.string(), output.string(), "programId=vs"});
    EXPECT_EQ(result.exitCode, 1) << "a refusal, not a crash: " << result.err;
    EXPECT_THAT(result.err, HasSubstr(GetParam().message));
    EXPECT_FALSE(fs::exists(output));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagMalformedImage,
    ::testing::Values(MalformedImage{"data_after_the_table", [](std::string& b) { b += "junk"; },
                                     "4 bytes follow the certificate table"},
                      MalformedImage{"table_past_the_end",
                                     [](std::string& b) { put32(b, test::kTable + 4, 0x1000); },
                                     "runs past the end of the file"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace veltrano

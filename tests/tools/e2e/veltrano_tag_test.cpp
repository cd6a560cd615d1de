// veltrano-tag run as a program: what a publisher sees (exit statuses,
// messages, the files written or left alone), every copy read back with the
// installer's own tag reader, and signed copies (time-stamped too) judged by
// osslsigncode, their signatures read by OpenSSL and the tests' DER walk. The
// edge cases of tags, signed images and partner tables are unit tests
// (tests/tools/unit).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/payload_tag.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/timestamp_authority.h"
#include "tools/der_walk.h"
#include "tools/windows_image.h"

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
    bytes.replace(0, 4,
                  "\x7f"
                  "ELF");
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
    ::testing::Values(RoundTripCase{"usual", {{"partnerId", "p100"}, {"programId", "vs"}, {"vid", "7"}}},
                      RoundTripCase{"cyrillic",
                                    {{"partnerId", "Партнёр №5"}, {"programId", "dm"}, {"vid", "видео"}}}),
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
        AcceptanceCase{
            "no_program_id",
            {"partnerId=p1", "vid=7"},
            "",
            "the tag has no programId: an installer says \"Invalid installer!\" (give programId=CODE, "
            "CODE one of vs, dm, arp, ar, sv or orveknavigator)"},
        AcceptanceCase{"unknown_code",
                       {"partnerId=p1", "programId=vss"},
                       "",
                       "programId \"vss\" is no product code of this build (vs, dm, arp, ar, sv or "
                       "orveknavigator): an installer says \"Invalid installer!\""},
        AcceptanceCase{
            "code_in_capitals",
            {"programId=VS"},
            "",
            "programId \"VS\" is not written as the product code \"vs\": product codes are lower case"},
        AcceptanceCase{
            "name_in_the_wrong_case",
            {"partnerid=p1", "programId=vs"},
            "",
            "the name \"partnerid\" is not \"partnerId\": the installer reads names exactly as written "
            "and would not see it"},
        AcceptanceCase{"name_the_installer_does_not_read",
                       {"programId=vs", "partner=p1"},
                       "",
                       "the installer reads only vid, partnerId and programId; it would not see \"partner\""},
        AcceptanceCase{
            "table_row_in_capitals",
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
    const std::string says =
        " is neither a Windows (PE) nor a Linux (ELF) executable; a copy of it would not run "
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
        // Rows without a subalias all make the base name's copy.
        BatchRefusal{
            "two_rows_without_subalias", "p1,vs,1\np2,dm,2,b\np3,sv,3\n",
            "line 3: the copy VeltranoInstaller.exe is already made for line 1; give each row its own "
            "subalias"},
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
// signature, osslsigncode is the judge of the signature (and of its time
// stamp, from a time-stamping authority on loopback), and two readers other
// than veltrano-tag's look at its structure: the tests' own DER walk and
// OpenSSL's PKCS#7 parser.

using test::get32;
using test::kChecksumField;
using test::kCodeOffset;
using test::madeUpSignedImage;
using test::put32;
using test::securityDirectory;
using test::windowsImage;

const std::string kTag = "PayloadInfo:partnerId=p100;programId=vs;vid=7;";
// The tag attribute's type, and that of an RFC 3161 time stamp in an Authenticode signature.
const std::string kTagAttributeType = "2.25.210601508148320635221199331782214337854";
const std::string kTimestampType = "1.3.6.1.4.1.311.3.3.1";

// The last certificate entry of a signed copy as OpenSSL reads it: how many
// bytes its PKCS#7 parser takes, and the types and values of the last
// SignerInfo's unauthenticated attributes, in order.
struct ParsedSignature {
    std::size_t length = 0;
    std::vector<std::string> types;
    std::vector<std::string> octetStrings;  // each attribute's first value when it is one, else ""
};

ParsedSignature parseWithOpenSsl(const std::string& entryContent) {
    ParsedSignature parsed;
    const auto* start = reinterpret_cast<const unsigned char*>(entryContent.data());
    const unsigned char* p = start;
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> signature(
        d2i_PKCS7(nullptr, &p, static_cast<long>(entryContent.size())), &PKCS7_free);
    if (!signature) {
        ADD_FAILURE() << "OpenSSL cannot read the signature";
        return parsed;
    }
    parsed.length = static_cast<std::size_t>(p - start);
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(signature.get());
    if (!signers || sk_PKCS7_SIGNER_INFO_num(signers) == 0) return parsed;
    PKCS7_SIGNER_INFO* last = sk_PKCS7_SIGNER_INFO_value(signers, sk_PKCS7_SIGNER_INFO_num(signers) - 1);
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(last->unauth_attr); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(last->unauth_attr, i);
        char type[128] = {};
        OBJ_obj2txt(type, sizeof type, X509_ATTRIBUTE_get0_object(attribute), 1);
        parsed.types.push_back(type);
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
        parsed.octetStrings.push_back(
            value && value->type == V_ASN1_OCTET_STRING
                ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value->value.octet_string)),
                              ASN1_STRING_length(value->value.octet_string))
                : "");
    }
    return parsed;
}

// A throwaway self-signed code-signing key and a time-stamping authority,
// made once for the signed tests.
class SignedTag : public TagFixture {
protected:
    static void TearDownTestSuite() {
        timestamps.reset();
        keys.reset();
    }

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
            timestamps = std::make_unique<test::TimestampAuthority>(*keys / "timestamps");
        }
    }

    static fs::path key() { return *keys / "key.pem"; }
    static fs::path certificate() { return *keys / "cert.pem"; }

    // Signs a copy of `image`, time-stamped by the loopback authority when asked.
    fs::path sign(const std::string& image, const std::string& name, bool timestamped = false) {
        fs::path unsignedFile = dir / (name + ".unsigned.exe");
        fs::path signedFile = dir / name;
        writeFile(unsignedFile, image);
        std::vector<std::string> arguments{
            "sign",   "-certs", certificate().string(), "-key", key().string(),     "-h",
            "sha256", "-in",    unsignedFile.string(),  "-out", signedFile.string()};
        if (timestamped) arguments.insert(arguments.end(), {"-ts", timestamps->url()});
        test::ProgramResult result = runProgram(kOsslsigncode, {.arguments = arguments});
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        return signedFile;
    }

    test::ProgramResult verify(const fs::path& file) {
        return runProgram(kOsslsigncode,
                          {.arguments = {"verify", "-CAfile", certificate().string(), "-TSA-CAfile",
                                         timestamps->certificateFile().string(), "-in", file.string()}});
    }

    // The whole check passes: our own certificate is the trusted root, so the
    // exit code stands for the chain and the message digest (the Authenticode
    // hash of the file as it is now against the one signed), and a time stamp
    // is checked against its authority. A wrong PE checksum is only warned
    // about, so that is looked for as well; a zero one (no checksum) gets the
    // same warning and is left as it is.
    void expectValidSignature(const fs::path& file, bool timestamped) {
        test::ProgramResult result = verify(file);
        std::string all = result.out + result.err;
        EXPECT_EQ(result.exitCode, 0) << all;
        EXPECT_THAT(all, HasSubstr("Signature verification: ok"));
        if (timestamped) {
            EXPECT_THAT(all, HasSubstr("Timestamp Server Signature verification: ok"));
        } else {
            EXPECT_THAT(all, HasSubstr("Timestamp is not available"));
        }
        if (get32(readFile(file), kChecksumField) != 0) {
            EXPECT_THAT(all, Not(HasSubstr("invalid PE checksum")));
        }
    }

    // The certificate padding check's view: the certificate entry holds the
    // signature's DER and nothing after it but fewer than 8 NUL bytes; the
    // tag is the last element of the signature, and so ends the file.
    void expectTagInsideTheSignature(const fs::path& file, const std::string& tag, bool timestamped) {
        const std::string copy = readFile(file);
        const bool pe32plus =
            (get32(copy, get32(copy, 0x3c) + 24) & 0xffff) == 0x20b;  // the optional header's magic
        const std::size_t directory = securityDirectory(pe32plus);
        const std::size_t table = get32(copy, directory);
        ASSERT_EQ(table + get32(copy, directory + 4), copy.size());
        ASSERT_EQ(table + get32(copy, table), copy.size()) << "one certificate entry, ending the file";
        const test::DerNode root = test::readDer(copy, table + 8, copy.size());
        const std::string after = copy.substr(root.end());
        EXPECT_LT(after.size(), 8u);
        EXPECT_EQ(after, std::string(after.size(), '\0'));
        EXPECT_TRUE(copy.ends_with(tag));
        std::string tags;
        for (const test::DerNode* node : test::lastPath(root)) tags += static_cast<char>(node->tag);
        EXPECT_EQ(tags, std::string("\x30\xa0\x30\x31\x30\xa1\x30\x31\x04"));

        const ParsedSignature parsed = parseWithOpenSsl(copy.substr(table + 8));
        EXPECT_EQ(parsed.length, root.end() - table - 8);
        ASSERT_FALSE(parsed.types.empty());
        EXPECT_EQ(parsed.types.back(), kTagAttributeType);
        EXPECT_TRUE(parsed.octetStrings.back().ends_with(tag));
        EXPECT_EQ(std::count(parsed.types.begin(), parsed.types.end(), kTimestampType), timestamped ? 1 : 0);
    }

    static inline const std::string kOsslsigncode = "/usr/bin/osslsigncode";
    static inline std::unique_ptr<TempDir> keys;
    static inline std::unique_ptr<test::TimestampAuthority> timestamps;
};

struct SignedCase {
    const char* label;
    bool pe32plus;
    bool withoutChecksum;  // signed, then the (unhashed) checksum zeroed
    bool timestamped;
};

void PrintTo(const SignedCase& c, std::ostream* out) { *out << c.label; }

class SignedTagRoundTrip : public SignedTag, public ::testing::WithParamInterface<SignedCase> {};

TEST_P(SignedTagRoundTrip, SignatureStaysValidThroughStampAndReplace) {
    const SignedCase& c = GetParam();
    const int stampedBefore = timestamps->stamped();
    fs::path signedFile = sign(windowsImage(c.pe32plus), "signed.exe", c.timestamped);
    EXPECT_EQ(timestamps->stamped() - stampedBefore, c.timestamped ? 1 : 0);
    if (c.withoutChecksum) {
        std::string bytes = readFile(signedFile);
        put32(bytes, kChecksumField, 0);
        writeFile(signedFile, bytes);
    }
    expectValidSignature(signedFile, c.timestamped);
    const std::string original = readFile(signedFile);
    const std::size_t directory = securityDirectory(c.pe32plus);
    const std::uint32_t tableOffset = get32(original, directory);

    test::ProgramResult stamped =
        tag({"stamp", signedFile.string(), output.string(), "partnerId=p100", "programId=vs", "vid=7"});
    ASSERT_EQ(stamped.exitCode, 0) << stamped.err;
    expectValidSignature(output, c.timestamped);
    expectTagInsideTheSignature(output, kTag, c.timestamped);
    const std::string copy = readFile(output);
    // Only the certificate table and its size (and the checksum) change.
    EXPECT_EQ(copy.substr(0, directory),
              original.substr(0, directory).replace(kChecksumField, 4, copy, kChecksumField, 4));
    EXPECT_EQ(copy.substr(directory + 8, tableOffset - directory - 8),
              original.substr(directory + 8, tableOffset - directory - 8));
    EXPECT_EQ(get32(copy, directory + 4), copy.size() - tableOffset);
    if (c.withoutChecksum) {
        EXPECT_EQ(get32(copy, kChecksumField), 0u);
    }
    for (const auto& [name, value] : {std::pair{"partnerId", "p100"}, {"programId", "vs"}, {"vid", "7"}}) {
        EXPECT_EQ(readPayloadValue(output, name), value) << name;
    }

    // Replacing swaps the tag in the signature.
    fs::path replacedFile = dir / "replaced.exe";
    test::ProgramResult replaced =
        tag({"stamp", "--replace", output.string(), replacedFile.string(), "partnerId=p200", "programId=ar"});
    ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
    expectValidSignature(replacedFile, c.timestamped);
    expectTagInsideTheSignature(replacedFile, "PayloadInfo:partnerId=p200;programId=ar;", c.timestamped);
    EXPECT_EQ(readPayloadValue(replacedFile, "partnerId"), "p200");
    EXPECT_EQ(readPayloadValue(replacedFile, "programId"), "ar");
    EXPECT_EQ(readPayloadValue(replacedFile, "vid"), "");
    EXPECT_EQ(readFile(replacedFile).find("p100"), std::string::npos);

    // ... and swapping back gives the first copy.
    fs::path back = dir / "back.exe";
    ASSERT_EQ(tag({"stamp", "--replace", replacedFile.string(), back.string(), "partnerId=p100",
                   "programId=vs", "vid=7"})
                  .exitCode,
              0);
    EXPECT_EQ(readFile(back), copy);

    test::ProgramResult twice =
        tag({"stamp", output.string(), (dir / "twice.exe").string(), "programId=vs", "vid=8"});
    EXPECT_NE(twice.exitCode, 0);
    EXPECT_THAT(twice.err, HasSubstr("already carries a payload tag"));

    // Signed copies tagged the plain way (a tag after the table) or by an
    // earlier veltrano-tag (the tag behind the signature's DER, the entry and
    // the table grown to cover it, which the padding check rejects) have
    // their tag moved into the signature.
    std::string behind = original + kTag + std::string((8 - kTag.size() % 8) % 8, '\0');
    const std::uint32_t grown = static_cast<std::uint32_t>(behind.size() - original.size());
    put32(behind, directory + 4, get32(original, directory + 4) + grown);
    put32(behind, tableOffset, get32(original, tableOffset) + grown);
    for (const auto& [label, earlier] :
         {std::pair{"plain", original + "PayloadInfo:vid=old;"}, {"behind", behind}}) {
        SCOPED_TRACE(label);
        fs::path earlierFile = dir / "earlier.exe";
        writeFile(earlierFile, earlier);
        fs::path moved = dir / "moved.exe";
        test::ProgramResult move = tag({"stamp", "--replace", earlierFile.string(), moved.string(),
                                        "partnerId=p100", "programId=vs", "vid=7"});
        ASSERT_EQ(move.exitCode, 0) << move.err;
        EXPECT_EQ(readFile(moved), copy);
    }

    // The check has teeth: one changed byte of code breaks it.
    std::string tampered = copy;
    tampered[kCodeOffset + 1] ^= 1;
    writeFile(dir / "tampered.exe", tampered);
    EXPECT_NE(verify(dir / "tampered.exe").exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Images, SignedTagRoundTrip,
                         ::testing::Values(SignedCase{"pe32plus", true, false, false},
                                           SignedCase{"pe32", false, false, false},
                                           SignedCase{"pe32plus_without_checksum", true, true, false},
                                           SignedCase{"pe32plus_timestamped", true, false, true},
                                           SignedCase{"pe32_timestamped", false, false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SignedTag, TagsUpToTheWindowsSizeReadBackWhole) {
    // Tags of 393 to 400 bytes, up to the edge of the window, in a
    // time-stamped signature.
    fs::path signedFile = sign(windowsImage(true), "signed.exe", true);
    for (std::size_t length = 393; length <= 400; ++length) {
        SCOPED_TRACE(length);
        const std::string value = tagOfLength(length);
        // A tag of vid alone fills the window exactly; no installer would take it (--force).
        ASSERT_EQ(tag({"stamp", "--replace", "--force", signedFile.string(), output.string(), "vid=" + value})
                      .exitCode,
                  0);
        const std::string copy = readFile(output);
        EXPECT_EQ(readPayloadValue(output, "vid"), value);
        EXPECT_EQ(parsePayloadValue(tailWindow(copy), "vid"), value);
        expectTagInsideTheSignature(output, "PayloadInfo:vid=" + value + ";", true);
        expectValidSignature(output, true);
    }
}

// The build's signing step, scripts/sign-windows (what build-windows --sign
// runs), with the key files a publisher has: a PEM file holding the key and
// the certificate, one whose key is encrypted, and a PKCS#12 file, the
// passwords in files, with and without a time stamp. The signed copy
// verifies, is tagged for a partner inside the signature and verifies again.
// A wrong password fails the step and writes nothing.
TEST_F(SignedTag, TheBuildsSigningStepMakesCopiesThatStaySignedWhenTagged) {
    const std::string script = std::string(VELTRANO_SOURCE_DIR) + "/scripts/sign-windows";
    const fs::path password = dir / "password";
    writeFile(password, "a test password\n");
    const fs::path plainPem = dir / "key-and-certificate.pem";
    writeFile(plainPem, readFile(key()) + readFile(certificate()));
    const fs::path encryptedKey = dir / "encrypted-key.pem";
    test::ProgramResult made = runProgram(
        "/usr/bin/openssl", {.arguments = {"pkey", "-in", key().string(), "-aes256", "-passout",
                                           "file:" + password.string(), "-out", encryptedKey.string()}});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const fs::path encryptedPem = dir / "encrypted.pem";
    writeFile(encryptedPem, readFile(encryptedKey) + readFile(certificate()));
    const fs::path pfx = dir / "publisher.pfx";
    made = runProgram("/usr/bin/openssl", {.arguments = {"pkcs12", "-export", "-in", certificate().string(),
                                                         "-inkey", key().string(), "-passout",
                                                         "file:" + password.string(), "-out", pfx.string()}});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    struct Case {
        const char* label;
        fs::path key;
        bool withPassword;
        bool timestamped;
    };
    const Case cases[] = {
        {"pem", plainPem, false, false},
        {"encrypted pem, time-stamped", encryptedPem, true, true},
        {"pkcs12", pfx, true, false},
        {"pkcs12, time-stamped", pfx, true, true},
    };
    const fs::path unsignedFile = dir / "unsigned.exe";
    writeFile(unsignedFile, windowsImage(false));  // the installer ships for 32-bit Windows
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path signedFile = dir / "signed" / "installer.exe";
        fs::remove(signedFile);
        std::vector<std::string> arguments{c.key.string()};
        if (c.withPassword) arguments.insert(arguments.end(), {"--password-file", password.string()});
        if (c.timestamped) {
            arguments.insert(arguments.end(), {"--timestamp", timestamps->url(), "--trust",
                                               timestamps->certificateFile().string()});
        }
        arguments.insert(arguments.end(), {unsignedFile.string(), signedFile.string()});
        const int stampedBefore = timestamps->stamped();
        const test::ProgramResult signing = runProgram(script, {.arguments = arguments});
        ASSERT_EQ(signing.exitCode, 0) << signing.out << signing.err;
        EXPECT_THAT(signing.out, HasSubstr("verified"));
        EXPECT_EQ(timestamps->stamped() - stampedBefore, c.timestamped ? 1 : 0);
        expectValidSignature(signedFile, c.timestamped);

        const test::ProgramResult tagged =
            tag({"stamp", signedFile.string(), output.string(), "partnerId=p100", "programId=vs", "vid=7"});
        ASSERT_EQ(tagged.exitCode, 0) << tagged.err;
        expectValidSignature(output, c.timestamped);
        expectTagInsideTheSignature(output, kTag, c.timestamped);
        EXPECT_EQ(readPayloadValue(output, "partnerId"), "p100");
    }

    // A wrong password, or none for a key that has one: a clear error (no
    // prompt, which a build would wait on), and nothing written.
    const fs::path wrongPassword = dir / "wrong-password";
    writeFile(wrongPassword, "not the password\n");
    for (const fs::path& keyFile : {pfx, encryptedPem}) {
        for (const bool withPassword : {true, false}) {
            SCOPED_TRACE(keyFile.filename().string() +
                         (withPassword ? " with a wrong password" : " without"));
            const fs::path signedFile = dir / "refused.exe";
            std::vector<std::string> arguments{keyFile.string()};
            if (withPassword) arguments.insert(arguments.end(), {"--password-file", wrongPassword.string()});
            arguments.insert(arguments.end(), {unsignedFile.string(), signedFile.string()});
            const test::ProgramResult refused = runProgram(script, {.arguments = arguments});
            EXPECT_NE(refused.exitCode, 0);
            EXPECT_THAT(refused.err, HasSubstr("password"));
            EXPECT_FALSE(fs::exists(signedFile));
        }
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

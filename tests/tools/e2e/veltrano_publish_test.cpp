// veltrano-publish run as a program; its replies are read with the
// installer's own reply reader and its digests checked against OpenSSL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/distribution_info.h"
#include "exchange/utc_time.h"
#include "support/text.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/signed_reply.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/published_server.h"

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

// Hashes with OpenSSL, so the expected digests don't come from the code under test. The result is
// lower-case hex, two characters a byte and 40 in all. The tests compare it as text, so a reply
// with upper-case digests would fail.
std::string sha1Reference(std::string_view bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : digest) {
        // The high half goes first and leading zeros stay: a byte of 0x0a becomes "0a", not "a".
        text += hex[b >> 4];
        text += hex[b & 0xF];
    }
    return text;
}

// Starts a new process for each call and hands back its exit code, output and error text. It
// checks nothing itself, because many tests expect the run to fail.
test::ProgramResult publish(const std::vector<std::string>& args) {
    return test::runProgram(test::toolPath("veltrano-publish"), {.arguments = args});
}

// One installer size and block size to publish. The label becomes part of the test's name, so it
// must be unique in its table and hold only letters, digits and underscores.
struct HashCase {
    const char* label;
    std::size_t fileSize;
    int32_t blockSize;  // 0: the default
    // The file size divided by the block size, rounded up. It is written out by hand in the table,
    // so that a rounding mistake can't be made the same way on both sides.
    std::size_t expectedBlocks;
};

// GoogleTest finds this by argument type and prints the label when a case fails; without it the
// struct would show as raw bytes.
void PrintTo(const HashCase& c, std::ostream* out) { *out << c.label; }

class PublishDigests : public ::testing::TestWithParam<HashCase> {
protected:
    TempDir dir;
};

// Publishes without --output or --published, which puts the reply on standard output. The reply
// then goes through the installer's parser, and each field is compared with the arguments or with
// digests worked out here from the same bytes.
TEST_P(PublishDigests, InstallerAcceptsTheReplyAndEveryBlockDigestMatches) {
    const HashCase& c = GetParam();
    std::string bytes = test::pseudoRandomBytes(c.fileSize);
    fs::path file = dir / "setup.exe";
    writeFile(file, bytes);
    std::vector<std::string> args{
        "--installer", file.string(),           "--version", "4.2.1",
        "--server",    "http://127.0.0.1:8080", "--server",  "http://127.0.0.1:8081",
        "--file-url",  "/vs/setup.exe"};
    // A block size of 0 leaves the option out altogether, so those cases exercise the tool's own
    // default instead of passing it a number.
    if (c.blockSize) args.insert(args.end(), {"--block-size", std::to_string(c.blockSize)});
    test::ProgramResult result = publish(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    DistributionInfo info = parseDistributionReply(result.out);
    // The default the tool is held to is 1,048,576 bytes. Changing it in the tool means changing
    // it here and checking the block counts of the cases that pass 0.
    int32_t blockSize = c.blockSize ? c.blockSize : 1 << 20;
    EXPECT_EQ(info.version, u"4.2.1");
    EXPECT_EQ(info.fileUrl, "/vs/setup.exe");
    EXPECT_EQ(info.fileSize, static_cast<int32_t>(c.fileSize));
    EXPECT_EQ(info.blockSize, blockSize);
    EXPECT_EQ(info.fileSha1, sha1Reference(bytes));
    EXPECT_EQ(info.servers, (std::vector<std::string>{"http://127.0.0.1:8080", "http://127.0.0.1:8081"}));
    // This has to stop the test on a mismatch, since the loop below indexes the list up to the
    // expected count.
    ASSERT_EQ(info.blockHashes.size(), c.expectedBlocks);
    for (std::size_t b = 0; b < c.expectedBlocks; ++b) {
        std::size_t offset = b * static_cast<std::size_t>(blockSize);
        // substr cuts the last block at the end of the file. With 8193 bytes in blocks of 1024,
        // block 8 starts at 8192 and is 1 byte long. An offset past the end would throw, which a
        // correct expected count rules out.
        EXPECT_EQ(info.blockHashes[b], sha1Reference(std::string_view(bytes).substr(offset, blockSize))) << b;
    }
    // Integers go out as JSON numbers, not strings.
    EXPECT_THAT(result.out, HasSubstr("\"filesize\": " + std::to_string(c.fileSize) + ","));
}

// The sizes sit around the block boundaries: 8192 / 1024 is exactly 8, and one byte more needs a
// ninth block. At the default size, 3 MiB and 17 bytes give 4 blocks, the last of 17 bytes. In the
// last case 1562 full blocks of 64 cover 99,968 bytes, and the 1563rd holds the other 32.
INSTANTIATE_TEST_SUITE_P(Files, PublishDigests,
                         ::testing::Values(HashCase{"whole_blocks", 8192, 1024, 8},
                                           HashCase{"short_last_block", 8193, 1024, 9},
                                           HashCase{"one_byte", 1, 0, 1},
                                           HashCase{"block_larger_than_file", 5000, 4096 * 4, 1},
                                           HashCase{"default_block_size", (3u << 20) + 17, 0, 4},
                                           HashCase{"many_small_blocks", 100000, 64, 1563}),
                         [](const auto& info) { return std::string(info.param.label); });

// The file makes 300 blocks, which 7 threads can't share evenly (7 × 42 is 294). The outputs are
// compared as whole texts, so a digest put in the wrong place or a field that varies with the
// thread count would show.
TEST(Publish, SameReplyWithOneThreadOrMany) {
    TempDir dir;
    writeFile(dir / "f", test::pseudoRandomBytes(300000));
    auto run = [&](const char* threads) {
        return publish({"--installer", (dir / "f").string(), "--version", "1", "--server",
                        "http://127.0.0.1:1", "--file-url", "/f", "--block-size", "1000", "--threads",
                        threads});
    };
    test::ProgramResult one = run("1");
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(run("7").out, one.out);
}

// Sends each text through the whole path: command line, JSON escaping, then the installer's
// parser. The parser returns UTF-16, so the expected value is converted before the comparison. The
// texts cover quotes, backslashes (one at the very end, next to the closing quote), line breaks,
// non-ASCII letters and bare control characters.
TEST(Publish, EscapesTheVersionText) {
    TempDir dir;
    writeFile(dir / "f", "x");
    for (std::string version :
         {"1.0 \"beta\"", "C:\\path\\", "line\nbreak\ttab", "Версия 2 β", "ctl\x01\x1f"}) {
        SCOPED_TRACE(version);
        test::ProgramResult result = publish({"--installer", (dir / "f").string(), "--version", version,
                                              "--server", "http://127.0.0.1:1", "--file-url", "/f"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(parseDistributionReply(result.out).version, utf8ToUtf16(version));
    }
}

// A command line the tool must turn down. Exit code 1 stands for input that can't be published and
// 2 for wrong usage; the code also decides whether the hint to try --help is expected.
struct Refusal {
    const char* label;
    std::string fileContent;  // empty: an empty file
    // Added after a command line that is otherwise valid. The word PUB is replaced by a path in
    // the test's temporary folder, which does not exist yet when this table is built.
    std::vector<std::string> extra;
    int exitCode;
    // A part of the error text, not the whole of it.
    const char* message;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.label; }

class PublishRefusal : public ::testing::TestWithParam<Refusal> {};

// Starts from arguments that would succeed, adds the case's own, and then checks the exit code,
// the shape of the message and that neither the reply nor the PUB path came into being.
TEST_P(PublishRefusal, ExplainsAndWritesNothing) {
    TempDir dir;
    fs::path file = dir / "f";
    writeFile(file, GetParam().fileContent);
    fs::path reply = dir / "reply.json";
    // A good --server is in place from the start. As the option may be repeated, the case with an
    // ftp address adds a second server and shows that one bad entry among good ones is enough to
    // refuse.
    std::vector<std::string> args{"--installer",        file.string(), "--server",
                                  "http://127.0.0.1:1", "--output",    reply.string()};
    bool hasVersion = false, hasUrl = false;
    // The defaults for these two options are added only when the case does not bring its own, so
    // the option under test appears once on the command line.
    for (const std::string& a : GetParam().extra) {
        hasVersion = hasVersion || a == "--version";
        hasUrl = hasUrl || a == "--file-url";
    }
    if (!hasVersion) args.insert(args.end(), {"--version", "1"});
    if (!hasUrl) args.insert(args.end(), {"--file-url", "/f"});
    for (std::string a : GetParam().extra) args.push_back(a == "PUB" ? (dir / "pub").string() : a);
    test::ProgramResult result = publish(args);
    EXPECT_EQ(result.exitCode, GetParam().exitCode);
    EXPECT_THAT(result.err, HasSubstr(GetParam().message));
    // One line, and after a usage error the hint.
    const std::string hint = GetParam().exitCode == 2 ? "Try 'veltrano-publish --help'.\n" : "";
    // Together with the newline count below, this pins the exact shape: the program's name, one
    // line of message and, for exit code 2 only, the hint as a second line. Without the count, a
    // message spread over several lines would pass.
    EXPECT_TRUE(result.err.starts_with("veltrano-publish: ") && result.err.ends_with("\n" + hint))
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), hint.empty() ? 1 : 2) << result.err;
    EXPECT_FALSE(fs::exists(reply));
    // For the case with --published this is the output folder, which must not be made before the
    // product code is checked. For the missing key it is the key's path, which must not be created
    // by trying to open it.
    EXPECT_FALSE(fs::exists(dir / "pub"));
}

// In the case of the reply that is too big, 1,048,576 bytes in blocks of 32 make 32,768 digests.
// At 40 characters each that is 1,310,720 characters, already over the limit of 1,048,576 before
// quotes and commas are counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishRefusal,
    ::testing::Values(
        Refusal{"empty_file", "", {}, 1, "is empty"},
        Refusal{"version_not_utf8", "x", {"--version", "\xff\xfe"}, 1, "not valid UTF-8"},
        Refusal{"server_not_http", "x", {"--server", "ftp://127.0.0.1/"}, 1, "not an http"},
        Refusal{"block_size_zero",
                "x",
                {"--block-size", "0"},
                2,
                "--block-size needs a whole number from 1 to 268435456, not \"0\""},
        Refusal{"unknown_product",
                "x",
                {"--published", "PUB", "--product", "../vs"},
                2,
                "unknown product code \"../vs\""},
        Refusal{"reply_too_big_for_installer",
                std::string(1 << 20, 'a'),
                {"--block-size", "32"},
                1,
                "installers read at most 1048576: choose a --block-size above 32"},
        Refusal{"missing_signing_key", "x", {"--signing-key", "PUB", "--product", "vs"}, 1, "cannot open"}),
    [](const auto& info) { return std::string(info.param.label); });

// The size is 2^31, one byte more than a signed 32-bit integer holds, and the reply's file size is
// such an integer. The refusal has to name the limit, so that it can't be confused with some other
// failure.
TEST(Publish, RefusesAFileAboveTheInstallersLimit) {
    TempDir dir;
    fs::path file = dir / "huge";
    writeFile(file, "");
    // Sparse: takes no disk space.
    ASSERT_EQ(truncate(file.c_str(), 2147483648LL), 0);
    test::ProgramResult result = publish({"--installer", file.string(), "--version", "1", "--server",
                                          "http://127.0.0.1:1", "--file-url", "/f"});
    EXPECT_NE(result.exitCode, 0);
    EXPECT_THAT(result.err, HasSubstr("at most 2,147,483,647 bytes"));
}

// Opening a FIFO for reading blocks until something opens it for writing, /dev/zero has no end,
// and a folder has no bytes to read. The tool therefore has to look at the kind of file before it
// reads.
TEST(Publish, RefusesAnInstallerThatIsNotARegularFileAtOnce) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const std::string& installer :
         {(dir / "fifo").string(), std::string("/dev/zero"), dir.path().string()}) {
        // Both ways of running are tried because --published also copies the installer, which is a
        // second place where the tool could start reading.
        for (bool published : {false, true}) {
            SCOPED_TRACE(installer + (published ? " --published" : ""));
            // Under timeout(1): a tool that waits for a writer, or copies
            // /dev/zero until the disk is full, fails instead of hanging.
            std::vector<std::string> args{"30",          test::toolPath("veltrano-publish"),
                                          "--installer", installer,
                                          "--version",   "1",
                                          "--server",    "http://127.0.0.1:1",
                                          "--file-url",  "/vs/1/setup.exe"};
            if (published)
                args.insert(args.end(), {"--published", (dir / "pub").string(), "--product", "vs"});
            // Calls runProgram directly, since the program started here is timeout and the tool is
            // only its argument. timeout passes on the tool's exit code, or gives 124 when the
            // time runs out, so a code of 1 shows that the tool ended by itself.
            test::ProgramResult result = runProgram("/usr/bin/timeout", {.arguments = args});
            EXPECT_EQ(result.exitCode, 1) << "124: still running after 30 s";
            EXPECT_THAT(result.err, HasSubstr("not a regular file"));
            EXPECT_FALSE(fs::exists(dir / "pub" / "files" / "vs" / "1" / "setup.exe"));
            EXPECT_FALSE(fs::exists(dir / "pub" / "replies" / "vs.json"));
        }
    }
}

// Names the installer as the output, once by its own path and once through a symbolic link.
// Comparing path texts would catch only the first; the second needs the tool to see that both lead
// to the same file. The bytes are read back each time to show that the refusal came before any
// write.
TEST(Publish, NeverWritesTheReplyOverTheInstaller) {
    TempDir dir;
    const std::string bytes = test::pseudoRandomBytes(5000);
    writeFile(dir / "setup.exe", bytes);
    fs::create_symlink(dir / "setup.exe", dir / "link.exe");
    for (const fs::path& output : {dir / "setup.exe", dir / "link.exe"}) {
        SCOPED_TRACE(output);
        test::ProgramResult result =
            publish({"--installer", (dir / "setup.exe").string(), "--version", "1", "--server",
                     "http://127.0.0.1:1", "--file-url", "/f", "--output", output.string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.err, HasSubstr("is the installer"));
        EXPECT_EQ(readFile(dir / "setup.exe"), bytes);
    }
}

// The path in --file-url decides where the copy goes under files/, and the product code names the
// reply under replies/. 70,000 bytes in blocks of 16,384 make four full blocks and a short fifth.
TEST(Publish, LaysOutTheReplyAndTheFileInThePublishedFolder) {
    TempDir dir;
    std::string bytes = test::pseudoRandomBytes(70000);
    writeFile(dir / "setup.exe", bytes);
    fs::path published = dir / "published";
    test::ProgramResult result =
        publish({"--installer", (dir / "setup.exe").string(), "--version", "9", "--server",
                 "http://127.0.0.1:1", "--file-url", "/vs/9/VeltranoSweeperSetup.exe", "--block-size",
                 "16384", "--published", published.string(), "--product", "vs"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(published / "files" / "vs" / "9" / "VeltranoSweeperSetup.exe"), bytes);
    DistributionInfo info = parseDistributionReply(readFile(published / "replies" / "vs.json"));
    EXPECT_EQ(info.fileUrl, "/vs/9/VeltranoSweeperSetup.exe");
    EXPECT_EQ(info.fileSha1, sha1Reference(bytes));
    EXPECT_EQ(info.blockHashes.size(), 5u);
    // No temporary files are left behind.
    std::size_t files = 0;
    // Adds 1 for each regular file and 0 for each folder. The two expected are the installer's
    // copy and the reply, so a leftover working file anywhere in the tree makes the count wrong.
    for (const auto& entry : fs::recursive_directory_iterator(published)) files += entry.is_regular_file();
    EXPECT_EQ(files, 2u);
}

// A key pair made by the tool. The tests keep the secret text to check that the file stays
// unchanged and that no run prints any of it.
struct KeyFile {
    fs::path path;
    std::string publicKey;
    std::string secretText;  // the file's whole content
};

// Makes a key at the path and takes the first line of output as the public key. It uses EXPECT
// because ASSERT needs a function that returns void, so after a failure the caller goes on with
// whatever was printed.
KeyFile keygen(const fs::path& path) {
    test::ProgramResult result = publish({"keygen", "--secret-key", path.string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return {path, result.out.substr(0, result.out.find('\n')), readFile(path)};
}

TEST(PublishKeys, KeygenWritesAPrivateFileOnceAndPrintsThePublicKey) {
    TempDir dir;
    const KeyFile key = keygen(dir / "signing.key");
    struct stat info {};
    ASSERT_EQ(stat(key.path.c_str(), &info), 0);
    // The mask drops the file type and keeps all the permission bits, so this demands exactly read
    // and write for the owner and nothing for anyone else.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_THAT(parseReplyKeys(key.publicKey), ::testing::SizeIs(1));
    EXPECT_NE(keygen(dir / "second.key").publicKey, key.publicKey);

    // An existing file, or a link to one, is never written over.
    writeFile(dir / "other", "precious");
    fs::create_symlink(dir / "other", dir / "link");
    // A write through the link would destroy the file it points to, not the link, so both the key
    // and the link's target are read back after the loop.
    for (const fs::path& taken : {key.path, dir / "link"}) {
        SCOPED_TRACE(taken);
        test::ProgramResult again = publish({"keygen", "--secret-key", taken.string()});
        EXPECT_EQ(again.exitCode, 1);
        EXPECT_THAT(again.err, HasSubstr("already exists"));
        EXPECT_THAT(again.out, ::testing::IsEmpty());
    }
    EXPECT_EQ(readFile(key.path), key.secretText);
    EXPECT_EQ(readFile(dir / "other"), "precious");
    EXPECT_EQ(publish({"keygen"}).exitCode, 2);
}

// A key file may go into a folder that is not there yet: it is made, for
// the user alone, or the reason it cannot be is named.
TEST(PublishKeys, KeygenMakesAMissingFolderForTheUserAlone) {
    TempDir dir;
    const KeyFile key = keygen(dir / "keys" / "product" / "signing.key");
    ASSERT_THAT(parseReplyKeys(key.publicKey), ::testing::SizeIs(1));
    // Both levels are checked: a folder made on the way must be as private as the one that holds
    // the key.
    for (const fs::path& folder : {dir / "keys", dir / "keys" / "product"}) {
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    // Folders that exist stay as they are; only what is missing is made.
    test::ProgramResult inExisting =
        publish({"keygen", "--secret-key", (dir / "keys" / "second.key").string()});
    EXPECT_EQ(inExisting.exitCode, 0) << inExisting.err;
    EXPECT_THAT(inExisting.err, Not(HasSubstr("made the folder")));

    // A plain file stands where a folder would be needed, so making "sub" under it fails with the
    // system's "Not a directory". The message has to name that folder and the reason, and no
    // public key may be printed for a key that was not saved.
    writeFile(dir / "a-file", "not a folder");
    const test::ProgramResult blocked =
        publish({"keygen", "--secret-key", (dir / "a-file" / "sub" / "signing.key").string()});
    EXPECT_EQ(blocked.exitCode, 1);
    EXPECT_THAT(blocked.err, HasSubstr("cannot make the folder " + (dir / "a-file" / "sub").string() +
                                       " for the key file: Not a directory"));
    EXPECT_THAT(blocked.out, ::testing::IsEmpty());
}

// Signs one reply, then derives a changed, an expired and an unsigned one from its text and runs
// verify on each. Every case has to give its own reason, so the derived replies must each be wrong
// in one way only.
TEST(PublishKeys, SignedReplyIsAcceptedForItsProductAndVerifySaysWhyNot) {
    TempDir dir;
    const KeyFile key = keygen(dir / "signing.key");
    const KeyFile otherKey = keygen(dir / "other.key");
    writeFile(dir / "setup.exe", test::pseudoRandomBytes(70000));
    const fs::path reply = dir / "vs.json";
    const auto before = std::chrono::system_clock::now();
    test::ProgramResult signedRun =
        publish({"--installer", (dir / "setup.exe").string(), "--version", "3.1", "--server",
                 "http://127.0.0.1:1", "--file-url", "/vs/setup.exe", "--block-size", "16384", "--output",
                 reply.string(), "--product", "vs", "--signing-key", key.path.string(), "--valid-for", "2"});
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err;
    const std::string json = readFile(reply);
    const ReplyDocument document = readReplyDocument(json);
    ASSERT_TRUE(document.expires && document.signature);
    const auto expires = parseRfc3339(*document.expires);
    ASSERT_TRUE(expires);
    // The expiry is in whole seconds, so the lower bound is rounded down as well. If the run
    // starts at 12:00:00.7, an expiry two days after 12:00:00 is right, yet it would fall 0.7 s
    // short of the unrounded time.
    EXPECT_GE(*expires, std::chrono::floor<std::chrono::seconds>(before) + std::chrono::days(2));
    EXPECT_LE(*expires, std::chrono::system_clock::now() + std::chrono::days(2));
    EXPECT_EQ(
        readDistributionReply(json, "vs", parseReplyKeys(key.publicKey), std::chrono::system_clock::now())
            .version,
        u"3.1");

    std::string tampered = json;
    // The 5 characters are the version with its two quotes. The replacement is as long and the
    // JSON stays well formed, so only the signature can give the change away.
    tampered.replace(tampered.find("\"3.1\""), 5, "\"3.0\"");
    writeFile(dir / "tampered.json", tampered);
    const test::TestSigningKey testKey(3);
    // Cutting at "expires" drops the expiry and the signatures after it along with the closing
    // brace, which is why a brace is added back. The reply is then signed properly with a test
    // key, so that the date is the only thing wrong with it. The cut relies on the tool's exact
    // line break and indentation.
    writeFile(dir / "expired.json", test::signedReply(json.substr(0, json.find(",\n  \"expires\"")) +
                                                          ",\"expires\":\"2020-01-01T00:00:00Z\"}",
                                                      "vs", testKey));
    writeFile(dir / "unsigned.json", json.substr(0, json.find(",\n  \"expires\"")) + "}");
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> extra;
        int exitCode;
        std::string says;
    };
    // An empty extra list means no --product, so verify reports the product it finds. The expired
    // reply needs the test key in --key, or it would fail on the signature instead. A value that
    // is no key at all counts as wrong usage and gives 2, while a reply that is turned down gives
    // 1.
    const Case cases[] = {
        {"its product", "vs.json", {}, 0, "accepted: signed for product \"vs\" by the key, valid until "},
        {"named product", "vs.json", {"--product", "vs"}, 0, "accepted"},
        {"rotation", "vs.json", {"--key", otherKey.publicKey + "," + key.publicKey}, 0, "by one of the keys"},
        {"another product", "vs.json", {"--product", "dm"}, 1, "signed for product \"vs\", not \"dm\""},
        {"another key", "vs.json", {"--key", otherKey.publicKey}, 1, "signed by none of the 1 trusted keys"},
        {"tampered", "tampered.json", {}, 1, "signed by none of the 1 trusted keys"},
        {"unsigned", "unsigned.json", {}, 1, "unsigned"},
        {"expired",
         "expired.json",
         {"--key", base64Text(testKey.publicKey())},
         1,
         "expires 2020-01-01T00:00:00Z"},
        {"not a key", "vs.json", {"--key", "abc"}, 2, "--key: reply key 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"verify", "--reply", (dir / c.file).string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // The signing key's public half is the default; cases that test --key bring their own, and
        // then it is not added.
        if (std::find(c.extra.begin(), c.extra.end(), "--key") == c.extra.end()) {
            args.insert(args.end(), {"--key", key.publicKey});
        }
        test::ProgramResult result = publish(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        EXPECT_THAT(result.out + result.err, HasSubstr(c.says));
        // The key file's text starts with "veltrano-reply-secret-key ", which is 26 characters, so
        // this takes 40 characters of the key itself. Without the offset the check would look for
        // the harmless prefix instead.
        EXPECT_THAT(result.out + result.err, Not(HasSubstr(key.secretText.substr(26, 40))));
    }
    EXPECT_THAT(signedRun.out + signedRun.err, Not(HasSubstr(key.secretText.substr(26, 40))));
}

std::vector<ReplyPublicKey> keysOf(const std::string& publicKeys) { return parseReplyKeys(publicKeys); }

// The days from now to a reply's "expires".
double daysLeft(const std::string& json) {
    const auto expiry = parseRfc3339(readReplyDocument(json).expires.value_or(""));
    EXPECT_TRUE(expiry) << json;
    // The EXPECT above does not end the function, so this keeps an empty value from being read.
    // The 0 returned then fails the caller's comparison too.
    if (!expiry) return 0;
    return std::chrono::duration<double, std::ratio<86400>>(*expiry - std::chrono::system_clock::now())
        .count();
}

TEST(PublishKeys, SignsWithEveryKeyGivenAndForAWeekUnlessTold) {
    TempDir dir;
    const KeyFile oldKey = keygen(dir / "old.key");
    const KeyFile newKey = keygen(dir / "new.key");
    writeFile(dir / "setup.exe", test::pseudoRandomBytes(70000));
    const test::ProgramResult signedRun = publish(
        {"--installer", (dir / "setup.exe").string(), "--version", "3.1", "--server", "http://127.0.0.1:1",
         "--file-url", "/vs/setup.exe", "--output", (dir / "vs.json").string(), "--product", "vs",
         "--signing-key", oldKey.path.string(), "--signing-key", newKey.path.string()});
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err;
    const std::string json = readFile(dir / "vs.json");
    const ReplyDocument document = readReplyDocument(json);
    // Installers that know no list read "signature": the first key's. Each
    // key signs the first text version too, for installers that know no other.
    ASSERT_TRUE(document.signature && document.signatures);
    // Two keys, each signing two versions of the text, make four. A new text version would change
    // this number.
    EXPECT_EQ(document.signatures->size(), 4u);
    EXPECT_EQ(document.signatures->front(), *document.signature);
    // --valid-for was not given, so this is the default. The tolerance of 0.01 days is about 14
    // minutes, enough for a slow test run.
    EXPECT_NEAR(daysLeft(json), 7, 0.01);
    // Installers with either key, or both, take it.
    const auto now = std::chrono::system_clock::now();
    for (const std::string& keys :
         {oldKey.publicKey, newKey.publicKey, newKey.publicKey + "," + oldKey.publicKey}) {
        SCOPED_TRACE(keys);
        EXPECT_EQ(readDistributionReply(json, "vs", keysOf(keys), now).version, u"3.1");
    }
    // A key that signed nothing must be refused; otherwise the acceptances above would also pass
    // with a reader that ignores the keys.
    const std::string stranger = base64Text(test::TestSigningKey(9).publicKey());
    EXPECT_THROW(readDistributionReply(json, "vs", keysOf(stranger), now), ReplyRefused);

    // The public half of a key file, and its fingerprint; never the secret.
    const test::ProgramResult shown = publish({"public-key", "--secret-key", newKey.path.string()});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    // The key is alone on standard output, so it can be piped or captured as it is, and the
    // fingerprint goes to standard error.
    EXPECT_EQ(shown.out, newKey.publicKey + "\n");
    EXPECT_THAT(shown.err, ::testing::MatchesRegex("veltrano-publish: fingerprint [0-9a-f]{16}\n"));
    for (const test::ProgramResult& result : {signedRun, shown}) {
        EXPECT_THAT(result.out + result.err, Not(HasSubstr(newKey.secretText.substr(26, 40))));
    }
    EXPECT_EQ(publish({"public-key", "--secret-key", (dir / "setup.exe").string()}).exitCode, 1);
}

// Renewal signs what is published again, with a new expiry, without the
// installer file; it renews only what the publisher's keys signed before.
TEST(PublishRenew, SignsPublishedRepliesAgainWithANewValidity) {
    TempDir dir;
    const KeyFile key = keygen(dir / "signing.key");
    const KeyFile nextKey = keygen(dir / "next.key");
    const fs::path published = dir / "published";
    writeFile(dir / "setup.exe", test::pseudoRandomBytes(70000));
    // An ASSERT in here leaves only the lambda, not the test. The failure is still recorded, but
    // the lines after the call run on.
    auto publishProduct = [&](const std::string& product, std::vector<std::string> extra) {
        std::vector<std::string> args{"--installer",  (dir / "setup.exe").string(),
                                      "--version",    "1.0",
                                      "--server",     "http://127.0.0.1:1",
                                      "--file-url",   "/" + product + "/setup.exe",
                                      "--block-size", "16384",
                                      "--published",  published.string(),
                                      "--product",    product};
        args.insert(args.end(), extra.begin(), extra.end());
        const test::ProgramResult result = publish(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
    };
    // Two days here against thirty at the renewal, so an expiry that was not changed can't be
    // taken for a new one.
    publishProduct("vs", {"--signing-key", key.path.string(), "--valid-for", "2"});
    publishProduct("dm", {"--signing-key", key.path.string(), "--valid-for", "2"});
    publishProduct("sv", {});  // unsigned
    const fs::path replies = published / "replies";
    const std::string vsBefore = readFile(replies / "vs.json");
    const std::string dmBefore = readFile(replies / "dm.json");
    // Expired already: renewing brings it back.
    const test::TestSigningKey testKey(4);
    // Built from the reply for "dm" but signed for "ar" with the test key. The signing key never
    // signed it, so it is renewed only because the test key is also passed with --key.
    writeFile(replies / "ar.json", test::signedReply(dmBefore.substr(0, dmBefore.find(",\n  \"expires\"")) +
                                                         ",\"expires\":\"2020-01-01T00:00:00Z\"}",
                                                     "ar", testKey));
    writeFile(replies / "orveknavigator.json", "{\"X-Message-Error\": 404}\n");
    writeFile(replies / "legacy.json", "not a product of this build");
    // Someone changed a server after it was signed.
    std::string tampered = readFile(replies / "vs.json");
    // The 18 characters are the whole server address, and the new one is as long. The changed text
    // is kept outside the published folder for now, so that the first renewal sees only the
    // untouched reply.
    tampered.replace(tampered.find("http://127.0.0.1:1"), 18, "http://127.0.0.2:1");
    writeFile(dir / "tampered.json", tampered);
    fs::remove(dir / "setup.exe");

    const test::ProgramResult renewed =
        publish({"renew", "--published", published.string(), "--signing-key", key.path.string(), "--key",
                 base64Text(testKey.publicKey()), "--valid-for", "30"});
    // One reply that can't be renewed makes the exit code 1 but must not stop the others: the
    // output checked next still lists three as renewed.
    EXPECT_EQ(renewed.exitCode, 1) << "sv was not signed: " << renewed.out << renewed.err;
    EXPECT_THAT(renewed.out,
                AllOf(HasSubstr("renewed " + (replies / "vs.json").string() + " for vs, valid until "),
                      HasSubstr("renewed " + (replies / "dm.json").string() + " for dm"),
                      HasSubstr("renewed " + (replies / "ar.json").string() + " for ar"),
                      HasSubstr("left " + (replies / "orveknavigator.json").string())));
    EXPECT_THAT(
        renewed.err,
        AllOf(HasSubstr("not renewed: " + (replies / "sv.json").string() + ": it is not signed for \"sv\""),
              HasSubstr((replies / "legacy.json").string() + ": not a product of this build")));
    const auto now = std::chrono::system_clock::now();
    // Both replies must run for the new 30 days, pass the signature check and carry the same
    // values as before the renewal.
    for (const auto& [product, before] : {std::pair{"vs", vsBefore}, {"dm", dmBefore}}) {
        SCOPED_TRACE(product);
        const std::string json = readFile(replies / (std::string(product) + ".json"));
        EXPECT_NEAR(daysLeft(json), 30, 0.01);
        // The same values, signed anew.
        EXPECT_EQ(readDistributionReply(json, product, keysOf(key.publicKey), now),
                  parseDistributionReply(before));
    }
    // Accepted now under the signing key alone, at the current time: both the old signature and
    // the date in 2020 have been replaced.
    EXPECT_NO_THROW(readDistributionReply(readFile(replies / "ar.json"), "ar", keysOf(key.publicKey), now));
    EXPECT_EQ(readFile(replies / "orveknavigator.json"), "{\"X-Message-Error\": 404}\n");

    // A reply changed since it was signed is never signed again.
    writeFile(replies / "vs.json", tampered);
    const test::ProgramResult refused = publish(
        {"renew", "--published", published.string(), "--product", "vs", "--signing-key", key.path.string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("it is not signed for \"vs\" by any of the signing keys"));
    EXPECT_EQ(readFile(replies / "vs.json"), tampered);

    // A key rotation: a reply file renewed with the next key alone, trusting
    // the first one's signature; the product is the one it was signed for.
    const test::ProgramResult rotated =
        publish({"renew", "--reply", (replies / "dm.json").string(), "--signing-key", nextKey.path.string(),
                 "--key", key.publicKey});
    EXPECT_EQ(rotated.exitCode, 0) << rotated.err;
    const std::string dm = readFile(replies / "dm.json");
    EXPECT_NO_THROW(readDistributionReply(dm, "dm", keysOf(nextKey.publicKey), now));
    // Renewing replaces the signatures instead of adding to them. Installers that know only the
    // first key stop accepting the reply, so a gradual change of keys needs both keys given for
    // signing.
    EXPECT_THROW(readDistributionReply(dm, "dm", keysOf(key.publicKey), now), ReplyRefused);
    EXPECT_NEAR(daysLeft(dm), 7, 0.01);
    for (const test::ProgramResult& result : {renewed, refused, rotated}) {
        EXPECT_THAT(result.out + result.err, Not(HasSubstr(key.secretText.substr(26, 40))));
    }
}

// A file's address names its bytes for a year in every cache on the way.
TEST(Publish, KeepsTheFileAtAPublishedAddressUnlessForced) {
    TempDir dir;
    const fs::path published = dir / "published";
    // Different seeds give files of the same length, so only a comparison of the contents can tell
    // them apart.
    const std::string first = test::pseudoRandomBytes(70000, 1);
    const std::string second = test::pseudoRandomBytes(70000, 2);
    auto publishBytes = [&](const std::string& bytes, std::vector<std::string> extra = {}) {
        writeFile(dir / "setup.exe", bytes);
        std::vector<std::string> args{
            "--installer", (dir / "setup.exe").string(), "--version",  "1",
            "--server",    "http://127.0.0.1:1",         "--file-url", "/vs/1/setup.exe",
            "--published", published.string(),           "--product",  "vs"};
        args.insert(args.end(), extra.begin(), extra.end());
        return publish(args);
    };
    ASSERT_EQ(publishBytes(first).exitCode, 0);
    const fs::path file = published / "files" / "vs" / "1" / "setup.exe";
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    // The same bytes again: the file is left as it is (its validators too).
    ASSERT_EQ(publishBytes(first).exitCode, 0);
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // A file written beside the old one and renamed over it would have the same bytes but a new
    // inode number, so this shows that nothing was replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);

    const std::string reply = readFile(published / "replies" / "vs.json");
    const test::ProgramResult refused = publishBytes(second);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err,
                AllOf(HasSubstr(file.string() + " already holds a different file"),
                      HasSubstr("publish the new file under a new --file-url (or replace it with --force)")));
    EXPECT_EQ(readFile(file), first);
    // The refusal has to come before the reply is written. A new reply next to the old file would
    // give digests that the file at that address doesn't match.
    EXPECT_EQ(readFile(published / "replies" / "vs.json"), reply);

    ASSERT_EQ(publishBytes(second, {"--force"}).exitCode, 0);
    EXPECT_EQ(readFile(file), second);
    EXPECT_EQ(parseDistributionReply(readFile(published / "replies" / "vs.json")).fileSha1,
              sha1Reference(second));
}

// Files first, the reply last: a staged reply is put in place only once
// veltrano-check passes it on every mirror it names.
TEST(PublishStaged, GoesLiveOnlyOnceEveryMirrorServesTheFile) {
    TempDir dir;
    const fs::path published = dir / "published";
    const fs::path mirrorFolder = dir / "mirror";
    fs::create_directories(mirrorFolder / "files");
    fs::create_directories(published / "files");
    // The two servers have separate folders, and publishing fills only the first. The second
    // therefore lags behind like a real mirror until the test copies the file over.
    test::PublishedServer origin(test::ServerKind::Serve, published, dir.path());
    test::PublishedServer mirror(test::ServerKind::Serve, mirrorFolder, dir.path());
    const KeyFile key = keygen(dir / "signing.key");
    auto publishVersion = [&](const std::string& version, std::vector<std::string> extra) {
        // The first character of the version is the seed, so versions "1" and "2" get different
        // installers.
        writeFile(dir / "setup.exe", test::pseudoRandomBytes(200000, static_cast<uint32_t>(version[0])));
        std::vector<std::string> args{"--installer",   (dir / "setup.exe").string(),
                                      "--version",     version,
                                      "--server",      origin.url(),
                                      "--server",      mirror.url(),
                                      "--file-url",    "/vs/" + version + "/setup.exe",
                                      "--block-size",  "65536",
                                      "--published",   published.string(),
                                      "--product",     "vs",
                                      "--signing-key", key.path.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return publish(args);
    };
    // Goes live although the second server has no copy of the file: without --stage the mirrors
    // are not checked.
    ASSERT_EQ(publishVersion("1", {}).exitCode, 0);
    const std::string live = readFile(published / "replies" / "vs.json");

    const test::ProgramResult staged = publishVersion("2", {"--stage"});
    ASSERT_EQ(staged.exitCode, 0) << staged.err;
    // The line that works for a signed reply: with the key installers check it with.
    EXPECT_THAT(staged.err, HasSubstr("veltrano-publish go-live --published " + published.string() +
                                      " --product vs --key " + key.publicKey + "\n"));
    // Staging puts the installer in its public place, where mirrors can fetch it, but leaves the
    // live reply alone, so installers still get version 1.
    EXPECT_EQ(readFile(published / "replies" / "vs.json"), live);
    const fs::path stagedReply = published / "staged" / "vs.json";
    ASSERT_TRUE(fs::exists(stagedReply));
    EXPECT_TRUE(fs::exists(published / "files" / "vs" / "2" / "setup.exe"));

    // The same command is run for every attempt below; only the files on disk change between them.
    const std::vector<std::string> goLive{"go-live", "--published", published.string(), "--product", "vs",
                                          "--key",   key.publicKey, "--sample",         "2"};
    // A whole-file digest that is not the published file's never goes live,
    // though no installer computes it.
    const std::string stagedText = readFile(stagedReply);
    for (const char* field : {"\"sha1\": \"", "\"sha256\": \""}) {
        SCOPED_TRACE(field);
        std::string wrong = stagedText;
        const std::size_t at = wrong.find(field) + std::strlen(field);
        // Changes the first digit of the digest to one that is certain to differ and is still
        // valid hex, so the reply reads well and only its value is wrong.
        wrong[at] = wrong[at] == '0' ? '1' : '0';
        writeFile(stagedReply, wrong);
        const test::ProgramResult refused = publish(goLive);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_THAT(refused.err,
                    HasSubstr(std::string("not live: the staged reply's ") +
                              std::string(field).substr(0, std::strlen(field) - 3) + " is not that of"));
        EXPECT_EQ(readFile(published / "replies" / "vs.json"), live);
    }
    writeFile(stagedReply, stagedText);

    // The second mirror does not have the new file yet.
    const test::ProgramResult early = publish(goLive);
    EXPECT_EQ(early.exitCode, 1);
    EXPECT_THAT(early.out, HasSubstr("1 of 2 mirrors would fail an installer: " + mirror.url()));
    EXPECT_THAT(early.err,
                HasSubstr("not live: veltrano-check did not pass the staged reply (exit status 1)"));
    EXPECT_EQ(readFile(published / "replies" / "vs.json"), live);
    EXPECT_TRUE(fs::exists(stagedReply));

    // Once it has, the reply goes live.
    fs::create_directories(mirrorFolder / "files" / "vs" / "2");
    fs::copy_file(published / "files" / "vs" / "2" / "setup.exe",
                  mirrorFolder / "files" / "vs" / "2" / "setup.exe");
    // Read before the command, because going live removes the staged file. The live reply must
    // then be this exact text, since any change to it would break the signature.
    const std::string next = readFile(stagedReply);
    const test::ProgramResult ready = publish(goLive);
    EXPECT_EQ(ready.exitCode, 0) << ready.out << ready.err;
    EXPECT_THAT(ready.out, HasSubstr("Every mirror would serve an installer (2 checked)."));
    EXPECT_EQ(readFile(published / "replies" / "vs.json"), next);
    EXPECT_FALSE(fs::exists(stagedReply));

    // Running it again finds nothing staged and fails, so a repeated command is reported and not
    // taken for another success.
    const test::ProgramResult nothing = publish(goLive);
    EXPECT_EQ(nothing.exitCode, 1);
    EXPECT_THAT(nothing.err, HasSubstr("no reply is staged for vs"));
}

TEST(PublishKeys, AFileThatHoldsNoKeyIsRefusedWithoutQuotingIt) {
    TempDir dir;
    writeFile(dir / "setup.exe", "x");
    const KeyFile key = keygen(dir / "signing.key");
    // The second half of the key (its public key) no longer matches the first.
    std::string damaged = key.secretText;
    // Swapping in 'A', or 'B' where an 'A' already stood, always changes the character and keeps
    // the text valid base64. Only a check that the two halves belong together can notice.
    damaged[86] = damaged[86] == 'A' ? 'B' : 'A';
    // Three ways to hold no key: text without the prefix, the right prefix followed by a public
    // key, and a complete key whose halves don't match. All get the same message.
    for (const std::string& content : {std::string("c2VjcmV0IHRoYXQgbXVzdCBub3QgYmUgcHJpbnRlZA=="),
                                       "veltrano-reply-secret-key " + key.publicKey + "\n", damaged}) {
        writeFile(dir / "bad.key", content);
        test::ProgramResult result = publish(
            {"--installer", (dir / "setup.exe").string(), "--version", "1", "--server", "http://127.0.0.1:1",
             "--file-url", "/f", "--product", "vs", "--signing-key", (dir / "bad.key").string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.err, HasSubstr("holds no reply signing key"));
        // For the two texts with the prefix, 26 skips it and reaches the key. The first text is 44
        // characters long, so there substr gives the 18 that remain.
        EXPECT_THAT(result.out + result.err, Not(HasSubstr(content.substr(26, 20))));
    }
}

}  // namespace
}  // namespace veltrano

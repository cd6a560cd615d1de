// The whole installation as a publisher ships it: veltrano-publish lays out a
// stand-in product installer, one of the two servers we ship (veltrano-serve,
// or nginx with our configuration) serves that folder on loopback, and a
// tagged copy of the development installer asks it where the product lies,
// downloads it in several verified blocks and launches it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "testsupport/fixtures/installer_fixture.h"
#include "testsupport/fixtures/signed_reply.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/published_server.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using test::kDevInstaller;
using test::ProgramOptions;
using test::ProgramResult;
using test::PublishedServer;
using test::ServerKind;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kRunLimit = std::chrono::seconds(60);
const char kFileUrl[] = "/vs/2.0/VeltranoSweeperSetup.exe";
constexpr int kBlockSize = 64 * 1024;
// Four whole blocks and a short last one.
constexpr size_t kInstallerSize = 4 * kBlockSize + 45 * 1024 + 17;

class PublishedInstallation : public ::testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override {
        if (!fs::exists(kDevInstaller)) GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
        // The server comes first: the reply names its address, which only
        // exists once it runs. Both look the reply and the file up per request.
        fs::create_directories(published / "replies");
        fs::create_directories(published / "files");
        server = std::make_unique<PublishedServer>(GetParam(), published, work.path());

        record = work / "launch-record.txt";
        test::writeFile(work / "setup.exe", test::standInInstaller(record, kInstallerSize));
        const test::ProgramResult publish = test::runProgram(
            test::toolPath("veltrano-publish"),
            {.arguments = {"--installer", (work / "setup.exe").string(), "--version", "2.0", "--server",
                           server->url(), "--file-url", kFileUrl, "--block-size", std::to_string(kBlockSize),
                           "--published", published.string(), "--product", "vs"}});
        ASSERT_EQ(publish.exitCode, 0) << publish.err;
        publishedBytes = test::readFile(published / "files" / "vs" / "2.0" / "VeltranoSweeperSetup.exe");
        ASSERT_EQ(publishedBytes.size(), kInstallerSize);
    }

    // A tagged copy of the development installer, as a publisher makes one.
    std::string tagged(const std::string& fileName, const std::string& entries) {
        const fs::path path = work / fileName;
        // A new file, not the old one rewritten: the kernel may still count
        // the last run's image of it as executing for a moment after it
        // ended ("Text file busy").
        fs::remove(path);
        test::writeTaggedCopy(path, test::readFile(kDevInstaller), entries);
        chmod(path.c_str(), 0755);
        return path.string();
    }

    // Every address the installer uses points at the server under test; the
    // probe's answer does not matter, only that it stays on loopback.
    ProgramOptions options() const {
        return test::consoleInstallerOptions(tempFolder.path(), server->hostPort(), server->url("/"));
    }

    TempDir work;
    TempDir tempFolder;  // the installer's TMPDIR
    fs::path published = work / "published";
    std::unique_ptr<PublishedServer> server;
    fs::path record;
    std::string publishedBytes;
};

TEST_P(PublishedInstallation, DownloadsVerifiesAndLaunchesThePublishedInstaller) {
    const ProgramResult run = test::runProgram(
        tagged("VeltranoInstaller+spring.exe", "partnerId=p100;programId=vs;vid=7;"), options(), kRunLimit);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Version: 2.0. Preparing to Install...\n"));

    const auto launch = test::waitForLaunch(record, std::chrono::seconds(20));
    ASSERT_TRUE(launch) << run.out << run.err;
    EXPECT_THAT(launch->arguments, ElementsAre("/partnerId=p100", "/vid=7", "/subalias=spring"));
    // What was started is byte for byte what was published.
    EXPECT_EQ(launch->sha1, test::sha1Text(publishedBytes));
    const fs::path downloaded = test::destinationFile(tempFolder.path(), "veltrano_sweeper", publishedBytes);
    EXPECT_TRUE(test::readFile(downloaded) == publishedBytes) << downloaded;
}

TEST_P(PublishedInstallation, AProductWithoutAPublishedReplyEndsWithServerError404) {
    const ProgramResult run = test::runProgram(
        tagged("VeltranoInstaller.exe", "partnerId=p100;programId=dm;vid=7;"), options(), kRunLimit);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_THAT(
        run.err,
        HasSubstr("Error!\nServer Error (system code: 404). The program will be automatically closed!\n"));
    EXPECT_FALSE(test::waitForLaunch(record, std::chrono::milliseconds(0)));
}

// The publisher's way: a key from keygen, a reply signed by veltrano-publish,
// served unchanged by either server; an installer built with the key takes
// it, and so does one built without keys.
TEST_P(PublishedInstallation, SignedReplyInstallsWithTheKeyAndWithoutKeys) {
    const fs::path secretKey = work / "signing.key";
    const test::ProgramResult keygen = test::runProgram(
        test::toolPath("veltrano-publish"), {.arguments = {"keygen", "--secret-key", secretKey.string()}});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
    const std::string publicKey = keygen.out.substr(0, keygen.out.find('\n'));
    const test::ProgramResult publish = test::runProgram(
        test::toolPath("veltrano-publish"),
        {.arguments = {"--installer", (work / "setup.exe").string(), "--version", "2.0", "--server",
                       server->url(), "--file-url", kFileUrl, "--block-size", std::to_string(kBlockSize),
                       "--published", published.string(), "--product", "vs", "--signing-key",
                       secretKey.string(), "--valid-for", "7"}});
    ASSERT_EQ(publish.exitCode, 0) << publish.err;
    ASSERT_THAT(test::readFile(published / "replies" / "vs.json"), HasSubstr("\"signature\""));

    for (const bool withKey : {true, false}) {
        SCOPED_TRACE(withKey ? "built with the key" : "built without keys");
        TempDir runFolder;
        ProgramOptions run =
            test::consoleInstallerOptions(runFolder.path(), server->hostPort(), server->url("/"));
        if (withKey) run.environment["VELTRANO_DEV_REPLY_KEYS"] = publicKey;
        fs::remove(record);
        const ProgramResult result = test::runProgram(
            tagged("VeltranoInstaller.exe", "partnerId=p100;programId=vs;vid=7;"), run, kRunLimit);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        const auto launch = test::waitForLaunch(record, std::chrono::seconds(20));
        ASSERT_TRUE(launch) << result.out << result.err;
        EXPECT_EQ(launch->sha1, test::sha1Text(publishedBytes));
    }
}

// An installer with keys ends every reply it may not trust with "Internal
// Error.", downloads nothing, and leaves an earlier run's download as it was.
TEST_P(PublishedInstallation, RefusedRepliesDownloadNothingAndKeepAnEarlierDownload) {
    const test::TestSigningKey key(1);
    const test::TestSigningKey otherKey(2);  // trusted too: keys rotate
    const test::TestSigningKey strangerKey(3);
    const std::string reply = test::readFile(published / "replies" / "vs.json");
    const auto withMember = [&](const std::string& member) {
        return reply.substr(0, reply.rfind('}')) + "," + member + "}";
    };
    const std::string good = test::signedReply(reply, "vs", key);
    std::string tampered = good;
    tampered.replace(tampered.find(server->url()), server->url().size(), "http://127.0.0.2:1");
    // Each refusal leaves its own line in the support log, which support asks
    // for: the notice is the same for all of them.
    struct Case {
        const char* name;
        std::string reply;
        std::string logged;
    };
    const std::string untrusted =
        "distribution reply: signed by none of the 2 trusted keys, or changed since it was signed";
    const Case cases[] = {
        {"tampered after signing", tampered, untrusted},
        {"unsigned", reply, R"(distribution reply: unsigned: it has no "signature" or "signatures")"},
        {"signed by an untrusted key", test::signedReply(reply, "vs", strangerKey), untrusted},
        {"signed for another product", test::signedReply(reply, "dm", key),
         R"(distribution reply: signed for product "dm", not "vs")"},
        {"expired", test::signedReply(withMember(R"("expires":"2020-01-01T00:00:00Z")"), "vs", key),
         "distribution reply: expired at 2020-01-01T00:00:00Z"},
        {"signed without expiry", test::signedReplyAsItStands(reply, "vs", key),
         R"(distribution reply: signed, but without "expires")"},
        {"unreadable", R"({"version":)", "distribution reply: not valid JSON: "},
    };
    const fs::path earlierState = test::stateFile(tempFolder.path(), publishedBytes);
    const fs::path earlierDownload =
        test::destinationFile(tempFolder.path(), "veltrano_sweeper", publishedBytes);
    test::writeFile(earlierState, "the state file of an earlier run");
    test::writeFile(earlierDownload, publishedBytes.substr(0, kBlockSize));
    ProgramOptions run = options();
    run.environment["VELTRANO_DEV_REPLY_KEYS"] = otherKey.publicKeyText() + "," + key.publicKeyText();
    const std::string copy = tagged("VeltranoInstaller.exe", "partnerId=p100;programId=vs;vid=7;");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(published / "replies" / "vs.json", c.reply);
        const ProgramResult result = test::runProgram(copy, run, kRunLimit);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_THAT(result.err,
                    HasSubstr("Error!\nInternal Error.The program will be automatically closed!\n"));
        EXPECT_EQ(test::readFile(earlierState), "the state file of an earlier run");
        EXPECT_TRUE(test::readFile(earlierDownload) == publishedBytes.substr(0, kBlockSize));
        // The earlier run's two files and the support log, begun anew by each run.
        EXPECT_EQ(std::distance(fs::directory_iterator(tempFolder.path()), fs::directory_iterator()), 3);
        const std::string log = test::readFile(test::supportLogFile(tempFolder.path(), "veltrano_sweeper"));
        EXPECT_THAT(log, StartsWith("installation of product \"vs\" started at "));
        EXPECT_THAT(log, HasSubstr("\n" + c.logged));
        // This run's start, the refusal and the internal error it ended with; nothing of the last run.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    }
    EXPECT_FALSE(test::waitForLaunch(record, std::chrono::milliseconds(0)));

    // The same installer takes the reply once it is signed as it should be.
    test::writeFile(published / "replies" / "vs.json", good);
    const ProgramResult accepted = test::runProgram(copy, run, kRunLimit);
    EXPECT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
    EXPECT_TRUE(test::waitForLaunch(record, std::chrono::seconds(20)));
}

INSTANTIATE_TEST_SUITE_P(Servers, PublishedInstallation,
                         ::testing::Values(ServerKind::Serve, ServerKind::Nginx),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                             return test::serverKindName(info.param);
                         });

}  // namespace
}  // namespace veltrano

// The whole installation over https, as a publisher switches it on: nginx
// with our configuration serves a folder veltrano-publish made over TLS, with
// a certificate of a throwaway authority; the development installer, built
// for https and trusting that authority only (VELTRANO_DEV_CA_FILE), asks
// for the product, downloads it from the https mirror and launches it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "exchange/utc_time.h"
#include "testsupport/fixtures/installer_fixture.h"
#include "testsupport/fixtures/signed_reply.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/published_server.h"
#include "testsupport/servers/range_server.h"
#include "testsupport/servers/test_authority.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using test::kDevInstaller;
using test::ProgramOptions;
using test::ProgramResult;
using test::PublishedServer;
using test::ServerKind;
using test::TempDir;
using test::TestAuthority;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kRunLimit = std::chrono::seconds(120);
const char kFileUrl[] = "/vs/2.0/VeltranoSweeperSetup.exe";
constexpr int kBlockSize = 64 * 1024;
constexpr size_t kInstallerSize = 5 * kBlockSize + 999;

class HttpsInstallation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kDevInstaller)) GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
        fs::create_directories(published / "replies");
        fs::create_directories(published / "files");
        authority = std::make_unique<TestAuthority>(work / "authority");
        server =
            std::make_unique<PublishedServer>(ServerKind::Nginx, published, work.path(), authority.get());
        record = work / "launch-record.txt";
        test::writeFile(work / "setup.exe", test::standInInstaller(record, kInstallerSize));
        publish({server->url()});
        publishedBytes = test::readFile(published / "files" / "vs" / "2.0" / "VeltranoSweeperSetup.exe");
        ASSERT_EQ(publishedBytes.size(), kInstallerSize);
        copy = work / "VeltranoInstaller+tls.exe";
        test::writeTaggedCopy(copy, test::readFile(kDevInstaller), "partnerId=p100;programId=vs;vid=7;");
        chmod(copy.c_str(), 0755);
    }

    void publish(const std::vector<std::string>& servers) {
        std::vector<std::string> arguments{"--installer",  (work / "setup.exe").string(),
                                           "--version",    "2.0",
                                           "--file-url",   kFileUrl,
                                           "--block-size", std::to_string(kBlockSize),
                                           "--published",  published.string(),
                                           "--product",    "vs"};
        for (const std::string& s : servers) arguments.insert(arguments.end(), {"--server", s});
        const test::ProgramResult result =
            test::runProgram(test::toolPath("veltrano-publish"), {.arguments = arguments});
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    // The endpoints and the probe on the https server; `trusted` the only
    // authority the installer trusts.
    ProgramResult runInstaller(const fs::path& trusted) const {
        ProgramOptions options =
            test::consoleInstallerOptions(tempFolder.path(), server->hostPort(), server->url("/"));
        options.environment["VELTRANO_DEV_SERVER_SCHEME"] = "https";
        options.environment["VELTRANO_DEV_CA_FILE"] = trusted.string();
        return test::runProgram(copy.string(), options, kRunLimit);
    }

    TempDir work;
    TempDir tempFolder;  // the installer's TMPDIR
    fs::path published = work / "published";
    std::unique_ptr<TestAuthority> authority;
    std::unique_ptr<PublishedServer> server;
    fs::path record;
    fs::path copy;
    std::string publishedBytes;
};

TEST_F(HttpsInstallation, DownloadsVerifiesAndLaunchesOverHttps) {
    const ProgramResult run = runInstaller(authority->caFile());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Version: 2.0. Preparing to Install...\n"));
    const auto launch = test::waitForLaunch(record, std::chrono::seconds(20));
    ASSERT_TRUE(launch) << run.out << run.err;
    EXPECT_THAT(launch->arguments, ElementsAre("/partnerId=p100", "/vid=7", "/subalias=tls"));
    EXPECT_EQ(launch->sha1, test::sha1Text(publishedBytes));
}

TEST_F(HttpsInstallation, ACertificateOfAnUntrustedAuthorityEndsWithTheDownloadErrorNotice) {
    const TestAuthority stranger(work / "stranger");
    const ProgramResult run = runInstaller(stranger.caFile());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // libcurl's code for a peer certificate that does not verify.
    EXPECT_THAT(run.err,
                HasSubstr("Download Error (system code: 60). The program will be automatically closed!"));
    // Nothing is left but the support log, which names the failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(tempFolder.path()), fs::directory_iterator()), 1);
    EXPECT_THAT(test::readFile(test::supportLogFile(tempFolder.path(), "veltrano_sweeper")),
                HasSubstr("\ndistribution request: download error 60: "));
    EXPECT_FALSE(test::waitForLaunch(record, std::chrono::milliseconds(0)));
}

TEST_F(HttpsInstallation, AMirrorRedirectingFromHttpsToHttpIsNotFollowed) {
    // The file on a plain-http server, and an https mirror that sends every
    // request there.
    test::RangeServer plain(publishedBytes, kFileUrl);
    test::TlsNginx downgrading(*authority, "location / { return 302 " + plain.baseUrl() + "$request_uri; }",
                               work / "nginx-downgrading");
    publish({downgrading.baseUrl()});

    const ProgramResult run = runInstaller(authority->caFile());
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("Internal Error.The program will be automatically closed!"));
    EXPECT_EQ(plain.requestCount(), 0);
    EXPECT_FALSE(test::waitForLaunch(record, std::chrono::milliseconds(0)));
}

// Over https the server's date may settle a clock that looks wrong: a
// computer a day and a half ahead takes a reply valid for a few hours, and
// the log gives the clock's offset.
TEST_F(HttpsInstallation, TheServersDateSettlesAClockThatLooksWrong) {
    const char faketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (!fs::exists(faketime)) GTEST_SKIP() << "needs Debian's faketime";
    const test::TestSigningKey key(5);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::string reply = test::readFile(published / "replies" / "vs.json");
    const std::string validity = ",\"issued\":\"" + formatRfc3339(now - std::chrono::hours(1)) +
                                 "\",\"expires\":\"" + formatRfc3339(now + std::chrono::hours(2)) + "\"";
    test::writeFile(published / "replies" / "vs.json",
                    test::signedReply(reply.substr(0, reply.rfind('}')) + validity + "}", "vs", key));
    ProgramOptions options =
        test::consoleInstallerOptions(tempFolder.path(), server->hostPort(), server->url("/"));
    options.environment["VELTRANO_DEV_SERVER_SCHEME"] = "https";
    options.environment["VELTRANO_DEV_CA_FILE"] = authority->caFile().string();
    options.environment["VELTRANO_DEV_REPLY_KEYS"] = key.publicKeyText();
    // Within the test certificate's two days.
    options.environment["LD_PRELOAD"] = faketime;
    options.environment["FAKETIME"] = "+36h";
    options.environment["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    const ProgramResult run = test::runProgram(copy.string(), options, kRunLimit);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string log = test::readFile(test::supportLogFile(tempFolder.path(), "veltrano_sweeper"));
    EXPECT_THAT(log, HasSubstr("the server's date over https"));
    EXPECT_THAT(log, HasSubstr("the clock is ahead by "));
    EXPECT_TRUE(test::waitForLaunch(record, std::chrono::seconds(20))) << log;
}

}  // namespace
}  // namespace veltrano

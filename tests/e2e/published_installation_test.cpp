// The whole installation as a publisher ships it: veltrano-publish lays out a
// stand-in product installer, one of the two servers we ship (veltrano-serve,
// or nginx with our configuration) serves that folder on loopback, and a
// tagged copy of the development installer asks it where the product lies,
// downloads it in several verified blocks and launches it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "testsupport/child_process.h"
#include "testsupport/installer_fixture.h"
#include "testsupport/program_runner.h"
#include "testsupport/published_server.h"
#include "testsupport/temp_dir.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using test::ChildOptions;
using test::ChildResult;
using test::PublishedServer;
using test::ServerKind;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kRunLimit = std::chrono::seconds(60);
const std::string kDevInstaller = VELTRANO_BINARY_DIR "/tests/veltrano-installer-dev";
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
        const test::ProcessResult publish = test::runProcess(
            {test::toolPath("veltrano-publish"), "--installer", (work / "setup.exe").string(), "--version", "2.0",
             "--server", server->url(), "--file-url", kFileUrl, "--block-size", std::to_string(kBlockSize),
             "--published", published.string(), "--product", "vs"});
        ASSERT_EQ(publish.exitCode, 0) << publish.err;
        publishedBytes = test::readFile(published / "files" / "vs" / "2.0" / "VeltranoSweeperSetup.exe");
        ASSERT_EQ(publishedBytes.size(), kInstallerSize);
    }

    // A tagged copy of the development installer, as a publisher makes one.
    std::string tagged(const std::string& fileName, const std::string& entries) {
        const fs::path path = work / fileName;
        test::writeTaggedCopy(path, test::readFile(kDevInstaller), entries);
        chmod(path.c_str(), 0755);
        return path.string();
    }

    // Every address the installer uses points at the server under test; the
    // probe's answer does not matter, only that it stays on loopback.
    ChildOptions options() const {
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
    const ChildResult run =
        test::runChild(tagged("VeltranoInstaller+spring.exe", "partnerId=p100;programId=vs;vid=7;"), options(), kRunLimit);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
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
    const ChildResult run =
        test::runChild(tagged("VeltranoInstaller.exe", "partnerId=p100;programId=dm;vid=7;"), options(), kRunLimit);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    EXPECT_THAT(run.err,
                HasSubstr("Error!\nServer Error (system code: 404). The program will be automatically closed!\n"));
    EXPECT_FALSE(test::waitForLaunch(record, std::chrono::milliseconds(0)));
}

INSTANTIATE_TEST_SUITE_P(Servers, PublishedInstallation, ::testing::Values(ServerKind::Serve, ServerKind::Nginx),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                             return test::serverKindName(info.param);
                         });

}  // namespace
}  // namespace veltrano

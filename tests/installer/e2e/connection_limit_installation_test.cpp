// The whole installation against a download server that limits the
// connections of each client, as users meet it: nginx with limit_conn
// answers 503 to the installer's connections above the limit. The installer
// slows down to what the server takes and starts the product installer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testsupport/fixtures/installer_fixture.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/custom_nginx.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using test::kDevInstaller;
using ::testing::ElementsAre;

constexpr int kBlockSize = 64 * 1024;

TEST(ConnectionLimitInstallation, CompletesAgainstNginxLimitConn) {
    if (!fs::exists(kDevInstaller)) GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
    test::TempDir work;
    test::TempDir tempFolder;  // the installer's TMPDIR
    const fs::path published = work / "published";
    fs::create_directories(published / "files");
    fs::create_directories(published / "replies");
    // Three connections per client; limit_rate keeps every answer running a
    // quarter of a second, so the installer's twelve requests meet the limit.
    const std::string configuration = std::string(test::kCustomNginxHead) + R"(
    limit_conn_zone $binary_remote_addr zone=perclient:1m;
    server {
        listen @LISTEN@;
        root "@FILES@";
        max_ranges 1;
        location = /program_downloader.php {
            default_type application/json;
            alias "@FILES@/../replies/vs.json";
        }
        location / {
            limit_conn perclient 3;
            limit_rate 256k;
        }
    }
})";
    test::CustomNginx nginx(configuration, published / "files", work / "nginx");

    const fs::path record = work / "launch-record.txt";
    test::writeFile(work / "setup.exe", test::standInInstaller(record, 30 * kBlockSize + 1000));
    const test::ProgramResult publish = test::runProgram(
        test::toolPath("veltrano-publish"),
        {.arguments = {"--installer", (work / "setup.exe").string(), "--version", "2.0", "--server",
                       nginx.baseUrl(), "--file-url", "/vs/2.0/setup.exe", "--block-size",
                       std::to_string(kBlockSize), "--published", published.string(), "--product", "vs"}});
    ASSERT_EQ(publish.exitCode, 0) << publish.err;
    const std::string publishedBytes = test::readFile(published / "files" / "vs" / "2.0" / "setup.exe");

    const fs::path copy = work / "VeltranoInstaller.exe";
    test::writeTaggedCopy(copy, test::readFile(kDevInstaller), "partnerId=p100;programId=vs;vid=7;");
    chmod(copy.c_str(), 0755);
    const test::ProgramResult run = test::runProgram(
        copy.string(),
        test::consoleInstallerOptions(tempFolder.path(), nginx.hostPort(), nginx.baseUrl() + "/"),
        std::chrono::seconds(120));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;

    const auto launch = test::waitForLaunch(record, std::chrono::seconds(20));
    ASSERT_TRUE(launch) << run.out << run.err;
    EXPECT_THAT(launch->arguments, ElementsAre("/partnerId=p100", "/vid=7", "/subalias="));
    EXPECT_EQ(launch->sha1, test::sha1Text(publishedBytes));
}

}  // namespace
}  // namespace veltrano

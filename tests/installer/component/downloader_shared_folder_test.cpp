// The Downloader with its installer file and state file in a shared
// temporary folder, against a real loopback range server: whatever another
// user put at their names beforehand is never written through, and the
// download ends as failed rather than write into anything but a file of the
// user's own.
#include "downloader/downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "support/diagnostic_log.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/other_user.h"
#include "testsupport/fixtures/planted_names.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/servers/range_server.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using test::Planted;
using ::testing::HasSubstr;

constexpr int32_t kBlock = 4096;

class DownloaderInSharedFolder : public ::testing::Test {
protected:
    void SetUp() override { DiagnosticLog::instance().open(logFile.u16string()); }

    // Runs a download of `content` to `destination`, with its state file
    // beside it, until its thread ends.
    DownloadJob download(const std::filesystem::path& destination, const test::RangeServer& server) {
        Downloader downloader;
        downloader.reset();
        downloader.setJob(test::downloadJob(
            content, kBlock, {.servers = {server.baseUrl()}, .destination = destination, .workers = 4}));
        downloader.setStateFilePath(std::filesystem::path(destination.string() + ".txt").u16string());
        downloader.beginDownload();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (downloader.isDownloading() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(downloader.isDownloading()) << "the download did not end";
        return downloader.job();
    }

    test::TempDir dir;
    std::filesystem::path logFile = dir / "log";
    std::filesystem::path victim = dir / "victim";  // a file of the user's own elsewhere
    std::string content = test::pseudoRandomBytes(10 * kBlock + 100);
    // The user's file has the download's size, so that no size check tells
    // it from a download an earlier run reserved.
    std::string victimBytes = test::pseudoRandomBytes(10 * kBlock + 100, 7);
};

TEST_F(DownloaderInSharedFolder, WritesOnlyIntoAFileOfTheUsersOwn) {
    test::RangeServer server(content, "/file");
    for (const Planted planted : {Planted::LinkToVictim, Planted::DanglingLink, Planted::HardLinkToVictim,
                                  Planted::OtherUsersFile, Planted::Folder, Planted::Fifo}) {
        SCOPED_TRACE(test::nameOf(planted));
        test::writeFile(victim, victimBytes);
        const auto destination = dir / ("installer-" + std::to_string(static_cast<int>(planted)) + ".exe");
        if (!test::plant(planted, destination, victim, victimBytes)) {
            continue;
        }
        std::optional<test::FifoRescue> rescue;
        if (planted == Planted::Fifo) rescue.emplace(destination);

        const DownloadJob job = download(destination, server);
        EXPECT_FALSE(job.isComplete()) << "downloaded into what another user put there";
        EXPECT_TRUE(test::readFile(victim) == victimBytes) << "the user's file was overwritten";
        EXPECT_FALSE(std::filesystem::exists(dir / "not-yet"));
        EXPECT_NE(std::filesystem::symlink_status(destination).type(), std::filesystem::file_type::not_found)
            << "what another user put there is left alone";
        EXPECT_THAT(test::readFile(logFile),
                    HasSubstr("dest file refused: " + destination.string() + " is "));
    }
}

TEST_F(DownloaderInSharedFolder, ANamePlantedBesideTheStateFileIsNeverWrittenThrough) {
    test::RangeServer server(content, "/file");
    for (const Planted planted : {Planted::LinkToVictim, Planted::HardLinkToVictim}) {
        SCOPED_TRACE(test::nameOf(planted));
        test::writeFile(victim, victimBytes);
        const auto destination = dir / ("installer-" + std::to_string(static_cast<int>(planted)) + ".exe");
        ASSERT_TRUE(test::plant(planted, destination.string() + ".txt.part", victim, ""));

        const DownloadJob job = download(destination, server);
        EXPECT_TRUE(job.isComplete());
        EXPECT_TRUE(test::readFile(destination) == content);
        EXPECT_TRUE(test::readFile(victim) == victimBytes) << "the user's file was overwritten";
    }
}

}  // namespace
}  // namespace veltrano

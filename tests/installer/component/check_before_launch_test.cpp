// What the check before launch hashes, against a real loopback range server
// and real files: a download this run verified block by block, into a file
// it made user-only and held, is not hashed again; an earlier run's blocks
// and a file that others could have written are; and what starts is the
// held file, whatever takes its name or whoever tries to write it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "downloader/downloader.h"
#include "installation/installer_launch.h"
#include "platform/platform.h"
#include "support/diagnostic_log.h"
#include "support/text.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/other_user.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/servers/range_server.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using test::RangeServer;

constexpr int32_t kBlock = 4096;
constexpr int32_t kBlocks = 24;

// Sets the process's umask for the test's length.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// A script that writes `mark` to `record` when it runs, padded with comment
// lines to `size` bytes so that it spans many blocks.
std::string markingScript(const std::filesystem::path& record, const std::string& mark, size_t size) {
    std::string script = "#!/bin/sh\nprintf '" + mark + "' > '" + record.string() + ".part' && mv '" +
                         record.string() + ".part' '" + record.string() + "'\nexit 0\n";
    while (script.size() < size)
        script += std::string(std::min<size_t>(99, size - script.size() - 1), '#') + "\n";
    return script;
}

std::string waitForFile(const std::filesystem::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return test::readFile(path);
}

std::vector<int32_t> everyBlock(int32_t count) {
    std::vector<int32_t> blocks;
    for (int32_t b = 0; b < count; ++b) blocks.push_back(b);
    return blocks;
}

class CheckBeforeLaunch : public ::testing::Test {
protected:
    void SetUp() override { DiagnosticLog::instance().open(wide(dir / "log")); }

    static std::u16string wide(const std::filesystem::path& path) { return utf8ToUtf16(path.string()); }

    // Runs `downloader` on `job` until its thread ends.
    void runToEnd(Downloader& downloader, const DownloadJob& job) const {
        downloader.setJob(job);
        downloader.setStateFilePath(wide(stateFile));
        downloader.beginDownload();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (downloader.isDownloading() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(downloader.isDownloading()) << "the download did not end";
    }

    DownloadJob jobFor(const RangeServer& server) const {
        return test::downloadJob(content, kBlock,
                                 {.servers = {server.baseUrl()}, .destination = destination, .workers = 4});
    }

    // The check before launch on what the download left: the first damaged
    // block (-1: none), and the file, held.
    int32_t check(const DownloadJob& job, DownloadedFile& downloaded, platform::ProgramFile& file) const {
        EXPECT_TRUE(file.isOpen());
        return firstDamagedBlock(job, file.size(), file.reader(), downloaded.blocksToHash);
    }

    test::TempDir dir;
    std::filesystem::path destination = dir / "installer.exe";
    std::filesystem::path stateFile = dir / "installer.exe.txt";
    std::filesystem::path record = dir / "record";
    std::string content = markingScript(record, "downloaded", kBlocks* kBlock - 100);
};

TEST_F(CheckBeforeLaunch, AVerifiedDownloadIsUserOnlyAndStartsWithoutASecondHash) {
    RangeServer server(content, "/file");
    // Whatever the umask lets through, the file is the user's alone.
    const ScopedUmask permissive(0);
    Downloader downloader;
    const DownloadJob job = jobFor(server);
    runToEnd(downloader, job);
    ASSERT_TRUE(downloader.job().isComplete());

    EXPECT_EQ(std::filesystem::status(destination).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    DownloadedFile downloaded = downloader.takeDownloadedFile();
    ASSERT_TRUE(downloaded.file.isOpen());
    EXPECT_TRUE(downloaded.file.isPrivate());
    EXPECT_THAT(downloaded.blocksToHash, ::testing::IsEmpty());

    platform::ProgramFile file(wide(destination), std::move(downloaded.file));
    EXPECT_EQ(check(job, downloaded, file), -1);
    ASSERT_TRUE(file.start({}));
    EXPECT_EQ(waitForFile(record), "downloaded");
}

TEST_F(CheckBeforeLaunch, AnEarlierRunsBlocksAreHashedAgainAndADamagedOneIsCaught) {
    {
        // The first run is stopped with block 0 stalled and half the file or more verified.
        RangeServer stalling(content, "/file");
        stalling.addRule(test::FaultRule::onBlock(0, kBlock, test::FaultAction::Stall));
        Downloader first;
        first.setJob(jobFor(stalling));
        first.setStateFilePath(wide(stateFile));
        first.beginDownload();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (first.downloadedBytes() < kBlocks / 2 * kBlock && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(first.downloadedBytes(), kBlocks / 2 * kBlock);
        first.stop();
        ASSERT_FALSE(first.job().isComplete());
    }
    DownloadJob saved;
    ASSERT_TRUE(saved.loadState(wide(stateFile)));

    RangeServer server(content, "/file");
    saved.setServers({server.baseUrl()});
    Downloader second;
    runToEnd(second, saved);
    ASSERT_TRUE(second.job().isComplete());

    // Every block the second run did not fetch is hashed; none it fetched whole.
    std::set<int32_t> fetched;
    for (const auto& request : server.requests()) {
        ASSERT_TRUE(request.hasRange);
        const int64_t last =
            request.rangeLast < 0 ? static_cast<int64_t>(content.size()) - 1 : request.rangeLast;
        for (int64_t b = request.rangeFirst / kBlock; b <= last / kBlock; ++b)
            fetched.insert(static_cast<int32_t>(b));
    }
    DownloadedFile downloaded = second.takeDownloadedFile();
    ASSERT_THAT(downloaded.blocksToHash, ::testing::Not(::testing::IsEmpty()));
    EXPECT_LT(downloaded.blocksToHash.size(), static_cast<size_t>(kBlocks));
    for (int32_t b = 0; b < kBlocks; ++b) {
        const bool listed = std::find(downloaded.blocksToHash.begin(), downloaded.blocksToHash.end(), b) !=
                            downloaded.blocksToHash.end();
        if (!fetched.contains(b)) {
            EXPECT_TRUE(listed) << "earlier block " << b << " is not hashed";
        }
    }

    // An earlier block changed after the download is what the check finds.
    const int32_t damagedBlock = downloaded.blocksToHash.back();
    {
        std::fstream file(destination, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(damagedBlock) * kBlock + 7);
        file.put('!');
    }
    platform::ProgramFile file(wide(destination), std::move(downloaded.file));
    EXPECT_EQ(check(second.job(), downloaded, file), damagedBlock);
}

TEST_F(CheckBeforeLaunch, AFileOthersCouldHaveWrittenIsHashedWhole) {
    // An earlier version's reserved file, which the umask left readable by all.
    test::writeFile(destination, std::string(content.size(), '\0'));
    ::chmod(destination.c_str(), 0644);
    RangeServer server(content, "/file");
    Downloader downloader;
    const DownloadJob job = jobFor(server);
    runToEnd(downloader, job);
    ASSERT_TRUE(downloader.job().isComplete());

    DownloadedFile downloaded = downloader.takeDownloadedFile();
    EXPECT_FALSE(downloaded.file.isPrivate());
    EXPECT_EQ(downloaded.blocksToHash, everyBlock(kBlocks));
    platform::ProgramFile file(wide(destination), std::move(downloaded.file));
    EXPECT_EQ(check(job, downloaded, file), -1);
}

TEST_F(CheckBeforeLaunch, NeitherAFileAtItsNameNorAnotherUserCanBeWhatStarts) {
    RangeServer server(content, "/file");
    const ScopedUmask permissive(0);
    const bool otherUser = test::otherUserUnavailable().empty() && test::shareWithOtherUser(dir.path());
    Downloader downloader;
    const DownloadJob job = jobFor(server);
    runToEnd(downloader, job);
    ASSERT_TRUE(downloader.job().isComplete());
    DownloadedFile downloaded = downloader.takeDownloadedFile();

    if (otherUser) {
        // Another user who shares the folder cannot open the file to write it.
        const test::ProgramResult wrote =
            test::runAsOtherUser("printf planted >> '" + destination.string() + "'");
        EXPECT_NE(wrote.exitCode, 0);
    }
    // Between the download and the launch, another file takes the name.
    const std::string planted = markingScript(record, "planted", content.size());
    test::writeFile(dir / "planted", planted);
    std::filesystem::rename(dir / "planted", destination);

    platform::ProgramFile file(wide(destination), std::move(downloaded.file));
    EXPECT_EQ(check(job, downloaded, file), -1);
    ASSERT_TRUE(file.start({}));
    EXPECT_EQ(waitForFile(record), "downloaded");
}

}  // namespace
}  // namespace veltrano

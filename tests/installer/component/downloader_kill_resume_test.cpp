// A download process killed with SIGKILL at random moments, then resumed until
// it completes: whatever the moment of the kill, the finished file must equal
// the source byte for byte, and a resumed run must not fetch again the blocks
// that its state file and the file on disk show as done.
//
// The process is this test program itself, re-executed with a filter that
// runs only KillResumeChild, which performs one run the way the installer's
// workflow does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "downloader/download_job.h"
#include "downloader/downloader.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/range_server.h"
#include "transport/proxy_settings.h"

namespace veltrano::test {
namespace {

constexpr const char* kDirVariable = "VELTRANO_KILL_RESUME_DIR";
constexpr const char* kServerVariable = "VELTRANO_KILL_RESUME_SERVER";
constexpr const char* kFilePath = "/files/product.exe";
constexpr int32_t kBlockSize = 64 * 1024;
// Not a whole number of blocks, so the short last block is part of every round.
constexpr int32_t kFileSize = 128 * kBlockSize + 12345;

// Paths are ASCII (a temporary folder), so a code-unit copy is the UTF-16 text.
std::u16string widePath(const std::filesystem::path& path) {
    const std::string text = path.string();
    return std::u16string(text.begin(), text.end());
}

// The server's description of the download, as the workflow fills it.
DownloadJob describedJob(const std::string& source, const std::string& server,
                         const std::filesystem::path& destination) {
    return downloadJob(source, kBlockSize,
                       {.fileUrl = kFilePath, .servers = {server}, .destination = destination});
}

// One run of the download process: the resume decision of the workflow, then
// the Downloader until its thread ends. Runs only when re-executed by
// KillResumeTest below.
TEST(KillResumeChild, DISABLED_RunOneDownload) {
    const char* dirText = std::getenv(kDirVariable);
    const char* server = std::getenv(kServerVariable);
    if (!dirText || !server) GTEST_SKIP() << "started only by KillResumeTest";
    const std::filesystem::path dir = dirText;
    const std::u16string statePath = widePath(dir / "state.txt");

    DownloadJob fresh = describedJob(readFile(dir / "source.bin"), server, dir / "product.exe");
    ASSERT_TRUE(fresh.isValid());
    DownloadJob saved;
    if (saved.loadState(statePath)) {
        if (!saved.verifyExistingFile()) saved.resetWorkers();
        if (!saved.sameDownload(fresh)) saved = fresh;
    } else {
        saved = fresh;
    }
    saved.saveState(statePath);

    Downloader downloader;
    downloader.reset();
    downloader.setProxySettings(ProxySettings{});
    downloader.setJob(saved);
    downloader.setStateFilePath(statePath);
    downloader.beginDownload();
    while (downloader.isDownloading()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(downloader.job().isComplete());
}

// One download process: this test program running KillResumeChild.
ProgramOptions downloadProcess(const std::filesystem::path& dir, const std::string& server) {
    return {.arguments = {"--gtest_filter=KillResumeChild.DISABLED_RunOneDownload",
                          "--gtest_also_run_disabled_tests"},
            .environment = {{kDirVariable, dir.string()}, {kServerVariable, server}}};
}

// Blocks that a state file left by a killed run records as done: every block
// up to the highest one assigned that no worker holds. Empty when the workflow
// would not trust the file (it does not load, describes another download, or
// the file on disk fails verifyExistingFile).
std::vector<int32_t> blocksRecordedDone(const std::filesystem::path& statePath,
                                        const DownloadJob& described) {
    DownloadJob saved;
    if (!saved.loadState(widePath(statePath)) || !saved.sameDownload(described) ||
        !saved.verifyExistingFile()) {
        return {};
    }
    std::vector<int32_t> done;
    for (int32_t b = 0; b <= saved.highestAssignedBlock() && b < saved.blockCount(); ++b) {
        bool held = false;
        for (int32_t i = 0; i < saved.activeWorkerCount(); ++i) held = held || saved.workerBlock(i) == b;
        if (!held) done.push_back(b);
    }
    return done;
}

struct KillScenario {
    const char* name;
    // Serves block 0 so slowly that its worker never finishes it before a
    // kill: the blocks done after it are then above a block in progress, where
    // the workflow's check of the file on disk does not look.
    bool slowFirstBlock;
};

void PrintTo(const KillScenario& scenario, std::ostream* out) { *out << scenario.name; }

class KillResumeTest : public ::testing::TestWithParam<KillScenario> {};

TEST_P(KillResumeTest, KilledDownloadsResumeToAnIdenticalFile) {
    TempDir dir;
    const std::string source = pseudoRandomBytes(kFileSize);
    writeFile(dir / "source.bin", source);

    RangeServer server(source, kFilePath);
    // 12 connections of 256 KiB/s: a block takes about a quarter of a second
    // and the whole file several seconds, so kills land mid-download.
    server.setRateLimit(256 * 1024);
    if (GetParam().slowFirstBlock) {
        FaultRule slow = FaultRule::onBlock(0, kBlockSize, FaultAction::None);
        slow.bytesPerSecond = 16 * 1024;
        server.addRule(slow);
    }

    std::random_device device;
    const unsigned seed =
        std::getenv("VELTRANO_KILL_SEED") ? std::stoul(std::getenv("VELTRANO_KILL_SEED")) : device();
    SCOPED_TRACE("VELTRANO_KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(100, 1000);

    const DownloadJob described = describedJob(source, server.baseUrl(), dir / "product.exe");
    constexpr int kKilledRounds = 5;
    int resumedRounds = 0;
    for (int round = 0; round <= kKilledRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // What the killed run's state file promises is on disk and must not be fetched again.
        const std::vector<int32_t> done =
            round > 0 ? blocksRecordedDone(dir / "state.txt", described) : std::vector<int32_t>{};
        if (!done.empty()) ++resumedRounds;

        const int requestsBefore = server.requestCount();
        RunningProgram child(thisTestProgram(), downloadProcess(dir.path(), server.baseUrl()));
        if (round < kKilledRounds) {
            // The delay counts from the first request, so that slow process
            // start-up on a loaded machine does not eat it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (server.requestCount() == requestsBefore && child.running() &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
            if (!child.running()) {
                // Finished before the kill: then it must have succeeded.
                const ProgramResult end = child.wait(std::chrono::seconds(0));
                EXPECT_EQ(end.exitCode, 0) << end.out << end.err;
            } else {
                child.kill();
            }
        } else {
            const ProgramResult end = child.wait(std::chrono::seconds(120));
            ASSERT_FALSE(end.timedOut) << "the resumed download did not end";
            ASSERT_EQ(end.exitCode, 0) << end.out << end.err;
        }

        const auto log = server.requests();
        for (size_t k = static_cast<size_t>(requestsBefore); k < log.size(); ++k) {
            EXPECT_TRUE(log[k].hasHeaderLine("User-Agent:Veltrano Downloader"));
            const int32_t block = static_cast<int32_t>(log[k].rangeFirst / kBlockSize);
            EXPECT_TRUE(std::find(done.begin(), done.end(), block) == done.end())
                << "block " << block << " was recorded as done but fetched again";
        }
        if (HasFailure()) break;
    }

    const std::string result = readFile(dir / "product.exe");
    ASSERT_EQ(result.size(), source.size());
    for (size_t offset = 0; offset < source.size(); offset += kBlockSize) {
        EXPECT_TRUE(result.compare(offset, kBlockSize, source, offset, kBlockSize) == 0)
            << "block " << offset / kBlockSize << " of the resumed file differs from the source";
    }
    // Kills at least a tenth of a second after the first request finish a
    // block in nearly every round; five rounds without one are not credible.
    EXPECT_GT(resumedRounds, 0) << "no round resumed from saved blocks";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, KillResumeTest,
                         ::testing::Values(KillScenario{"EvenServer", false},
                                           KillScenario{"SlowFirstBlock", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrano::test

// The end of a download against a real loopback range server: a connection
// that goes slow, stalls or never answers while the others have finished no
// longer holds the download. Its blocks not yet begun go to the idle
// connections, the block it is still receiving is asked for a second time,
// each block is verified and written once, and a stop while both copies run
// saves one of them for the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "downloader/downloader.h"
#include "support/diagnostic_log.h"
#include "support/text.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/servers/range_server.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using test::FaultAction;
using test::FaultRule;
using test::RangeServer;

constexpr const char* kFilePath = "/file";
constexpr int32_t kBlock = 16 * 1024;
constexpr int32_t kBlocks = 24;
constexpr int32_t kWorkers = 4;
// Four workers share 24 blocks: the first requests span six blocks each, and
// the last one asks for blocks 18 to 23.
constexpr int32_t kLateBlock = 18;
constexpr int64_t kLateSpanFirst = int64_t{kLateBlock} * kBlock;

std::u16string wide(const std::filesystem::path& path) { return utf8ToUtf16(path.string()); }

class DownloaderEndGameTest : public ::testing::Test {
protected:
    void SetUp() override { DiagnosticLog::instance().open(wide(dir / "downloader.log")); }

    void configure(Downloader& downloader, const std::vector<std::string>& servers) const {
        downloader.reset();
        downloader.setJob(test::downloadJob(
            content, kBlock,
            {.fileUrl = kFilePath, .servers = servers, .destination = destination(), .workers = kWorkers}));
        downloader.setStateFilePath(wide(stateFile()));
        // A stall would end a transfer only after this long: the test ends
        // long before unless something else finishes the download.
        downloader.setStallTimeout(120s);
    }

    static void waitForEnd(Downloader& downloader) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (downloader.isDownloading()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "download did not end";
            std::this_thread::sleep_for(10ms);
        }
    }

    std::filesystem::path destination() const { return dir / "installer.exe"; }
    std::filesystem::path stateFile() const { return dir / "state.txt"; }
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::istringstream in(test::readFile(dir / "downloader.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    size_t countLines(const std::string& prefix, const std::string& suffix = {}) const {
        const auto lines = logLines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with(prefix) && l.ends_with(suffix);
        }));
    }

    const std::string content = test::pseudoRandomBytes(kBlocks * kBlock);
    test::TempDir dir;
};

// The requests that asked for bytes of `block`.
std::vector<test::RequestRecord> covering(const RangeServer& server, int32_t block) {
    std::vector<test::RequestRecord> found;
    for (const auto& request : server.requests())
        if (request.hasRange && request.rangeFirst < int64_t{block + 1} * kBlock &&
            request.rangeLast >= int64_t{block} * kBlock)
            found.push_back(request);
    return found;
}

struct LateCase {
    const char* name;
    FaultRule rule;  // what the last span's request gets
    // Where in the late block its second copy begins: after the bytes the
    // late request has brought (-1: not known beforehand).
    int64_t secondCopyFrom = -1;
};

// A failure names its case.
void PrintTo(const LateCase& c, std::ostream* out) { *out << c.name; }

FaultRule lateSpan(FaultAction action) {
    FaultRule rule = FaultRule::onBlock(kLateBlock, kBlock, action);
    rule.times = 1;
    return rule;
}

FaultRule throttled() {
    FaultRule rule = lateSpan(FaultAction::None);
    rule.bytesPerSecond = 1024;  // one block alone would take 16 seconds
    return rule;
}

FaultRule stalledInItsFirstBlock() {
    FaultRule rule = lateSpan(FaultAction::Stall);
    rule.bodyBytes = 5000;
    return rule;
}

FaultRule neverAnswered() {
    FaultRule rule = lateSpan(FaultAction::Stall);
    rule.stallBeforeHeaders = true;
    return rule;
}

class LateConnection : public DownloaderEndGameTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateConnection, DoesNotHoldTheDownload) {
    RangeServer server(content, kFilePath);
    server.addRule(GetParam().rule);
    Downloader downloader;
    configure(downloader, {server.baseUrl()});

    downloader.beginDownload();
    waitForEnd(downloader);

    ASSERT_TRUE(downloader.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    DownloadJob saved;
    ASSERT_TRUE(saved.loadState(wide(stateFile())));
    EXPECT_TRUE(saved.isComplete());

    // The late request is the first one that covered the late block. It was
    // still throttled or stalled when the download completed: it had not
    // sent its span.
    const std::vector<test::RequestRecord> requests = server.requests();
    const auto late = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
        return r.hasRange && r.rangeFirst == kLateSpanFirst;
    });
    ASSERT_NE(late, requests.end());
    EXPECT_EQ(late->rangeLast, int64_t{kBlocks} * kBlock - 1) << "the first requests divide the file";
    EXPECT_LT(late->bodyBytesSent, kBlock) << "the late request brought none of its blocks";

    // Every block of the late span came from another request: the blocks it
    // had not begun once, the one it was receiving a second time.
    for (int32_t block = kLateBlock; block < kBlocks; ++block) {
        const auto others = covering(server, block);
        const auto elsewhere = std::count_if(others.begin(), others.end(),
                                             [&](const auto& r) { return r.number != late->number; });
        EXPECT_EQ(elsewhere, 1) << "block " << block;
    }
    // The second copy of the block the late request was receiving asked only
    // for the bytes that request had not brought.
    const auto copies = covering(server, kLateBlock);
    const auto second =
        std::find_if(copies.begin(), copies.end(), [&](const auto& r) { return r.number != late->number; });
    ASSERT_NE(second, copies.end());
    EXPECT_EQ(second->rangeLast, kLateSpanFirst + kBlock - 1);
    if (GetParam().secondCopyFrom >= 0) {
        EXPECT_EQ(second->rangeFirst, kLateSpanFirst + GetParam().secondCopyFrom);
        EXPECT_EQ(second->bodyBytesSent, kBlock - GetParam().secondCopyFrom);
    }
    // Blocks outside it were asked for once.
    for (int32_t block = 0; block < kLateBlock; ++block)
        EXPECT_EQ(covering(server, block).size(), 1u) << block;

    // Each block verified and written once; what the late request brought is
    // what the end game cost.
    EXPECT_EQ(countLines("parts verified succcesfully"), static_cast<size_t>(kBlocks));
    EXPECT_EQ(countLines("Verification error!"), 0u);
    EXPECT_GE(countLines("end game: worker 3 leaves blocks"), 1u);
    // The late request's copy of its block was dropped once the second copy
    // was verified.
    EXPECT_EQ(countLines("end game: worker 3 drops block 18 after "), 1u);
    if (HasFailure())
        for (const std::string& line : logLines())
            if (line.starts_with("worker ") || line.starts_with("end game: ")) std::cerr << line << '\n';
}

INSTANTIATE_TEST_SUITE_P(Connections, LateConnection,
                         ::testing::Values(LateCase{"Throttled", throttled()},
                                           LateCase{"StalledInItsFirstBlock", stalledInItsFirstBlock(), 5000},
                                           LateCase{"NeverAnswered", neverAnswered(), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// While both copies of the late block are being received, a stop saves the
// longer one; the next run continues it and asks for nothing else.
TEST_F(DownloaderEndGameTest, StopWhileBothCopiesRunSavesOneAndTheNextRunFinishes) {
    int32_t resumeOffset = 0;
    {
        RangeServer slow(content, kFilePath);
        slow.addRule(throttled());
        // The second copy (the next request for the late block, which begins
        // where the late request has come to) is slow too.
        FaultRule second = lateSpan(FaultAction::None);
        second.bytesPerSecond = 2048;
        slow.addRule(second);
        Downloader downloader;
        configure(downloader, {slow.baseUrl()});
        downloader.beginDownload();

        // Wait until both copies have brought bytes of the block.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            const auto copies = covering(slow, kLateBlock);
            const bool bothBring =
                copies.size() == 2 && std::all_of(copies.begin(), copies.end(), [](const auto& r) {
                    return r.rangeFirst >= kLateSpanFirst && r.rangeFirst < kLateSpanFirst + kBlock &&
                           r.bodyBytesSent >= 2048;
                });
            if (bothBring) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the block was not asked for twice";
            std::this_thread::sleep_for(20ms);
        }
        downloader.stop();
        EXPECT_FALSE(downloader.job().isComplete());
    }
    // Of the two copies, one is saved and the other dropped.
    EXPECT_EQ(countLines("dump: ", " thread -- saved"), 1u);

    DownloadJob state;
    ASSERT_TRUE(state.loadState(wide(stateFile())));
    EXPECT_FALSE(state.isComplete());
    EXPECT_TRUE(state.verifyExistingFile());
    for (int32_t i = 0; i < state.activeWorkerCount(); ++i)
        if (state.workerBlock(i) == kLateBlock) resumeOffset = state.workerResumeOffset(i);
    EXPECT_GT(resumeOffset, 0);
    EXPECT_LT(resumeOffset, kBlock);
    EXPECT_EQ(state.savedBytes(), (kBlocks - 1) * kBlock) << "every other block is saved";

    RangeServer fast(content, kFilePath);
    Downloader next;
    state.setServers({fast.baseUrl()});
    next.setJob(state);
    next.setStateFilePath(wide(stateFile()));
    next.beginDownload();
    waitForEnd(next);

    EXPECT_TRUE(next.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    ASSERT_EQ(fast.requestCount(), 1);
    EXPECT_EQ(fast.requests()[0].rangeFirst, kLateSpanFirst + resumeOffset);
    EXPECT_EQ(fast.bodyBytesSent(), kBlock - resumeOffset);
}

}  // namespace
}  // namespace veltrano

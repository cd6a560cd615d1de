// The Downloader against real loopback range servers, real files and real
// threads: whole downloads, server faults, stop and resume, stalls, dead and
// duplicate mirrors and the download's bound, refused jobs and a destination
// file that cannot be written.
#include "downloader/downloader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/diagnostic_log.h"
#include "support/text.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/black_hole.h"
#include "testsupport/servers/range_server.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using test::blockDigests;
using test::FaultAction;
using test::FaultRule;
using test::pseudoRandomBytes;
using test::RangeServer;

constexpr const char* kFilePath = "/file";

std::u16string wide(const std::filesystem::path& path) { return utf8ToUtf16(path.string()); }

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A temporary folder with the destination file, the state file and a fresh
// diagnostic log, and helpers to build jobs and run Downloaders to their end.
class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        logFile = dir / "downloader.log";
        DiagnosticLog::instance().open(wide(logFile));
    }

    DownloadJob makeJob(const std::string& content, int32_t blockSize, int32_t workers,
                        const std::vector<std::string>& servers) const {
        return test::downloadJob(
            content, blockSize,
            {.fileUrl = kFilePath, .servers = servers, .destination = destination(), .workers = workers});
    }

    void configure(Downloader& downloader, const DownloadJob& job) const {
        downloader.reset();
        downloader.setJob(job);
        downloader.setStateFilePath(wide(stateFile()));
    }

    // Starts the download and waits until its thread has ended.
    static void runToEnd(Downloader& downloader) {
        downloader.beginDownload();
        waitForEnd(downloader);
    }

    static void waitForEnd(Downloader& downloader) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (downloader.isDownloading()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "download did not end";
            std::this_thread::sleep_for(10ms);
        }
    }

    std::filesystem::path destination() const { return dir / "installer.exe"; }
    std::filesystem::path stateFile() const { return dir / "state.txt"; }
    std::vector<std::string> logLines() const { return linesOf(test::readFile(logFile)); }

    DownloadJob savedJob() const {
        DownloadJob job;
        EXPECT_TRUE(job.loadState(wide(stateFile())));
        return job;
    }

    test::TempDir dir;
    std::filesystem::path logFile;
};

// ---------------------------------------------------------------- whole files

struct PlanCase {
    const char* name;
    int32_t fileSize;
    int32_t blockSize;
    int32_t workers;
    // Requests the first round of spans makes when it covers the whole file
    // (every worker takes its share of the blocks at once); 0 when later
    // rounds follow, whose spans depend on what the first one measured.
    int expectedRequests = 0;
};

// A failure names its case.
void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

class WholeDownload : public DownloaderTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(WholeDownload, FileIsByteIdenticalAndStateSaysComplete) {
    const PlanCase& c = GetParam();
    const std::string content = pseudoRandomBytes(static_cast<size_t>(c.fileSize));
    RangeServer server(content, kFilePath);
    Downloader downloader;
    const DownloadJob job = makeJob(content, c.blockSize, c.workers, {server.baseUrl()});
    configure(downloader, job);

    runToEnd(downloader);

    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_EQ(downloader.downloadedBytes(), c.fileSize);
    EXPECT_TRUE(test::readFile(destination()) == content) << "destination differs from the source";
    EXPECT_TRUE(savedJob().isComplete());

    // Every byte was fetched once, over at most activeWorkerCount
    // connections, by requests of whole consecutive blocks that together
    // cover the file.
    EXPECT_EQ(server.bodyBytesSent(), c.fileSize);
    EXPECT_LE(server.requestCount(), job.blockCount());
    EXPECT_LE(server.connectionCount(), job.activeWorkerCount());
    if (c.expectedRequests > 0) {
        EXPECT_EQ(server.requestCount(), c.expectedRequests);
    }
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const auto& request : server.requests()) {
        EXPECT_TRUE(request.hasHeaderLine("User-Agent:Veltrano Downloader"));
        ASSERT_TRUE(request.hasRange);
        EXPECT_EQ(request.rangeFirst % c.blockSize, 0);
        EXPECT_TRUE((request.rangeLast + 1) % c.blockSize == 0 || request.rangeLast == c.fileSize - 1)
            << "range ends at " << request.rangeLast;
        ranges.emplace_back(request.rangeFirst, request.rangeLast);
    }
    std::sort(ranges.begin(), ranges.end());
    int64_t next = 0;
    for (const auto& [first, last] : ranges) {
        EXPECT_EQ(first, next) << "the ranges leave a gap or overlap";
        next = last + 1;
    }
    EXPECT_EQ(next, c.fileSize);
    // One attempt, every block verified by its digest, nothing found wrong.
    const DownloadOutcome& outcome = downloader.outcome();
    ASSERT_EQ(outcome.attempts.size(), 1u);
    EXPECT_EQ(outcome.attempts[0].result, kTransferComplete);
    EXPECT_EQ(outcome.attempts[0].verifiedBlocks, job.blockCount());
    EXPECT_TRUE(outcome.attempts[0].faults.empty());
    EXPECT_EQ(outcome.attempts[0].failedFetches, 0);
}

INSTANTIATE_TEST_SUITE_P(Plans, WholeDownload,
                         ::testing::Values(PlanCase{"WholeBlocks", 64 * 1024, 4096, 12},
                                           PlanCase{"ShortLastBlock", 64 * 1024 + 100, 4096, 12},
                                           PlanCase{"OneBlock", 3000, 4096, 12, 1},
                                           PlanCase{"FewerBlocksThanWorkers", 5 * 4096, 4096, 12, 5},
                                           // One block each.
                                           PlanCase{"TwelveBlocks", 12 * 4096, 4096, 12, 12},
                                           // The first worker takes two blocks, the others one.
                                           PlanCase{"ThirteenBlocks", 13 * 4096, 4096, 12, 12},
                                           PlanCase{"LastBlockOfOneByte", 12 * 4096 + 1, 4096, 12, 12},
                                           PlanCase{"ManyBlocksFewWorkers", 400 * 1024 + 7, 1024, 3},
                                           // One request of the whole file.
                                           PlanCase{"OneWorker", 40 * 1024, 4096, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, CompleteJobStartsNoTransfer) {
    const std::string content = pseudoRandomBytes(20000);
    RangeServer server(content, kFilePath);
    test::writeFile(destination(), content);
    DownloadJob job = makeJob(content, 4096, 12, {server.baseUrl()});
    for (int32_t i = 0; i < job.activeWorkerCount(); ++i)
        while (!job.isWorkerFinished(i)) job.assignNextBlock(i);
    Downloader downloader;
    configure(downloader, job);

    runToEnd(downloader);

    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_EQ(downloader.downloadedBytes(), 20000);
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(test::readFile(destination()) == content);
}

// ------------------------------------------------------------- server faults

// A line of the log as specified: it begins with `prefix`, ends with
// `suffix` and holds `middle` in between.
struct LogLine {
    const char* prefix;
    const char* suffix = "";
    const char* middle = "";
};

// What the first attempt did, as the Downloader's outcome tells it.
struct FirstAttempt {
    TransferResult result;
    TransferFault fault;        // among the faults it found
    int curlResult = CURLE_OK;  // among its failed transfers' results, unless CURLE_OK
};

// Also the table of the verification step's specified log lines: each case
// names the lines its fault writes, as they are worded.
struct FaultCase {
    const char* name;
    FaultRule rule;         // applied to the first server
    bool complete;          // the download completes
    bool secondServerUsed;  // the second server was asked at all
    FirstAttempt first;
    std::vector<LogLine> lines;
    // A failed download that verified blocks keeps its files for a later
    // run; one that verified none leaves nothing behind.
    bool keepsFiles = false;
    // A rule that comes first, when the case needs two.
    std::optional<FaultRule> before = std::nullopt;
    // The rules apply to the second server too.
    bool bothMirrors = false;
    // The fault's answer waits until the download has verified a block: a
    // worker's first span may cover the faulted block, and a small error
    // answer would otherwise outrun every block on a busy machine.
    bool faultAfterVerifiedBlock = false;
};

// A failure names its case.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class ServerFault : public DownloaderTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ServerFault, EndsAsExpected) {
    const FaultCase& c = GetParam();
    constexpr int32_t kBlock = 4096;
    const std::string content = pseudoRandomBytes(24 * kBlock + 300);
    RangeServer first(content, kFilePath);
    RangeServer second(content, kFilePath);
    FaultRule rule = c.rule;
    if (c.faultAfterVerifiedBlock) rule.heldUntilRelease = 1;
    for (RangeServer* server : {&first, &second}) {
        if (server == &second && !c.bothMirrors) break;
        if (c.before) server->addRule(*c.before);
        server->addRule(rule);
    }
    Downloader downloader;
    configure(downloader, makeJob(content, kBlock, 4, {first.baseUrl(), second.baseUrl()}));

    downloader.beginDownload();
    if (c.faultAfterVerifiedBlock) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (downloader.job().savedBytes() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_GT(downloader.job().savedBytes(), 0) << "no block verified before the fault";
        first.releaseHeld();
        second.releaseHeld();
    }
    waitForEnd(downloader);

    EXPECT_EQ(downloader.job().isComplete(), c.complete);
    EXPECT_EQ(second.requestCount() > 0, c.secondServerUsed);
    if (c.complete) {
        EXPECT_TRUE(test::readFile(destination()) == content);
    } else if (c.keepsFiles) {
        // Only verified blocks reach the file: every block is either the
        // source's bytes or still all zeros, never a rejected body.
        const std::string onDisk = test::readFile(destination());
        ASSERT_EQ(onDisk.size(), content.size());
        for (size_t offset = 0; offset < content.size(); offset += kBlock) {
            const size_t length = std::min<size_t>(kBlock, content.size() - offset);
            const std::string got = onDisk.substr(offset, length);
            EXPECT_TRUE(got == content.substr(offset, length) || got == std::string(length, '\0'))
                << "block at " << offset;
        }
        EXPECT_FALSE(savedJob().isComplete());
        EXPECT_GT(savedJob().savedBytes(), 0);
        EXPECT_TRUE(savedJob().verifyExistingFile());
    } else {
        EXPECT_FALSE(std::filesystem::exists(destination()));
        EXPECT_FALSE(std::filesystem::exists(stateFile()));
    }
    const DownloadOutcome& outcome = downloader.outcome();
    ASSERT_FALSE(outcome.attempts.empty());
    const AttemptOutcome& attempt = outcome.attempts.front();
    EXPECT_EQ(attempt.server, 1);
    EXPECT_EQ(attempt.result, c.first.result);
    if (c.first.fault == TransferFault::None)
        EXPECT_TRUE(attempt.faults.empty());
    else
        EXPECT_GE(attempt.faultCount(c.first.fault), 1) << "fault " << static_cast<int>(c.first.fault);
    if (c.first.curlResult != CURLE_OK) {
        const std::vector<int>& results = attempt.failedTransferResults;
        EXPECT_NE(std::find(results.begin(), results.end(), c.first.curlResult), results.end());
    }
    EXPECT_EQ(outcome.discarded, !c.complete && !c.keepsFiles);
    if (c.bothMirrors && !c.complete) {
        // Each mirror is asked in two rounds, and left each time.
        ASSERT_EQ(outcome.attempts.size(), 4u);
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(outcome.attempts[k].server, static_cast<int32_t>(k % 2 + 1));
            EXPECT_EQ(outcome.attempts[k].result, c.first.result);
            EXPECT_FALSE(outcome.attempts[k].leftBecause.empty());
        }
    }
    const auto lines = logLines();
    for (const LogLine& line : c.lines)
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) {
                                    return l.starts_with(line.prefix) && l.ends_with(line.suffix) &&
                                           l.find(line.middle, std::strlen(line.prefix)) != std::string::npos;
                                }))
            << line.prefix << "..." << line.suffix;
}

FaultRule once(FaultRule rule) {
    rule.times = 1;
    return rule;
}

FaultRule onBlockOnce(int block, FaultAction action) { return once(FaultRule::onBlock(block, 4096, action)); }

// The first answer covering the block ends (a normal close) where the block begins.
FaultRule cutWhereBlockBegins(int block) {
    FaultRule rule = onBlockOnce(block, FaultAction::TruncateClose);
    rule.bodyBytes = 0;
    return rule;
}

constexpr const char* kVerificationEnd = " <-- verifyAndSaveDownloadedParts. serverErrorCode=";

INSTANTIATE_TEST_SUITE_P(
    Faults, ServerFault,
    ::testing::Values(
        // Every block verified, each with its line (spelled as specified).
        FaultCase{
            "NoFault",
            FaultRule::always(FaultAction::None),
            true,
            false,
            {kTransferComplete, TransferFault::None},
            {{"verifyAndSaveDownloadedParts..."}, {"parts verified succcesfully"}, {kVerificationEnd, "=0"}}},
        // Every mirror fails: the attempts' codes and lines stay as they
        // are, each mirror is asked in two rounds, and what was verified stays.
        FaultCase{"NotFound404OnEveryMirrorFails",
                  FaultRule::always(FaultAction::Status404),
                  false,
                  true,
                  {kTransferNotFound, TransferFault::UnexpectedStatus},
                  {{"Verification error! statusHeader[", "]=404"}, {kVerificationEnd, "=15"}},
                  false,
                  std::nullopt,
                  true},
        FaultCase{"Gone410OnEveryMirrorFails",
                  FaultRule::always(FaultAction::Status410),
                  false,
                  true,
                  {kTransferGone, TransferFault::UnexpectedStatus},
                  {{"Verification error! statusHeader[", "]=410"}, {kVerificationEnd, "=16"}},
                  false,
                  std::nullopt,
                  true},
        // The attempt ends with a dump of what the workers hold.
        FaultCase{
            "NotFound404AfterVerifiedBlocksKeepsThem",
            FaultRule::onBlock(20, 4096, FaultAction::Status404),
            false,
            true,
            {kTransferNotFound, TransferFault::UnexpectedStatus},
            {{kVerificationEnd, "=15"}, {"downloaderStopped"}, {"dump: ", "", " part, downloadedLength="}},
            true,
            std::nullopt,
            true,
            true},
        FaultCase{"WholeFile200OnEveryMirrorFails",
                  FaultRule::always(FaultAction::WholeFile200),
                  false,
                  true,
                  {kTransferRangeIgnored, TransferFault::UnexpectedStatus},
                  {{"Verification error! statusHeader[", "]=200"}, {kVerificationEnd, "=18"}},
                  false,
                  std::nullopt,
                  true},
        FaultCase{"AlwaysCorruptMovesOn",
                  FaultRule::always(FaultAction::CorruptBytes),
                  true,
                  true,
                  {kTransferTooManyErrors, TransferFault::DigestMismatch},
                  {{"Verification error! correctHash = ", ""}, {"Verification error! verified=false"}}},
        FaultCase{"AlwaysTruncatedMovesOn",
                  FaultRule::always(FaultAction::TruncateClose),
                  true,
                  true,
                  {kTransferTooManyErrors, TransferFault::TransferFailed, CURLE_PARTIAL_FILE},
                  {{"Verification error! handlesErrorMap[workerHandles[", "]]=18"}}},
        FaultCase{"CorruptOnceRefetched",
                  onBlockOnce(2, FaultAction::CorruptBytes),
                  true,
                  false,
                  {kTransferComplete, TransferFault::DigestMismatch},
                  {{"Verification error! verified=false"}}},
        FaultCase{"WrongLengthRefetched",
                  onBlockOnce(3, FaultAction::WrongContentLength),
                  true,
                  false,
                  {kTransferComplete, TransferFault::WrongLength},
                  {{"Verification error! downloadedLength[", "] = 0"}}},
        FaultCase{"NoReasonPhraseRefetched",
                  onBlockOnce(1, FaultAction::NoReasonPhrase),
                  true,
                  false,
                  {kTransferComplete, TransferFault::UnexpectedStatus},
                  {{"Verification error! statusHeader[", "]="}}},
        FaultCase{"ContentLengthWithoutBlankRefetched",
                  onBlockOnce(0, FaultAction::ContentLengthNoBlank),
                  true,
                  false,
                  {kTransferComplete, TransferFault::WrongLength},
                  {{"Verification error! downloadedLength[0] = 0"}}},
        FaultCase{"ResetRefetched",
                  onBlockOnce(2, FaultAction::ResetMidBody),
                  true,
                  false,
                  {kTransferComplete, TransferFault::TransferFailed, CURLE_RECV_ERROR},
                  {{"Verification error! handlesErrorMap[workerHandles[", "]]=56"}}},
        // A page where data was expected ends the attempt as a 200 does.
        FaultCase{
            "HtmlPageOnEveryMirrorFails",
            FaultRule::always(FaultAction::HtmlPage),
            false,
            true,
            {kTransferRangeIgnored, TransferFault::HtmlPage},
            {{"HTML page instead of data: statusHeader[", "]=200, Content-Type: text/html; charset=utf-8"}},
            false,
            std::nullopt,
            true},
        // The first spans cover the whole file, so the page must come after
        // blocks were verified: the first answer covering block 22 is cut
        // where block 22 begins (the blocks before it in that span are
        // verified), and block 22 asked for again gets the page.
        FaultCase{"HtmlPageAfterVerifiedBlocksKeepsThem",
                  FaultRule::onBlock(22, 4096, FaultAction::HtmlPage),
                  false,
                  true,
                  {kTransferRangeIgnored, TransferFault::HtmlPage},
                  {{kVerificationEnd, "=18"}},
                  true,
                  cutWhereBlockBegins(22),
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------ an unhealthy first mirror

// Time from the start of a download to its end.
std::chrono::steady_clock::duration timedRun(Downloader& downloader) {
    const auto start = std::chrono::steady_clock::now();
    downloader.beginDownload();
    downloader.waitUntilEnded();
    return std::chrono::steady_clock::now() - start;
}

// The first mirror of the reply is unhealthy in one of the ways mirrors
// really are; the second has the file. Each installs from the second, and
// the log names why the first was left.
enum class FirstMirror { Serves, Refuses, BlackHole };

struct FirstMirrorCase {
    const char* name;
    FirstMirror kind;
    FaultRule rule;      // for a mirror that serves
    const char* reason;  // the end of the line "server 1 of 2 left: ..."
};

// A failure names its case.
void PrintTo(const FirstMirrorCase& c, std::ostream* out) { *out << c.name; }

class FirstMirrorFault : public DownloaderTest, public ::testing::WithParamInterface<FirstMirrorCase> {};

TEST_P(FirstMirrorFault, InstallsFromTheSecond) {
    const FirstMirrorCase& c = GetParam();
    constexpr int32_t kBlock = 4096;
    const std::string content = pseudoRandomBytes(24 * kBlock + 300);
    std::optional<RangeServer> serving;
    std::optional<test::BlackHole> hole;
    std::string firstUrl;
    switch (c.kind) {
        case FirstMirror::Serves:
            serving.emplace(content, kFilePath);
            serving->addRule(c.rule);
            firstUrl = serving->baseUrl();
            break;
        case FirstMirror::Refuses: {
            RangeServer gone(content, kFilePath);
            firstUrl = gone.baseUrl();
            break;
        }
        case FirstMirror::BlackHole:
            hole.emplace();
            firstUrl = hole->baseUrl();
            break;
    }
    RangeServer second(content, kFilePath);
    Downloader downloader;
    // The product's bounds, shortened: a mirror without a verified block for
    // a second is left, one that takes no connection within half a second too.
    DownloadBoundLimits limits;
    limits.mirrorWithoutVerifiedBlock = 1s;
    downloader.setDownloadBound(limits);
    downloader.setConnectTimeout(500ms);
    configure(downloader, makeJob(content, kBlock, 4, {firstUrl, second.baseUrl()}));

    const auto took = timedRun(downloader);

    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    EXPECT_GT(second.requestCount(), 0);
    EXPECT_LT(took, 30s);
    // The first mirror was left once, for its reason; the second finished.
    const DownloadOutcome& outcome = downloader.outcome();
    ASSERT_EQ(outcome.attempts.size(), 2u);
    EXPECT_EQ(outcome.attempts[0].server, 1);
    EXPECT_TRUE(outcome.attempts[0].leftBecause.ends_with(c.reason)) << outcome.attempts[0].leftBecause;
    EXPECT_EQ(outcome.attempts[1].server, 2);
    EXPECT_EQ(outcome.attempts[1].result, kTransferComplete);
    EXPECT_EQ(outcome.attempts[1].leftBecause, "");
}

FaultRule trickling() {
    FaultRule rule = FaultRule::always(FaultAction::None);
    rule.bytesPerSecond = 20;
    return rule;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FirstMirrorFault,
    ::testing::Values(
        FirstMirrorCase{"NotFound404", FirstMirror::Serves, FaultRule::always(FaultAction::Status404),
                        "answers 404: the file is not there"},
        FirstMirrorCase{"Gone410", FirstMirror::Serves, FaultRule::always(FaultAction::Status410),
                        "answers 410: the file is gone"},
        FirstMirrorCase{"WholeFile200", FirstMirror::Serves, FaultRule::always(FaultAction::WholeFile200),
                        "ignores ranges: answers 200 with the whole file"},
        FirstMirrorCase{"HtmlPage", FirstMirror::Serves, FaultRule::always(FaultAction::HtmlPage),
                        "sends an HTML page instead of the file (a parking, sign-in or error page)"},
        FirstMirrorCase{"HtmlPageInPlaceOfTheBlocks", FirstMirror::Serves,
                        FaultRule::always(FaultAction::HtmlBody206),
                        "sends an HTML page instead of the file (a parking, sign-in or error page)"},
        FirstMirrorCase{"Trickle", FirstMirror::Serves, trickling(),
                        "it answers but delivers no verified block"},
        FirstMirrorCase{"GarbageBytes", FirstMirror::Serves, FaultRule::always(FaultAction::CorruptBytes),
                        "does not match its block digest: a stale or damaged file"},
        FirstMirrorCase{"Unavailable503", FirstMirror::Serves, FaultRule::always(FaultAction::Status503),
                        "answers 503 (unavailable)"},
        FirstMirrorCase{"Refused", FirstMirror::Refuses, {}, "the request fails"},
        FirstMirrorCase{"BlackHole", FirstMirror::BlackHole, {}, "makes no connection in time"}),
    [](const auto& info) { return std::string(info.param.name); });

// A block that fails its digest in the middle of a request of several blocks
// is asked for again alone; its neighbours in that request are kept.
TEST_F(DownloaderTest, BlockFailingItsDigestIsFetchedAgainAlone) {
    constexpr int32_t kBlock = 4096;
    const std::string content = pseudoRandomBytes(24 * kBlock);
    RangeServer server(content, kFilePath);
    server.addRule(onBlockOnce(2, FaultAction::CorruptBytes));
    Downloader downloader;
    // Four workers share 24 blocks: the first requests span six blocks each.
    configure(downloader, makeJob(content, kBlock, 4, {server.baseUrl()}));

    runToEnd(downloader);

    ASSERT_TRUE(downloader.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    std::vector<std::pair<int64_t, int64_t>> coveringBlock2;
    for (const auto& request : server.requests())
        if (request.rangeFirst <= 3 * kBlock - 1 && request.rangeLast >= 2 * kBlock)
            coveringBlock2.emplace_back(request.rangeFirst, request.rangeLast);
    ASSERT_EQ(coveringBlock2.size(), 2u);
    EXPECT_GT(coveringBlock2[0].second - coveringBlock2[0].first + 1, kBlock)
        << "the first request spans blocks";
    EXPECT_EQ(coveringBlock2[1], std::make_pair(int64_t{2} * kBlock, int64_t{3} * kBlock - 1));
    // Only that block's bytes were sent twice.
    EXPECT_EQ(server.bodyBytesSent(), static_cast<int64_t>(content.size()) + kBlock);
    EXPECT_EQ(downloader.outcome().faultCount(TransferFault::DigestMismatch), 1);
}

// ------------------------------------------- a whole block at the attempt's end

// Block 0 arrives whole just before the answer to block 1 that ends the
// attempt, so block 0's digest is still being computed in the background
// when the verification step that ends the attempt runs. The block must be
// verified and kept, not thrown away and fetched again.
struct EndingCase {
    const char* name;
    FaultAction blockOneAnswer;  // the answer that ends the attempt
    int failuresBefore;          // block 1's failed fetches before that answer
    bool completes;              // on the second server
};

// A failure names its case.
void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class BlockStillHashing : public DownloaderTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(BlockStillHashing, IsKeptWhenTheAttemptEnds) {
    const EndingCase& c = GetParam();
    // Large enough that its digest takes many times longer than reading the
    // other answer does.
    constexpr int32_t kBlock = 16 << 20;
    const std::string content = pseudoRandomBytes(2 * kBlock);
    RangeServer first(content, kFilePath);
    RangeServer second(content, kFilePath);
    // Block 0 goes out but for its last byte, which follows at the first
    // release; the answer to block 1 that ends the attempt waits for the
    // second, once the downloader holds the whole of block 0.
    FaultRule lastByteHeld = once(FaultRule::onBlock(0, kBlock, FaultAction::None));
    lastByteHeld.holdLastBytes = 1;
    lastByteHeld.heldUntilRelease = 1;
    first.addRule(lastByteHeld);
    FaultRule failure = FaultRule::onBlock(1, kBlock, FaultAction::WrongContentLength);
    failure.lengthDelta = 10 - kBlock;  // a short body, refused: a failed fetch
    failure.times = c.failuresBefore;
    if (c.failuresBefore > 0) first.addRule(failure);
    FaultRule ending = once(FaultRule::onBlock(1, kBlock, c.blockOneAnswer));
    ending.lengthDelta = failure.lengthDelta;
    ending.heldUntilRelease = 2;
    first.addRule(ending);
    Downloader downloader;
    configure(downloader, makeJob(content, kBlock, 2, {first.baseUrl(), second.baseUrl()}));

    downloader.beginDownload();
    ASSERT_TRUE(first.waitForRequests(2 + c.failuresBefore, 30s));
    const auto received = [&](int32_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (downloader.downloadedBytes() < bytes && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return downloader.downloadedBytes() >= bytes;
    };
    ASSERT_TRUE(received(kBlock - 1));
    first.releaseHeld();
    ASSERT_TRUE(received(kBlock));
    first.releaseHeld();
    waitForEnd(downloader);

    EXPECT_EQ(downloader.job().isComplete(), c.completes);
    int blockZeroRequests = 0;
    for (const RangeServer* server : {&first, &second})
        for (const auto& request : server->requests()) blockZeroRequests += request.rangeFirst == 0;
    EXPECT_EQ(blockZeroRequests, 1) << "the received block was fetched again";
    const DownloadJob saved = savedJob();
    EXPECT_GE(saved.savedBytes(), kBlock);
    EXPECT_TRUE(saved.verifyExistingFile());
    EXPECT_TRUE(test::readFile(destination()).substr(0, kBlock) == content.substr(0, kBlock));
}

INSTANTIATE_TEST_SUITE_P(Endings, BlockStillHashing,
                         ::testing::Values(
                             // The server is left: the next one finishes.
                             EndingCase{"NotFound", FaultAction::Status404, 0, true},
                             // The fourth failed fetch: the next server finishes.
                             EndingCase{"TooManyFailures", FaultAction::WrongContentLength, 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, RedirectToAnotherServerIsFollowed) {
    const std::string content = pseudoRandomBytes(10 * 4096);
    RangeServer target(content, kFilePath);
    RangeServer redirecting(content, kFilePath);
    FaultRule redirect = FaultRule::always(FaultAction::Redirect);
    redirect.location = target.url();
    redirecting.addRule(redirect);
    Downloader downloader;
    configure(downloader, makeJob(content, 4096, 4, {redirecting.baseUrl()}));

    runToEnd(downloader);

    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    EXPECT_EQ(target.bodyBytesSent(), static_cast<int64_t>(content.size()));
    EXPECT_GT(redirecting.requestCount(), 0);
}

TEST_F(DownloaderTest, TransfersGoThroughTheProxyWhenItHasAHost) {
    const std::string content = pseudoRandomBytes(6 * 4096 + 10);
    RangeServer proxyServer(content);  // answers any target, as a forwarding proxy would
    Downloader downloader;
    configure(downloader, makeJob(content, 4096, 3, {"http://127.0.0.1:1"}));
    ProxySettings proxy;
    proxy.host = "127.0.0.1";
    proxy.port = std::to_string(proxyServer.port());
    downloader.setProxySettings(proxy);

    runToEnd(downloader);

    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    ASSERT_GT(proxyServer.requestCount(), 0);
    for (const auto& request : proxyServer.requests()) EXPECT_EQ(request.target, "http://127.0.0.1:1/file");
}

TEST_F(DownloaderTest, PartialBlocksDumpedOnTooManyErrorsAreContinuedOnTheNextServer) {
    constexpr int32_t kBlock = 4096;
    const std::string content = pseudoRandomBytes(24 * kBlock);
    RangeServer first(content, kFilePath);
    RangeServer second(content, kFilePath);
    FaultRule truncate = FaultRule::always(FaultAction::TruncateClose);
    truncate.bodyBytes = 1500;
    first.addRule(truncate);
    Downloader downloader;
    configure(downloader, makeJob(content, kBlock, 4, {first.baseUrl(), second.baseUrl()}));

    runToEnd(downloader);

    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    const DownloadOutcome& outcome = downloader.outcome();
    ASSERT_EQ(outcome.attempts.size(), 2u);
    EXPECT_EQ(outcome.attempts[0].result, kTransferTooManyErrors);
    EXPECT_GE(outcome.attempts[0].faultCount(TransferFault::TransferFailed), 4);
    EXPECT_TRUE(outcome.attempts[0].dumped);
    EXPECT_FALSE(outcome.attempts[0].savedWorkers.empty());
    // The saved halves are read back as written: every continued block verifies.
    EXPECT_EQ(outcome.faultCount(TransferFault::DigestMismatch), 0);
    int continued = 0;
    for (const auto& request : second.requests()) continued += request.rangeFirst % kBlock == 1500;
    EXPECT_GE(continued, 1);
    EXPECT_LT(second.bodyBytesSent(), static_cast<int64_t>(content.size()));
}

TEST_F(DownloaderTest, UppercaseDigestsFailEveryServer) {
    const std::string content = pseudoRandomBytes(8 * 4096);
    RangeServer first(content, kFilePath);
    RangeServer second(content, kFilePath);
    DownloadJob job = makeJob(content, 4096, 4, {first.baseUrl(), second.baseUrl()});
    std::vector<std::string> upper = blockDigests(content, 4096);
    for (auto& hash : upper)
        for (char& ch : hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    job.setBlockHashes(upper);
    Downloader downloader;
    configure(downloader, job);

    runToEnd(downloader);

    EXPECT_FALSE(downloader.job().isComplete());
    EXPECT_GT(first.requestCount(), 0);
    EXPECT_GT(second.requestCount(), 0) << "more than three failures move on to the next server";
    // Every block fails its digest, on each server in each round.
    const DownloadOutcome& outcome = downloader.outcome();
    ASSERT_FALSE(outcome.attempts.empty());
    for (const AttemptOutcome& attempt : outcome.attempts) {
        EXPECT_EQ(attempt.result, kTransferTooManyErrors);
        EXPECT_EQ(attempt.verifiedBlocks, 0);
        EXPECT_GE(attempt.faultCount(TransferFault::DigestMismatch), 1);
    }
    // The digests are compared as sent: the line names the expected one first.
    EXPECT_TRUE(hasLine(logLines(), "Verification error! correctHash = " + upper[0] +
                                        ", hexstring = " + blockDigests(content, 4096)[0]));
    // Not one block verified: nothing to continue, nothing left behind.
    EXPECT_FALSE(std::filesystem::exists(destination()));
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
}

TEST_F(DownloaderTest, RefusedConnectionsMoveOnToTheNextServer) {
    const std::string content = pseudoRandomBytes(8 * 4096);
    uint16_t closedPort = 0;
    {
        RangeServer gone(content, kFilePath);
        closedPort = gone.port();
    }
    RangeServer second(content, kFilePath);
    Downloader downloader;
    configure(downloader, makeJob(content, 4096, 4,
                                  {"http://127.0.0.1:" + std::to_string(closedPort), second.baseUrl()}));

    runToEnd(downloader);

    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    const DownloadOutcome& outcome = downloader.outcome();
    ASSERT_EQ(outcome.attempts.size(), 2u);
    EXPECT_EQ(outcome.attempts[0].result, kTransferTooManyErrors);
    EXPECT_GE(outcome.attempts[0].faultCount(TransferFault::TransferFailed), 4);
    for (const int result : outcome.attempts[0].failedTransferResults)
        EXPECT_EQ(result, CURLE_COULDNT_CONNECT);
}

// ------------------------------------------------------------- stop and resume

TEST_F(DownloaderTest, StopDumpsPartialBlocksAndASecondRunFinishesWithTheRest) {
    constexpr int32_t kBlock = 16 * 1024;
    constexpr int32_t kWorkers = 12;
    const std::string content = pseudoRandomBytes(48 * kBlock);
    const DownloadJob fresh = makeJob(content, kBlock, kWorkers, {});
    DownloadOutcome first;

    {
        RangeServer slow(content, kFilePath);
        slow.setRateLimit(24 * 1024);  // per connection: a block takes well over half a second
        DownloadJob job = fresh;
        job.setServers({slow.baseUrl()});
        Downloader downloader;
        configure(downloader, job);
        downloader.beginDownload();
        // Wait until some blocks are finished and the workers hold partial ones.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (downloader.job().savedBytes() < 2 * kBlock && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(200ms);
        downloader.stop();
        EXPECT_FALSE(downloader.isDownloading());
        EXPECT_FALSE(downloader.job().isComplete());
        first = downloader.outcome();
    }

    ASSERT_FALSE(first.attempts.empty());
    const AttemptOutcome& stopped = first.attempts.back();
    EXPECT_EQ(stopped.result, kTransferStopped);
    EXPECT_TRUE(stopped.dumped);
    EXPECT_FALSE(stopped.dumpedWorkers.empty());
    const std::vector<int32_t>& savedWorkers = stopped.savedWorkers;

    const DownloadJob saved = savedJob();
    EXPECT_FALSE(saved.isComplete());
    EXPECT_GE(saved.savedBytes(), 2 * kBlock);
    int64_t resumed = 0;
    int resumedWorkers = 0;
    for (int32_t i = 0; i < saved.activeWorkerCount(); ++i) {
        const int32_t r = saved.workerResumeOffset(i);
        EXPECT_GE(r, 0);
        EXPECT_LT(r, kBlock);
        resumed += r;
        if (r > 0) {
            ++resumedWorkers;
            EXPECT_NE(std::find(savedWorkers.begin(), savedWorkers.end(), i), savedWorkers.end());
            // The saved bytes of the block are on disk.
            const int32_t offset = saved.blockOffset(saved.workerBlock(i));
            EXPECT_TRUE(
                test::readFile(destination()).substr(static_cast<size_t>(offset), static_cast<size_t>(r)) ==
                content.substr(static_cast<size_t>(offset), static_cast<size_t>(r)));
        }
    }
    EXPECT_GT(resumedWorkers, 0) << "some worker held a partial block when stopped";
    EXPECT_TRUE(saved.verifyExistingFile()) << "claimed: " << saved.savedBytes() << " bytes";

    // A second run on the same files fetches only what is missing.
    RangeServer fast(content, kFilePath);
    DownloadJob next = saved;
    next.setServers({fast.baseUrl()});
    Downloader second;
    second.setJob(next);
    second.setStateFilePath(wide(stateFile()));
    runToEnd(second);

    EXPECT_TRUE(second.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    const int64_t missing = static_cast<int64_t>(content.size()) - saved.savedBytes() - resumed;
    EXPECT_LE(fast.bodyBytesSent(), missing);
    for (const auto& request : fast.requests()) {
        ASSERT_TRUE(request.hasRange);
        const int64_t within = request.rangeFirst % kBlock;
        if (within != 0) {
            // A continued block starts at its saved length.
            bool matches = false;
            for (int32_t i = 0; i < saved.activeWorkerCount(); ++i)
                matches |= saved.workerResumeOffset(i) == within &&
                           saved.blockOffset(saved.workerBlock(i)) + within == request.rangeFirst;
            EXPECT_TRUE(matches) << "range starts at " << request.rangeFirst;
        }
    }
}

TEST_F(DownloaderTest, StopReturnsPromptlyWhileConnectionsAreSilent) {
    const std::string content = pseudoRandomBytes(8 * 4096);
    RangeServer silent(content, kFilePath);
    FaultRule stall = FaultRule::always(FaultAction::Stall);
    stall.stallBeforeHeaders = true;
    silent.addRule(stall);
    Downloader downloader;
    configure(downloader, makeJob(content, 4096, 4, {silent.baseUrl()}));
    downloader.beginDownload();
    ASSERT_TRUE(silent.waitForRequests(4, 10s));

    const auto before = std::chrono::steady_clock::now();
    downloader.stop();
    const auto took = std::chrono::steady_clock::now() - before;

    // A wait step lasts under two seconds; allow for a loaded machine.
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(downloader.isDownloading());
    EXPECT_FALSE(downloader.job().isComplete());
    // Each worker held its first block, with nothing of it to save.
    ASSERT_EQ(downloader.outcome().attempts.size(), 1u);
    const AttemptOutcome& stopped = downloader.outcome().attempts[0];
    EXPECT_EQ(stopped.result, kTransferStopped);
    EXPECT_TRUE(stopped.dumped);
    EXPECT_EQ(stopped.dumpedWorkers, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(stopped.savedWorkers.empty());
    // A stop keeps the files for the next run, even with nothing verified.
    EXPECT_TRUE(std::filesystem::exists(destination()));
    EXPECT_TRUE(std::filesystem::exists(stateFile()));
}

TEST_F(DownloaderTest, StalledTransferIsFetchedAgain) {
    const std::string content = pseudoRandomBytes(8 * 4096);
    RangeServer server(content, kFilePath);
    FaultRule stall = onBlockOnce(1, FaultAction::Stall);
    stall.bodyBytes = 1000;
    server.addRule(stall);
    Downloader downloader;
    downloader.setStallTimeout(1s);
    // One worker: no idle connection can take the stalled block over, so
    // the stall time-out is what ends the transfer.
    configure(downloader, makeJob(content, 4096, 1, {server.baseUrl()}));

    runToEnd(downloader);

    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    const std::vector<int> failed = downloader.outcome().attempts.at(0).failedTransferResults;
    EXPECT_NE(std::find(failed.begin(), failed.end(), CURLE_OPERATION_TIMEDOUT), failed.end());
}

// ----------------------------------------- dead mirrors and the download's bound

// The first mirror swallows every connection attempt. With the installer's own
// connect time limit it is left at its first time-out, also by a single
// worker, which would otherwise need four.
class BlackHoledMirror : public DownloaderTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(BlackHoledMirror, IsLeftWithinTheConnectTimeLimit) {
    const int32_t workers = GetParam();
    const std::string content = pseudoRandomBytes(12 * 4096 + 7);
    test::BlackHole hole;
    RangeServer second(content, kFilePath);
    Downloader downloader;
    configure(downloader, makeJob(content, 4096, workers, {hole.baseUrl(), second.baseUrl()}));

    const auto took = timedRun(downloader);

    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    // The bound the installer promises: 5 s to connect, then the second mirror.
    EXPECT_LT(took, 10s) << "the dead mirror held the download "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Failed at its first connect time-out, as a server no connection reached.
    const DownloadOutcome& outcome = downloader.outcome();
    ASSERT_EQ(outcome.attempts.size(), 2u);
    EXPECT_EQ(outcome.attempts[0].result, kTransferTooManyErrors);
    EXPECT_TRUE(outcome.attempts[0].serverUnreachable);
    EXPECT_GE(outcome.attempts[0].faultCount(TransferFault::ConnectTimedOut), 1);
    EXPECT_FALSE(outcome.attempts[1].serverUnreachable);
}

INSTANTIATE_TEST_SUITE_P(Workers, BlackHoledMirror, ::testing::Values(1, 12),
                         [](const auto& info) { return std::to_string(info.param) + "Workers"; });

// A server that answered in this attempt and then swallows connections (it
// went down meanwhile) is not failed at once: its connect time-outs count as
// failed fetches like any other, and the next server follows after four.
TEST_F(DownloaderTest, ConnectTimeOutsOfAServerThatAnsweredAreFailuresLikeOthers) {
    const std::string content = pseudoRandomBytes(6 * 4096);
    auto first = std::make_unique<RangeServer>(content, kFilePath);
    // The one request spans every block: block 0 and all but the last byte
    // of block 1 arrive, the rest waits.
    FaultRule held = onBlockOnce(1, FaultAction::None);
    held.heldUntilRelease = 1;
    held.holdLastBytes = 1;
    first->addRule(held);
    RangeServer second(content, kFilePath);
    Downloader downloader;
    downloader.setConnectTimeout(300ms);
    configure(downloader, makeJob(content, 4096, 1, {first->baseUrl(), second.baseUrl()}));

    downloader.beginDownload();
    ASSERT_TRUE(first->waitForRequests(1, 30s));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (downloader.downloadedBytes() < 2 * 4096 - 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(downloader.downloadedBytes(), 2 * 4096 - 1) << "block 0 served, block 1 but its last byte";
    // The port goes to a black hole before block 1's connection closes: the
    // reconnection can then only time out, never complete a handshake in
    // the queue of a listener on its way out.
    const uint16_t port = first->port();
    first->stopAccepting();
    test::BlackHole hole(port);
    first.reset();  // block 1's connection closes unanswered
    downloader.waitUntilEnded();

    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    // Four failed fetches, not a server that no connection reached.
    const DownloadOutcome& outcome = downloader.outcome();
    ASSERT_EQ(outcome.attempts.size(), 2u);
    EXPECT_EQ(outcome.attempts[0].result, kTransferTooManyErrors);
    EXPECT_FALSE(outcome.attempts[0].serverUnreachable);
    EXPECT_EQ(outcome.attempts[1].server, 2);
}

// One stalling mirror listed four times, spelled four ways, costs one attempt.
TEST_F(DownloaderTest, MirrorListedUnderSeveralSpellingsIsTriedOnce) {
    const std::string content = pseudoRandomBytes(8 * 4096);
    RangeServer stalling(content, kFilePath);
    FaultRule stall = FaultRule::always(FaultAction::Stall);
    stall.bodyBytes = 10;
    stalling.addRule(stall);
    const std::string base = stalling.baseUrl();  // http://127.0.0.1:PORT
    const std::string upper = "HTTP://127.0.0.1:" + std::to_string(stalling.port());
    Downloader downloader;
    downloader.setStallTimeout(1s);
    configure(downloader, makeJob(content, 4096, 4, {base, base + "/", upper, base}));

    const auto took = timedRun(downloader);

    EXPECT_FALSE(downloader.job().isComplete());
    EXPECT_LT(took, 30s);
    ASSERT_EQ(downloader.outcome().attempts.size(), 1u) << "one attempt";
    EXPECT_EQ(downloader.outcome().attempts[0].server, 1);
}

// Mirrors without progress, one after another: the download ends at its
// bound, long before the list does, and keeps what it verified. Two workers
// share eight blocks: the first requests span four blocks each, so the
// first half arrives and the faults fall on the second.
struct BoundCase {
    const char* name;
    FaultRule rule;          // on every mirror, for blocks from the fifth on
    int64_t bytesPerSecond;  // the mirrors' rate, 0 for none
    int listings;            // the mirror listed under this many paths
    int serverChanges;       // the bound's limits
    std::chrono::milliseconds withoutProgress;
    DownloadOutcome::Bound bound;  // the bound that ends it
    int mostServersTried;
};

// A failure names its case.
void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class DownloadWithoutProgress : public DownloaderTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(DownloadWithoutProgress, EndsAtItsBoundKeepingVerifiedBlocks) {
    const BoundCase& c = GetParam();
    constexpr int32_t kBlock = 16 * 1024;
    const std::string content = pseudoRandomBytes(8 * kBlock);
    RangeServer mirror(content);  // any path: each listing is another server
    constexpr int kFirstFaulty = 4;
    for (int block = kFirstFaulty; block < 8; ++block) {
        FaultRule rule = c.rule;
        rule.block = block;
        rule.blockSize = kBlock;
        rule.bytesPerSecond = c.bytesPerSecond;
        mirror.addRule(rule);
    }
    std::vector<std::string> servers;
    for (int i = 0; i < c.listings; ++i) servers.push_back(mirror.baseUrl() + "/m" + std::to_string(i));
    Downloader downloader;
    downloader.setStallTimeout(1s);
    downloader.setDownloadBound({.withoutProgress = c.withoutProgress, .serverChanges = c.serverChanges});
    configure(downloader, makeJob(content, kBlock, 2, servers));

    const auto took = timedRun(downloader);

    EXPECT_FALSE(downloader.job().isComplete());
    EXPECT_LT(took, 60s);
    EXPECT_EQ(downloader.outcome().boundReached, c.bound);
    std::set<std::string> tried;
    for (const auto& request : mirror.requests()) tried.insert(request.target);
    EXPECT_LE(static_cast<int>(tried.size()), c.mostServersTried);
    EXPECT_LT(static_cast<int>(tried.size()), c.listings);

    // The verified blocks stay for a later run, which fetches the rest only.
    const DownloadJob saved = savedJob();
    EXPECT_EQ(saved.savedBytes(), kFirstFaulty * kBlock);
    EXPECT_TRUE(saved.verifyExistingFile());
    RangeServer good(content, kFilePath);
    DownloadJob next = saved;
    next.setServers({good.baseUrl()});
    Downloader second;
    second.setJob(next);
    second.setStateFilePath(wide(stateFile()));
    runToEnd(second);
    EXPECT_TRUE(second.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    for (const auto& request : good.requests()) EXPECT_GE(request.rangeFirst, kFirstFaulty * kBlock);
}

FaultRule stalledBeforeHeaders() {
    FaultRule stall = FaultRule::always(FaultAction::Stall);
    stall.stallBeforeHeaders = true;
    return stall;
}

FaultRule stalledAfterAFewBytes() {
    FaultRule stall = FaultRule::always(FaultAction::Stall);
    stall.bodyBytes = 10;
    return stall;
}

INSTANTIATE_TEST_SUITE_P(Mirrors, DownloadWithoutProgress,
                         ::testing::Values(
                             // Each mirror stalls (1 s) and the next is tried, until no block has
                             // come for the bound's time.
                             BoundCase{"StallingMirrorsOneAfterAnother", stalledAfterAFewBytes(), 0, 40, 16,
                                       2500ms, DownloadOutcome::Bound::NoProgress, 6},
                             // Never a stall, never a block: a few bytes a second.
                             BoundCase{"TricklingMirror", FaultRule::always(FaultAction::None), 20, 40, 16,
                                       2500ms, DownloadOutcome::Bound::NoProgress, 2},
                             // Mirrors that fail at once: the count of server changes ends it.
                             BoundCase{"FailingMirrorsOneAfterAnother",
                                       FaultRule::always(FaultAction::Status503), 0, 40, 3, 60s,
                                       DownloadOutcome::Bound::ServerChanges, 4},
                             BoundCase{"SilentMirrors", stalledBeforeHeaders(), 0, 40, 16, 2500ms,
                                       DownloadOutcome::Bound::NoProgress, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop ends a download at once also while its connections are still trying
// to reach a mirror.
TEST_F(DownloaderTest, StopEndsTheDownloadWhileConnectingToADeadMirror) {
    const std::string content = pseudoRandomBytes(8 * 4096);
    test::BlackHole hole;
    Downloader downloader;
    downloader.setConnectTimeout(60s);
    configure(downloader, makeJob(content, 4096, 4, {hole.baseUrl()}));
    downloader.beginDownload();
    std::this_thread::sleep_for(300ms);

    const auto before = std::chrono::steady_clock::now();
    downloader.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_FALSE(downloader.job().isComplete());
    ASSERT_EQ(downloader.outcome().attempts.size(), 1u);
    EXPECT_EQ(downloader.outcome().attempts[0].result, kTransferStopped);
    EXPECT_TRUE(downloader.outcome().attempts[0].dumped);
    EXPECT_TRUE(std::filesystem::exists(stateFile()));
}

// ------------------------------------------------------------- refused jobs

struct RefusedCase {
    const char* name;
    int32_t fileSize;
    int32_t blockSize;
    int32_t workers;
    int hashesMissing;
};

// A failure names its case.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedJob : public DownloaderTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedJob, StartsNoThreadAndTouchesNoFile) {
    const RefusedCase& c = GetParam();
    const std::string content = pseudoRandomBytes(64 * 1024);
    RangeServer server(content, kFilePath);
    DownloadJob job;
    job.setFileUrl(kFilePath);
    job.setFileSha1("x");
    job.setDestinationPath(wide(destination()));
    job.setFileSize(c.fileSize);
    job.setBlockSize(c.blockSize);
    std::vector<std::string> hashes = blockDigests(content, 1024);
    hashes.resize(static_cast<size_t>(std::max(0, std::max(1, job.blockCount()) - c.hashesMissing)));
    job.setBlockHashes(hashes);
    job.setServers({server.baseUrl()});
    job.setWorkerCount(c.workers);
    job.resetWorkers();
    Downloader downloader;
    configure(downloader, job);

    downloader.beginDownload();

    EXPECT_FALSE(downloader.isDownloading());
    EXPECT_FALSE(downloader.job().isComplete());
    EXPECT_FALSE(std::filesystem::exists(destination()));
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
    EXPECT_EQ(server.requestCount(), 0);
    const auto lines = logLines();
    EXPECT_TRUE(hasLine(lines, "beginDownload()"));
    EXPECT_FALSE(hasLine(lines, "Downloader::download()"));
}

INSTANTIATE_TEST_SUITE_P(Invariants, RefusedJob,
                         ::testing::Values(RefusedCase{"ZeroBlockSize", 4096, 0, 12, 0},
                                           RefusedCase{"NegativeBlockSize", 4096, -5, 12, 0},
                                           RefusedCase{"ZeroFileSize", 0, 1024, 12, 0},
                                           RefusedCase{"NegativeFileSize", -1, 1024, 12, 0},
                                           RefusedCase{"FewerHashesThanBlocks", 40 * 1024, 1024, 12, 1},
                                           RefusedCase{"ThirtyWorkers", 40 * 1024, 1024, 30, 0},
                                           RefusedCase{"BlockAboveTheLimit", 40 * 1024,
                                                       DownloadJob::kMaxBlockSize + 1, 12, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, NoStateFilePathStartsNothing) {
    const std::string content = pseudoRandomBytes(4096);
    Downloader downloader;
    downloader.setJob(makeJob(content, 1024, 2, {"http://127.0.0.1:1"}));
    downloader.beginDownload();
    EXPECT_FALSE(downloader.isDownloading());
    downloader.stop();
    EXPECT_FALSE(std::filesystem::exists(destination()));
}

// ------------------------------------------------------------- child processes

// Runs this test program again with only `testName` selected and the given
// environment variables set. With a `wrapper` (a program's full path, and
// its arguments) the wrapper runs and is handed this program's path and
// arguments last.
test::ProgramResult runTestInChild(const std::string& testName,
                                   const std::map<std::string, std::string>& environment,
                                   const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> command = wrapper;
    command.push_back(test::thisTestProgram());
    command.push_back("--gtest_filter=" + testName);
    test::ProgramOptions options{.arguments = {command.begin() + 1, command.end()}};
    for (const auto& [name, value] : environment) options.environment[name] = value;
    return test::runProgram(command.front(), options);
}

const char* childSetting(const char* name) { return std::getenv(name); }

constexpr int32_t kWriteBlock = 16 * 1024;
constexpr int kWriteBlocks = 24;

// The child half of WriteFailure.IsNotCountedAsSaved: downloads with a file
// size limit that makes every write beyond it fail.
TEST(DownloaderWriteFailureChild, DownloadsUnderAFileSizeLimit) {
    const char* dirText = childSetting("VELTRANO_CHILD_DIR");
    const char* serverText = childSetting("VELTRANO_CHILD_SERVER");
    const char* limitText = childSetting("VELTRANO_CHILD_FILE_LIMIT");
    if (!dirText || !serverText || !limitText)
        GTEST_SKIP() << "runs only as the child of WriteFailure.IsNotCountedAsSaved";
    const std::filesystem::path dir = dirText;
    const std::string content = pseudoRandomBytes(static_cast<size_t>(kWriteBlocks) * kWriteBlock);

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(std::stol(limitText));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    DiagnosticLog::instance().open(wide(dir / "child.log"));
    const DownloadJob job = test::downloadJob(
        content, kWriteBlock,
        {.fileUrl = kFilePath, .servers = {serverText}, .destination = dir / "installer.exe", .workers = 4});
    Downloader downloader;
    downloader.setJob(job);
    downloader.setStateFilePath(wide(dir / "state.txt"));
    downloader.beginDownload();
    // Whoever watches the download must never see it complete.
    bool everComplete = false;
    while (downloader.isDownloading()) {
        everComplete |= downloader.job().isComplete();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(everComplete);
    EXPECT_FALSE(downloader.job().isComplete());
}

class WriteFailure : public DownloaderTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(WriteFailure, IsNotCountedAsSaved) {
    const int32_t writable = GetParam();
    const std::string content = pseudoRandomBytes(static_cast<size_t>(kWriteBlocks) * kWriteBlock);
    RangeServer server(content, kFilePath);
    // The destination exists at full size, so the child only writes into it.
    test::writeFile(destination(), std::string(content.size(), '\0'));

    const test::ProgramResult child =
        runTestInChild("DownloaderWriteFailureChild.DownloadsUnderAFileSizeLimit",
                       {{"VELTRANO_CHILD_DIR", dir.path().string()},
                        {"VELTRANO_CHILD_SERVER", server.baseUrl()},
                        {"VELTRANO_CHILD_FILE_LIMIT", std::to_string(writable)}});
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;

    // On a loaded machine the write may fail before any block below it was
    // written: a run that saved nothing removes its files, state file and
    // download together, and the later run starts afresh.
    if (!std::filesystem::exists(stateFile())) {
        EXPECT_FALSE(std::filesystem::exists(destination()))
            << "the download was kept without its state file";
        Downloader downloader;
        downloader.setJob(test::downloadJob(content, kWriteBlock,
                                            {.fileUrl = kFilePath,
                                             .servers = {server.baseUrl()},
                                             .destination = destination(),
                                             .workers = 4}));
        downloader.setStateFilePath(wide(stateFile()));
        runToEnd(downloader);
        EXPECT_TRUE(downloader.job().isComplete());
        EXPECT_TRUE(test::readFile(destination()) == content);
        return;
    }
    const DownloadJob saved = savedJob();
    EXPECT_FALSE(saved.isComplete());
    EXPECT_LE(saved.savedBytes(), writable) << "a block that failed to land counts as saved";
    for (int32_t i = 0; i < saved.activeWorkerCount(); ++i) EXPECT_EQ(saved.workerResumeOffset(i), 0);
    // What the state file claims is on disk: every block up to the highest
    // one held that no worker holds. A job that claims nothing is never
    // continued (verifyExistingFile is false for it by definition); on a
    // loaded machine a worker may still hold the first block when the write
    // fails, and then nothing below it counts as saved.
    if (saved.savedBytes() > 0) {
        EXPECT_TRUE(saved.verifyExistingFile()) << test::readFile(dir / "child.log");
    }
    const std::string onDisk = test::readFile(destination());
    for (int32_t b = 0; b <= saved.highestAssignedBlock() && b < saved.blockCount(); ++b) {
        bool held = false;
        for (int32_t i = 0; i < saved.activeWorkerCount(); ++i) held = held || saved.workerBlock(i) == b;
        const auto at = static_cast<size_t>(saved.blockOffset(b));
        const auto length = static_cast<size_t>(saved.blockLength(b));
        if (!held) {
            EXPECT_TRUE(onDisk.substr(at, length) == content.substr(at, length)) << "claimed block " << b;
        }
    }

    // Without the limit a later run completes the file.
    Downloader downloader;
    downloader.setJob(saved);
    downloader.setStateFilePath(wide(stateFile()));
    runToEnd(downloader);
    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
}

// Writes fail from the middle of the file on, or only for the last byte.
INSTANTIATE_TEST_SUITE_P(FileSizeLimits, WriteFailure,
                         ::testing::Values(9 * kWriteBlock, kWriteBlocks* kWriteBlock - 1),
                         [](const auto& info) { return "Writable" + std::to_string(info.param); });

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int32_t kHugeBlock = 64 << 20;
constexpr int kHugeBlocks = 3;

// The peak resident memory of this process, from the kernel's own count,
// which startPeakAnew sets back to what the process holds now.
void startPeakAnew() { std::ofstream("/proc/self/clear_refs") << "5"; }
int64_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// The child half of HugeBlocksDownloadInBoundedMemory: a download of blocks
// far larger than a receive piece, whose memory it reports.
TEST(DownloaderHugeBlockChild, DownloadsAndReportsItsMemory) {
    const char* dirText = childSetting("VELTRANO_CHILD_DIR");
    const char* serverText = childSetting("VELTRANO_CHILD_SERVER");
    if (!dirText || !serverText)
        GTEST_SKIP() << "runs only as the child of HugeBlocksDownloadInBoundedMemory";
    const std::filesystem::path dir = dirText;
    DiagnosticLog::instance().open(wide(dir / "child.log"));
    std::vector<std::string> digests = linesOf(test::readFile(dir / "digests.txt"));
    DownloadJob job = test::downloadJob(std::string(), kHugeBlock,
                                        {.fileUrl = kFilePath,
                                         .servers = {serverText},
                                         .destination = dir / "installer.exe",
                                         .workers = kHugeBlocks});
    job.setFileSize(kHugeBlocks * kHugeBlock);
    job.setBlockHashes(digests);
    job.resetWorkers();
    startPeakAnew();
    const int64_t before = peakResidentBytes();
    Downloader downloader;
    downloader.setJob(job);
    downloader.setStateFilePath(wide(dir / "state.txt"));
    downloader.beginDownload();
    while (downloader.isDownloading()) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(downloader.job().isComplete());
    std::cout << "memory " << before << " " << peakResidentBytes() << std::endl;
}

TEST_F(DownloaderTest, HugeBlocksDownloadInBoundedMemory) {
    if (kSanitized) GTEST_SKIP() << "sanitizers change what memory a process holds";
    const std::string content = pseudoRandomBytes(static_cast<size_t>(kHugeBlocks) * kHugeBlock);
    RangeServer server(content, kFilePath);
    std::string digests;
    for (const std::string& digest : blockDigests(content, kHugeBlock)) digests += digest + "\n";
    test::writeFile(dir / "digests.txt", digests);

    const test::ProgramResult child = runTestInChild(
        "DownloaderHugeBlockChild.DownloadsAndReportsItsMemory",
        {{"VELTRANO_CHILD_DIR", dir.path().string()}, {"VELTRANO_CHILD_SERVER", server.baseUrl()}});
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_TRUE(test::readFile(dir / "installer.exe") == content);
    // Every byte once: a block is received in pieces, not fetched again.
    EXPECT_EQ(server.bodyBytesSent(), static_cast<int64_t>(content.size()));
    // Three workers each on a block of 64 MiB hold far less than one such
    // block: the blocks go through buffers of bounded size.
    const auto memory = child.out.find("memory ");
    ASSERT_NE(memory, std::string::npos) << child.out;
    std::istringstream figures(child.out.substr(memory + 7));
    int64_t before = 0, peak = 0;
    figures >> before >> peak;
    EXPECT_LT(peak - before, kHugeBlock / 2) << "peak " << peak << ", before the download " << before;
}

// The child half of NoRoomForTheFileAndItsMarginReservesNothing: runs in a
// mount namespace of its own whose VELTRANO_CHILD_DIR is a small tmpfs.
TEST(DownloaderNoRoomChild, RefusesToReserveTheFile) {
    const char* dirText = childSetting("VELTRANO_CHILD_DIR");
    const char* serverText = childSetting("VELTRANO_CHILD_SERVER");
    const char* logText = childSetting("VELTRANO_CHILD_LOG");
    if (!dirText || !serverText || !logText)
        GTEST_SKIP() << "runs only as the child of NoRoomForTheFileAndItsMarginReservesNothing";
    const std::filesystem::path dir = dirText;
    DiagnosticLog::instance().open(wide(logText));
    // Well below the tmpfs's size, but not with the margin added.
    const std::string content = pseudoRandomBytes(1 << 20);
    const DownloadJob job = test::downloadJob(
        content, 64 * 1024,
        {.fileUrl = kFilePath, .servers = {serverText}, .destination = dir / "installer.exe"});
    // As the workflow does before it starts the download.
    ASSERT_TRUE(job.saveState(wide(dir / "state.txt")));
    Downloader downloader;
    downloader.setJob(job);
    downloader.setStateFilePath(wide(dir / "state.txt"));
    downloader.beginDownload();
    while (downloader.isDownloading()) std::this_thread::sleep_for(10ms);

    EXPECT_FALSE(downloader.job().isComplete());
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the download left files behind";
}

TEST_F(DownloaderTest, NoRoomForTheFileAndItsMarginReservesNothing) {
    // A file system of 32 MiB of its own needs a mount namespace.
    if (test::runProgram("/usr/bin/unshare", {.arguments = {"-Urm", "true"}}).exitCode != 0)
        GTEST_SKIP() << "this system lets no user make a mount namespace";
    const std::string content = pseudoRandomBytes(1 << 20);
    RangeServer server(content, kFilePath);
    test::TempDir mountPoint;
    const auto childLog = dir / "child.log";

    const test::ProgramResult child = runTestInChild(
        "DownloaderNoRoomChild.RefusesToReserveTheFile",
        {{"VELTRANO_CHILD_DIR", mountPoint.path().string()},
         {"VELTRANO_CHILD_SERVER", server.baseUrl()},
         {"VELTRANO_CHILD_LOG", childLog.string()}},
        {"/usr/bin/unshare", "-Urm", "sh", "-c", "mount -t tmpfs -o size=32m veltrano \"$0\" && exec \"$@\"",
         mountPoint.path().string()});
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    const auto lines = linesOf(test::readFile(childLog));
    EXPECT_TRUE(hasLine(lines, "not enough disk space for dest file."));
    EXPECT_TRUE(hasLine(lines, "couldn't allocate dest file."));
    EXPECT_EQ(server.requestCount(), 0);
}

}  // namespace
}  // namespace veltrano

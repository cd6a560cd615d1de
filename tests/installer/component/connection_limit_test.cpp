// Servers that take only a few connections from one client: the Downloader
// against the fault-injecting range server's per-client limit and against
// nginx's limit_conn, with real sockets, files and threads. A limit slows the
// download to what the server allows; a server that refuses every
// connection still sends the download to the next server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "downloader/downloader.h"
#include "support/diagnostic_log.h"
#include "support/text.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/servers/custom_nginx.h"
#include "testsupport/servers/range_server.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using test::FaultAction;
using test::FaultRule;
using test::pseudoRandomBytes;
using test::RangeServer;

constexpr const char* kFilePath = "/file";
constexpr int32_t kWorkers = 12;

std::u16string wide(const std::filesystem::path& path) { return utf8ToUtf16(path.string()); }

class ConnectionLimit : public ::testing::Test {
protected:
    void SetUp() override { DiagnosticLog::instance().open(wide(dir / "downloader.log")); }

    // Downloads `content`, cut into blocks of `blockSize`, from the servers
    // in turn with twelve workers, until the download thread ends.
    void download(const std::string& content, int32_t blockSize, const std::vector<std::string>& servers) {
        const DownloadJob job = test::downloadJob(
            content, blockSize,
            {.fileUrl = kFilePath, .servers = servers, .destination = destination(), .workers = kWorkers});
        downloader.reset();
        downloader.setJob(job);
        downloader.setStateFilePath(wide(dir / "state.txt"));
        downloader.beginDownload();
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (downloader.isDownloading()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "download did not end";
            std::this_thread::sleep_for(10ms);
        }
    }

    std::filesystem::path destination() const { return dir / "installer.exe"; }

    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::istringstream in(test::readFile(dir / "downloader.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The connection counts that "connection limit met" lines named, in order.
    std::vector<int> connectionsNamed() const {
        static const std::regex pattern("^connection limit met: .*; connections now ([0-9]+);");
        std::vector<int> counts;
        std::smatch match;
        for (const std::string& line : logLines())
            if (std::regex_search(line, match, pattern)) counts.push_back(std::stoi(match[1]));
        return counts;
    }

    test::TempDir dir;
    Downloader downloader;
};

// ------------------------------------------------- the fault-injecting server

struct LimitCase {
    const char* name;
    int connections;  // the server's limit per client
    int status;       // its answer beyond the limit
};

// A failure names its case.
void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class RangeServerLimit : public ConnectionLimit, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(RangeServerLimit, DownloadCompletesAtTheServersPaceWithoutLeavingIt) {
    const LimitCase& c = GetParam();
    constexpr int32_t kBlock = 16 * 1024;
    const std::string content = pseudoRandomBytes(40 * kBlock + 777);
    RangeServer limited(content, kFilePath);
    RangeServer spare(content, kFilePath);
    // Each block takes a tenth of a second, so the first twelve requests overlap.
    limited.setRateLimit(160 * 1024);
    limited.setConnectionLimit(c.connections, c.status);

    download(content, kBlock, {limited.baseUrl(), spare.baseUrl()});

    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    EXPECT_EQ(spare.requestCount(), 0) << "a limit is no reason to leave the server";
    const std::vector<int> counts = connectionsNamed();
    ASSERT_FALSE(counts.empty());
    for (const int count : counts) EXPECT_LE(count, c.connections);
    // Once the limit is known, requests stay within it: the refusals are those
    // of the first round and a few retries, not a storm.
    int refusals = 0;
    for (const auto& request : limited.requests()) refusals += request.status == c.status ? 1 : 0;
    EXPECT_LT(refusals, 2 * kWorkers);
}

INSTANTIATE_TEST_SUITE_P(Limits, RangeServerLimit,
                         ::testing::Values(LimitCase{"OneConnection503", 1, 503},
                                           LimitCase{"ThreeConnections503", 3, 503},
                                           LimitCase{"FiveConnections429", 5, 429}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionLimit, RetryAfterSetsTheWait) {
    constexpr int32_t kBlock = 16 * 1024;
    const std::string content = pseudoRandomBytes(30 * kBlock);
    RangeServer limited(content, kFilePath);
    limited.setRateLimit(160 * 1024);
    limited.setConnectionLimit(4, 503, "2");

    download(content, kBlock, {limited.baseUrl()});

    EXPECT_TRUE(test::readFile(destination()) == content) << test::readFile(dir / "downloader.log");
    const auto lines = logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("connection limit met: ") && l.ends_with(" asks again in 2000 ms");
    }));
}

TEST_F(ConnectionLimit, ServerRefusingEveryConnectionIsLeftForTheNext) {
    constexpr int32_t kBlock = 4096;
    const std::string content = pseudoRandomBytes(30 * kBlock + 5);
    RangeServer refusing(content, kFilePath);
    RangeServer good(content, kFilePath);
    refusing.addRule(FaultRule::always(FaultAction::Status503));

    download(content, kBlock, {refusing.baseUrl(), good.baseUrl()});

    EXPECT_TRUE(test::readFile(destination()) == content);
    EXPECT_GT(good.requestCount(), 0);
    // Refused everywhere, the first server is left after its first answers,
    // not waited for.
    EXPECT_LE(refusing.requestCount(), kWorkers);
    const DownloadOutcome& outcome = downloader.outcome();
    ASSERT_EQ(outcome.attempts.size(), 2u);
    EXPECT_EQ(outcome.attempts[0].result, kTransferUnavailable);
    EXPECT_EQ(outcome.attempts[1].result, kTransferComplete);
}

// -------------------------------------------------------- nginx's limit_conn

class NginxLimitConn : public ConnectionLimit, public ::testing::WithParamInterface<int> {};

TEST_P(NginxLimitConn, DownloadCompletesByteIdentical) {
    const int limit = GetParam();
    constexpr int32_t kBlock = 64 * 1024;
    const std::string content = pseudoRandomBytes(48 * kBlock + 1234);
    const std::filesystem::path files = dir / "files";
    std::filesystem::create_directories(files);
    test::writeFile(files / "file", content);
    // limit_rate keeps each answer running for a quarter of a second, so the
    // installer's twelve requests meet the limit as on a real download server.
    const std::string configuration = std::string(test::kCustomNginxHead) + R"(
    limit_conn_zone $binary_remote_addr zone=perclient:1m;
    server {
        listen @LISTEN@;
        root "@FILES@";
        max_ranges 1;
        limit_conn perclient )" + std::to_string(limit) +
                                      R"(;
        limit_rate 256k;
    }
})";
    test::CustomNginx nginx(configuration, files, dir / "nginx");

    download(content, kBlock, {nginx.baseUrl()});

    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_TRUE(test::readFile(destination()) == content);
    const std::vector<int> counts = connectionsNamed();
    ASSERT_FALSE(counts.empty()) << "the limit was never met";
    EXPECT_LE(counts.back(), limit);
}

INSTANTIATE_TEST_SUITE_P(Limits, NginxLimitConn, ::testing::Values(2, 4, 7));

}  // namespace
}  // namespace veltrano

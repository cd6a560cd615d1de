// Times how long the Downloader, with the installer's own settings, spends on
// mirrors that give nothing: a first mirror whose connection attempts are
// never answered (a black hole) before a good second one has delivered the
// file, and one mirror that answers 206 and then stalls, listed several
// times, until the download ends; with --addresses N also that mirror listed
// under N different addresses (which are not merged).
//
//   dead_mirrors_bench [--listings 4] [--workers 12] [--addresses 0]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "downloader/downloader.h"
#include "support/text.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/servers/black_hole.h"
#include "testsupport/servers/range_server.h"

namespace {

using namespace veltrano;
using Clock = std::chrono::steady_clock;

constexpr int32_t kBlock = 64 * 1024;
constexpr char kFilePath[] = "/file";

struct Outcome {
    double seconds;
    bool complete;
};

Outcome download(const std::string& content, const std::vector<std::string>& servers, int32_t workers) {
    test::TempDir dir;
    Downloader downloader;
    downloader.setJob(test::downloadJob(content, kBlock,
                                        {.fileUrl = kFilePath,
                                         .servers = servers,
                                         .destination = dir / "installer.exe",
                                         .workers = workers}));
    downloader.setStateFilePath(utf8ToUtf16((dir / "state.txt").string()));
    const auto start = Clock::now();
    downloader.beginDownload();
    downloader.waitUntilEnded();
    return {std::chrono::duration<double>(Clock::now() - start).count(), downloader.job().isComplete()};
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::map<std::string, std::string> options{
        {"--listings", "4"}, {"--workers", "12"}, {"--addresses", "0"}};
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    const int listings = std::stoi(options["--listings"]);
    const int32_t workers = std::stoi(options["--workers"]);
    const int addresses = std::stoi(options["--addresses"]);
    const std::string content = test::pseudoRandomBytes(16 * kBlock);

    {
        test::BlackHole hole;
        test::RangeServer good(content, kFilePath);
        const Outcome outcome = download(content, {hole.baseUrl(), good.baseUrl()}, workers);
        std::printf("black-holed first mirror, %d workers: %s after %.1f s\n", workers,
                    outcome.complete ? "complete from the second mirror" : "FAILED", outcome.seconds);
    }
    {
        test::RangeServer stalling(content, kFilePath);
        test::FaultRule stall = test::FaultRule::always(test::FaultAction::Stall);
        stall.bodyBytes = 1000;
        stalling.addRule(stall);
        const std::vector<std::string> servers(static_cast<size_t>(listings), stalling.baseUrl());
        const Outcome outcome = download(content, servers, workers);
        std::printf("stalling mirror listed %d times, %d workers: %s after %.1f s (%d requests)\n", listings,
                    workers, outcome.complete ? "complete" : "download failed", outcome.seconds,
                    stalling.requestCount());
    }
    if (addresses > 0) {
        test::RangeServer stalling(content);  // any path
        test::FaultRule stall = test::FaultRule::always(test::FaultAction::Stall);
        stall.bodyBytes = 1000;
        stalling.addRule(stall);
        std::vector<std::string> servers;
        for (int i = 0; i < addresses; ++i)
            servers.push_back(stalling.baseUrl() + "/mirror" + std::to_string(i));
        const Outcome outcome = download(content, servers, workers);
        std::printf("stalling mirror under %d addresses, %d workers: %s after %.1f s (%d requests)\n",
                    addresses, workers, outcome.complete ? "complete" : "download failed", outcome.seconds,
                    stalling.requestCount());
    }
    return 0;
}

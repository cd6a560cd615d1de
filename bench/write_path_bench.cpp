// The write path on its own: how long a download's bytes take to reach the
// page cache of a new, reserved file (no network, no hash), queued in 1 MiB
// blocks in the order twelve connections bring them (twelve spans, a block of
// each in turn), through
//   - the downloader's writer (DownloaderAsyncWriter) with no page-cache
//     helper, the writer of old;
//   - the writer as it ships, which starts its helper once new pages turn out
//     to be slow;
//   - the writer with its helper from the first block;
//   - several threads writing their blocks at once (positioned writes), what
//     a pool of writers would do;
// each in both modes of a machine that hands freed memory back to its host:
// at once after a deleted file of the same size (fast: its pages are still
// the guest's), and --pause seconds after it (slow: the host has taken them
// back, and each new page costs a fault there). The floor, measured in the
// same run, is the same bytes written over a file already in the page cache:
// the copy alone, no new page.
//
//   write_path_bench [--mib 1024] [--rounds 3] [--threads "2 4"] [--pause 6] [--dir DIR]
//
// Every file is deleted and synced before the next one is written; within a
// round the configurations run in a rotated order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "downloader/downloader_async_writer.h"
#include "support/owned_file.h"

namespace {

using veltrano::BlockBuffer;
using veltrano::DownloaderAsyncWriter;
using veltrano::OwnedFile;

constexpr int32_t kBlock = 1048576;
constexpr size_t kSpans = 12;

std::vector<unsigned char> randomBlock() {
    std::vector<unsigned char> block(kBlock);
    std::mt19937_64 random(42);
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        const uint64_t value = random();
        std::memcpy(&block[i], &value, 8);
    }
    return block;
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    std::fprintf(stderr, "write_path_bench: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::exit(1);
}

// The blocks in the order twelve connections bring them: the file cut into
// twelve spans, the next block of each span in turn.
std::vector<size_t> connectionOrder(size_t blocks) {
    std::vector<size_t> order;
    const size_t perSpan = (blocks + kSpans - 1) / kSpans;
    for (size_t step = 0; step < perSpan; ++step)
        for (size_t span = 0; span < kSpans; ++span)
            if (const size_t block = span * perSpan + step; block < blocks) order.push_back(block);
    return order;
}

OwnedFile reservedFile(const std::filesystem::path& path, size_t blocks) {
    std::filesystem::remove(path);
    OwnedFile file = OwnedFile::createNew(path, OwnedFile::Sharing::SoleWriter);
    if (!file.isOpen() || !file.reserve(static_cast<int64_t>(blocks) * kBlock)) fail("cannot reserve", path);
    return file;
}

// Seconds the writer takes to put every block into `file`, from the first
// block queued to the last one written.
double throughWriter(OwnedFile& file, const std::vector<size_t>& order,
                     DownloaderAsyncWriter::Warming warming, const std::vector<unsigned char>& block) {
    const auto start = std::chrono::steady_clock::now();
    DownloaderAsyncWriter writer(&file, warming);
    writer.start();
    for (const size_t index : order) {
        BlockBuffer buffer = writer.takeSpareBuffer();
        if (buffer.capacity < kBlock) buffer = BlockBuffer::allocate(kBlock);
        std::memcpy(buffer.data.get(), block.data(), kBlock);
        writer.enqueueWrite(static_cast<int32_t>(index) * kBlock, kBlock, std::move(buffer));
    }
    writer.stop();
    if (writer.failedOffset() >= 0) fail("a write failed in", "the file");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// Seconds `threads` threads take to write every block at its offset, each
// taking the next block of `order` in turn.
double fromThreads(OwnedFile& file, const std::vector<size_t>& order, int threads,
                   const std::vector<unsigned char>& block) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    const auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < order.size();)
            if (!file.writeAt(static_cast<int64_t>(order[i]) * kBlock, block.data(), kBlock)) failed = true;
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& thread : pool) thread.join();
    if (failed) fail("a write failed in", "the file");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

void removeAndSync(const std::filesystem::path& path) {
    std::filesystem::remove(path);
    sync();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options{{"--mib", "1024"},
                                               {"--rounds", "3"},
                                               {"--threads", "2 4"},
                                               {"--pause", "6"},
                                               {"--dir", std::filesystem::temp_directory_path()}};
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    const size_t blocks = std::stoull(options["--mib"]);
    const int rounds = std::stoi(options["--rounds"]);
    const int pause = std::stoi(options["--pause"]);
    std::vector<int> threadCounts;
    {
        std::istringstream list(options["--threads"]);
        for (int t; list >> t;) threadCounts.push_back(std::max(1, t));
    }
    const std::filesystem::path dir = options["--dir"];
    const std::filesystem::path before = dir / ("write_path_bench.before." + std::to_string(getpid()));
    const std::filesystem::path path = dir / ("write_path_bench." + std::to_string(getpid()));
    const std::vector<unsigned char> block = randomBlock();
    const std::vector<size_t> order = connectionOrder(blocks);

    enum class Way { Writer, Threads, Floor };
    struct Config {
        std::string name;
        Way way;
        DownloaderAsyncWriter::Warming warming = DownloaderAsyncWriter::Warming::Never;
        int threads = 1;
        bool paused = false;
    };
    std::vector<Config> configs;
    for (const bool paused : {false, true}) {
        const std::string mode = paused ? "slow" : "fast";
        configs.push_back({mode + ": the writer, no helper", Way::Writer,
                           DownloaderAsyncWriter::Warming::Never, 1, paused});
        configs.push_back({mode + ": the writer as it ships", Way::Writer,
                           DownloaderAsyncWriter::Warming::WhenWritesAreSlow, 1, paused});
        configs.push_back({mode + ": the writer, helper from the start", Way::Writer,
                           DownloaderAsyncWriter::Warming::Always, 1, paused});
        for (const int threads : threadCounts)
            configs.push_back({mode + ": " + std::to_string(threads) + " threads' positioned writes",
                               Way::Threads, DownloaderAsyncWriter::Warming::Never, threads, paused});
    }
    configs.push_back({"floor: over a cached file", Way::Floor});

    std::printf(
        "write path: %zu MiB in 1 MiB blocks into %s, %d round(s); slow runs start %d s after the last\n",
        blocks, dir.c_str(), rounds, pause);
    std::vector<std::vector<double>> times(configs.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < configs.size(); ++k) {
            const size_t c = (k + static_cast<size_t>(round)) % configs.size();
            const Config& config = configs[c];
            double took = 0;
            if (config.way == Way::Floor) {
                OwnedFile file = reservedFile(path, blocks);
                fromThreads(file, order, 1, block);
                took = fromThreads(file, order, 1, block);
            } else {
                // A deleted file of the same size before each run, so that the
                // mode is the pause's and not the last configuration's.
                {
                    OwnedFile previous = reservedFile(before, blocks);
                    fromThreads(previous, order, 1, block);
                }
                removeAndSync(before);
                if (config.paused) std::this_thread::sleep_for(std::chrono::seconds(pause));
                OwnedFile file = reservedFile(path, blocks);
                took = config.way == Way::Writer ? throughWriter(file, order, config.warming, block)
                                                 : fromThreads(file, order, config.threads, block);
            }
            removeAndSync(path);
            times[c].push_back(took);
            std::printf("  round %d  %-44s %.3f s\n", round + 1, config.name.c_str(), took);
            std::fflush(stdout);
        }
    }
    std::printf("medians\n");
    for (size_t c = 0; c < configs.size(); ++c)
        std::printf("  %-44s %.3f s  (%.2f x the floor)\n", configs[c].name.c_str(), median(times[c]),
                    median(times[c]) / median(times.back()));
    return 0;
}

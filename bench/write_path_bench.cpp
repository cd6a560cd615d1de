// The write path on its own: how long a download's bytes take to reach the
// page cache of a new file (no network, no hash), written in 1 MiB blocks at
// their offsets by one thread, as the downloader's writer did, and by several
// threads at once (positioned writes), each after a deleted file written the
// same way (blocks of 1 MiB) or in small pieces (16 KiB, as curl, dd or aria2c
// write), so that both modes of a machine whose kernel clears every new page
// show in the rounds. The floor, measured in the same run, is the same bytes
// written over a file already in the page cache: the copy alone, no new page.
//
//   write_path_bench [--mib 1024] [--rounds 3] [--threads "1 2 4"] [--dir DIR]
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

namespace {

constexpr size_t kBlock = 1048576;
constexpr size_t kSmallPiece = 16 * 1024;

std::vector<unsigned char> randomBlock() {
    std::vector<unsigned char> block(kBlock);
    std::mt19937_64 random(42);
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        const uint64_t value = random();
        std::memcpy(&block[i], &value, 8);
    }
    return block;
}

bool writeAll(int fd, const unsigned char* data, size_t length, off_t offset) {
    while (length > 0) {
        const ssize_t wrote = pwrite(fd, data, length, offset);
        if (wrote <= 0) return false;
        data += wrote;
        length -= static_cast<size_t>(wrote);
        offset += wrote;
    }
    return true;
}

// Writes `blocks` blocks of `piece` bytes per call into `fd` from `threads`
// threads, each taking the next block in turn; seconds taken.
double writeFile(int fd, size_t blocks, size_t piece, int threads, const std::vector<unsigned char>& block) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    const auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < blocks;) {
            for (size_t done = 0; done < kBlock; done += piece) {
                if (!writeAll(fd, block.data() + done, std::min(piece, kBlock - done),
                              static_cast<off_t>(i * kBlock + done)))
                    failed = true;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& thread : pool) thread.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (failed) {
        std::fprintf(stderr, "write_path_bench: a write failed: %s\n", std::strerror(errno));
        std::exit(1);
    }
    return took.count();
}

int openNew(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "write_path_bench: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
    return fd;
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
                                               {"--threads", "1 2 4"},
                                               {"--dir", std::filesystem::temp_directory_path()}};
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    const size_t blocks = std::stoull(options["--mib"]);
    const int rounds = std::stoi(options["--rounds"]);
    std::vector<int> threadCounts;
    {
        std::istringstream list(options["--threads"]);
        for (int t; list >> t;) threadCounts.push_back(std::max(1, t));
    }
    const std::filesystem::path dir = options["--dir"];
    const std::filesystem::path before = dir / ("write_path_bench.before." + std::to_string(getpid()));
    const std::filesystem::path path = dir / ("write_path_bench." + std::to_string(getpid()));
    const std::vector<unsigned char> block = randomBlock();

    struct Config {
        std::string name;
        // The file deleted before: written in this size of piece; 0 for none
        // (the floor overwrites a file already cached).
        size_t previousPiece;
        int threads;
    };
    std::vector<Config> configs;
    for (const int threads : threadCounts) {
        configs.push_back({"after 1 MiB writes, " + std::to_string(threads) + " thread(s)", kBlock, threads});
        configs.push_back(
            {"after 16 KiB writes, " + std::to_string(threads) + " thread(s)", kSmallPiece, threads});
    }
    configs.push_back({"floor: over a cached file, 1 thread", 0, 1});

    std::printf("write path: %zu MiB in 1 MiB blocks into %s, %d round(s)\n", blocks, dir.c_str(), rounds);
    std::vector<std::vector<double>> times(configs.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < configs.size(); ++k) {
            const size_t c = (k + static_cast<size_t>(round)) % configs.size();
            const Config& config = configs[c];
            double took = 0;
            if (config.previousPiece == 0) {
                const int fd = openNew(path);
                writeFile(fd, blocks, kBlock, 1, block);
                took = writeFile(fd, blocks, kBlock, 1, block);
                close(fd);
            } else {
                // The mode: what wrote the file deleted last.
                const int previous = openNew(before);
                writeFile(previous, blocks, config.previousPiece, 1, block);
                close(previous);
                removeAndSync(before);
                const int fd = openNew(path);
                took = writeFile(fd, blocks, kBlock, config.threads, block);
                close(fd);
            }
            removeAndSync(path);
            times[c].push_back(took);
            std::printf("  round %d  %-40s %.3f s\n", round + 1, config.name.c_str(), took);
        }
    }
    std::printf("medians\n");
    for (size_t c = 0; c < configs.size(); ++c)
        std::printf("  %-40s %.3f s  (%.2f x the floor)\n", configs[c].name.c_str(), median(times[c]),
                    median(times[c]) / median(times.back()));
    return 0;
}

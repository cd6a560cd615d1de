// Times the check before launch on a file of the given size: every block read
// through one held descriptor and hashed against its digest, as the installer
// does before it starts the downloaded file, on one thread and on every core
// in turn.
//
//   launch_check_bench --mib 1024 [--rounds 5]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "downloader/download_job.h"
#include "installation/installer_launch.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"

int main(int argc, char** argv) {
    std::map<std::string, std::string> options{{"--mib", "1024"}, {"--rounds", "5"}};
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    const int64_t size = std::stoll(options["--mib"]) * 1048576;
    const int rounds = std::stoi(options["--rounds"]);
    constexpr int32_t kBlock = 1048576;

    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("launch_check_bench." + std::to_string(getpid()));
    veltrano::DownloadJob job;
    {
        const std::string content = veltrano::test::pseudoRandomBytes(static_cast<size_t>(size));
        veltrano::test::writeFile(path, content);
        job = veltrano::test::downloadJob(content, kBlock, {});
    }

    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const veltrano::platform::ReadFileRange read = [fd](int64_t offset, char* buffer, std::size_t length) {
        return pread(fd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    };
    std::printf("launch check of %lld MiB in 1 MiB blocks, %u hardware threads\n",
                static_cast<long long>(size / 1048576), std::thread::hardware_concurrency());
    int status = 0;
    // One thread and every core in turn, on the same cached file.
    const int32_t cores = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<double> single, all;
    for (int round = 0; round < rounds; ++round) {
        for (const int32_t threads : {1, cores}) {
            const auto start = std::chrono::steady_clock::now();
            const int32_t damaged = veltrano::firstDamagedBlock(job, size, read, threads);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            std::printf("  round %d, %d thread(s): %.3f s%s\n", round + 1, threads, took.count(),
                        damaged < 0 ? "" : " (damaged!)");
            (threads == 1 ? single : all).push_back(took.count());
            if (damaged >= 0) status = 1;
        }
    }
    std::sort(single.begin(), single.end());
    std::sort(all.begin(), all.end());
    const double one = single[single.size() / 2], many = all[all.size() / 2];
    std::printf("medians: 1 thread %.3f s, %d threads %.3f s, ratio %.2f\n", one, cores, many, many / one);
    close(fd);
    std::filesystem::remove(path);
    return status;
}

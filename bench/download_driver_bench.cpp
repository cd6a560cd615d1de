// Downloads one file with our Downloader the way the installer does (12
// workers, every block checked against its SHA-1 before it is written), for
// bench/download to time against aria2c and curl.
//
//   download_driver_bench --server http://127.0.0.1:8080 --path /file.bin --size BYTES
//                         --block-size BYTES --digests FILE --output FILE --state FILE [--log FILE]
//
// The digest file holds one 40-character SHA-1 text per block, in order.
// Exit code 0 when the download completed, 1 when it did not, 2 on bad arguments.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "downloader/download_job.h"
#include "downloader/downloader.h"
#include "support/diagnostic_log.h"
#include "transport/proxy_settings.h"

namespace {

// Paths given to a benchmark are plain ASCII temporary paths.
std::u16string widePath(const std::string& path) { return std::u16string(path.begin(), path.end()); }

int usage(const char* message) {
    std::fprintf(stderr, "download_driver_bench: %s\n", message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    for (const char* name :
         {"--server", "--path", "--size", "--block-size", "--digests", "--output", "--state"}) {
        if (!options.count(name)) return usage((std::string("missing ") + name).c_str());
    }

    std::vector<std::string> digests;
    std::ifstream digestFile(options["--digests"]);
    for (std::string line; std::getline(digestFile, line);) {
        if (!line.empty()) digests.push_back(line.substr(0, 40));
    }

    veltrano::DownloadJob job;
    job.setFileUrl(options["--path"]);
    job.setFileSize(static_cast<int32_t>(std::stol(options["--size"])));
    job.setBlockSize(static_cast<int32_t>(std::stol(options["--block-size"])));
    job.setFileSha1("benchmark");
    job.prepareWorkers();
    job.setServers({options["--server"]});
    job.setBlockHashes(digests);
    job.setDestinationPath(widePath(options["--output"]));
    if (!job.isValid() || !job.meetsInvariants()) return usage("the job does not describe a download");

    // Every run starts from nothing, as a first installation does.
    std::error_code ignored;
    std::filesystem::remove(options["--state"], ignored);
    std::filesystem::remove(options["--output"], ignored);

    // The downloader's diagnostic log, to see what a run did.
    if (options.count("--log")) {
        const std::string& log = options["--log"];
        veltrano::DiagnosticLog::instance().open(std::u16string(log.begin(), log.end()));
    }
    curl_global_init(CURL_GLOBAL_ALL);
    int result = 1;
    {
        veltrano::Downloader downloader;
        downloader.reset();
        downloader.setProxySettings(veltrano::ProxySettings{});
        downloader.setJob(job);
        downloader.setStateFilePath(widePath(options["--state"]));
        downloader.beginDownload();
        // The installer's workflow polls at this pace too.
        while (downloader.isDownloading()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (downloader.job().isComplete()) result = 0;
    }
    curl_global_cleanup();
    if (result != 0) std::fprintf(stderr, "download_driver_bench: the download did not complete\n");
    return result;
}

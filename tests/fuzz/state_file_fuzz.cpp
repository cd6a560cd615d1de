// Feeds arbitrary bytes to the state-file reader: it must fail or succeed
// cleanly, never crash, and a job it accepts must save and load back the same.

#include "downloader/download_job.h"

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// One scratch folder per fuzzing process, removed when it ends.
struct ScratchDir {
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrano-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScratchDir dir;
    const std::filesystem::path input = dir.path / "input.txt";
    FILE* file = std::fopen(input.c_str(), "wb");
    if (!file) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    veltrano::DownloadJob job;
    if (!job.loadState(input.u16string())) return 0;

    // What loads must also pass the checks a downloader makes, and survive a
    // save and a load unchanged.
    if (!job.meetsInvariants()) std::abort();
    job.savedBytes();
    job.isComplete();
    job.highestAssignedBlock();
    const std::filesystem::path again = dir.path / "again.txt";
    if (!job.saveState(again.u16string())) std::abort();
    veltrano::DownloadJob reloaded;
    if (!reloaded.loadState(again.u16string()) || !reloaded.sameDownload(job)) std::abort();
    for (int32_t i = 0; i < job.workerTableSize(); ++i) {
        if (reloaded.workerBlock(i) != job.workerBlock(i) ||
            reloaded.workerResumeOffset(i) != job.workerResumeOffset(i))
            std::abort();
    }
    return 0;
}

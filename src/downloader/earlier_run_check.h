#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "downloader/download_job.h"

namespace veltrano {

class BlockLedger;
class DownloaderAsyncWriter;

// The blocks an earlier run left in the destination file, read back through
// the file this run holds (the writer's) and hashed in this run.
//
// recoverWrittenBlocks looks, before any transfer, at the blocks the state
// file does not count as done: one that the earlier run wrote and that
// matches its digest (verified after the last save of the state file, or
// beyond what the state file's few entries can name) is done, not fetched
// again. A block whose first bytes are all zeros was never written and is
// not hashed.
//
// EarlierRunCheck hashes, on a thread of its own while the rest downloads,
// the blocks the state file counts as done: what the installer starts is then
// what this run has read and verified, whatever happened to the file between
// the runs. A block that no longer matches is fetched again.
void recoverWrittenBlocks(DownloaderAsyncWriter& writer, const DownloadJob& job, BlockLedger& ledger);

class EarlierRunCheck {
public:
    EarlierRunCheck(DownloaderAsyncWriter& writer, const DownloadJob& job, std::vector<int32_t> blocks);
    ~EarlierRunCheck();
    EarlierRunCheck(const EarlierRunCheck&) = delete;
    EarlierRunCheck& operator=(const EarlierRunCheck&) = delete;

    // Blocks checked since the last call, each with whether it matches.
    std::vector<std::pair<int32_t, bool>> takeResults();
    // Results wait for takeResults.
    bool hasResults();
    // Every block has been checked (its result may still wait in takeResults).
    bool finished() const { return finished_; }

private:
    void run();

    DownloaderAsyncWriter& writer_;
    const DownloadJob job_;
    const std::vector<int32_t> blocks_;
    std::mutex mutex_;
    std::vector<std::pair<int32_t, bool>> results_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Whether `block` of the destination file, read through the writer, matches
// its digest; reads it in pieces of bounded size.
bool blockOnDiskMatches(DownloaderAsyncWriter& writer, const DownloadJob& job, int32_t block);

}  // namespace veltrano

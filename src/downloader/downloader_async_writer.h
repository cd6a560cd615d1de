#pragma once

#include "downloader/block_buffer.h"
#include "downloader/download_job.h"
#include "downloader/page_cache_warmer.h"
#include "support/owned_file.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrano {

// Writes verified blocks into the open destination file on a thread of its
// own, so the download thread never waits for the disk. Blocks are written in
// batches of two or more; a single queued block waits for a second one or for
// stop, which writes everything still queued.
//
// Every write and read is positioned and goes through the open file's own
// handle (OwnedFile::writeAt, readAt): on Windows nobody else may write the
// file meanwhile, and no second handle by name is ever needed. The writer
// never opens or closes the file; every use of it (writing, reading back)
// happens under the writer's lock.
//
// When the file's new pages turn out to be slow to come by (a block written
// below kSlowWriteBytesPerSecond), the range after each queued block is
// brought into the cache ahead of its write by a PageCacheWarmer, from then
// on to the end of the run: each connection's next block follows its last.
class DownloaderAsyncWriter {
public:
    // Whether the next ranges are brought into the cache ahead of their
    // writes: once a write was slow (as shipped), from the start, or never
    // (the writer of old, for measuring).
    enum class Warming { WhenWritesAreSlow, Always, Never };
    static constexpr int64_t kSlowWriteBytesPerSecond = 1024LL * 1024 * 1024;

    explicit DownloaderAsyncWriter(OwnedFile* file, Warming warming = Warming::WhenWritesAreSlow);
    ~DownloaderAsyncWriter();
    DownloaderAsyncWriter(const DownloaderAsyncWriter&) = delete;
    DownloaderAsyncWriter& operator=(const DownloaderAsyncWriter&) = delete;

    void start();
    // Queues `length` bytes of `data` for the file at `offset`. The buffer is
    // taken over (the caller gets a recycled one from takeSpareBuffer). Dropped
    // once stop has begun. When the disk falls far behind, waits until the
    // writer has caught up, so memory stays bounded.
    void enqueueWrite(int32_t offset, int32_t length, BlockBuffer data);
    // Asks for a save of the state file, made once every block queued before
    // it is in the file: the state file never claims a block that a killed
    // process had not yet written. A newer request replaces one not yet
    // saved. Skipped once a write has failed (the download thread then saves
    // a corrected job itself).
    void enqueueStateSave(const DownloadJob& job, const std::u16string& path);
    // A buffer the writer has finished with, or an empty one when none waits.
    BlockBuffer takeSpareBuffer();
    // Reads `length` bytes at `offset` into `buffer` (grown when too small) and
    // returns how many arrived. Blocks still queued are written first, so what
    // comes back is what the file will hold.
    int32_t readBack(int32_t offset, int32_t length, BlockBuffer& buffer);
    // Writes every queued block now, on the caller's thread.
    void drain();
    // Writes every queued block and ends the thread. Idempotent.
    void stop();

    // Lowest file offset a write failed at; -1 when none failed.
    int64_t failedOffset() const;

private:
    struct WriteItem {
        BlockBuffer data;
        int32_t offset = 0;
        int32_t length = 0;
    };

    void writerLoop();
    // Writes everything queued, then saves a requested state;
    // the lock must be held.
    void drainLocked();
    void writeQueueLocked();
    void recordFailureLocked(int64_t offset);
    // Starts the warmer unless it runs or cannot help; true when it started.
    bool startWarmingLocked();

    OwnedFile* file_;
    Warming warming_;
    // Started on the first slow write (at once for Warming::Always), where
    // the system takes the hint; stopped with the writer.
    std::unique_ptr<PageCacheWarmer> warmer_;
    bool stopping_ = false;
    // False once writerLoop has returned: nobody is left to make room.
    bool writing_ = false;
    std::deque<WriteItem> queue_;
    int64_t queuedBytes_ = 0;
    std::vector<BlockBuffer> spares_;
    int64_t failedOffset_ = -1;
    // The newest state asked for and not yet saved. Kept between requests, so
    // a request only copies into the lists the last one left.
    DownloadJob state_;
    std::u16string statePath_;
    bool stateRequested_ = false;
    mutable std::mutex lock_;
    std::condition_variable wakeUp_;
    std::condition_variable drained_;
    std::thread writerThread_;
};

}  // namespace veltrano

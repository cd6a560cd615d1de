#pragma once

#include "downloader/block_buffer.h"
#include "downloader/download_job.h"
#include "support/owned_file.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrano {

// Writes verified blocks into the open destination file on threads of its
// own, so the download thread never waits for the disk. One writer thread
// writes in batches of two or more blocks under the lock (a single queued
// block waits for a second one or for stop). A pool of several takes each
// block as it is queued and writes it outside the lock, so that the cost of
// the file's new pages in the page cache is paid on more than one core;
// writes to the same bytes still land in the order they were queued, and a
// state is saved only once every block queued before it is written.
//
// Every write and read is positioned and goes through the open file's own
// handle (OwnedFile::writeAt, readAt): on Windows nobody else may write the
// file meanwhile, and no second handle by name is ever needed. The writer
// never opens or closes the file; reading back happens under the writer's
// lock, once every queued block is written.
class DownloaderAsyncWriter {
public:
    // How a block reaches the file: file->writeAt unless given otherwise.
    using PositionedWrite = std::function<bool(int64_t offset, const uint8_t* data, size_t length)>;

    // With `writers` above 1, that many threads each write the next queued
    // block as soon as it is queued, outside the lock, at its own offset.
    explicit DownloaderAsyncWriter(OwnedFile* file, int writers = 1, PositionedWrite write = {});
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
        // In the order of enqueueWrite: a state is saved once every block
        // below its sequence is written, however the writers finish.
        uint64_t sequence = 0;
    };

    void writerLoop();
    void poolLoop();
    // Saves a requested state once every block queued before it is written.
    void saveIfDueLocked();
    // Writes everything queued, then saves a requested state;
    // the lock must be held.
    void drainLocked(std::unique_lock<std::mutex>& lock);
    void writeQueueLocked();
    void recordFailureLocked(int64_t offset);

    OwnedFile* file_;
    int writers_ = 1;
    PositionedWrite write_;
    bool stopping_ = false;
    // The writer threads not yet ended: when none is, nobody is left to make
    // room.
    int writing_ = 0;
    uint64_t nextSequence_ = 0;
    // Blocks of a lower sequence were queued before the requested state.
    uint64_t stateSequence_ = 0;
    // What the pool is writing outside the lock.
    struct InFlight {
        uint64_t sequence = 0;
        int64_t offset = 0;
        int64_t end = 0;
    };
    std::vector<InFlight> inFlight_;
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
    std::vector<std::thread> threads_;
};

}  // namespace veltrano

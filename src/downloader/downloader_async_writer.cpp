#include "downloader/downloader_async_writer.h"

#include <algorithm>
#include <utility>

namespace veltrano {

namespace {
// Finished buffers kept for reuse, so that the workers' next pieces are not
// new memory each (fresh pages cost a fault each on first touch).
constexpr size_t kMaxSpareBuffers = 8;
// Queued bytes beyond which enqueueWrite waits for the writer (two items are
// always let in, as the writer works in batches of two).
constexpr int64_t kMaxQueuedBytes = 4 * 1024 * 1024;
}  // namespace

DownloaderAsyncWriter::DownloaderAsyncWriter(OwnedFile* file, int writers, PositionedWrite write)
    : file_(file), writers_(std::max(1, writers)), write_(std::move(write)) {
    if (!write_ && file_)
        write_ = [file](int64_t offset, const uint8_t* data, size_t length) {
            return file->writeAt(offset, data, length);
        };
}

DownloaderAsyncWriter::~DownloaderAsyncWriter() { stop(); }

void DownloaderAsyncWriter::start() {
    std::unique_lock lock(lock_);
    if (!file_ || !file_->isOpen()) return;
    writing_ = writers_;
    for (int i = 0; i < writers_; ++i)
        threads_.emplace_back(
            writers_ > 1 ? &DownloaderAsyncWriter::poolLoop : &DownloaderAsyncWriter::writerLoop, this);
}

void DownloaderAsyncWriter::enqueueWrite(int32_t offset, int32_t length, BlockBuffer data) {
    std::unique_lock lock(lock_);
    // Blocks being written count as queued until they are in the file.
    drained_.wait(lock, [&] {
        return stopping_ || writing_ == 0 || queue_.size() + inFlight_.size() < 2 ||
               queuedBytes_ < kMaxQueuedBytes;
    });
    if (stopping_) return;
    queuedBytes_ += length;
    WriteItem item;
    item.data = std::move(data);
    item.offset = offset;
    item.length = length;
    item.sequence = nextSequence_++;
    queue_.push_back(std::move(item));
    if (writers_ > 1 || queue_.size() >= 2) wakeUp_.notify_one();
}

void DownloaderAsyncWriter::enqueueStateSave(const DownloadJob& job, const std::u16string& path) {
    std::unique_lock lock(lock_);
    if (stopping_) return;
    // Every block queued so far is written before this state is saved.
    state_ = job;
    statePath_ = path;
    stateRequested_ = true;
    stateSequence_ = nextSequence_;
}

BlockBuffer DownloaderAsyncWriter::takeSpareBuffer() {
    std::unique_lock lock(lock_);
    if (spares_.empty()) return {};
    BlockBuffer spare = std::move(spares_.back());
    spares_.pop_back();
    return spare;
}

int32_t DownloaderAsyncWriter::readBack(int32_t offset, int32_t length, BlockBuffer& buffer) {
    if (length <= 0) return 0;
    if (buffer.capacity < length) buffer = BlockBuffer::allocate(length);
    std::unique_lock lock(lock_);
    if (!file_ || !file_->isOpen()) return 0;
    drainLocked(lock);
    const int64_t got = file_->readAt(offset, buffer.data.get(), static_cast<size_t>(length));
    return got < 0 ? 0 : static_cast<int32_t>(got);
}

void DownloaderAsyncWriter::drain() {
    std::unique_lock lock(lock_);
    if (file_ && file_->isOpen()) drainLocked(lock);
}

void DownloaderAsyncWriter::stop() {
    {
        std::unique_lock lock(lock_);
        stopping_ = true;
        wakeUp_.notify_all();
        drained_.notify_all();
    }
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

int64_t DownloaderAsyncWriter::failedOffset() const {
    std::unique_lock lock(lock_);
    return failedOffset_;
}

void DownloaderAsyncWriter::writerLoop() {
    std::unique_lock lock(lock_);
    for (;;) {
        if (stopping_ && queue_.empty()) {
            drainLocked(lock);  // a state asked for after the last block
            break;
        }
        if (!stopping_ && queue_.size() < 2) wakeUp_.wait(lock);
        drainLocked(lock);
    }
    writing_ = 0;
    drained_.notify_all();
}

void DownloaderAsyncWriter::poolLoop() {
    std::unique_lock lock(lock_);
    for (;;) {
        saveIfDueLocked();
        if (queue_.empty()) {
            if (stopping_) break;
            wakeUp_.wait(lock);
            continue;
        }
        // Writes to the same bytes (a partial block dumped, then the whole
        // block) land in the order they were queued.
        const int64_t offset = queue_.front().offset, end = offset + queue_.front().length;
        if (std::any_of(inFlight_.begin(), inFlight_.end(),
                        [&](const InFlight& busy) { return busy.offset < end && offset < busy.end; })) {
            drained_.wait(lock);
            continue;
        }
        WriteItem item = std::move(queue_.front());
        queue_.pop_front();
        inFlight_.push_back({item.sequence, offset, end});
        lock.unlock();
        const bool written = write_(item.offset, item.data.data.get(), static_cast<size_t>(item.length));
        lock.lock();
        inFlight_.erase(std::find_if(inFlight_.begin(), inFlight_.end(),
                                     [&](const InFlight& busy) { return busy.sequence == item.sequence; }));
        queuedBytes_ -= item.length;
        if (!written) recordFailureLocked(item.offset);
        if (spares_.size() < kMaxSpareBuffers) spares_.push_back(std::move(item.data));
        drained_.notify_all();
    }
    if (--writing_ == 0) saveIfDueLocked();
    drained_.notify_all();
}

void DownloaderAsyncWriter::saveIfDueLocked() {
    if (!stateRequested_) return;
    if (!queue_.empty() && queue_.front().sequence < stateSequence_) return;
    for (const InFlight& busy : inFlight_)
        if (busy.sequence < stateSequence_) return;
    if (failedOffset_ < 0) state_.saveState(statePath_);
    stateRequested_ = false;
}

void DownloaderAsyncWriter::drainLocked(std::unique_lock<std::mutex>& lock) {
    if (!queue_.empty()) writeQueueLocked();
    // What the pool is writing outside the lock lands before anything is read.
    drained_.wait(lock, [&] { return inFlight_.empty(); });
    saveIfDueLocked();
}

void DownloaderAsyncWriter::writeQueueLocked() {
    while (!queue_.empty()) {
        WriteItem item = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= item.length;
        // A failed write must not count as saved: remember where it failed
        // and go on, so the other blocks still reach the file. A positioned
        // write keeps nothing back in a buffer, so its failure shows here.
        if (!write_(item.offset, item.data.data.get(), static_cast<size_t>(item.length)))
            recordFailureLocked(item.offset);
        if (spares_.size() < kMaxSpareBuffers) spares_.push_back(std::move(item.data));
    }
    drained_.notify_all();
}

void DownloaderAsyncWriter::recordFailureLocked(int64_t offset) {
    if (failedOffset_ < 0 || offset < failedOffset_) failedOffset_ = offset;
}

}  // namespace veltrano

#include "downloader/downloader_async_writer.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "support/diagnostic_log.h"

namespace veltrano {

namespace {
// Finished buffers kept for reuse, so that the workers' next pieces are not
// new memory each (fresh pages cost a fault each on first touch).
constexpr size_t kMaxSpareBuffers = 8;
// Queued bytes beyond which enqueueWrite waits for the writer (two items are
// always let in, as the writer works in batches of two).
constexpr int64_t kMaxQueuedBytes = 4 * 1024 * 1024;
// Writes shorter than this are not timed: their time says little about the
// pages'.
constexpr int32_t kTimedWriteBytes = 256 * 1024;

// Bytes per second of a write of `length` bytes that took `took`.
double writeRate(std::chrono::steady_clock::duration took, int32_t length) {
    const double seconds = std::chrono::duration<double>(took).count();
    return seconds > 0 ? static_cast<double>(length) / seconds : 1e18;
}
}  // namespace

DownloaderAsyncWriter::DownloaderAsyncWriter(OwnedFile* file, Warming warming)
    : file_(file), warming_(warming) {}

DownloaderAsyncWriter::~DownloaderAsyncWriter() { stop(); }

void DownloaderAsyncWriter::start() {
    std::unique_lock lock(lock_);
    writing_ = file_ && file_->isOpen();
    if (writing_ && warming_ == Warming::Always) startWarmingLocked();
    writerThread_ = std::thread(&DownloaderAsyncWriter::writerLoop, this);
}

void DownloaderAsyncWriter::enqueueWrite(int32_t offset, int32_t length, BlockBuffer data) {
    std::unique_lock lock(lock_);
    drained_.wait(
        lock, [&] { return stopping_ || !writing_ || queue_.size() < 2 || queuedBytes_ < kMaxQueuedBytes; });
    if (stopping_) return;
    queuedBytes_ += length;
    WriteItem item;
    item.data = std::move(data);
    item.offset = offset;
    item.length = length;
    queue_.push_back(std::move(item));
    // The connection that brought this block most likely brings the next
    // range of the file next.
    if (warmer_) warmer_->warm(static_cast<int64_t>(offset) + length, length);
    if (queue_.size() >= 2) wakeUp_.notify_one();
}

void DownloaderAsyncWriter::enqueueStateSave(const DownloadJob& job, const std::u16string& path) {
    std::unique_lock lock(lock_);
    if (stopping_) return;
    // Every block queued so far is written before this state is saved: the
    // writer drains the whole queue under the lock and saves afterwards.
    state_ = job;
    statePath_ = path;
    stateRequested_ = true;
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
    drainLocked();
    const int64_t got = file_->readAt(offset, buffer.data.get(), static_cast<size_t>(length));
    return got < 0 ? 0 : static_cast<int32_t>(got);
}

void DownloaderAsyncWriter::drain() {
    std::unique_lock lock(lock_);
    if (file_ && file_->isOpen()) drainLocked();
}

void DownloaderAsyncWriter::stop() {
    {
        std::unique_lock lock(lock_);
        stopping_ = true;
        wakeUp_.notify_one();
        drained_.notify_all();
    }
    if (writerThread_.joinable()) writerThread_.join();
    std::unique_lock lock(lock_);
    if (warmer_) warmer_->stop();
}

int64_t DownloaderAsyncWriter::failedOffset() const {
    std::unique_lock lock(lock_);
    return failedOffset_;
}

void DownloaderAsyncWriter::writerLoop() {
    std::unique_lock lock(lock_);
    if (!writing_) return;
    for (;;) {
        if (stopping_ && queue_.empty()) {
            drainLocked();  // a state asked for after the last block
            break;
        }
        if (!stopping_ && queue_.size() < 2) wakeUp_.wait(lock);
        drainLocked();
    }
    writing_ = false;
    drained_.notify_all();
}

void DownloaderAsyncWriter::drainLocked() {
    if (!queue_.empty()) writeQueueLocked();
    if (stateRequested_ && failedOffset_ < 0) state_.saveState(statePath_);
    stateRequested_ = false;
}

void DownloaderAsyncWriter::writeQueueLocked() {
    while (!queue_.empty()) {
        WriteItem item = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= item.length;
        // A failed write must not count as saved: remember where it failed
        // and go on, so the other blocks still reach the file. A positioned
        // write keeps nothing back in a buffer, so its failure shows here.
        const auto started = std::chrono::steady_clock::now();
        if (!file_->writeAt(item.offset, item.data.data.get(), static_cast<size_t>(item.length))) {
            recordFailureLocked(item.offset);
        } else if (!warmer_ && item.length >= kTimedWriteBytes) {
            const double rate = writeRate(std::chrono::steady_clock::now() - started, item.length);
            if (rate < static_cast<double>(kSlowWriteBytesPerSecond) && startWarmingLocked())
                logLine(
                    "writer: the block at byte %lld went into the file at %lld MiB/s: new pages are slow, "
                    "the next ranges are brought into the cache ahead",
                    static_cast<long long>(item.offset), static_cast<long long>(rate / 1048576));
        }
        if (spares_.size() < kMaxSpareBuffers) spares_.push_back(std::move(item.data));
    }
    drained_.notify_all();
}

bool DownloaderAsyncWriter::startWarmingLocked() {
    if (warmer_ || stopping_ || warming_ == Warming::Never || !OwnedFile::canPrefetch()) return false;
    try {
        warmer_ = std::make_unique<PageCacheWarmer>(file_);
    } catch (const std::system_error&) {
        // No thread to spare: the writer goes on as before, without asking again.
        warming_ = Warming::Never;
        return false;
    }
    return true;
}

void DownloaderAsyncWriter::recordFailureLocked(int64_t offset) {
    if (failedOffset_ < 0 || offset < failedOffset_) failedOffset_ = offset;
}

}  // namespace veltrano

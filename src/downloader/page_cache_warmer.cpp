#include "downloader/page_cache_warmer.h"

namespace veltrano {

namespace {
// Ranges waiting at most: a few per connection, so that the queue stays
// small and what it holds is still ahead of the writer.
constexpr size_t kMaxPending = 64;
}  // namespace

PageCacheWarmer::PageCacheWarmer(const OwnedFile* file) : file_(file) {
    thread_ = std::thread(&PageCacheWarmer::warmerLoop, this);
}

PageCacheWarmer::~PageCacheWarmer() { stop(); }

void PageCacheWarmer::warm(int64_t offset, int64_t length) {
    if (offset < 0 || length <= 0) return;
    {
        std::unique_lock lock(lock_);
        if (stopping_ || pending_.size() >= kMaxPending) return;
        pending_.emplace_back(offset, length);
    }
    wakeUp_.notify_one();
}

void PageCacheWarmer::stop() {
    {
        std::unique_lock lock(lock_);
        stopping_ = true;
        pending_.clear();
    }
    wakeUp_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void PageCacheWarmer::warmerLoop() {
    std::unique_lock lock(lock_);
    for (;;) {
        wakeUp_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        const auto [offset, length] = pending_.front();
        pending_.pop_front();
        lock.unlock();
        file_->prefetch(offset, length);
        lock.lock();
    }
}

}  // namespace veltrano

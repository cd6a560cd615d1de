#include "downloader/block_hasher.h"

#include "support/sha1.h"

namespace veltrano {

struct BlockHasher::Job {
    const uint8_t* data = nullptr;
    int32_t length = 0;
    bool finished = false;
    std::optional<std::string> hex;
};

BlockHasher::BlockHasher() : thread_(&BlockHasher::run, this) {}

BlockHasher::~BlockHasher() {
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        for (auto& job : queue_) job->finished = true;
        queue_.clear();
    }
    changed_.notify_all();
    thread_.join();
}

std::shared_ptr<BlockHasher::Job> BlockHasher::submit(const uint8_t* data, int32_t length) {
    auto job = std::make_shared<Job>();
    job->data = data;
    job->length = length;
    {
        std::unique_lock lock(mutex_);
        queue_.push_back(job);
    }
    changed_.notify_all();
    return job;
}

bool BlockHasher::isFinished(const std::shared_ptr<Job>& job) {
    std::unique_lock lock(mutex_);
    return job->finished;
}

std::optional<std::string> BlockHasher::take(const std::shared_ptr<Job>& job) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return job->finished; });
    return std::move(job->hex);
}

void BlockHasher::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        std::shared_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        std::optional<std::string> hex;
        try {
            hex = sha1Hex(job->data, job->length);
        } catch (...) {
            // Left to the verification step, which hashes the block itself.
        }
        lock.lock();
        job->hex = std::move(hex);
        job->finished = true;
        changed_.notify_all();
    }
}

}  // namespace veltrano

/*
 * Hashes submitted jobs one at a time on a single thread, first in, first out. One mutex guards
 * the queue, the stop flag and each job's result, and one condition variable signals both new work
 * and finished jobs. Pieces sharing a stream must be submitted in block order, because each update
 * continues the same digest.
 */
#include "downloader/block_hasher.h"

namespace veltrano {

BlockHasher::BlockHasher() : thread_(&BlockHasher::run, this) {}

BlockHasher::~BlockHasher() {
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        // Dropped jobs count as finished without a digest text, so a wait() on one can return.
        for (auto& job : queue_) job->finished = true;
        queue_.clear();
    }
    changed_.notify_all();
    thread_.join();
}

void BlockHasher::submit(const std::shared_ptr<Job>& job) {
    {
        std::unique_lock lock(mutex_);
        queue_.push_back(job);
    }
    changed_.notify_all();
}

bool BlockHasher::isFinished(const Job& job) const {
    std::unique_lock lock(mutex_);
    return job.finished;
}

void BlockHasher::wait(const Job& job) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return job.finished; });
}

void BlockHasher::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        std::shared_ptr<Job> job = std::move(queue_.front());
        queue_.pop_front();
        // Hashing runs unlocked, so submit() and isFinished() need not wait for it.
        lock.unlock();
        std::optional<std::string> hex;
        try {
            if (job->stream) {
                job->stream->update(job->buffer.data.get(), static_cast<size_t>(job->length));
                if (job->lastPiece) hex = job->stream->finishHex();
            } else {
                hex = sha1Hex(job->buffer.data.get(), job->length);
            }
        } catch (...) {
            // Without a text, a whole block is hashed by the verification
            // step itself; a block in pieces is fetched again.
        }
        lock.lock();
        job->hex = std::move(hex);
        job->finished = true;
        changed_.notify_all();
    }
}

}  // namespace veltrano

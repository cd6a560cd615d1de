#include "downloader/block_hasher.h"

#include "downloader/download_job.h"

namespace veltrano {

BlockDigestKind blockDigestKind(const DownloadJob& job) {
    return job.blockSha256s().empty() ? BlockDigestKind::Sha1 : BlockDigestKind::Sha256;
}

std::string expectedBlockDigest(const DownloadJob& job, int32_t b) {
    return blockDigestKind(job) == BlockDigestKind::Sha256 ? job.blockSha256(b) : job.blockHash(b);
}

const char* blockDigestName(const DownloadJob& job) {
    return blockDigestKind(job) == BlockDigestKind::Sha256 ? "SHA-256" : "SHA-1";
}

std::string blockDigestHex(BlockDigestKind kind, const void* data, int32_t length) {
    if (kind == BlockDigestKind::Sha256) return sha256Hex(data, length < 0 ? 0 : static_cast<size_t>(length));
    return sha1Hex(data, length);
}

BlockDigestStream::BlockDigestStream(BlockDigestKind kind) {
    if (kind == BlockDigestKind::Sha256)
        sha256_.emplace();
    else
        sha1_.emplace();
}

void BlockDigestStream::update(const void* data, size_t length) {
    if (sha256_)
        sha256_->update(data, length);
    else
        sha1_->update(data, length);
}

std::string BlockDigestStream::finishHex() { return sha256_ ? sha256_->finishHex() : sha1_->finishHex(); }

BlockHasher::BlockHasher(BlockDigestKind kind) : kind_(kind), thread_(&BlockHasher::run, this) {}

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
        lock.unlock();
        std::optional<std::string> hex;
        try {
            if (job->stream) {
                job->stream->update(job->buffer.data.get(), static_cast<size_t>(job->length));
                if (job->lastPiece) hex = job->stream->finishHex();
            } else {
                hex = blockDigestHex(kind_, job->buffer.data.get(), job->length);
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

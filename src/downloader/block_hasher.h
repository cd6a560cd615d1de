#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace veltrano {

// Computes the SHA-1 text of fully received blocks on a thread of its own,
// while the download thread goes on receiving other blocks; the verification
// step then only collects the text. Purely a speed-up: a block without a
// result is hashed by the verification step itself.
//
// The bytes of a submitted block must stay untouched until its result has
// been taken or dropped; destroying the hasher finishes the running job and
// drops the rest, so it must go before the buffers it was given.
class BlockHasher {
public:
    struct Job;

    BlockHasher();
    ~BlockHasher();
    BlockHasher(const BlockHasher&) = delete;
    BlockHasher& operator=(const BlockHasher&) = delete;

    // Starts hashing `length` bytes at `data`; the handle collects the result.
    std::shared_ptr<Job> submit(const uint8_t* data, int32_t length);
    // True once the job's text is there (or the job was dropped).
    bool isFinished(const std::shared_ptr<Job>& job);
    // Waits for the job and gives its text; empty when the job was dropped.
    std::optional<std::string> take(const std::shared_ptr<Job>& job);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace veltrano

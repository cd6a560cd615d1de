#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "downloader/block_buffer.h"
#include "support/sha1.h"

namespace veltrano {

// Computes SHA-1 digests of received bytes on a thread of its own, while the
// download thread goes on receiving; the verification step then only
// compares the text. A block comes as one piece, or, when it is larger than
// one receive buffer, as several pieces in order that continue one digest.
// Jobs are done in the order they were submitted.
//
// A job owns its bytes until it has finished; destroying the hasher finishes
// the running job and drops the rest.
class BlockHasher {
public:
    struct Job {
        BlockBuffer buffer;
        int32_t length = 0;
        // The block the bytes belong to, and where in it they start.
        int32_t block = -1;
        int32_t offsetInBlock = 0;
        // A block received in pieces: its digest so far, continued by this
        // piece; empty for a block received whole.
        std::shared_ptr<Sha1Stream> stream;
        // The block's last piece: the job gives the digest text.
        bool lastPiece = true;

        // Set by the hasher. hex: the block's digest text, for a last piece;
        // empty when the job was dropped or failed.
        bool finished = false;
        std::optional<std::string> hex;
    };

    BlockHasher();
    ~BlockHasher();
    BlockHasher(const BlockHasher&) = delete;
    BlockHasher& operator=(const BlockHasher&) = delete;

    void submit(const std::shared_ptr<Job>& job);
    // True once the job is done (or dropped); its fields are then the caller's.
    bool isFinished(const Job& job) const;
    // Waits until the job is done (or dropped).
    void wait(const Job& job);

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace veltrano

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
#include "support/sha256.h"

namespace veltrano {

class DownloadJob;

// The digest blocks are checked by: SHA-256 when the reply gave them, else
// SHA-1 (the blocks of a reply that has no SHA-256).
enum class BlockDigestKind { Sha1, Sha256 };

BlockDigestKind blockDigestKind(const DownloadJob& job);
// The digest text block b must match, of the job's kind; empty when b is
// not a block of the job.
std::string expectedBlockDigest(const DownloadJob& job, int32_t b);
// "SHA-256" or "SHA-1", as messages name the job's kind.
const char* blockDigestName(const DownloadJob& job);
// The digest text of `length` bytes.
std::string blockDigestHex(BlockDigestKind kind, const void* data, int32_t length);

// A block's digest over bytes that arrive in pieces.
class BlockDigestStream {
public:
    explicit BlockDigestStream(BlockDigestKind kind);
    void update(const void* data, size_t length);
    // The digest text of everything given so far; the stream starts over.
    std::string finishHex();

private:
    std::optional<Sha1Stream> sha1_;
    std::optional<Sha256Stream> sha256_;
};

// Computes the digests (of the job's kind) of received bytes on a thread of its own, while the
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
        std::shared_ptr<BlockDigestStream> stream;
        // The block's last piece: the job gives the digest text.
        bool lastPiece = true;

        // Set by the hasher. hex: the block's digest text, for a last piece;
        // empty when the job was dropped or failed.
        bool finished = false;
        std::optional<std::string> hex;
    };

    explicit BlockHasher(BlockDigestKind kind = BlockDigestKind::Sha1);
    ~BlockHasher();
    BlockHasher(const BlockHasher&) = delete;
    BlockHasher& operator=(const BlockHasher&) = delete;

    BlockDigestKind kind() const { return kind_; }
    void submit(const std::shared_ptr<Job>& job);
    // True once the job is done (or dropped); its fields are then the caller's.
    bool isFinished(const Job& job) const;
    // Waits until the job is done (or dropped).
    void wait(const Job& job);

private:
    void run();

    const BlockDigestKind kind_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace veltrano

#pragma once

#include <chrono>
#include <cstdint>

#include "support/awake_clock.h"

namespace veltrano {

// How far a whole download may go without progress, across all its servers.
struct DownloadBoundLimits {
    // This long without progress ends the download.
    std::chrono::milliseconds withoutProgress{std::chrono::minutes(2)};
    // Changes to the next server within one download; one more ends it.
    int serverChanges = 16;
};

// Bounds one download as a whole, so that mirrors that stall, trickle or fail
// one after another cannot keep it going without end. Progress is a verified
// block, or block data received to the length of one block since the last
// progress: a slow link whose first blocks take longer than the limit still
// progresses, a trickle of a few bytes a second does not.
//
// The download thread reports verified blocks and received bytes, asks
// expired() while it waits for transfers and before it moves on to the next
// server, and takeServerChange() before each change. A download that ends so
// keeps every verified block on disk for a later run. Download thread only.
class DownloadBound {
public:
    // Stops while the computer sleeps: a run resumes when it wakes.
    using Clock = AwakeClock;

    explicit DownloadBound(DownloadBoundLimits limits = {}, int32_t blockSize = 0,
                           Clock::time_point start = Clock::now());

    void blockVerified(Clock::time_point now);
    // Body bytes of blocks as they arrive; counted as progress by expired().
    void bytesReceived(int64_t bytes) { received_ += bytes; }
    // No progress for longer than the limit.
    bool expired(Clock::time_point now);
    // Counts one change to the next server; false when the limit allows no
    // more (the change is then not made).
    bool takeServerChange();

    const DownloadBoundLimits& limits() const { return limits_; }

private:
    DownloadBoundLimits limits_;
    int64_t blockSize_;
    Clock::time_point lastProgress_;
    // Bytes received since lastProgress_.
    int64_t received_ = 0;
    int serverChanges_ = 0;
};

}  // namespace veltrano

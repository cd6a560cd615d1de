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
    // A server that answers but brings no verified block for this long is
    // left while another server remains, however many bytes it sends.
    std::chrono::milliseconds mirrorWithoutVerifiedBlock{std::chrono::seconds(30)};
};

// Bounds one download as a whole, so that mirrors that stall, trickle or fail
// one after another cannot keep it going without end. Progress is a verified
// block, or block data received to the length of one block since the last
// progress: a slow link whose first blocks take longer than the limit still
// progresses, a trickle of a few bytes a second does not. Received bytes
// count only until a block fails its digest: then the time runs from the last
// verified block again, so a server that sends a block's worth of garbage now
// and then keeps nothing going.
//
// Each attempt on one server has a bound of its own, shorter, that counts
// verified blocks only, and only while another server remains: a mirror that
// trickles is left for the next long before the whole download's bound.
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
    // A received block failed its digest: the bytes received so far were no
    // progress.
    void blockFailed();
    // Body bytes of blocks as they arrive; counted as progress by expired().
    void bytesReceived(int64_t bytes) { received_ += bytes; }
    // No progress for longer than the limit.
    bool expired(Clock::time_point now);
    // An attempt on a server begins; `otherServerRemains` says whether the
    // mirror's bound applies to it.
    void attemptStarted(Clock::time_point now, bool otherServerRemains);
    // The attempt's server has brought no verified block for longer than the
    // mirror's bound, which applies.
    bool mirrorExpired(Clock::time_point now) const;
    // Counts one change to the next server; false when the limit allows no
    // more (the change is then not made).
    bool takeServerChange();

    const DownloadBoundLimits& limits() const { return limits_; }

private:
    DownloadBoundLimits limits_;
    int64_t blockSize_;
    Clock::time_point lastProgress_;
    Clock::time_point lastVerified_;
    // The current attempt's start or its last verified block, and whether
    // the mirror's bound applies to it.
    Clock::time_point attemptProgress_;
    bool mirrorBounded_ = false;
    // Bytes received since lastProgress_.
    int64_t received_ = 0;
    int serverChanges_ = 0;
};

}  // namespace veltrano

/*
 * Tracks progress as time stamps plus a byte count, and compares them with the limits when asked.
 * Verified blocks move every stamp; received bytes move only the download-wide one, inside
 * expired().
 */
#include "downloader/download_bound.h"

#include <algorithm>

namespace veltrano {

DownloadBound::DownloadBound(DownloadBoundLimits limits, int32_t blockSize, Clock::time_point start)
    : limits_(limits),
      blockSize_(std::max<int64_t>(1, blockSize)),
      lastProgress_(start),
      lastVerified_(start),
      attemptProgress_(start) {}

void DownloadBound::blockVerified(Clock::time_point now) {
    lastProgress_ = now;
    lastVerified_ = now;
    attemptProgress_ = now;
    received_ = 0;
}

void DownloadBound::blockFailed() {
    // Takes back progress credited for bytes alone; attemptProgress_ never had any.
    lastProgress_ = lastVerified_;
    received_ = 0;
}

void DownloadBound::attemptStarted(Clock::time_point now, bool otherServerRemains) {
    attemptProgress_ = now;
    mirrorBounded_ = otherServerRemains;
}

bool DownloadBound::mirrorExpired(Clock::time_point now) const {
    return mirrorBounded_ && now - attemptProgress_ > limits_.mirrorWithoutVerifiedBlock;
}

bool DownloadBound::expired(Clock::time_point now) {
    // Credit is dated at this call, not at arrival, and any surplus is dropped: 2500 bytes with
    // blocks of 1000 count once.
    if (received_ >= blockSize_) {
        lastProgress_ = now;
        received_ = 0;
    }
    return now - lastProgress_ > limits_.withoutProgress;
}

bool DownloadBound::takeServerChange() {
    if (serverChanges_ >= limits_.serverChanges) return false;
    ++serverChanges_;
    return true;
}

}  // namespace veltrano

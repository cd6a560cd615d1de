/*
 * Keeps the clock and counters that end a download after too long without progress or too many
 * server changes.
 */
#include "downloader/download_bound.h"

#include <algorithm>

namespace veltrano {

DownloadBound::DownloadBound(DownloadBoundLimits limits, int32_t blockSize, Clock::time_point start)
    : limits_(limits), blockSize_(std::max<int64_t>(1, blockSize)), lastProgress_(start) {}

void DownloadBound::blockVerified(Clock::time_point now) {
    lastProgress_ = now;
    received_ = 0;
}

bool DownloadBound::expired(Clock::time_point now) {
    // Runs before the time check, so a full block's worth of bytes restarts the clock first.
    if (received_ >= blockSize_) blockVerified(now);
    return now - lastProgress_ > limits_.withoutProgress;
}

bool DownloadBound::takeServerChange() {
    if (serverChanges_ >= limits_.serverChanges) return false;
    ++serverChanges_;
    return true;
}

}  // namespace veltrano

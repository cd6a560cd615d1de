#include "downloader/span_sizing.h"

#include <algorithm>
#include <cmath>

namespace veltrano {

int32_t spanBlocks(const SpanInputs& in) {
    if (in.run <= 1 || in.blockSize <= 0) return 1;
    const auto shareOf = [](int64_t blocks, int64_t among) {
        blocks = std::max<int64_t>(1, blocks);
        among = std::max<int64_t>(1, among);
        return (blocks + among - 1) / among;
    };
    // The last blocks, fewer than the connections, go one to a request once
    // the first requests (those that divide the file) have ended: the
    // connections busy then will be idle soon, and a request of several of
    // the last blocks would end the download alone.
    if (in.pendingBlocks <= in.connections && in.bytesPerSecond > 0) return 1;
    const int64_t share = std::min(shareOf(in.outstandingBlocks, in.connections),
                                   shareOf(in.pendingBlocks, in.idleConnections));
    const int64_t byBytes = std::max<int64_t>(1, kMostSpanBytes / in.blockSize);
    const int64_t most = std::min({share, byBytes, static_cast<int64_t>(in.run)});

    int64_t wanted = most;
    if (in.bytesPerSecond > 0 && in.roundTripSeconds > 0) {
        const double bytes = in.bytesPerSecond * in.roundTripSeconds * kRoundTripsPerSpan;
        wanted = static_cast<int64_t>(std::min(std::ceil(bytes / in.blockSize), 1e9));
    }
    return static_cast<int32_t>(std::clamp<int64_t>(wanted, 1, std::max<int64_t>(1, most)));
}

}  // namespace veltrano

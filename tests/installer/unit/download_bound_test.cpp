// How long a whole download may go without progress, and how many times it
// may change servers.
#include "downloader/download_bound.h"

#include <gtest/gtest.h>

#include <chrono>

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using Clock = DownloadBound::Clock;

constexpr int32_t kBlock = 1000;

TEST(DownloadBound, ExpiresOnlyAfterTheLimitWithoutProgress) {
    const Clock::time_point start{};
    DownloadBound bound({.withoutProgress = 120s, .serverChanges = 16}, kBlock, start);
    EXPECT_FALSE(bound.expired(start + 120s));
    EXPECT_TRUE(bound.expired(start + 121s));

    // A verified block starts the time anew.
    bound.blockVerified(start + 100s);
    EXPECT_FALSE(bound.expired(start + 219s));
    EXPECT_TRUE(bound.expired(start + 221s));
}

// A slow link whose blocks take longer than the limit still progresses: a
// block's length received counts. A trickle does not.
TEST(DownloadBound, ReceivedBlockLengthCountsAsProgress) {
    const Clock::time_point start{};
    DownloadBound bound({.withoutProgress = 10s, .serverChanges = 16}, kBlock, start);
    bound.bytesReceived(kBlock - 1);
    EXPECT_FALSE(bound.expired(start + 9s));
    EXPECT_TRUE(bound.expired(start + 11s));

    DownloadBound slow({.withoutProgress = 10s, .serverChanges = 16}, kBlock, start);
    slow.bytesReceived(kBlock / 2);
    EXPECT_FALSE(slow.expired(start + 5s));
    slow.bytesReceived(kBlock / 2);
    EXPECT_FALSE(slow.expired(start + 9s));  // progress, noted now
    EXPECT_FALSE(slow.expired(start + 18s));
    EXPECT_TRUE(slow.expired(start + 20s));
}

TEST(DownloadBound, AllowsTheSetNumberOfServerChanges) {
    for (const int changes : {0, 1, 16}) {
        DownloadBound bound({.withoutProgress = 120s, .serverChanges = changes}, kBlock);
        for (int i = 0; i < changes; ++i) EXPECT_TRUE(bound.takeServerChange()) << i << " of " << changes;
        EXPECT_FALSE(bound.takeServerChange()) << changes;
        EXPECT_FALSE(bound.takeServerChange()) << changes;
    }
}

}  // namespace
}  // namespace veltrano

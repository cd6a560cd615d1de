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

// A block's worth of bytes that then fails its digest was no progress: the
// time runs from the last verified block, so garbage sent now and then keeps
// nothing going.
TEST(DownloadBound, BytesThatFailTheirDigestAreNoProgress) {
    const Clock::time_point start{};
    DownloadBound bound({.withoutProgress = 10s, .serverChanges = 16}, kBlock, start);
    bound.bytesReceived(kBlock);
    EXPECT_FALSE(bound.expired(start + 8s));  // counted for now
    bound.blockFailed();
    EXPECT_TRUE(bound.expired(start + 11s));

    DownloadBound verified({.withoutProgress = 10s, .serverChanges = 16}, kBlock, start);
    verified.blockVerified(start + 5s);
    verified.bytesReceived(kBlock);
    EXPECT_FALSE(verified.expired(start + 14s));
    verified.blockFailed();
    EXPECT_FALSE(verified.expired(start + 15s));
    EXPECT_TRUE(verified.expired(start + 16s));
}

// A mirror's own bound counts verified blocks only, from its attempt's start,
// and only while another server remains.
TEST(DownloadBound, MirrorIsBoundedByVerifiedBlocksWhileAnotherServerRemains) {
    const Clock::time_point start{};
    DownloadBoundLimits limits;
    limits.mirrorWithoutVerifiedBlock = 3s;
    DownloadBound bound(limits, kBlock, start);
    bound.attemptStarted(start + 10s, true);
    bound.bytesReceived(100 * kBlock);
    EXPECT_FALSE(bound.expired(start + 12s));
    EXPECT_FALSE(bound.mirrorExpired(start + 13s));
    EXPECT_TRUE(bound.mirrorExpired(start + 14s)) << "however many bytes came";
    bound.blockVerified(start + 13s);
    EXPECT_FALSE(bound.mirrorExpired(start + 16s));
    EXPECT_TRUE(bound.mirrorExpired(start + 17s));

    bound.attemptStarted(start + 20s, false);
    EXPECT_FALSE(bound.mirrorExpired(start + 100s)) << "the last server has the whole bound alone";
}

// The product's bounds: a trickling first mirror is left within half a
// minute, so that the second one installs well within a minute; the whole
// download may go two minutes without progress.
TEST(DownloadBound, DefaultsLeaveATricklingMirrorWithinHalfAMinute) {
    const DownloadBoundLimits limits;
    EXPECT_EQ(limits.mirrorWithoutVerifiedBlock, 30s);
    EXPECT_EQ(limits.withoutProgress, 120s);
    EXPECT_EQ(limits.serverChanges, 16);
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

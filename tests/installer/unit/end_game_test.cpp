// What an idle connection does at the end of a download: take over the
// blocks a late request has not begun, ask a second time for a block a
// stalled connection is still bringing, or nothing while every request keeps
// its pace.
#include "downloader/end_game.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrano {
namespace {

constexpr int32_t kMiB = 1 << 20;
constexpr double kPace = 8e6;  // bytes per second, every connection's
constexpr double kRoundTrip = 0.05;

// A request on blocks block..last that has received `received` bytes at
// the common pace and then been silent for `silent` seconds.
EndGameSpan span(int32_t block, int32_t last, int64_t blockBytesLeft, int64_t received, double silent = 0) {
    EndGameSpan s;
    s.running = true;
    s.block = block;
    s.last = last;
    s.blockBytesLeft = blockBytesLeft;
    s.received = received;
    s.secondsSinceFirstByte = static_cast<double>(received) / kPace + silent;
    s.secondsSinceLastByte = silent;
    s.secondsSinceRequest = s.secondsSinceFirstByte + kRoundTrip;
    s.bytesPerSecond = kPace;
    s.roundTripSeconds = kRoundTrip;
    return s;
}

EndGameSpan pieces(EndGameSpan s) {
    s.wholeBlock = false;
    return s;
}

EndGameSpan twinned(EndGameSpan s) {
    s.twinned = true;
    return s;
}

// A connection whose first answer came late: it has bytes, but too few
// and too recent for a pace of its own, and nothing measured before.
EndGameSpan lateStart(int32_t block, int32_t last) {
    EndGameSpan s = span(block, last, kMiB - 65536, 65536);
    s.secondsSinceFirstByte = 0.008;
    s.secondsSinceRequest = 1.1;
    s.bytesPerSecond = 0;
    s.roundTripSeconds = 0;
    return s;
}

// A request that has had no answer at all for `waited` seconds.
EndGameSpan noAnswer(int32_t block, int32_t last, double waited) {
    EndGameSpan s = span(block, last, kMiB, 0);
    s.secondsSinceFirstByte = 0;
    s.secondsSinceRequest = waited;
    return s;
}

struct EndGameCase {
    const char* name;
    std::vector<EndGameSpan> spans;
    int32_t idleConnections;
    EndGameMove::Kind kind;
    int32_t victim;
    int32_t first;
};

class EndGamePlan : public ::testing::TestWithParam<EndGameCase> {};

TEST_P(EndGamePlan, Table) {
    const EndGameCase& c = GetParam();
    const EndGameMove move = planEndGame(c.spans, EndGameIdle{kPace, kRoundTrip}, kMiB, c.idleConnections);
    EXPECT_EQ(move.kind, c.kind);
    if (c.kind != EndGameMove::Kind::None) {
        EXPECT_EQ(move.victim, c.victim);
        EXPECT_EQ(move.first, c.first);
    }
}

using Kind = EndGameMove::Kind;

INSTANTIATE_TEST_SUITE_P(
    Cases, EndGamePlan,
    ::testing::Values(
        // Requests that keep their pace and are nearly done are left alone:
        // a new request would not bring their bytes sooner.
        EndGameCase{"LastBlocksOnPaceAreLeftAlone",
                    {span(10, 10, kMiB / 4, 3 * kMiB), span(20, 20, kMiB / 8, 5 * kMiB)},
                    10,
                    Kind::None,
                    -1,
                    -1},
        EndGameCase{"NothingRunsNothingToDo", {EndGameSpan{}, EndGameSpan{}}, 12, Kind::None, -1, -1},
        // A span with blocks not begun: with one idle connection the later
        // half goes to it; with many, all but the share the request keeps.
        EndGameCase{"OneIdleTakesTheLaterHalf", {span(0, 6, kMiB / 2, kMiB / 2)}, 1, Kind::Split, 0, 4},
        EndGameCase{
            "ManyIdleTakeEveryBlockNotBegun", {span(0, 6, kMiB / 2, kMiB / 2)}, 11, Kind::Split, 0, 1},
        // Of several spans, the one that would end last is split.
        EndGameCase{"LatestSpanIsSplitFirst",
                    {span(0, 2, kMiB / 2, kMiB / 2), span(10, 17, kMiB / 2, kMiB / 2, 0.3)},
                    2,
                    Kind::Split,
                    1,
                    13},
        // One block left after the current one, which is nearly done: the
        // request brings it sooner than a new one would.
        EndGameCase{"NextBlockOfAQuickRequestStays", {span(4, 5, 10000, 4 * kMiB)}, 11, Kind::None, -1, -1},
        // A request whose first answer came a second late has no pace of its
        // own yet: it is judged at the other connections' pace.
        EndGameCase{"LateStartedSpanIsSplit", {lateStart(16, 23)}, 9, Kind::Split, 0, 17},
        // Its last block only: a stalled body is asked for a second time...
        EndGameCase{"StalledLastBlockIsAskedForTwice",
                    {span(7, 7, kMiB / 2, 4 * kMiB, 0.6), span(9, 9, kMiB / 4, 4 * kMiB)},
                    10,
                    Kind::Duplicate,
                    0,
                    7},
        // ... as is a request that never had an answer...
        EndGameCase{"UnansweredLastBlockIsAskedForTwice", {noAnswer(3, 3, 1.5)}, 11, Kind::Duplicate, 0, 3},
        // ... but never a third time, nor a block received in pieces (its
        // pieces are written as they come, so two copies cannot be told apart).
        EndGameCase{"TwinnedBlockNotAskedForAgain",
                    {twinned(span(7, 7, kMiB / 2, 4 * kMiB, 0.6))},
                    10,
                    Kind::None,
                    -1,
                    -1},
        EndGameCase{"BlockInPiecesNotAskedForTwice",
                    {pieces(span(7, 7, kMiB / 2, 4 * kMiB, 0.6))},
                    10,
                    Kind::None,
                    -1,
                    -1},
        // A split costs no second copy, so it comes first.
        EndGameCase{"SplitBeforeSecondCopy",
                    {span(7, 7, kMiB / 2, 4 * kMiB, 0.6), span(30, 33, kMiB / 2, kMiB / 2)},
                    10,
                    Kind::Split,
                    1,
                    31}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EndGameEstimate, StallIsExpectedToLastAsLongAgain) {
    const EndGameSpan onPace = span(0, 0, kMiB / 2, kMiB / 2);
    const EndGameSpan stalled = span(0, 0, kMiB / 2, kMiB / 2, 0.4);
    EXPECT_NEAR(secondsToReceive(onPace, kMiB / 2), 0.5 * kMiB / kPace, 1e-6);
    EXPECT_GT(secondsToReceive(stalled, kMiB / 2), 0.4 + 0.5 * kMiB / kPace * 0.9);
    // A short pause in a paced body is not a stall.
    const EndGameSpan paused = span(0, 0, kMiB / 2, kMiB / 2, 0.01);
    EXPECT_LT(secondsToReceive(paused, kMiB / 2), 0.1);
}

}  // namespace
}  // namespace veltrano

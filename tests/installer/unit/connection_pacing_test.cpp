// ConnectionPacing's judgement of refused requests and its waits, and the
// reading of Retry-After values.
#include "downloader/connection_pacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionPacing::Clock;
using Verdict = ConnectionPacing::Verdict;

struct JudgeCase {
    const char* name;
    int32_t receiving;
    int32_t pending;
    Verdict verdict;
    int32_t allowedAfter;  // of 12 workers, 3 refused
};

// A failure names its case.
void PrintTo(const JudgeCase& c, std::ostream* out) { *out << c.name; }

class PacingJudge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(PacingJudge, RefusalsAreJudgedByTheOtherConnections) {
    const JudgeCase& c = GetParam();
    ConnectionPacing pacing(12);
    const auto now = Clock::now();
    for (int32_t worker : {2, 5, 9}) pacing.refused(worker, 503, -1);

    EXPECT_EQ(pacing.judge(c.receiving, c.pending, now), c.verdict);
    EXPECT_EQ(pacing.allowedConnections(), c.allowedAfter);
    // Refused workers wait either way: for a judgement, or for their back-off.
    EXPECT_TRUE(pacing.mustWait(5, now));
    EXPECT_FALSE(pacing.mustWait(4, now));
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, PacingJudge,
    ::testing::Values(JudgeCase{"OthersReceiveLimitMet", 4, 5, Verdict::LimitMet, 4},
                      JudgeCase{"NoneReceivesSomeAwaitAnswer", 0, 9, Verdict::Undecided, 12},
                      JudgeCase{"NoneReceivesNoneAwaits", 0, 0, Verdict::AllRefused, 12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionPacing, BackOffDoublesUpToItsLongestAndStartsOverOnAnAcceptedBlock) {
    ConnectionPacing pacing(4);
    auto now = Clock::now();
    std::vector<std::chrono::milliseconds> waits;
    for (int refusal = 0; refusal < 7; ++refusal) {
        pacing.started(1);
        pacing.refused(1, 429, -1);
        ASSERT_EQ(pacing.judge(2, 0, now), Verdict::LimitMet);
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pacing.retryAt(1) - now));
        EXPECT_TRUE(pacing.mustWait(1, now + waits.back() - 1ms));
        EXPECT_FALSE(pacing.mustWait(1, now + waits.back()));
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));

    pacing.accepted(1);
    pacing.started(1);
    pacing.refused(1, 503, -1);
    pacing.judge(2, 0, now);
    EXPECT_EQ(pacing.retryAt(1) - now, 1s);
}

// A connection is opened anew only once it is late beyond the floor and the
// other connections' handshakes, a bounded number of times until one of the
// worker's requests is answered whole.
TEST(ConnectionPacing, LateHandshakeIsRetriedBoundedly) {
    ConnectionPacing pacing(2);
    const auto floor = ConnectionPacing::kLeastHandshakeWait;
    EXPECT_FALSE(pacing.retryLateHandshake(0, floor - 1ms, 0ms)) << "below the floor";
    EXPECT_FALSE(pacing.retryLateHandshake(0, floor + 1ms, floor)) << "within three of the slowest";
    EXPECT_FALSE(pacing.retryLateHandshake(5, floor + 1ms, 0ms)) << "no such worker";
    for (int k = 0; k < ConnectionPacing::kMostHandshakeRetries; ++k)
        EXPECT_TRUE(pacing.retryLateHandshake(0, 3 * floor + 1ms, floor)) << k;
    EXPECT_FALSE(pacing.retryLateHandshake(0, 10s, 0ms)) << "retries are bounded";
    EXPECT_TRUE(pacing.retryLateHandshake(1, floor, 0ms)) << "each worker has its own";
    pacing.accepted(0);
    EXPECT_TRUE(pacing.retryLateHandshake(0, floor, 0ms)) << "an answered request starts over";
}

TEST(ConnectionPacing, RetryAfterIsHonouredUpToItsBound) {
    ConnectionPacing pacing(3);
    const auto now = Clock::now();
    pacing.refused(0, 503, 7);
    pacing.refused(1, 503, 3600);
    ASSERT_EQ(pacing.judge(1, 0, now), Verdict::LimitMet);
    EXPECT_EQ(pacing.retryAt(0) - now, 7s);
    EXPECT_EQ(pacing.retryAt(1) - now, ConnectionPacing::kLongestRetryAfter);
    EXPECT_EQ(pacing.nextRetry(now), now + 7s);
    EXPECT_EQ(pacing.nextRetry(now + 7s), now + ConnectionPacing::kLongestRetryAfter);
    // The limit only ever goes down within an attempt.
    pacing.refused(2, 503, -1);
    pacing.judge(2, 0, now);
    EXPECT_EQ(pacing.allowedConnections(), 1);
}

struct RetryAfterCase {
    const char* value;
    int64_t expected;
};

TEST(RetryAfterSeconds, ReadsSecondsAndDates) {
    // 1445412480 is Wed, 21 Oct 2015 07:28:00 GMT.
    constexpr int64_t kNow = 1445412480 - 90;
    for (const RetryAfterCase& c :
         {RetryAfterCase{"120", 120}, RetryAfterCase{" 5\t", 5}, RetryAfterCase{"0", 0},
          RetryAfterCase{"99999999999999999999", 999999999},
          RetryAfterCase{"Wed, 21 Oct 2015 07:28:00 GMT", 90},
          RetryAfterCase{"Tue, 20 Oct 2015 07:28:00 GMT", 0}, RetryAfterCase{"", -1},
          RetryAfterCase{"-5", -1}, RetryAfterCase{"soon", -1}}) {
        EXPECT_EQ(retryAfterSeconds(c.value, kNow), c.expected) << '"' << c.value << '"';
    }
}

}  // namespace
}  // namespace veltrano

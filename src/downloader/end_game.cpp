#include "downloader/end_game.h"

#include <algorithm>

namespace veltrano {

namespace {

// A move must promise at least this much sooner an end: below it, the cost
// of a new request (and of the bytes a cut request still brings) is not
// worth it, and timing noise on a busy machine makes no move.
constexpr double kLeastGainSeconds = 0.02;
// A body shorter than this in time says little about its pace.
constexpr double kShortestPaceSeconds = 0.02;
// A request whose first byte is this late beyond its round trip may be lost
// in a retransmission time-out.
constexpr double kLateAnswerSeconds = 0.2;
// A body that has been silent this long is stalled (a retransmission
// time-out, a server that stopped sending), not merely paced.
constexpr double kStalledBodySeconds = 0.05;

double paceOf(const EndGameSpan& span, double otherPace) {
    if (span.received > 0 && span.secondsSinceFirstByte >= kShortestPaceSeconds)
        return static_cast<double>(span.received) / span.secondsSinceFirstByte;
    return span.bytesPerSecond > 0 ? span.bytesPerSecond : otherPace;
}

// Seconds the idle connection needs to bring `bytes` of the victim's blocks.
double idleSeconds(const EndGameIdle& idle, const EndGameSpan& victim, int64_t bytes) {
    const double roundTrip = idle.roundTripSeconds > 0 ? idle.roundTripSeconds : victim.roundTripSeconds;
    const double pace = idle.bytesPerSecond > 0 ? idle.bytesPerSecond : victim.bytesPerSecond;
    return roundTrip + (pace > 0 ? static_cast<double>(bytes) / pace : 0);
}

}  // namespace

double secondsToReceive(const EndGameSpan& span, int64_t bytesAhead, double otherPace) {
    double waitForAnswer = 0;
    if (span.received == 0) {
        waitForAnswer = std::max(0.0, span.roundTripSeconds - span.secondsSinceRequest);
        // An answer this late is counted as late as it already is, again.
        if (span.secondsSinceRequest > 2 * span.roundTripSeconds + kLateAnswerSeconds)
            waitForAnswer = span.secondsSinceRequest;
    }
    // A stall is expected to last as long again: retransmission time-outs
    // double each time.
    const double stall =
        span.received > 0 && span.secondsSinceLastByte > kStalledBodySeconds ? span.secondsSinceLastByte : 0;
    const double pace = paceOf(span, otherPace);
    if (pace <= 0) return waitForAnswer + stall;
    return waitForAnswer + stall + static_cast<double>(std::max<int64_t>(0, bytesAhead)) / pace;
}

EndGameMove planEndGame(const std::vector<EndGameSpan>& spans, const EndGameIdle& idle, int32_t blockSize,
                        int32_t idleConnections) {
    EndGameMove best;
    double latest = 0;
    // Connections that will be free before a new request could bring a
    // block help as well: the first idle connection must not take what they
    // could share, or the end waits for a request of several blocks.
    int32_t freeSoon = 0;
    for (const EndGameSpan& span : spans)
        if (span.running && span.last == span.block &&
            secondsToReceive(span, span.blockBytesLeft, idle.bytesPerSecond) <=
                idleSeconds(idle, span, blockSize))
            ++freeSoon;
    const int32_t helpers = std::max(1, idleConnections) + freeSoon;
    // Splits first: they cost no second copy.
    for (size_t v = 0; v < spans.size(); ++v) {
        const EndGameSpan& span = spans[v];
        if (!span.running || span.last <= span.block) continue;
        // The running request keeps as many of the blocks it has not begun
        // as each idle connection will take of the rest.
        const int32_t notBegun = span.last - span.block;
        const int32_t taken = notBegun - notBegun / (helpers + 1);
        const int32_t first = span.last - taken + 1;
        const int64_t before = span.blockBytesLeft + int64_t{first - span.block - 1} * blockSize;
        const double end = secondsToReceive(span, before + int64_t{taken} * blockSize, idle.bytesPerSecond);
        // The idle connections, sharing the taken blocks, must bring them
        // sooner than the running request would.
        const int32_t each = (taken + helpers - 1) / helpers;
        if (end <= idleSeconds(idle, span, int64_t{each} * blockSize) + kLeastGainSeconds) continue;
        if (end > latest) {
            latest = end;
            best = {EndGameMove::Kind::Split, static_cast<int32_t>(v), first};
        }
    }
    if (best.kind != EndGameMove::Kind::None) return best;

    for (size_t v = 0; v < spans.size(); ++v) {
        const EndGameSpan& span = spans[v];
        if (!span.running || span.last != span.block || !span.wholeBlock || span.twinned ||
            span.blockBytesLeft <= 0)
            continue;
        // Only a stalled or late request comes out later than a new one,
        // which asks for the bytes of the block not received yet.
        const double end = secondsToReceive(span, span.blockBytesLeft, idle.bytesPerSecond);
        if (end <= idleSeconds(idle, span, span.blockBytesLeft) + kLeastGainSeconds) continue;
        if (end > latest) {
            latest = end;
            best = {EndGameMove::Kind::Duplicate, static_cast<int32_t>(v), span.block};
        }
    }
    return best;
}

}  // namespace veltrano

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrano {

// How many connections one transfer attempt keeps open to its server, and
// when a worker whose request the server refused (503 or 429) may ask again.
//
// A refusal while other connections of the attempt receive their blocks
// (206) is a limit on this client's connections: the refused worker waits
// (the server's Retry-After, up to a bound, or a back-off from a second,
// doubling up to 30 seconds) and the attempt keeps no more connections open
// than were receiving. A refusal with no connection receiving is judged once
// the connections still waiting for an answer have one: refused everywhere,
// the server is unavailable.
class ConnectionPacing {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kFirstBackOff{1000};
    static constexpr std::chrono::milliseconds kLongestBackOff{30000};
    // Longest Retry-After honoured; a longer one is waited this long.
    static constexpr std::chrono::seconds kLongestRetryAfter{60};

    // What judge made of the refusals it found.
    enum class Verdict {
        None,        // no refusal waits for a judgement
        LimitMet,    // other connections receive: the refused workers wait
        Undecided,   // nobody receives yet, but some connections have no answer yet
        AllRefused,  // every connection of the attempt was refused
    };

    explicit ConnectionPacing(int32_t workers);

    // Worker i's request was answered `status` (503 or 429); retryAfter is
    // its Retry-After in seconds, or -1 without a usable one.
    void refused(int32_t worker, int status, int64_t retryAfterSeconds);
    // Worker i received its block's answer (206): its back-off starts over.
    void accepted(int32_t worker);
    // Worker i starts a transfer: it is no longer refused.
    void started(int32_t worker);

    // Judges every refusal not judged yet, given how many connections of the
    // attempt are receiving (206) and how many still wait for an answer.
    Verdict judge(int32_t receiving, int32_t pending, Clock::time_point now);
    // Workers whose refusal was judged by the last judge call.
    const std::vector<int32_t>& lastJudged() const { return lastJudged_; }
    // True when any refusal judged AllRefused by the last judge call was a 503.
    bool lastRefusalsInclude503() const { return lastInclude503_; }

    // Worker i may not start a transfer yet.
    bool mustWait(int32_t worker, Clock::time_point now) const;
    // When worker i may ask again (meaningful once its refusal was judged).
    Clock::time_point retryAt(int32_t worker) const;
    // The earliest time after `now` at which a judged, waiting worker may ask again.
    std::optional<Clock::time_point> nextRetry(Clock::time_point now) const;
    // Transfers the attempt may run at once.
    int32_t allowedConnections() const { return allowed_; }

    // A connection whose handshake is late while another of the attempt has
    // made its own is opened anew: a lost SYN is sent again by the system
    // only after a second, which is most of a download's time on a fast link.
    // Late means past the longest handshake and answer wait the attempt has
    // seen, with a margin, and past a floor; a worker opens anew at most a
    // few times until one of its requests is answered.
    static constexpr std::chrono::milliseconds kLeastHandshakeWait{100};
    static constexpr int kMostHandshakeRetries = 2;
    // Worker i's request has waited `waited` without a connection; `slowest`
    // is the longest another connection of the attempt took to be made or
    // answered. True when the worker should open a connection anew, which
    // is then counted.
    bool retryLateHandshake(int32_t worker, Clock::duration waited, Clock::duration slowest);

private:
    struct Worker {
        int refusedStatus = 0;  // 0 unless the last answer was a refusal
        bool judged = false;
        int64_t retryAfterSeconds = -1;
        std::chrono::milliseconds backOff = kFirstBackOff;
        Clock::time_point retryAt{};
        int handshakeRetries = 0;
    };

    bool contains(int32_t worker) const {
        return worker >= 0 && static_cast<size_t>(worker) < workers_.size();
    }
    void scheduleRetry(Worker& worker, Clock::time_point now);

    std::vector<Worker> workers_;
    int32_t allowed_;
    std::vector<int32_t> lastJudged_;
    bool lastInclude503_ = false;
};

// The delay a Retry-After value asks for, in whole seconds: delta-seconds,
// or an HTTP date compared with `nowSeconds` (seconds since 1970); -1 when
// the value is neither. Never negative otherwise.
int64_t retryAfterSeconds(const std::string& value, int64_t nowSeconds);

}  // namespace veltrano

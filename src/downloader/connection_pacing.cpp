/*
 * Keeps one record per worker and works out from it who must wait and how many transfers may run.
 * A refusal is stored unjudged by refused(), then judge() gives the stored ones their retry times
 * in a single pass and may lower the allowance. After that mustWait() and nextRetry() only read
 * the records. A new transfer clears the refusal but not the back-off, which lasts until
 * accepted() resets it. Nothing here locks.
 */
#include "downloader/connection_pacing.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace veltrano {

// A count of zero or less leaves no records, yet the allowance stays at least 1.
ConnectionPacing::ConnectionPacing(int32_t workers)
    : workers_(static_cast<size_t>(std::max(0, workers))), allowed_(std::max(1, workers)) {}

void ConnectionPacing::refused(int32_t worker, int status, int64_t retryAfterSeconds) {
    if (!contains(worker)) return;
    Worker& w = workers_[static_cast<size_t>(worker)];
    w.refusedStatus = status;
    w.judged = false;
    w.retryAfterSeconds = retryAfterSeconds;
}

void ConnectionPacing::accepted(int32_t worker) {
    if (!contains(worker)) return;
    Worker& w = workers_[static_cast<size_t>(worker)];
    w.backOff = kFirstBackOff;
    w.handshakeRetries = 0;
}

bool ConnectionPacing::retryLateHandshake(int32_t worker, Clock::duration waited, Clock::duration slowest) {
    if (!contains(worker)) return false;
    Worker& w = workers_[static_cast<size_t>(worker)];
    if (w.handshakeRetries >= kMostHandshakeRetries) return false;
    // With a slowest time of 20 ms the floor of 100 ms applies; with 50 ms the wait must reach 150
    // ms.
    if (waited < std::max<Clock::duration>(kLeastHandshakeWait, 3 * slowest)) return false;
    ++w.handshakeRetries;
    return true;
}

void ConnectionPacing::started(int32_t worker) {
    if (!contains(worker)) return;
    Worker& w = workers_[static_cast<size_t>(worker)];
    w.refusedStatus = 0;
    w.judged = false;
}

void ConnectionPacing::scheduleRetry(Worker& worker, Clock::time_point now) {
    if (worker.retryAfterSeconds >= 0) {
        worker.retryAt = now + std::min(std::chrono::seconds(worker.retryAfterSeconds), kLongestRetryAfter);
    } else {
        // The current value is used before it doubles, so repeated refusals wait 1, 2, 4, 8, 16,
        // then 30 seconds. A Retry-After leaves this sequence where it was.
        worker.retryAt = now + worker.backOff;
        worker.backOff = std::min(worker.backOff * 2, kLongestBackOff);
    }
    worker.judged = true;
}

ConnectionPacing::Verdict ConnectionPacing::judge(int32_t receiving, int32_t pending, Clock::time_point now) {
    lastJudged_.clear();
    lastInclude503_ = false;
    bool any = false;
    for (const Worker& w : workers_) any = any || (w.refusedStatus != 0 && !w.judged);
    if (!any) return Verdict::None;
    // The refusals stay unjudged here, so their workers keep waiting until a later call decides.
    if (receiving <= 0 && pending > 0) return Verdict::Undecided;

    for (size_t i = 0; i < workers_.size(); ++i) {
        Worker& w = workers_[i];
        if (w.refusedStatus == 0 || w.judged) continue;
        lastInclude503_ = lastInclude503_ || w.refusedStatus == 503;
        scheduleRetry(w, now);
        lastJudged_.push_back(static_cast<int32_t>(i));
    }
    // Returns before the allowance changes. Below, it can only shrink: 8 allowed with 3 receiving
    // becomes 3, and 5 receiving later leaves it at 3.
    if (receiving <= 0) return Verdict::AllRefused;
    // No more at once than the server was serving when it refused the rest.
    allowed_ = std::max(1, std::min(allowed_, receiving));
    return Verdict::LimitMet;
}

bool ConnectionPacing::mustWait(int32_t worker, Clock::time_point now) const {
    if (!contains(worker)) return false;
    const Worker& w = workers_[static_cast<size_t>(worker)];
    // An unjudged refusal waits whatever the time, because retryAt may still hold the value of an
    // earlier one.
    return w.refusedStatus != 0 && (!w.judged || now < w.retryAt);
}

ConnectionPacing::Clock::time_point ConnectionPacing::retryAt(int32_t worker) const {
    return contains(worker) ? workers_[static_cast<size_t>(worker)].retryAt : Clock::time_point{};
}

std::optional<ConnectionPacing::Clock::time_point> ConnectionPacing::nextRetry(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    for (const Worker& w : workers_)
        if (w.refusedStatus != 0 && w.judged && w.retryAt > now && (!next || w.retryAt < *next))
            next = w.retryAt;
    return next;
}

int64_t retryAfterSeconds(const std::string& value, int64_t nowSeconds) {
    size_t first = 0;
    while (first < value.size() && (value[first] == ' ' || value[first] == '\t')) ++first;
    size_t last = value.size();
    while (last > first && (value[last - 1] == ' ' || value[last - 1] == '\t')) --last;
    const std::string text = value.substr(first, last - first);
    // Must precede the digit test, which an empty string would pass, making stoll throw.
    if (text.empty()) return -1;
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        // Any number of digits: a huge value is as good as the longest wait.
        if (text.size() > 9) return 999999999;
        return std::stoll(text);
    }
    const time_t when = curl_getdate(text.c_str(), nullptr);
    if (when == static_cast<time_t>(-1)) return -1;
    // A date already past gives 0, not a negative number that would read as no usable value.
    return std::max<int64_t>(0, static_cast<int64_t>(when) - nowSeconds);
}

}  // namespace veltrano

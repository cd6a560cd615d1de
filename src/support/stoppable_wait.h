#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace veltrano {

// Waits on `changed`, with `lock` held, until `ready()` holds (true) or `stop`
// is requested first (false), as condition_variable_any's stop_token wait
// does, without resting on one wake-up: the waiter looks again every
// kStopRecheck, so a stop is seen even when its notification is lost. (Under
// Wine, a thread in that stop_token wait slept on after the stop, while the
// thread that asked for the stop waited for it to end.)
template <typename Predicate>
bool waitUnlessStopped(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                       const std::stop_token& stop, Predicate ready) {
    constexpr std::chrono::milliseconds kStopRecheck{50};
    // The usual way a stop is seen: it wakes the waiter at once.
    const std::stop_callback wake(stop, [&changed] { changed.notify_all(); });
    while (!ready()) {
        if (stop.stop_requested()) return false;
        changed.wait_for(lock, kStopRecheck);
    }
    return true;
}

}  // namespace veltrano

#pragma once

#include <chrono>
#include <cstdint>

namespace veltrano {

// A steady clock that stops while the computer sleeps: a bound measured on it
// does not end a download for the time a laptop spent asleep, which resumes
// when it wakes. Windows' steady clock counts sleep (the performance counter
// goes on); its unbiased interrupt time does not. Linux's steady clock is
// CLOCK_MONOTONIC, which stops in suspend already.
struct AwakeClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<AwakeClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

}  // namespace veltrano

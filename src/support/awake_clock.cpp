#include "support/awake_clock.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace veltrano {

AwakeClock::time_point AwakeClock::now() noexcept {
#ifdef _WIN32
    // In units of 100 ns since the system started, without the time asleep.
    ULONGLONG interruptTime = 0;
    QueryUnbiasedInterruptTime(&interruptTime);
    return time_point(duration(static_cast<rep>(interruptTime) * 100));
#else
    return time_point(
        std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch()));
#endif
}

}  // namespace veltrano

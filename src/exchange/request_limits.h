#pragma once

#include <chrono>

namespace veltrano {

// How long a single request (the proxy probe, the distribution request) may
// take. Connecting has its 5 seconds; once connected, a request that receives
// less than one byte a second for `stall`, or is not done after `whole`, ends
// with libcurl's time-out code (28), whatever the server still sends.
struct RequestLimits {
    std::chrono::seconds connect{5};
    std::chrono::seconds stall{15};
    std::chrono::seconds whole{60};
};

}  // namespace veltrano

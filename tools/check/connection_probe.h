#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace veltrano::tools {

// How one server answers the installer's first round of requests: one range
// request per worker, all at once, each on a connection of its own.
struct ConnectionProbe {
    int opened = 0;    // requests sent at once
    int answered = 0;  // of them, those that got an HTTP answer in time
    int accepted = 0;  // answered, other than with 503 or 429
    int refused = 0;   // answered 503 or 429: the server takes no more connections
    long refusedStatus = 0;
    // The first request that got no HTTP answer: libcurl's result and message.
    int failedCode = 0;
    std::string failedError;
    // Whole days left on the server's certificate, from the first
    // connection that was answered (certificateInfo).
    std::optional<int> certificateDaysLeft;
};

struct ProbeSettings {
    std::string url;
    std::vector<std::string> ranges;  // one request per range, "first-last"
    std::chrono::seconds timeout{30};
    std::string caFile;            // the only trusted authorities; empty: the system's
    bool certificateInfo = false;  // read the certificate's expiry (https)
};

// Sends every request at once and holds each connection open, reading no
// body, until every request is answered (or the time-out passes), so that the
// server sees them all at the same time, as it sees an installer's workers.
// Throws only std::bad_alloc and std::runtime_error when libcurl cannot start.
ConnectionProbe probeConnections(const ProbeSettings& settings);

}  // namespace veltrano::tools

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrano::tools {

// What veltrano-report takes from one access-log line (veltrano-serve
// --access-log, or the shipped nginx configuration): texts of the request,
// the query's report fields decoded from their percent-encoding.
struct AccessLine {
    std::string day;  // the first ten characters of "time": YYYY-MM-DD
    std::string method;
    std::string path;
    std::string userAgent;
    std::string partnerId;  // the request's header values
    std::string product;
    int status = 0;
    // The query's report fields (empty when the request has none).
    std::string run, partner, queryProduct, outcome, resumed, msDownload;
};

// Reads one line; nothing when it is not such an object (not JSON, a key
// missing or of another type, a "time" that does not begin with a day).
// Keys it does not know are skipped, so later fields do not break it.
std::optional<AccessLine> readAccessLine(std::string_view line);
// The same into `out`, whose texts keep their room from line to line: a
// reader of millions of lines allocates almost nothing. False when the line
// cannot be read (`out` then holds parts of it).
bool readAccessLine(std::string_view line, AccessLine& out);

// The text a percent-encoded query value stands for ("+" stays "+").
std::string percentDecoded(std::string_view value);

}  // namespace veltrano::tools

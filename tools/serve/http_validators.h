#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace veltrano::tools {

// What lets a cache revalidate a stored answer instead of fetching it again.
struct Validators {
    std::string etag;  // a strong entity tag with its quotes: "\"...\""
    std::time_t lastModified = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT", the form HTTP dates are sent in.
std::string httpDate(std::time_t time);
// Reads that form back; nothing for anything else.
std::optional<std::time_t> parseHttpDate(std::string_view text);

// Whether a GET or HEAD carrying these conditions may be answered 304 Not
// Modified: If-None-Match names the entity tag (weakly compared, "*" matches)
// or, without If-None-Match, the answer has not changed since If-Modified-Since.
bool notModified(const std::optional<std::string>& ifNoneMatch,
                 const std::optional<std::string>& ifModifiedSince, const Validators& validators);

// Whether a Range header applies: no If-Range, or one naming exactly this
// file (its strong entity tag, or its exact modification date).
bool rangeApplies(const std::optional<std::string>& ifRange, const Validators& validators);

}  // namespace veltrano::tools

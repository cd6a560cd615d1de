#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veltrano {

// An RFC 3339 date-time ("2030-01-31T12:00:00Z", "2030-01-31T13:00:00.5+01:00"),
// as the instant it names, in whole seconds (a fraction is dropped). "T" and
// "Z" may be lower case; a leap second counts as the next minute's first.
// Nothing for any other text, or a date that does not exist.
std::optional<std::chrono::sys_seconds> parseRfc3339(std::string_view text);

// Whether `now` has reached `instant`. Compared in whole seconds, which hold
// every date-time parseRfc3339 gives (years 0000 to 9999): the clock's own
// unit would not, past 2262-04-11T23:47:16Z.
bool hasPassed(std::chrono::sys_seconds instant, std::chrono::system_clock::time_point now);

// An HTTP date in its preferred form ("Sun, 06 Nov 1994 08:49:37 GMT"), as
// the instant it names; nothing for any other text.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

// The instant in UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string formatRfc3339(std::chrono::sys_seconds instant);

}  // namespace veltrano

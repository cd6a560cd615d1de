/*
 * Decides whether a client's stored copy is still good and whether its Range header counts, by
 * comparing the request's conditions with an entity tag and a modification time. Both decisions
 * read dates through the same strict parser. A date that cannot be read counts as a condition not
 * met, which costs a repeated transfer but does not confirm a copy that may be stale.
 */
#include "serve/http_validators.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace veltrano::tools {

namespace {

// tm_wday counts from Sunday and tm_mon from January, both starting at 0, so the order of these
// tables matters.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view withoutWeakPrefix(std::string_view tag) {
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    return tag;
}

// Whether a comma-separated list of entity tags holds `etag`, compared
// weakly (the W/ prefix ignored), as If-None-Match asks.
bool listHoldsTag(std::string_view list, std::string_view etag) {
    list = trim(list);
    if (list == "*") return true;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        if (withoutWeakPrefix(item) == etag) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::string httpDate(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                  utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    text = trim(text);
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, 29 characters.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
    std::tm utc{};
    char month[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    std::string copy(text);
    int consumed = 0;
    // The scan starts behind the weekday, which is not checked. %n is not among the 6 counted
    // values; it stores how far the scan got, and 29 - 5 = 24 means it reached the end. %3c writes
    // no terminator, so strcmp relies on month starting zeroed.
    if (std::sscanf(copy.c_str() + 5, "%2d %3c %4d %2d:%2d:%2d GMT%n", &day, month, &year, &hour, &minute,
                    &second, &consumed) != 6 ||
        consumed != 24) {
        return std::nullopt;
    }
    int monthIndex = -1;
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (std::strcmp(month, kMonths[i]) == 0) monthIndex = static_cast<int>(i);
    }
    // Second 60 is a leap second; timegm carries it over, so 23:59:60 becomes 00:00:00 of the next
    // day.
    if (monthIndex < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970) {
        return std::nullopt;
    }
    utc.tm_mday = day;
    utc.tm_mon = monthIndex;
    utc.tm_year = year - 1900;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    return timegm(&utc);
}

bool notModified(const std::optional<std::string>& ifNoneMatch,
                 const std::optional<std::string>& ifModifiedSince, const Validators& validators) {
    if (ifNoneMatch) return listHoldsTag(*ifNoneMatch, validators.etag);
    if (!ifModifiedSince) return false;
    std::optional<std::time_t> since = parseHttpDate(*ifModifiedSince);
    // Equal times count as unchanged, as when a client repeats the Last-Modified it was sent.
    return since && validators.lastModified <= *since;
}

bool rangeApplies(const std::optional<std::string>& ifRange, const Validators& validators) {
    if (!ifRange) return true;
    std::string_view condition = trim(*ifRange);
    if (!condition.empty() && condition.front() == '"') return condition == validators.etag;
    // A weak tag does not promise identical bytes, so a piece could not be joined to that copy.
    if (condition.substr(0, 2) == "W/") return false;
    std::optional<std::time_t> date = parseHttpDate(condition);
    // Here a later date fails too, unlike with If-Modified-Since.
    return date && *date == validators.lastModified;
}

}  // namespace veltrano::tools

#include "exchange/utc_time.h"

#include <cstdio>

namespace veltrano {

namespace {

// Reads `width` decimal digits at `at`; nothing unless all are digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
    // Tested before any character is read, so the parser can ask for a field that lies beyond the
    // end of a short text.
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool isSeparator(std::string_view text, std::size_t at, char c) { return at < text.size() && text[at] == c; }

}  // namespace

std::optional<std::chrono::sys_seconds> parseRfc3339(std::string_view text) {
    using namespace std::chrono;
    // date-time = YYYY-MM-DD "T" hh:mm:ss [fraction] ("Z" / ("+" / "-") hh:mm)
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (!isSeparator(text, 4, '-') || !isSeparator(text, 7, '-') || !isSeparator(text, 13, ':') ||
        !isSeparator(text, 16, ':')) {
        return std::nullopt;
    }
    if (!isSeparator(text, 10, 'T') && !isSeparator(text, 10, 't')) return std::nullopt;
    // Second 60 is let through and carried by the sum at the end: 23:59:60 becomes 00:00:00 of the
    // next day.
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    // Rejects month 13 or February 30, which the digit checks accept; the conversion to sys_days
    // needs a valid date.
    if (!date.ok()) return std::nullopt;

    // The length of "YYYY-MM-DDThh:mm:ss", so this is the first character after the seconds.
    std::size_t at = 19;
    if (isSeparator(text, at, '.')) {
        const std::size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == first) return std::nullopt;
    }
    seconds offset{0};
    if (isSeparator(text, at, 'Z') || isSeparator(text, at, 'z')) {
        ++at;
    } else if (isSeparator(text, at, '+') || isSeparator(text, at, '-')) {
        const auto offsetHours = digits(text, at + 1, 2);
        const auto offsetMinutes = digits(text, at + 4, 2);
        if (!offsetHours || !offsetMinutes || !isSeparator(text, at + 3, ':') || *offsetHours > 23 ||
            *offsetMinutes > 59) {
            return std::nullopt;
        }
        offset = hours{*offsetHours} + minutes{*offsetMinutes};
        // For 10:00:00-05:30 the offset is -19800 seconds, and subtracting it below gives 15:30:00
        // UTC.
        if (text[at] == '-') offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    // Local time = UTC + offset.
    return sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second} - offset;
}

std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text) {
    using namespace std::chrono;
    // IMF-fixdate = day-name "," SP DD SP month-name SP YYYY SP hh:mm:ss SP "GMT"
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
    const auto day = digits(text, 5, 2);
    const auto year = digits(text, 12, 4);
    const auto hour = digits(text, 17, 2);
    const auto minute = digits(text, 20, 2);
    const auto second = digits(text, 23, 2);
    if (!day || !year || !hour || !minute || !second || !isSeparator(text, 7, ' ') ||
        !isSeparator(text, 11, ' ') || !isSeparator(text, 16, ' ') || !isSeparator(text, 19, ':') ||
        !isSeparator(text, 22, ':'))
        return std::nullopt;
    unsigned month = 0;
    for (unsigned i = 0; i < 12; ++i)
        if (text.substr(8, 3) == kMonths[i]) month = i + 1;
    if (month == 0 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const year_month_day date{std::chrono::year{*year}, std::chrono::month{month},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok()) return std::nullopt;
    return sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second};
}

bool hasPassed(std::chrono::sys_seconds instant, std::chrono::system_clock::time_point now) {
    // The instant is whole seconds, so the second `now` falls in decides.
    return std::chrono::floor<std::chrono::seconds>(now) >= instant;
}

std::string formatRfc3339(std::chrono::sys_seconds instant) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the time of day positive before 1970: instant -1 gives
    // 1969-12-31 and 23:59:59.
    const sys_days day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss time{instant - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

}  // namespace veltrano

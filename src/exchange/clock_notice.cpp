/*
 * Fills the local time into the caller's notice when a reply was refused for a wrong clock; a time
 * that cannot be converted or formatted becomes "?", so a notice still results.
 */
#include "exchange/clock_notice.h"

#include <ctime>

#include "support/text.h"

namespace veltrano {

std::u16string localClockText(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
#ifdef _WIN32
    // The two functions take their arguments in opposite order and report failure differently:
    // nonzero here, null below.
    if (localtime_s(&local, &seconds) != 0) return u"?";
#else
    if (!localtime_r(&seconds, &local)) return u"?";
#endif
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) return u"?";
    return utf8ToUtf16(text);
}

std::optional<std::u16string> clockNoticeFor(const ReplyRefused& refused, std::u16string_view notice,
                                             std::chrono::system_clock::time_point now) {
    if (refused.check != ReplyRefused::Check::ClockWrong) return std::nullopt;
    return formatWide(notice, localClockText(now));
}

}  // namespace veltrano

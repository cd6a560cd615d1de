#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/distribution_info.h"

namespace veltrano {

// The notice for a reply refused because this computer's clock lies far
// outside its validity: `notice` (kTextClockWrong in the user's language)
// with the local date and time at `now` in place of its %ls. Nothing for any
// other refusal, which the user sees as "Internal Error.".
std::optional<std::u16string> clockNoticeFor(
    const ReplyRefused& refused, std::u16string_view notice,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The local date and time at `now` as the notice shows it: "YYYY-MM-DD HH:MM".
std::u16string localClockText(std::chrono::system_clock::time_point now);

}  // namespace veltrano

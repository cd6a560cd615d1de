#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "exchange/reply_document.h"

namespace veltrano::tools {

// What a reply's "expires" means for the installers that read it. Installers
// built with keys refuse a signed reply once it has expired (and one without
// "expires" at all); the check fails an expired reply and warns ahead of it.
struct ReplyExpiry {
    std::optional<std::string> expires;  // as the reply says it
    std::optional<int> daysLeft;         // whole days until then; negative once past
    bool expired = false;
    std::vector<std::string> failures;
    std::vector<std::string> warnings;
    // When to read the reply with keys: now, or, for an expired reply, a
    // moment before its expiry, so that its signature is still checked.
    std::chrono::system_clock::time_point readAt;
};

// `withKeys`: the check was given keys, as an installer built with them.
ReplyExpiry judgeReplyExpiry(const ReplyDocument& reply, bool withKeys,
                             std::chrono::system_clock::time_point now, int warningDays = 14);

}  // namespace veltrano::tools

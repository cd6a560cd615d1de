/*
 * Holds a reply's "expires" against a given time and sorts the result into failures and warnings.
 * The cases are taken in order, and the first two return early: no date, an unreadable date, a
 * date already past, a date close by. daysLeft is therefore set only once the date has been
 * parsed.
 */
#include "check/reply_expiry.h"

#include "exchange/utc_time.h"

namespace veltrano::tools {

namespace {

std::string days(int count) { return std::to_string(count) + (count == 1 ? " day" : " days"); }

}  // namespace

ReplyExpiry judgeReplyExpiry(const ReplyDocument& reply, bool withKeys,
                             std::chrono::system_clock::time_point now, int warningDays) {
    ReplyExpiry judged;
    judged.readAt = now;
    judged.expires = reply.expires;
    const bool signedReply = reply.signature || reply.signatures;
    const char* renew = ": renew it (veltrano-publish renew)";
    if (!reply.expires) {
        if (signedReply && !withKeys) {
            judged.warnings.push_back(
                "the reply is signed but has no \"expires\": installers built with keys "
                "refuse it (publish it again with --signing-key)");
        }
        return judged;
    }
    const std::optional<std::chrono::sys_seconds> expiry = parseRfc3339(*reply.expires);
    if (!expiry) {
        const std::string what =
            "the reply's \"expires\" is not an RFC 3339 date-time: installers built with keys "
            "refuse it";
        (signedReply ? judged.failures : judged.warnings).push_back(what);
        return judged;
    }
    // floor rounds towards the past: 36 hours left give 1, and one hour past gives -1, where a
    // plain cast would give 0.
    judged.daysLeft = static_cast<int>(std::chrono::floor<std::chrono::days>(*expiry - now).count());
    // The instant of expiry itself already counts as expired, so the branch below sees only dates
    // still ahead.
    if (now >= *expiry) {
        judged.expired = true;
        judged.failures.push_back("the reply expired at " + *reply.expires +
                                  "; installers built with keys refuse it (\"Internal Error.\")" + renew);
        if (withKeys) judged.readAt = *expiry - std::chrono::seconds(1);
    } else if (*judged.daysLeft < warningDays) {
        judged.warnings.push_back("the reply expires in " +
                                  (*judged.daysLeft == 0 ? "less than a day" : days(*judged.daysLeft)) +
                                  ", at " + *reply.expires + renew);
    }
    return judged;
}

}  // namespace veltrano::tools

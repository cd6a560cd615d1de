// What veltrano-check makes of a reply's "expires", and of mirrors that
// describe the file differently: the judgements below its report.

#include "check/reply_expiry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check/mirror_check.h"
#include "exchange/utc_time.h"

namespace veltrano::tools {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The clock is passed in, so the results do not depend on the day the tests run. Adding 0s turns
// the day-precision time into one that counts seconds, which the comparisons with `expiry - 1s`
// below rely on.
const auto kNow = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1} + 0s;

TEST(ReplyExpiry, WarnsAheadAndFailsOncePast) {
    struct Case {
        const char* label;
        std::optional<std::string> expires;
        bool signedReply;
        bool withKeys;
        std::optional<int> daysLeft;
        bool expired;
        const char* failure;  // part of the one failure; empty: none
        const char* warning;  // part of the one warning; empty: none
    };
    const Case cases[] = {
        {"far ahead", "2030-03-01T00:00:00Z", true, true, 59, false, "", ""},
        {"fourteen days", "2030-01-15T00:00:00Z", true, true, 14, false, "", ""},
        {"a day short of fourteen", "2030-01-14T23:59:59Z", true, true, 13, false, "",
         "the reply expires in 13 days, at 2030-01-14T23:59:59Z: renew it"},
        {"within the day", "2030-01-01T06:00:00+02:00", true, false, 0, false, "",
         "expires in less than a day"},
        {"at this second", "2030-01-01T00:00:00Z", true, true, 0, true,
         "the reply expired at 2030-01-01T00:00:00Z", ""},
        {"past", "2029-12-01T00:00:00Z", false, false, -31, true, "expired at 2029-12-01T00:00:00Z", ""},
        {"not a date, signed", "tomorrow", true, false, std::nullopt, false, "is not an RFC 3339 date-time",
         ""},
        {"not a date, unsigned", "tomorrow", false, false, std::nullopt, false, "",
         "is not an RFC 3339 date-time"},
        {"signed without expiry", std::nullopt, true, false, std::nullopt, false, "",
         "signed but has no \"expires\""},
        {"unsigned without expiry", std::nullopt, false, false, std::nullopt, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ReplyDocument reply;
        reply.expires = c.expires;
        if (c.signedReply) reply.signature = "c2ln";
        const ReplyExpiry judged = judgeReplyExpiry(reply, c.withKeys, kNow);
        EXPECT_EQ(judged.daysLeft, c.daysLeft);
        EXPECT_EQ(judged.expired, c.expired);
        if (std::string(c.failure).empty()) {
            EXPECT_THAT(judged.failures, IsEmpty());
        } else {
            EXPECT_THAT(judged.failures, ElementsAre(HasSubstr(c.failure)));
        }
        if (std::string(c.warning).empty()) {
            EXPECT_THAT(judged.warnings, IsEmpty());
        } else {
            EXPECT_THAT(judged.warnings, ElementsAre(HasSubstr(c.warning)));
        }
    }
}

// `readAt` is the time at which the reply is to be read. An expiry in 2029 gives
// 2029-05-31T23:59:59Z, the last second at which the reply still counts as unexpired, so a reader
// with keys can go on to judge the rest of it. Without keys, or with the expiry still ahead, the
// time stays kNow.
TEST(ReplyExpiry, AnExpiredReplyIsReadWithKeysAsJustBeforeItsExpiry) {
    ReplyDocument reply;
    reply.signature = "c2ln";
    reply.expires = "2029-06-01T00:00:00Z";
    // The optional is dereferenced unchecked, so the literal above must remain a date that
    // parseRfc3339 can read.
    const auto expiry = *parseRfc3339(*reply.expires);
    EXPECT_EQ(judgeReplyExpiry(reply, true, kNow).readAt, expiry - 1s);
    EXPECT_EQ(judgeReplyExpiry(reply, false, kNow).readAt, kNow);
    reply.expires = "2031-06-01T00:00:00Z";
    EXPECT_EQ(judgeReplyExpiry(reply, true, kNow).readAt, kNow);
}

// A report with just the fields the comparison is tested on; the warnings start out empty, as the
// IsEmpty checks below need.
MirrorReport mirror(const std::string& server, std::optional<std::string> etag,
                    std::optional<std::string> lastModified) {
    MirrorReport report;
    report.server = server;
    report.etag = std::move(etag);
    report.lastModified = std::move(lastModified);
    return report;
}

TEST(MirrorComparison, WarnsOfTheMirrorsThatDifferFromMost) {
    const std::string day = "Tue, 01 Jan 2030 00:00:00 GMT";
    const std::string older = "Mon, 31 Dec 2029 00:00:00 GMT";
    struct Case {
        const char* label;
        std::vector<MirrorReport> mirrors;
        std::vector<std::size_t> warned;  // the mirrors with one warning, in order
    };
    const Case cases[] = {
        {"all alike", {mirror("a", "\"1\"", day), mirror("b", "\"1\"", day), mirror("c", "\"1\"", day)}, {}},
        {"one of three older",
         {mirror("a", "\"1\"", day), mirror("b", "\"2\"", older), mirror("c", "\"1\"", day)},
         {1}},
        {"two that differ: no telling which",
         {mirror("a", "\"1\"", day), mirror("b", "\"2\"", older)},
         {0, 1}},
        {"entity tags of two kinds of servers, one time",
         {mirror("a", "\"1\"", day), mirror("b", "\"x-y\"", day)},
         {}},
        {"entity tags alone",
         {mirror("a", "\"1\"", std::nullopt), mirror("b", "\"2\"", std::nullopt),
          mirror("c", "\"1\"", std::nullopt)},
         {1}},
        {"a mirror without the headers is left out",
         {mirror("a", "\"1\"", day), mirror("b", std::nullopt, std::nullopt), mirror("c", "\"1\"", day)},
         {}},
        {"one mirror", {mirror("a", "\"1\"", day)}, {}},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.label);
        warnOfDifferingMirrors(c.mirrors);
        for (std::size_t i = 0; i < c.mirrors.size(); ++i) {
            const bool warned = std::find(c.warned.begin(), c.warned.end(), i) != c.warned.end();
            if (warned) {
                EXPECT_THAT(c.mirrors[i].warnings, Contains(HasSubstr("check this mirror without --sample")))
                    << c.mirrors[i].server;
            } else {
                EXPECT_THAT(c.mirrors[i].warnings, IsEmpty()) << c.mirrors[i].server;
            }
        }
    }
    std::vector<MirrorReport> three{mirror("a", "\"1\"", day), mirror("b", "\"2\"", older),
                                    mirror("c", "\"1\"", day)};
    warnOfDifferingMirrors(three);
    EXPECT_THAT(three[1].warnings,
                ElementsAre(HasSubstr("its Last-Modified \"" + older + "\" differs from the others': \"" +
                                      day + "\" (2 mirrors)")));
    std::vector<MirrorReport> tags{mirror("a", "\"1\"", std::nullopt), mirror("b", "\"2\"", std::nullopt),
                                   mirror("c", "\"1\"", std::nullopt)};
    warnOfDifferingMirrors(tags);
    EXPECT_THAT(tags[1].warnings,
                ElementsAre(HasSubstr("its ETag \"2\" differs from the others': \"1\" (2 mirrors)")));
}

}  // namespace
}  // namespace veltrano::tools

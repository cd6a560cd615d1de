// What becomes of a finished transfer, of the refusals of a verification
// step, of an attempt after its verification step, and of the server list
// after an attempt.
#include "downloader/transfer_decision.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace veltrano {
namespace {

using Verdict = TransferVerdict;
using Fault = TransferFault;

// How the digest of the block turns out, if it is looked at.
enum class Digest { Matches, Differs };

struct TransferCase {
    const char* name;
    int curlResult;
    int32_t status;  // 0: no status line
    int32_t received;
    bool pacing;
    Digest digest;
    // Expected.
    Verdict verdict;
    Fault fault;
    int32_t serverErrorCode;
    bool countsAsFailure;
    bool digestAsked;
    // What else is known of the transfer, and whether it fails its server at once.
    bool htmlPage = false;
    bool connected = true;
    bool serverReached = true;
    bool failsServer = false;
};

constexpr int32_t kBlock = 4096;

// A failure names its case.
void PrintTo(const TransferCase& c, std::ostream* out) { *out << c.name; }

class DecideTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(DecideTransfer, Table) {
    const TransferCase& c = GetParam();
    FinishedTransfer transfer;
    transfer.curlResult = c.curlResult;
    transfer.status = c.status;
    transfer.receivedLength = c.received;
    transfer.blockLength = kBlock;
    transfer.htmlPage = c.htmlPage;
    transfer.connected = c.connected;
    transfer.serverReached = c.serverReached;
    bool asked = false;
    const TransferDecision decision = decideTransfer(transfer, c.pacing, [&] {
        asked = true;
        return c.digest == Digest::Matches;
    });
    EXPECT_EQ(decision.verdict, c.verdict);
    EXPECT_EQ(decision.fault, c.fault);
    EXPECT_EQ(decision.serverErrorCode, c.serverErrorCode);
    EXPECT_EQ(decision.countsAsFailure, c.countsAsFailure);
    EXPECT_EQ(asked, c.digestAsked) << "the digest is looked at only for a whole 206 block";
    EXPECT_EQ(decision.failsServer, c.failsServer);
    // What veltrano-check and the log say of it.
    EXPECT_EQ(std::string(decision.reason).empty(), decision.verdict == Verdict::Accepted);
}

constexpr int kOk = CURLE_OK;
constexpr int kRefusedBody = CURLE_WRITE_ERROR;  // 23: the write callback refused the body

INSTANTIATE_TEST_SUITE_P(
    Transfers, DecideTransfer,
    ::testing::Values(
        TransferCase{"WholeBlockWithItsDigest", kOk, 206, kBlock, true, Digest::Matches, Verdict::Accepted,
                     Fault::None, 0, false, true},
        TransferCase{"WholeBlockWithoutPacing", kOk, 206, kBlock, false, Digest::Matches, Verdict::Accepted,
                     Fault::None, 0, false, true},
        TransferCase{"DigestDiffers", kOk, 206, kBlock, true, Digest::Differs, Verdict::FetchAgain,
                     Fault::DigestMismatch, 0, true, true},
        TransferCase{"ShortBlock", kOk, 206, kBlock - 1, true, Digest::Matches, Verdict::FetchAgain,
                     Fault::WrongLength, 0, true, false},
        // A body refused for its length ends with 23 and nothing received.
        TransferCase{"BodyRefused", kRefusedBody, 206, 0, true, Digest::Matches, Verdict::FetchAgain,
                     Fault::WrongLength, 0, true, false},
        TransferCase{"BodyRefusedAfterTheWholeBlock", kRefusedBody, 206, kBlock, true, Digest::Matches,
                     Verdict::Accepted, Fault::None, 0, false, true},
        TransferCase{"ConnectionReset", CURLE_RECV_ERROR, 206, kBlock, true, Digest::Matches,
                     Verdict::FetchAgain, Fault::TransferFailed, 0, true, false},
        TransferCase{"Stalled", CURLE_OPERATION_TIMEDOUT, 0, 0, true, Digest::Matches, Verdict::FetchAgain,
                     Fault::TransferFailed, 0, true, false},
        TransferCase{"CutShortEvenWith404", CURLE_PARTIAL_FILE, 404, 10, true, Digest::Matches,
                     Verdict::FetchAgain, Fault::TransferFailed, 0, true, false},
        TransferCase{"NotFound", kOk, 404, 0, true, Digest::Matches, Verdict::EndsAttempt,
                     Fault::UnexpectedStatus, kTransferNotFound, false, false},
        TransferCase{"Gone", kRefusedBody, 410, 0, true, Digest::Matches, Verdict::EndsAttempt,
                     Fault::UnexpectedStatus, kTransferGone, false, false},
        // This is intended: a 200 ends the attempt and counts a failure too.
        TransferCase{"RangeIgnored", kRefusedBody, 200, 0, true, Digest::Matches, Verdict::EndsAttempt,
                     Fault::UnexpectedStatus, kTransferRangeIgnored, true, false},
        TransferCase{"UnavailableWithoutPacing", kOk, 503, 0, false, Digest::Matches, Verdict::EndsAttempt,
                     Fault::UnexpectedStatus, kTransferUnavailable, false, false},
        TransferCase{"UnavailablePaced", kOk, 503, 0, true, Digest::Matches, Verdict::Paced,
                     Fault::UnexpectedStatus, 0, false, false},
        TransferCase{"TooManyRequestsPaced", kOk, 429, 0, true, Digest::Matches, Verdict::Paced,
                     Fault::UnexpectedStatus, 0, false, false},
        TransferCase{"TooManyRequestsWithoutPacing", kOk, 429, 0, false, Digest::Matches, Verdict::FetchAgain,
                     Fault::UnexpectedStatus, 0, true, false},
        TransferCase{"ServerError", kOk, 500, 0, true, Digest::Matches, Verdict::FetchAgain,
                     Fault::UnexpectedStatus, 0, true, false},
        // A status line without a reason phrase is not recognised: no status.
        TransferCase{"NoStatus", kRefusedBody, 0, 0, true, Digest::Matches, Verdict::FetchAgain,
                     Fault::UnexpectedStatus, 0, true, false},
        TransferCase{"RedirectLeftUnfollowed", kOk, 302, 0, true, Digest::Matches, Verdict::FetchAgain,
                     Fault::UnexpectedStatus, 0, true, false},
        // A mirror that swallows connections fails at once; while another
        // connection of the attempt has reached it, a time-out is one failure.
        TransferCase{"ConnectTimedOutWhereNothingConnected", CURLE_OPERATION_TIMEDOUT, 0, 0, true,
                     Digest::Matches, Verdict::FetchAgain, Fault::ConnectTimedOut, 0, true, false, false,
                     false, false, true},
        TransferCase{"ConnectTimedOutWhileOthersReachedTheServer", CURLE_OPERATION_TIMEDOUT, 0, 0, true,
                     Digest::Matches, Verdict::FetchAgain, Fault::ConnectTimedOut, 0, true, false, false,
                     false, true, false},
        TransferCase{"ConnectionRefusedIsAFailureLikeAnyOther", CURLE_COULDNT_CONNECT, 0, 0, true,
                     Digest::Matches, Verdict::FetchAgain, Fault::TransferFailed, 0, true, false, false,
                     false, false, false},
        // An HTML page where data was expected ends the attempt as a 200 does.
        TransferCase{"HtmlPageAsSuccess", kRefusedBody, 200, 0, true, Digest::Matches, Verdict::EndsAttempt,
                     Fault::HtmlPage, kTransferRangeIgnored, true, false, true},
        TransferCase{"HtmlPageRefusedForItsLength", kRefusedBody, 206, 0, true, Digest::Matches,
                     Verdict::EndsAttempt, Fault::HtmlPage, kTransferRangeIgnored, true, false, true},
        TransferCase{"HtmlPageInPlaceOfTheBlock", kOk, 206, kBlock, true, Digest::Differs,
                     Verdict::EndsAttempt, Fault::HtmlPage, kTransferRangeIgnored, true, true, true},
        // The block's own bytes, whatever the server calls them.
        TransferCase{"BlockSentAsHtml", kOk, 206, kBlock, true, Digest::Matches, Verdict::Accepted,
                     Fault::None, 0, false, true, true},
        // Error pages keep their status's meaning.
        TransferCase{"NotFoundPage", kOk, 404, 0, true, Digest::Matches, Verdict::EndsAttempt,
                     Fault::UnexpectedStatus, kTransferNotFound, false, false, true},
        TransferCase{"ServerErrorPage", kOk, 500, 0, true, Digest::Matches, Verdict::FetchAgain,
                     Fault::UnexpectedStatus, 0, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    ConnectionPacing::Verdict verdict;
    int32_t judged;
    bool include503;
    bool serverUnavailable;
    int failures;
};

// A failure names its case.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class DecideRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DecideRefusals, Table) {
    const RefusalCase& c = GetParam();
    const RefusalDecision decision = decideRefusals(c.verdict, c.judged, c.include503);
    EXPECT_EQ(decision.serverUnavailable, c.serverUnavailable);
    EXPECT_EQ(decision.failures, c.failures);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, DecideRefusals,
    ::testing::Values(
        RefusalCase{"NoneToJudge", ConnectionPacing::Verdict::None, 0, false, false, 0},
        RefusalCase{"OthersReceive", ConnectionPacing::Verdict::LimitMet, 3, true, false, 0},
        RefusalCase{"OthersAwaitTheirAnswer", ConnectionPacing::Verdict::Undecided, 0, true, false, 0},
        RefusalCase{"AllRefusedWithA503", ConnectionPacing::Verdict::AllRefused, 4, true, true, 0},
        RefusalCase{"AllRefusedWith429Only", ConnectionPacing::Verdict::AllRefused, 4, false, false, 4}),
    [](const auto& info) { return std::string(info.param.name); });

struct AttemptCase {
    const char* name;
    int32_t serverErrorCode;
    int errorCount;
    std::optional<TransferResult> endsWith;
    bool nextServer;  // after an attempt that ended so
};

// A failure names its case.
void PrintTo(const AttemptCase& c, std::ostream* out) { *out << c.name; }

class AttemptAfterVerification : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(AttemptAfterVerification, EndsAndMovesOnAsDecided) {
    const AttemptCase& c = GetParam();
    EXPECT_EQ(attemptEndsWith(c.serverErrorCode, c.errorCount), c.endsWith);
    if (c.endsWith) {
        EXPECT_EQ(leavesServer(*c.endsWith), c.nextServer);
        EXPECT_FALSE(attemptEndReason(*c.endsWith).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, AttemptAfterVerification,
    ::testing::Values(
        AttemptCase{"GoesOn", 0, 0, std::nullopt, false},
        AttemptCase{"ThreeFailuresAreTolerated", 0, kMaxFailedBlockFetches, std::nullopt, false},
        AttemptCase{"TheFourthEndsIt", 0, kMaxFailedBlockFetches + 1, kTransferTooManyErrors, true},
        AttemptCase{"NotFound", kTransferNotFound, 0, kTransferNotFound, true},
        AttemptCase{"Gone", kTransferGone, 0, kTransferGone, true},
        AttemptCase{"Unavailable", kTransferUnavailable, 0, kTransferUnavailable, true},
        // The server's answer wins over the count.
        AttemptCase{"RangeIgnoredWithManyFailures", kTransferRangeIgnored, 9, kTransferRangeIgnored, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every end a server's answers caused leaves it for the next; only what no
// other server changes does not.
TEST(LeavesServer, AfterEveryEndTheServerCaused) {
    for (const TransferResult result :
         {kTransferComplete, kTransferStopped, kTransferWriteFailed, kTransferNoProgress}) {
        EXPECT_FALSE(leavesServer(result)) << result;
        EXPECT_EQ(attemptEndReason(result), "") << result;
    }
    for (const TransferResult result :
         {kTransferMultiFailed, kTransferNoVerifiedBlock, kTransferTooManyErrors, kTransferNotFound,
          kTransferGone, kTransferUnavailable, kTransferRangeIgnored})
        EXPECT_TRUE(leavesServer(result)) << result;
    EXPECT_EQ(attemptEndReason(kTransferNotFound), "answers 404: the file is not there");
    EXPECT_EQ(attemptEndReason(kTransferTooManyErrors), "more than 3 failed blocks");
}

}  // namespace
}  // namespace veltrano

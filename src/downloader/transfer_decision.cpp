#include "downloader/transfer_decision.h"

#include <curl/curl.h>

namespace veltrano {

namespace {

// What a server's answer says, as veltrano-check shows it beside the mirror
// and the installer's log names it when it leaves the mirror.
constexpr const char* kNotFound = "answers 404: the file is not there";
constexpr const char* kGone = "answers 410: the file is gone";
constexpr const char* kUnavailable = "answers 503 (unavailable)";
constexpr const char* kRangeIgnored = "ignores ranges: answers 200 with the whole file";
constexpr const char* kHtmlPage = "sends an HTML page instead of the file (a parking, sign-in or error page)";

}  // namespace

TransferDecision decideTransfer(const FinishedTransfer& transfer, bool pacing,
                                const std::function<bool()>& digestMatches) {
    // A body refused by the write callback (23) is judged by its status and
    // length below, like a transfer that ended cleanly.
    if (transfer.curlResult != CURLE_OK && transfer.curlResult != CURLE_WRITE_ERROR) {
        if (transfer.curlResult == CURLE_OPERATION_TIMEDOUT && !transfer.connected)
            return {TransferVerdict::FetchAgain, TransferFault::ConnectTimedOut, 0, true,
                    !transfer.serverReached,     "makes no connection in time"};
        return {TransferVerdict::FetchAgain, TransferFault::TransferFailed, 0, true, false,
                "the request fails"};
    }

    const int32_t status = transfer.status;
    if (transfer.htmlPage && (status == kHttpOk || status == kHttpPartialContent)) {
        // A 206 whose bytes are the block's is the data, whatever its type says.
        if (status == kHttpPartialContent && transfer.receivedLength == transfer.blockLength &&
            digestMatches())
            return {TransferVerdict::Accepted, TransferFault::None, 0, false};
        // A sign-in or error page sent as success: the server fails as one
        // that ignores ranges does.
        return {TransferVerdict::EndsAttempt,
                TransferFault::HtmlPage,
                kTransferRangeIgnored,
                true,
                false,
                kHtmlPage};
    }
    if (status != kHttpPartialContent) {
        if (pacing && (status == kHttpServiceUnavailable || status == kHttpTooManyRequests))
            return {TransferVerdict::Paced, TransferFault::UnexpectedStatus, 0, false, false, kUnavailable};
        if (status == kHttpNotFound)
            return {TransferVerdict::EndsAttempt,
                    TransferFault::UnexpectedStatus,
                    kTransferNotFound,
                    false,
                    false,
                    kNotFound};
        if (status == kHttpGone)
            return {TransferVerdict::EndsAttempt,
                    TransferFault::UnexpectedStatus,
                    kTransferGone,
                    false,
                    false,
                    kGone};
        if (status == kHttpServiceUnavailable)
            return {TransferVerdict::EndsAttempt,
                    TransferFault::UnexpectedStatus,
                    kTransferUnavailable,
                    false,
                    false,
                    kUnavailable};
        // This is intended: a 200 (the range ignored) both ends the attempt
        // and counts as a failed fetch.
        if (status == kHttpOk)
            return {TransferVerdict::EndsAttempt,
                    TransferFault::UnexpectedStatus,
                    kTransferRangeIgnored,
                    true,
                    false,
                    kRangeIgnored};
        return {TransferVerdict::FetchAgain,
                TransferFault::UnexpectedStatus,
                0,
                true,
                false,
                status == 0 ? "sends no status line the installer can read" : "answers an unexpected status"};
    }

    if (transfer.receivedLength != transfer.blockLength)
        return {TransferVerdict::FetchAgain,       TransferFault::WrongLength, 0, true, false,
                "does not send the block's length"};
    if (!digestMatches())
        return {TransferVerdict::FetchAgain,
                TransferFault::DigestMismatch,
                0,
                true,
                false,
                "does not match its block digest: a stale or damaged file"};
    return {TransferVerdict::Accepted, TransferFault::None, 0, false};
}

RefusalDecision decideRefusals(ConnectionPacing::Verdict verdict, int32_t judgedRefusals, bool include503) {
    // Refusals while other connections receive are a limit on this client's
    // connections, not a failure; with no answer from the others yet they
    // wait for the next step.
    if (verdict != ConnectionPacing::Verdict::AllRefused) return {};
    if (include503) return {true, 0};
    // Refused everywhere, all with 429: failed fetches like any other
    // unexpected status, so a server that never lets us in is left in time.
    return {false, judgedRefusals};
}

std::optional<TransferResult> attemptEndsWith(int32_t serverErrorCode, int errorCount) {
    if (serverErrorCode != 0) return static_cast<TransferResult>(serverErrorCode);
    if (errorCount > kMaxFailedBlockFetches) return kTransferTooManyErrors;
    return std::nullopt;
}

bool leavesServer(TransferResult result) {
    switch (result) {
        case kTransferComplete:
        case kTransferStopped:
        case kTransferWriteFailed:
        case kTransferNoProgress:
            return false;
        default:
            return true;
    }
}

std::string attemptEndReason(TransferResult result) {
    switch (result) {
        case kTransferMultiFailed:
            return "the transfers failed in libcurl's multi interface";
        case kTransferNoVerifiedBlock:
            return "it answers but delivers no verified block";
        case kTransferTooManyErrors:
            return "more than " + std::to_string(kMaxFailedBlockFetches) + " failed blocks";
        case kTransferNotFound:
            return kNotFound;
        case kTransferGone:
            return kGone;
        case kTransferUnavailable:
            return kUnavailable;
        case kTransferRangeIgnored:
            return std::string(kRangeIgnored) + ", or an HTML page in its place";
        default:
            return leavesServer(result) ? "the attempt ended with " + std::to_string(result) : std::string();
    }
}

}  // namespace veltrano

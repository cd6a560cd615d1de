#include "downloader/transfer_decision.h"

#include <curl/curl.h>

namespace veltrano {

TransferDecision decideTransfer(const FinishedTransfer& transfer, bool pacing,
                                const std::function<bool()>& digestMatches) {
    // A body refused by the write callback (23) is judged by its status and
    // length below, like a transfer that ended cleanly.
    if (transfer.curlResult != CURLE_OK && transfer.curlResult != CURLE_WRITE_ERROR) {
        if (transfer.curlResult == CURLE_OPERATION_TIMEDOUT && !transfer.connected)
            return {TransferVerdict::FetchAgain, TransferFault::ConnectTimedOut, 0, true, !transfer.serverReached};
        return {TransferVerdict::FetchAgain, TransferFault::TransferFailed, 0, true};
    }

    const std::string& status = transfer.status;
    if (transfer.htmlPage && (status == "200" || status == "206")) {
        // A 206 whose bytes are the block's is the data, whatever its type says.
        if (status == "206" && transfer.receivedLength == transfer.blockLength && digestMatches())
            return {TransferVerdict::Accepted, TransferFault::None, 0, false};
        // A sign-in or error page sent as success: the server fails as one
        // that ignores ranges does.
        return {TransferVerdict::EndsAttempt, TransferFault::HtmlPage, kTransferRangeIgnored, true};
    }
    if (status != "206") {
        if (pacing && (status == "503" || status == "429"))
            return {TransferVerdict::Paced, TransferFault::UnexpectedStatus, 0, false};
        if (status == "404") return {TransferVerdict::EndsAttempt, TransferFault::UnexpectedStatus, kTransferNotFound};
        if (status == "410") return {TransferVerdict::EndsAttempt, TransferFault::UnexpectedStatus, kTransferGone};
        if (status == "503")
            return {TransferVerdict::EndsAttempt, TransferFault::UnexpectedStatus, kTransferUnavailable};
        // This is intended: a 200 (the range ignored) both ends the attempt
        // and counts as a failed fetch.
        if (status == "200")
            return {TransferVerdict::EndsAttempt, TransferFault::UnexpectedStatus, kTransferRangeIgnored, true};
        return {TransferVerdict::FetchAgain, TransferFault::UnexpectedStatus, 0, true};
    }

    if (transfer.receivedLength != transfer.blockLength)
        return {TransferVerdict::FetchAgain, TransferFault::WrongLength, 0, true};
    if (!digestMatches()) return {TransferVerdict::FetchAgain, TransferFault::DigestMismatch, 0, true};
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
    if (serverErrorCode != 0) return serverErrorCode;
    if (errorCount > kMaxFailedBlockFetches) return kTransferTooManyErrors;
    return std::nullopt;
}

bool triesNextServer(TransferResult result) {
    return result == kTransferUnavailable || result == kTransferTooManyErrors;
}

}  // namespace veltrano

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "downloader/connection_pacing.h"

namespace veltrano {

// Where a failed block is retried, and when a server is given up: every rule
// that turns what a finished transfer brought into what happens next lives
// here. The verification step (block_verification.cpp) asks decideTransfer
// about each finished transfer and decideRefusals about the refusals the
// connection pacing judged; the transfer attempt (transfer_attempt.cpp) asks
// attemptEndsWith after each verification step; the download thread
// (downloader.cpp) asks leavesServer after each attempt. veltrano-check
// judges a mirror's answers with the same decideTransfer and attemptEndsWith,
// so what it calls failing is what makes an installer leave the mirror.
// Whether the download as a whole may go on (time without progress, server
// changes) is DownloadBound's (download_bound.h).

// How one transfer attempt against one server address ended. The numbers
// are fixed: the log prints them, and the verification step's
// serverErrorCode is one of them (or 0 while the attempt goes on).
enum TransferResult : int32_t {
    // Every block of the job is verified and handed to the writer.
    kTransferComplete = 0,
    // A stop was asked for; partly received blocks are saved for later.
    kTransferStopped = 1,
    // libcurl's multi interface failed while driving the transfers.
    kTransferMultiFailed = 2,
    // The writer could not write a verified block; nothing more is fetched.
    kTransferWriteFailed = 3,
    // The whole download went too long without progress (DownloadBound): it
    // ends without trying another server.
    kTransferNoProgress = 4,
    // The server answered but brought no verified block for the mirror's
    // bound (DownloadBoundLimits::mirrorWithoutVerifiedBlock) while another
    // server remains: it is left for the next.
    kTransferNoVerifiedBlock = 5,
    // More than kMaxFailedBlockFetches block fetches failed in the attempt
    // (or the server made no connection at all).
    kTransferTooManyErrors = 13,
    // The server answered 404: the file is not there.
    kTransferNotFound = 15,
    // The server answered 410: the file is gone.
    kTransferGone = 16,
    // The server answered 503 (and, while connections are paced, every
    // connection was refused).
    kTransferUnavailable = 17,
    // The server answered 200 with the whole file (it ignored the range), or
    // an HTML page in place of the file.
    kTransferRangeIgnored = 18,
};

// Failed block fetches one transfer attempt tolerates; one more ends it with
// kTransferTooManyErrors and the next server is tried.
inline constexpr int kMaxFailedBlockFetches = 3;

// HTTP statuses the rules act on.
inline constexpr int32_t kHttpOk = 200;
inline constexpr int32_t kHttpPartialContent = 206;
inline constexpr int32_t kHttpNotFound = 404;
inline constexpr int32_t kHttpGone = 410;
inline constexpr int32_t kHttpTooManyRequests = 429;
inline constexpr int32_t kHttpServiceUnavailable = 503;

// What a finished transfer brought, as the verification step sees it.
struct FinishedTransfer {
    int curlResult = 0;          // libcurl's result code for the transfer
    int32_t status = 0;          // status code of the last status line; 0 without one
    int32_t receivedLength = 0;  // bytes of the block in the worker's buffer
    int32_t blockLength = 0;     // length of the block the transfer fetched
    // The transfer made its connection (to the server, or to the proxy in
    // between); false when its time ran out while connecting.
    bool connected = true;
    // Some transfer of this attempt has reached the server so far.
    bool serverReached = true;
    // The answer is an HTML page, by its Content-Type or its first bytes
    // (looksLikeHtmlPage).
    bool htmlPage = false;
};

// What becomes of a finished transfer.
enum class TransferVerdict {
    // The whole block arrived with its digest: it is written and the worker
    // takes the next block.
    Accepted,
    // A failed fetch: the worker keeps its block and, when the next cycle
    // starts the idle workers, fetches it again from its first byte (a saved
    // partial block is continued only by a worker's first transfer of an
    // attempt).
    FetchAgain,
    // Refused for now (503 or 429) while the attempt paces its connections:
    // the refusal is judged together with the attempt's other connections
    // (decideRefusals), and the worker asks again once its wait is over.
    Paced,
    // The server's status ends the attempt once this verification step is
    // over, with serverErrorCode as its result.
    EndsAttempt,
};

// What the verification step writes to the log about a transfer that was not accepted.
enum class TransferFault {
    None,
    TransferFailed,    // libcurl ended the transfer with an error
    UnexpectedStatus,  // the status is not 206
    WrongLength,       // 206, but not exactly the block's length arrived
    DigestMismatch,    // the block's bytes do not have its digest
    ConnectTimedOut,   // no connection was made within the connect time limit
    HtmlPage,          // an HTML page (200 or 206) where the block's bytes were expected
};

struct TransferDecision {
    TransferVerdict verdict = TransferVerdict::FetchAgain;
    TransferFault fault = TransferFault::None;
    // EndsAttempt: kTransferNotFound, kTransferGone, kTransferUnavailable or
    // kTransferRangeIgnored; 0 otherwise.
    int32_t serverErrorCode = 0;
    // The transfer counts as one failed block fetch of the attempt.
    bool countsAsFailure = false;
    // The server counts as failing at once: the attempt ends as after too
    // many failed fetches (kTransferTooManyErrors), so the next server is tried.
    bool failsServer = false;
    // Why the transfer was not accepted, in words for the log and for
    // veltrano-check; empty for an accepted one. For a transfer that ends the
    // attempt it names why the server is left.
    const char* reason = "";
};

// Judges one finished transfer. `pacing` is true when the attempt paces its
// connections, so that a 503 or 429 is weighed against the other
// connections instead of ending the attempt. `digestMatches` is asked only
// for a transfer that brought the whole block with status 206.
//
// A connection attempt that ran out of time while no transfer of the attempt
// has reached the server fails the server at once: a mirror that swallows
// connections (a dead or firewalled host) is left after one connect time
// limit instead of after four. An HTML page where data was expected (200 or
// 206) ends the attempt as a 200 does, unless its bytes are the block's own.
TransferDecision decideTransfer(const FinishedTransfer& transfer, bool pacing,
                                const std::function<bool()>& digestMatches);

// What the refusals that the connection pacing judged in one verification
// step mean for the attempt.
struct RefusalDecision {
    // Every connection was refused and a 503 was among the refusals: the
    // server is unavailable (kTransferUnavailable).
    bool serverUnavailable = false;
    // Failed block fetches to count: every connection was refused, all with 429.
    int failures = 0;
};
RefusalDecision decideRefusals(ConnectionPacing::Verdict verdict, int32_t judgedRefusals, bool include503);

// After a verification step that found `serverErrorCode` with `errorCount`
// failed fetches so far in the attempt: the result the attempt ends with, or
// nothing when it goes on with the next cycle.
std::optional<TransferResult> attemptEndsWith(int32_t serverErrorCode, int errorCount);

// Whether the download leaves the server for the next one after an attempt
// ended with `result`: after every end that a server's answers (or their
// absence) caused, whatever the status. It does not after a complete job, a
// stop, a failed write or the whole download's bound, which no other server
// changes.
bool leavesServer(TransferResult result);

// Why an attempt that ended with `result` leaves its server, in words; empty
// for a result that does not.
std::string attemptEndReason(TransferResult result);

}  // namespace veltrano

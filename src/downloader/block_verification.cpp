#include "downloader/block_verification.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "downloader/block_hasher.h"
#include "downloader/block_ledger.h"
#include "downloader/connection_pacing.h"
#include "downloader/downloader.h"
#include "downloader/downloader_async_writer.h"
#include "downloader/transfer_attempt.h"
#include "downloader/transfer_decision.h"
#include "downloader/user_pdata.h"
#include "support/diagnostic_log.h"
#include "support/sha1.h"
#include "transport/html_page.h"

namespace veltrano {

namespace {

bool verifyBlockHashText(const std::string& expected, const std::string& computed) {
    if (std::strcmp(expected.c_str(), computed.c_str()) == 0) {
        logLine("parts verified succcesfully");
        return true;
    }
    logLine("Verification error! correctHash = %s, hexstring = %s", expected, computed);
    return false;
}

// Judges the refusals (503, 429) of this verification step against what the
// other workers of the attempt had from the server: a worker whose latest
// answer was a block holds a connection the server accepts, also while it
// waits for its next transfer. What the judgement means for the attempt is
// decideRefusals'.
RefusalDecision judgeRefusalsOf(ConnectionPacing& pacing, const BlockLedger& ledger,
                                const std::vector<std::shared_ptr<UserPData>>& userData) {
    int32_t receiving = 0;
    int32_t pending = 0;
    for (size_t i = 0; i < userData.size(); ++i) {
        const UserPData& record = *userData[i];
        // A worker with nothing left to fetch holds no connection.
        if (!record.inFlight && ledger.pendingCount() == 0) continue;
        if (record.accepted)
            ++receiving;
        else if (record.inFlight && record.statusHeader.kind != HeaderKind::Status)
            ++pending;
    }
    const auto now = ConnectionPacing::Clock::now();
    const ConnectionPacing::Verdict verdict = pacing.judge(receiving, pending, now);
    switch (verdict) {
        case ConnectionPacing::Verdict::None:
            break;
        case ConnectionPacing::Verdict::Undecided:
            logLine("connection limit: refused while no connection receives; %d await their answer", pending);
            break;
        case ConnectionPacing::Verdict::LimitMet:
            for (const int32_t i : pacing.lastJudged()) {
                const auto wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(pacing.retryAt(i) - now).count();
                logLine(
                    "connection limit met: worker %d refused with %s while %d connections receive; "
                    "connections now %d; worker %d asks again in %d ms",
                    i, userData[static_cast<size_t>(i)]->statusHeader.value, receiving,
                    pacing.allowedConnections(), i, static_cast<int>(wait));
            }
            break;
        case ConnectionPacing::Verdict::AllRefused:
            logLine("connection limit: every connection refused (%d workers), none receives",
                    static_cast<int>(pacing.lastJudged().size()));
            break;
    }
    return decideRefusals(verdict, static_cast<int32_t>(pacing.lastJudged().size()),
                          pacing.lastRefusalsInclude503());
}

}  // namespace

bool verifyBlockHash(const std::string& expected, const uint8_t* data, int32_t length) {
    // A SHA-256 text is 64 digits, a SHA-1 text 40.
    const BlockDigestKind kind = expected.size() == 64 ? BlockDigestKind::Sha256 : BlockDigestKind::Sha1;
    return verifyBlockHashText(expected, blockDigestHex(kind, data, length));
}

namespace {

// What one finished transfer measured, for sizing the worker's next span:
// the wait from its request to its first byte, and the pace of its body.
void measure(CURL* easy, UserPData& record) {
    curl_off_t sent = 0, firstByte = 0, total = 0;
    if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &firstByte) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total) != CURLE_OK)
        return;
    // Microseconds; a body too short to time says nothing about the pace.
    constexpr curl_off_t kShortestBody = 5000;
    if (firstByte > sent) record.roundTripSeconds = static_cast<double>(firstByte - sent) / 1e6;
    if (total - firstByte >= kShortestBody && record.rangeReceived > 0)
        record.bytesPerSecond = record.rangeReceived * 1e6 / static_cast<double>(total - firstByte);
}

}  // namespace

BlockVerification::BlockVerification(TransferAttempt& attempt, Step step)
    : attempt(attempt), owner(attempt.owner), step(step) {
    for (const auto& record : attempt.userData) serverReached |= record->reachedServer;
}

int32_t BlockVerification::run(const HandlesErrorMap& finished) {
    logLine("verifyAndSaveDownloadedParts...");
    int32_t serverErrorCode = 0;
    // When several judgements end the attempt, the last worker's wins.
    const auto take = [&](const Judgement& judgement) {
        if (judgement.serverErrorCode != 0) serverErrorCode = judgement.serverErrorCode;
        count(judgement);
    };
    const std::vector<CURL*>& workerHandles = attempt.handles.workerHandles();
    const int32_t workers = attempt.job.activeWorkerCount();
    for (int32_t i = 0; i < workers && static_cast<size_t>(i) < attempt.userData.size(); ++i) {
        take(takeHashedPieces(i));
        if (static_cast<size_t>(i) >= workerHandles.size()) continue;
        CURL* easy = workerHandles[static_cast<size_t>(i)];
        const auto found = finished.find(easy);
        if (found != finished.end()) take(judgeTransfer(i, easy, found->second));
    }
    if (step == Step::InCycle) take(judgeRefusals());
    logLine(" <-- verifyAndSaveDownloadedParts. serverErrorCode=%d", serverErrorCode);
    return serverErrorCode;
}

void BlockVerification::count(const Judgement& judgement) {
    int& errorCount = attempt.errorCount;
    if (judgement.failsServer && errorCount <= kMaxFailedBlockFetches) {
        logLine("server unreachable: no connection of this attempt reached it; the server counts as failing");
        attempt.outcome.serverUnreachable = true;
        errorCount = kMaxFailedBlockFetches + 1;
    }
    errorCount += judgement.failures;
}

bool BlockVerification::otherCopyHolds(int32_t i, int32_t block) const {
    const UserPDataList& userData = attempt.userData;
    const int32_t twin = userData[static_cast<size_t>(i)]->twin;
    if (twin < 0 || static_cast<size_t>(twin) >= userData.size()) return false;
    const UserPData& other = *userData[static_cast<size_t>(twin)];
    return other.twin == i && other.block == block && (other.inFlight || !other.waiting.empty());
}

void BlockVerification::setPendingUnlessHeld(int32_t i, int32_t block, bool alone) {
    if (!otherCopyHolds(i, block)) attempt.ledger.setPending(block, alone);
}

BlockVerification::Judgement BlockVerification::takeHashedPieces(int32_t i) {
    UserPData& record = *attempt.userData[static_cast<size_t>(i)];
    Judgement judgement;
    // A block in pieces has its pieces written as they come; it counts as
    // verified only once its last piece has made the digest match.
    while (!record.waiting.empty() && attempt.hasher.isFinished(*record.waiting.front())) {
        const std::shared_ptr<BlockHasher::Job> piece = std::move(record.waiting.front());
        record.waiting.pop_front();
        record.waitingBytes -= piece->length;
        attempt.waitingBytes -= piece->length;
        if (!piece->lastPiece) {
            const int64_t at = int64_t{attempt.job.blockOffset(piece->block)} + piece->offsetInBlock;
            attempt.writer.enqueueWrite(static_cast<int32_t>(at), piece->length, std::move(piece->buffer));
            continue;
        }
        const Judgement block = judgeBlock(i, *piece);
        if (block.serverErrorCode != 0) judgement.serverErrorCode = block.serverErrorCode;
        judgement.failures += block.failures;
    }
    return judgement;
}

BlockVerification::Judgement BlockVerification::judgeBlock(int32_t i, BlockHasher::Job& piece) {
    UserPData& record = *attempt.userData[static_cast<size_t>(i)];
    const int32_t block = piece.block;
    const int32_t length = attempt.job.blockLength(block);
    if (attempt.ledger.state(block) == BlockLedger::State::Done && !piece.stream) {
        // The other copy of the block was verified first: it is written once.
        logLine("end game: worker %d drops block %d: the other copy came first", i, block);
        record.unverifiedBytes -= length;
        attempt.endGameDroppedBytes += length;
        return {};
    }
    FinishedTransfer whole;
    whole.status = kHttpPartialContent;
    whole.receivedLength = length;
    whole.blockLength = length;
    // The pieces are the current transfer's: its answer's type and first
    // bytes tell whether a page came instead of data.
    whole.htmlPage = looksLikeHtmlPage(record.contentType, record.firstBodyBytes());
    const TransferDecision decision =
        decideTransfer(whole, step == Step::InCycle, [&] { return digestMatches(piece); });
    record.unverifiedBytes -= length;
    if (decision.verdict == TransferVerdict::Accepted) {
        acceptBlock(piece);
        return {};
    }
    return refuseBlock(i, block, decision);
}

bool BlockVerification::digestMatches(const BlockHasher::Job& piece) const {
    const std::string expected = expectedBlockDigest(attempt.job, piece.block);
    if (piece.hex) return verifyBlockHashText(expected, *piece.hex);
    // Not hashed ahead: a whole block is hashed here, a block in pieces
    // cannot be any more.
    if (piece.stream) return false;
    return verifyBlockHash(expected, piece.buffer.data.get(), attempt.job.blockLength(piece.block));
}

void BlockVerification::acceptBlock(BlockHasher::Job& piece) {
    const int64_t at = int64_t{attempt.job.blockOffset(piece.block)} + piece.offsetInBlock;
    attempt.writer.enqueueWrite(static_cast<int32_t>(at), piece.length, std::move(piece.buffer));
    attempt.ledger.setDone(piece.block, true);
    ++attempt.outcome.verifiedBlocks;
    owner.downloadBound.blockVerified(DownloadBound::Clock::now());
    owner.lastMirror_.store(owner.attemptMirror_, std::memory_order_relaxed);
}

BlockVerification::Judgement BlockVerification::refuseBlock(int32_t i, int32_t block,
                                                            const TransferDecision& decision) {
    const UserPData& record = *attempt.userData[static_cast<size_t>(i)];
    Judgement judgement;
    ++attempt.outcome.faults[decision.fault];
    if (decision.fault == TransferFault::HtmlPage) {
        logLine("HTML page instead of data: statusHeader[%d]=%s, Content-Type:%s", i,
                record.statusHeader.value, record.contentType);
        setPendingUnlessHeld(i, block, false);
        if (decision.verdict == TransferVerdict::EndsAttempt)
            judgement.serverErrorCode = decision.serverErrorCode;
    } else {
        logLine("Verification error! verified=false");
        // Fetched again alone, so that one bad block does not cost a span.
        setPendingUnlessHeld(i, block, true);
    }
    // Bytes that fail their digest, or a page, are no progress.
    owner.downloadBound.blockFailed();
    owner.attemptFault_ = decision.reason;
    if (decision.countsAsFailure) judgement.failures = 1;
    return judgement;
}

void BlockVerification::releaseSpan(UserPData& record, bool otherCopyRuns) {
    BlockLedger& ledger = attempt.ledger;
    record.unverifiedBytes -= record.downloadedLength;
    // The worker keeps what arrived of its block until it starts another
    // request: a dump at the end of the attempt saves it.
    for (int32_t b = record.block; b <= record.spanLast; ++b)
        if (ledger.state(b) == BlockLedger::State::InFlight && !(b == record.block && otherCopyRuns))
            ledger.setPending(b);
}

bool BlockVerification::closeTransfer(int32_t i, CURL* easy) {
    UserPDataList& userData = attempt.userData;
    UserPData& record = *userData[static_cast<size_t>(i)];
    if (step == Step::InCycle) {
        measure(easy, record);
        curl_multi_remove_handle(attempt.handles.multi(), easy);
    }
    record.inFlight = false;
    record.paused = false;
    // The transfer is over: a second copy of its block, if any, is now the
    // only one.
    const bool otherCopyRuns = otherCopyHolds(i, record.block);
    if (record.twin >= 0 && static_cast<size_t>(record.twin) < userData.size()) {
        UserPData& other = *userData[static_cast<size_t>(record.twin)];
        if (other.twin == i) {
            other.twin = -1;
            other.duplicate = false;
        }
    }
    record.twin = -1;
    record.duplicate = false;
    return otherCopyRuns;
}

BlockVerification::Judgement BlockVerification::judgeTransfer(int32_t i, CURL* easy, int curlResult) {
    UserPData& record = *attempt.userData[static_cast<size_t>(i)];
    ConnectionPacing* pacing = step == Step::InCycle ? &attempt.pacing : nullptr;
    const bool otherCopyRuns = closeTransfer(i, easy);

    FinishedTransfer transfer;
    transfer.curlResult = curlResult;
    transfer.status = record.httpStatus;
    // Every block of the span arrived (of a span cut short by the end game,
    // every block it still had): each was judged by its digest.
    if (transfer.status == kHttpPartialContent && record.rangeReceived == record.rangeWanted) {
        if (pacing) pacing->accepted(i);
        return {};
    }
    // The transfer ended before the span did: judged by the block it was
    // receiving, the blocks after it were not even begun.
    transfer.receivedLength = record.downloadedLength;
    transfer.blockLength = attempt.job.blockLength(record.block);
    transfer.connected = record.connected;
    transfer.serverReached = serverReached;
    transfer.htmlPage = looksLikeHtmlPage(record.contentType, record.firstBodyBytes());
    // A block that arrived whole was judged by its digest above.
    const TransferDecision decision = decideTransfer(transfer, pacing != nullptr, [] { return false; });
    logFault(i, transfer, decision.fault);
    if (decision.fault != TransferFault::None) ++attempt.outcome.faults[decision.fault];
    if (decision.fault == TransferFault::TransferFailed || decision.fault == TransferFault::ConnectTimedOut)
        attempt.outcome.failedTransferResults.push_back(curlResult);

    // A block's answer, whole or not: the worker's back-off starts over.
    if (pacing && transfer.status == kHttpPartialContent && decision.fault != TransferFault::TransferFailed)
        pacing->accepted(i);
    if (decision.verdict == TransferVerdict::EndsAttempt || decision.countsAsFailure)
        owner.attemptFault_ = decision.reason;
    releaseSpan(record, otherCopyRuns);

    Judgement judgement;
    judgement.failures = decision.countsAsFailure ? 1 : 0;
    judgement.failsServer = decision.failsServer;
    switch (decision.verdict) {
        case TransferVerdict::Accepted:
        case TransferVerdict::FetchAgain:
            // The blocks are pending again; the next cycle asks for them.
            break;
        case TransferVerdict::Paced:
            // Judged with the others once it is known whether other
            // connections receive (judgeRefusals).
            pacing->refused(i, transfer.status, retryAfterSeconds(record.retryAfter, std::time(nullptr)));
            break;
        case TransferVerdict::EndsAttempt:
            judgement.serverErrorCode = decision.serverErrorCode;
            break;
    }
    return judgement;
}

void BlockVerification::logFault(int32_t i, const FinishedTransfer& transfer, TransferFault fault) const {
    const UserPData& record = *attempt.userData[static_cast<size_t>(i)];
    switch (fault) {
        case TransferFault::None:
        case TransferFault::DigestMismatch:
            break;
        case TransferFault::TransferFailed:
            logLine("Verification error! handlesErrorMap[workerHandles[%d]]=%d", i, transfer.curlResult);
            break;
        case TransferFault::UnexpectedStatus:
            logLine("Verification error! statusHeader[%d]=%s", i, record.statusHeader.value);
            break;
        case TransferFault::WrongLength:
            logLine("Verification error! downloadedLength[%d] = %d", i, record.downloadedLength);
            break;
        case TransferFault::ConnectTimedOut:
            logLine("Verification error! handlesErrorMap[workerHandles[%d]]=%d", i, transfer.curlResult);
            logLine("connection time-out: worker %d made no connection within %d ms", i,
                    static_cast<int>(owner.connectTimeout.count()));
            break;
        case TransferFault::HtmlPage:
            logLine("HTML page instead of data: statusHeader[%d]=%s, Content-Type:%s", i,
                    record.statusHeader.value, record.contentType);
            break;
    }
}

BlockVerification::Judgement BlockVerification::judgeRefusals() {
    const RefusalDecision refusals = judgeRefusalsOf(attempt.pacing, attempt.ledger, attempt.userData);
    Judgement judgement;
    judgement.failures = refusals.failures;
    if (refusals.serverUnavailable) judgement.serverErrorCode = kTransferUnavailable;
    return judgement;
}

}  // namespace veltrano

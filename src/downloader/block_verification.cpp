#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "downloader/connection_pacing.h"
#include "downloader/downloader.h"
#include "downloader/downloader_async_writer.h"
#include "downloader/html_page.h"
#include "downloader/transfer_decision.h"
#include "downloader/user_pdata.h"
#include "support/diagnostic_log.h"
#include "support/sha1.h"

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

// Worker i taking its next block finishes the job.
bool completesJob(const DownloadJob& job, int32_t worker) {
    for (int32_t i = 0; i < job.activeWorkerCount(); ++i)
        if (i != worker && !job.isWorkerFinished(i)) return false;
    return job.highestAssignedBlock() + 1 >= job.blockCount();
}

// Judges the refusals (503, 429) of this verification step against what the
// other workers of the attempt had from the server: a worker whose latest
// answer was a block holds a connection the server accepts, also while it
// waits for its next transfer. What the judgement means for the attempt is
// decideRefusals'.
RefusalDecision judgeRefusals(ConnectionPacing& pacing, const DownloadJob& job,
                              const std::vector<std::shared_ptr<UserPData>>& userData) {
    int32_t receiving = 0;
    int32_t pending = 0;
    for (size_t i = 0; i < userData.size(); ++i) {
        const UserPData& record = *userData[i];
        if (job.isWorkerFinished(static_cast<int32_t>(i))) continue;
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
    return verifyBlockHashText(expected, sha1Hex(data, length));
}

int32_t Downloader::verifyAndSaveDownloadedParts(CURLM* multi, const std::vector<CURL*>& workerHandles,
                                                 int& errorCount, UserPDataList& userData,
                                                 DownloaderAsyncWriter& writer,
                                                 HandlesErrorMap handlesErrorMap, ConnectionPacing* pacing) {
    logLine("verifyAndSaveDownloadedParts...");
    int32_t serverErrorCode = 0;
    DownloadJob& job = downloadJob;

    const int32_t workers = job.activeWorkerCount();
    bool serverReached = false;
    for (const auto& record : userData) serverReached |= record->reachedServer;
    for (int32_t i = 0; i < workers && static_cast<size_t>(i) < workerHandles.size(); ++i) {
        CURL* easy = workerHandles[static_cast<size_t>(i)];
        const auto found = handlesErrorMap.find(easy);
        if (found == handlesErrorMap.end()) continue;
        if (multi) curl_multi_remove_handle(multi, easy);
        UserPData& record = *userData[static_cast<size_t>(i)];
        record.inFlight = false;
        // Whatever the outcome, the buffer may change only once an early hash is done.
        const std::optional<std::string> earlyHash = record.takeHash();

        const int32_t block = record.block;
        FinishedTransfer transfer;
        transfer.curlResult = found->second;
        if (record.statusHeader.kind == HeaderKind::Status) transfer.status = record.statusHeader.value;
        transfer.receivedLength = record.downloadedLength;
        transfer.blockLength = job.blockLength(block);
        transfer.connected = record.connected;
        transfer.serverReached = serverReached;
        transfer.htmlPage = looksLikeHtmlPage(record.contentType, record.firstBodyBytes());
        const TransferDecision decision = decideTransfer(transfer, pacing != nullptr, [&] {
            return earlyHash ? verifyBlockHashText(job.blockHash(block), *earlyHash)
                             : verifyBlockHash(job.blockHash(block), record.buffer.data.get(), transfer.blockLength);
        });

        switch (decision.fault) {
            case TransferFault::None:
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
            case TransferFault::DigestMismatch:
                logLine("Verification error! verified=false");
                break;
            case TransferFault::ConnectTimedOut:
                logLine("Verification error! handlesErrorMap[workerHandles[%d]]=%d", i, transfer.curlResult);
                logLine("connection time-out: worker %d made no connection within %d ms", i,
                        static_cast<int>(connectTimeout.count()));
                break;
            case TransferFault::HtmlPage:
                logLine("HTML page instead of data: statusHeader[%d]=%s, Content-Type:%s", i,
                        record.statusHeader.value, record.contentType);
                break;
        }
        if (decision.failsServer && errorCount <= kMaxFailedBlockFetches) {
            logLine("server unreachable: no connection of this attempt reached it; the server counts as failing");
            errorCount = kMaxFailedBlockFetches + 1;
        }
        // A block's answer, whole or not: the worker's back-off starts over.
        if (pacing && transfer.status == "206" && decision.fault != TransferFault::TransferFailed)
            pacing->accepted(i);
        if (decision.countsAsFailure) ++errorCount;

        switch (decision.verdict) {
            case TransferVerdict::Accepted: {
                // The writer takes the block's buffer as it is; the worker goes on
                // with one the writer has finished with, or a fresh one.
                BlockBuffer next = writer.takeSpareBuffer();
                if (next.capacity < job.blockSize()) next = BlockBuffer::allocate(job.blockSize());
                writer.enqueueWrite(job.blockOffset(block), transfer.blockLength,
                                    std::exchange(record.buffer, std::move(next)));
                downloadBound.blockVerified(DownloadBound::Clock::now());
                if (completesJob(job, i)) {
                    // Others read isComplete to launch the file: it turns true only
                    // once every block is in the file.
                    writer.drain();
                    if (writer.failedOffset() >= 0) break;
                }
                job.assignNextBlock(i);
                break;
            }
            case TransferVerdict::FetchAgain:
                // The worker keeps its block; the next cycle asks for it again.
                break;
            case TransferVerdict::Paced:
                // Judged below, once it is known whether other connections receive.
                pacing->refused(i, std::stoi(transfer.status),
                                retryAfterSeconds(record.retryAfter, std::time(nullptr)));
                break;
            case TransferVerdict::EndsAttempt:
                serverErrorCode = decision.serverErrorCode;
                break;
        }
    }

    if (pacing) {
        const RefusalDecision refusals = judgeRefusals(*pacing, job, userData);
        errorCount += refusals.failures;
        if (refusals.serverUnavailable) serverErrorCode = kTransferUnavailable;
    }

    logLine(" <-- verifyAndSaveDownloadedParts. serverErrorCode=%d", serverErrorCode);
    return serverErrorCode;
}

}  // namespace veltrano

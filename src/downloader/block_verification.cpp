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
// waits for its next transfer. True when every connection was refused with a
// 503: the server is unavailable. Refusals that were all 429 count as failed
// fetches instead, as any other unexpected status does.
bool judgeRefusals(ConnectionPacing& pacing, const DownloadJob& job,
                   const std::vector<std::shared_ptr<UserPData>>& userData, int& errorCount) {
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
    switch (pacing.judge(receiving, pending, now)) {
        case ConnectionPacing::Verdict::None:
            return false;
        case ConnectionPacing::Verdict::Undecided:
            logLine("connection limit: refused while no connection receives; %d await their answer", pending);
            return false;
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
            return false;
        case ConnectionPacing::Verdict::AllRefused:
            logLine("connection limit: every connection refused (%d workers), none receives",
                    static_cast<int>(pacing.lastJudged().size()));
            if (pacing.lastRefusalsInclude503()) return true;
            errorCount += static_cast<int>(pacing.lastJudged().size());
            return false;
    }
    return false;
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
    for (int32_t i = 0; i < workers && static_cast<size_t>(i) < workerHandles.size(); ++i) {
        CURL* easy = workerHandles[static_cast<size_t>(i)];
        const auto found = handlesErrorMap.find(easy);
        if (found == handlesErrorMap.end()) continue;
        if (multi) curl_multi_remove_handle(multi, easy);
        UserPData& record = *userData[static_cast<size_t>(i)];
        record.inFlight = false;
        // Whatever the outcome, the buffer may change only once an early hash is done.
        const std::optional<std::string> earlyHash = record.takeHash();

        const int code = found->second;
        if (code != CURLE_OK && code != CURLE_WRITE_ERROR) {
            logLine("Verification error! handlesErrorMap[workerHandles[%d]]=%d", i, code);
            ++errorCount;
            continue;
        }

        const std::string& status = record.statusHeader.value;
        if (record.statusHeader.kind != HeaderKind::Status || status != "206") {
            logLine("Verification error! statusHeader[%d]=%s", i, status);
            if (pacing && (status == "503" || status == "429")) {
                // Judged below, once it is known whether other connections receive.
                pacing->refused(i, std::stoi(status),
                                retryAfterSeconds(record.retryAfter, std::time(nullptr)));
                continue;
            }
            if (status == "200") serverErrorCode = kTransferRangeIgnored;
            if (status == "404")
                serverErrorCode = kTransferNotFound;
            else if (status == "410")
                serverErrorCode = kTransferGone;
            else if (status == "503")
                serverErrorCode = kTransferUnavailable;
            else
                ++errorCount;
            continue;
        }

        if (pacing) pacing->accepted(i);
        const int32_t block = record.block;
        const int32_t length = job.blockLength(block);
        if (record.downloadedLength != length) {
            logLine("Verification error! downloadedLength[%d] = %d", i, record.downloadedLength);
            ++errorCount;
            continue;
        }

        const bool verified = earlyHash
                                  ? verifyBlockHashText(job.blockHash(block), *earlyHash)
                                  : verifyBlockHash(job.blockHash(block), record.buffer.data.get(), length);
        if (verified) {
            // The writer takes the block's buffer as it is; the worker goes on
            // with one the writer has finished with, or a fresh one.
            BlockBuffer next = writer.takeSpareBuffer();
            if (next.capacity < job.blockSize()) next = BlockBuffer::allocate(job.blockSize());
            writer.enqueueWrite(job.blockOffset(block), length,
                                std::exchange(record.buffer, std::move(next)));
            if (completesJob(job, i)) {
                // Others read isComplete to launch the file: it turns true only
                // once every block is in the file.
                writer.drain();
                if (writer.failedOffset() >= 0) continue;
            }
            job.assignNextBlock(i);
        } else {
            logLine("Verification error! verified=false");
            ++errorCount;
        }
    }

    if (pacing && judgeRefusals(*pacing, job, userData, errorCount)) serverErrorCode = kTransferUnavailable;

    logLine(" <-- verifyAndSaveDownloadedParts. serverErrorCode=%d", serverErrorCode);
    return serverErrorCode;
}

}  // namespace veltrano

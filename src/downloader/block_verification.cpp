#include "downloader/downloader.h"
#include "downloader/downloader_async_writer.h"
#include "downloader/user_pdata.h"
#include "support/diagnostic_log.h"
#include "support/sha1.h"

#include <cstring>
#include <utility>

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

}  // namespace

bool verifyBlockHash(const std::string& expected, const uint8_t* data, int32_t length) {
    return verifyBlockHashText(expected, sha1Hex(data, length));
}

int32_t Downloader::verifyAndSaveDownloadedParts(CURLM* multi, const std::vector<CURL*>& workerHandles,
                                                 int& errorCount, UserPDataList& userData,
                                                 DownloaderAsyncWriter& writer, HandlesErrorMap handlesErrorMap) {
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

        const int32_t block = record.block;
        const int32_t length = job.blockLength(block);
        if (record.downloadedLength != length) {
            logLine("Verification error! downloadedLength[%d] = %d", i, record.downloadedLength);
            ++errorCount;
            continue;
        }

        const bool verified = earlyHash ? verifyBlockHashText(job.blockHash(block), *earlyHash)
                                        : verifyBlockHash(job.blockHash(block), record.buffer.data.get(), length);
        if (verified) {
            // The writer takes the block's buffer as it is; the worker goes on
            // with one the writer has finished with, or a fresh one.
            BlockBuffer next = writer.takeSpareBuffer();
            if (next.capacity < job.blockSize()) next = BlockBuffer::allocate(job.blockSize());
            writer.enqueueWrite(job.blockOffset(block), length, std::exchange(record.buffer, std::move(next)));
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

    logLine(" <-- verifyAndSaveDownloadedParts. serverErrorCode=%d", serverErrorCode);
    return serverErrorCode;
}

}  // namespace veltrano

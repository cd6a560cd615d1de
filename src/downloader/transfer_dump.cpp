#include "downloader/downloader.h"
#include "downloader/downloader_async_writer.h"
#include "downloader/user_pdata.h"
#include "support/diagnostic_log.h"

#include <utility>

namespace veltrano {

void Downloader::dumpTransfers(UserPDataList& userData, DownloaderAsyncWriter& writer) {
    logLine("downloaderStopped");
    DownloadJob& job = downloadJob;
    for (size_t i = 0; i < userData.size(); ++i) {
        UserPData& record = *userData[i];
        record.takeHash();
        if (record.block < 0) continue;
        const int index = static_cast<int>(i);
        logLine("dump: %d thread, %d part, downloadedLength=%d, contentSize=%d", index, record.block,
                record.downloadedLength, record.contentSize);
        const int32_t length = job.blockLength(record.block);
        if (record.downloadedLength > 0 && record.downloadedLength < length) {
            logLine("dump: %d thread -- saved", index);
            job.setWorkerResumeOffset(index, record.downloadedLength);
            // The whole block goes out; the bytes after downloadedLength are
            // overwritten when the block is continued. The attempt is over, so
            // the buffer itself can travel.
            writer.enqueueWrite(job.blockOffset(record.block), length, std::move(record.buffer));
        }
    }
    // After the partial blocks above, so the resume offsets are true once saved.
    writer.enqueueStateSave(job, stateFilePath);
}

}  // namespace veltrano

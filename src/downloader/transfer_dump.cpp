#include <map>
#include <utility>

#include "downloader/block_ledger.h"
#include "downloader/downloader.h"
#include "downloader/downloader_async_writer.h"
#include "downloader/user_pdata.h"
#include "support/diagnostic_log.h"

namespace veltrano {

void Downloader::dumpTransfers(UserPDataList& userData, DownloaderAsyncWriter& writer) {
    logLine("downloaderStopped");
    DownloadJob& job = downloadJob;
    BlockLedger& ledger = blocks_;
    // Two workers may hold the same block (the end game's second copy): the
    // one with the most bytes of it is saved, the other dropped.
    std::map<int32_t, size_t> longest;
    for (size_t i = 0; i < userData.size(); ++i) {
        const UserPData& record = *userData[i];
        if (record.block < 0 || record.downloadedLength <= 0) continue;
        const auto [found, added] = longest.try_emplace(record.block, i);
        if (!added && userData[found->second]->downloadedLength < record.downloadedLength) found->second = i;
    }
    for (size_t i = 0; i < userData.size(); ++i) {
        UserPData& record = *userData[i];
        if (record.block < 0) continue;
        const int index = static_cast<int>(i);
        logLine("dump: %d thread, %d part, downloadedLength=%d, contentSize=%d", index, record.block,
                record.downloadedLength, record.contentSize);
        // The rest of a span cut short goes back to be fetched; the block
        // that was being received keeps what arrived of it.
        if (record.inFlight)
            for (int32_t b = record.block; b <= record.spanLast; ++b)
                if (ledger.state(b) == BlockLedger::State::InFlight) ledger.setPending(b);
        record.inFlight = false;
        const int32_t length = job.blockLength(record.block);
        if (record.downloadedLength > 0 && record.downloadedLength < length &&
            ledger.state(record.block) == BlockLedger::State::Pending && longest[record.block] == i) {
            logLine("dump: %d thread -- saved", index);
            ledger.setResumeOffset(record.block, record.downloadedLength);
            // A block received whole goes out whole: the bytes after
            // downloadedLength are overwritten when the block is continued.
            // Of a block in pieces, the earlier pieces are written already.
            // The attempt is over, so the buffer itself can travel.
            const int32_t from = record.pieceStart;
            const int32_t bytes = record.inPieces() ? record.downloadedLength - from : length;
            if (record.buffer.data && bytes > 0)
                writer.enqueueWrite(job.blockOffset(record.block) + from, bytes, std::move(record.buffer));
        }
    }
    // Only the blocks that the tables can name keep their saved bytes; the
    // resume offsets are true once the writer has written the blocks above.
    ledger.project(job);
    writer.enqueueStateSave(job, stateFilePath);
}

}  // namespace veltrano

#include "downloader/earlier_run_check.h"

#include <algorithm>
#include <cstring>

#include "downloader/block_hasher.h"
#include "downloader/block_ledger.h"
#include "downloader/downloader_async_writer.h"
#include "downloader/user_pdata.h"
#include "support/diagnostic_log.h"

namespace veltrano {

namespace {

// Bytes at a block's start that tell a block written by a run from one that
// is still as the file was reserved (zeros).
constexpr int32_t kProbeBytes = 4096;

}  // namespace

bool blockOnDiskMatches(DownloaderAsyncWriter& writer, const DownloadJob& job, int32_t block) {
    const int32_t length = job.blockLength(block);
    const int32_t offset = job.blockOffset(block);
    BlockDigestStream digest(blockDigestKind(job));
    BlockBuffer piece;
    for (int32_t at = 0; at < length;) {
        const int32_t part = std::min(length - at, kReceivePieceBytes);
        if (writer.readBack(offset + at, part, piece) < part) return false;
        digest.update(piece.data.get(), static_cast<size_t>(part));
        at += part;
    }
    return digest.finishHex() == expectedBlockDigest(job, block);
}

void recoverWrittenBlocks(DownloaderAsyncWriter& writer, const DownloadJob& job, BlockLedger& ledger) {
    BlockBuffer probe;
    int32_t recovered = 0;
    // Searching on from b + 1 leaves a rejected block pending without meeting it again in this
    // pass.
    for (int32_t b = ledger.nextPending(); b < ledger.blockCount(); b = ledger.nextPending(b + 1)) {
        const int32_t length = std::min(job.blockLength(b), kProbeBytes);
        if (writer.readBack(job.blockOffset(b), length, probe) < length) continue;
        const uint8_t* bytes = probe.data.get();
        // Costs one small read instead of a whole block. A block whose real data begins with that
        // many zeros merely stays pending.
        if (std::all_of(bytes, bytes + length, [](uint8_t byte) { return byte == 0; })) continue;
        if (!blockOnDiskMatches(writer, job, b)) continue;
        ledger.setDone(b, true);
        ++recovered;
    }
    if (recovered > 0) logLine("blocks found verified in the file: %d", recovered);
}

EarlierRunCheck::EarlierRunCheck(DownloaderAsyncWriter& writer, const DownloadJob& job,
                                 std::vector<int32_t> blocks)
    : writer_(writer), job_(job), blocks_(std::move(blocks)), thread_(&EarlierRunCheck::run, this) {}

// run looks at the flag between blocks, so the join may wait for one block to be read and hashed.
EarlierRunCheck::~EarlierRunCheck() {
    stopping_ = true;
    thread_.join();
}

std::vector<std::pair<int32_t, bool>> EarlierRunCheck::takeResults() {
    std::lock_guard lock(mutex_);
    return std::exchange(results_, {});
}

bool EarlierRunCheck::hasResults() {
    std::lock_guard lock(mutex_);
    return !results_.empty();
}

void EarlierRunCheck::run() {
    for (const int32_t block : blocks_) {
        if (stopping_) return;
        bool matches = false;
        try {
            matches = blockOnDiskMatches(writer_, job_, block);
        } catch (...) {
            // A block that cannot be checked is fetched again.
        }
        // Locked only after the hashing, so takeResults and hasResults do not wait for the disk.
        std::lock_guard lock(mutex_);
        results_.emplace_back(block, matches);
    }
    // Set after the last result is stored: a caller that sees true and then calls takeResults
    // misses none. A stopped check leaves it false.
    finished_ = true;
}

}  // namespace veltrano

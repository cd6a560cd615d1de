#include "downloader/download_job.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace veltrano {

DownloadJob::WorkerTable::WorkerTable() : size_(kWorkerTableSize) {
    // Before C++20 a default-constructed atomic has no defined value, so zeros are stored
    // explicitly; hasWorkerTable() relies on them.
    for (auto& entry : entries_) entry.store(0);
}

// Atomics cannot be copied, so entries are loaded and stored one by one. The copy as a whole is
// not a single atomic step.
DownloadJob::WorkerTable::WorkerTable(const WorkerTable& other) : size_(other.size_) {
    for (size_t i = 0; i < entries_.size(); ++i) entries_[i].store(other.entries_[i].load());
}

DownloadJob::WorkerTable& DownloadJob::WorkerTable::operator=(const WorkerTable& other) {
    if (this != &other) {
        // Copies the full array, not just the entries below the length, so the zeros past the
        // length carry over too.
        for (size_t i = 0; i < entries_.size(); ++i) entries_[i].store(other.entries_[i].load());
        size_ = other.size_;
    }
    return *this;
}

void DownloadJob::WorkerTable::resize(int32_t size) {
    size = std::clamp(size, 0, kWorkerTableSize);
    // Entries past the length are kept at zero, so a table that grows again
    // shows fresh zero entries.
    for (int32_t i = size; i < kWorkerTableSize; ++i) entries_[static_cast<size_t>(i)].store(0);
    size_ = size;
}

DownloadJob::DownloadJob() = default;
DownloadJob::DownloadJob(const DownloadJob& other) = default;
DownloadJob& DownloadJob::operator=(const DownloadJob& other) = default;

DownloadJob::DownloadJob(DownloadJob&& other) noexcept
    : fileUrl_(std::move(other.fileUrl_)),
      fileSha1_(std::move(other.fileSha1_)),
      destinationPath_(std::move(other.destinationPath_)),
      blockSize_(other.blockSize_),
      fileSize_(other.fileSize_),
      workerCount_(other.workerCount_),
      workerResumeOffsets_(other.workerResumeOffsets_),
      workerBlocks_(other.workerBlocks_),
      blockHashes_(std::move(other.blockHashes_)),
      blockSha256s_(std::move(other.blockSha256s_)),
      servers_(std::move(other.servers_)) {}

DownloadJob& DownloadJob::operator=(DownloadJob&& other) noexcept {
    if (this != &other) {
        fileUrl_ = std::move(other.fileUrl_);
        fileSha1_ = std::move(other.fileSha1_);
        destinationPath_ = std::move(other.destinationPath_);
        blockSize_ = other.blockSize_;
        fileSize_ = other.fileSize_;
        workerCount_ = other.workerCount_;
        workerResumeOffsets_ = other.workerResumeOffsets_;
        workerBlocks_ = other.workerBlocks_;
        blockHashes_ = std::move(other.blockHashes_);
        blockSha256s_ = std::move(other.blockSha256s_);
        servers_ = std::move(other.servers_);
    }
    return *this;
}

void DownloadJob::setFileUrl(const std::string& fileUrl) { fileUrl_ = fileUrl; }
void DownloadJob::setFileSha1(const std::string& fileSha1) { fileSha1_ = fileSha1; }
void DownloadJob::setDestinationPath(const std::u16string& destinationPath) {
    destinationPath_ = destinationPath;
}
void DownloadJob::setFileSize(int32_t fileSize) { fileSize_ = fileSize; }
void DownloadJob::setBlockSize(int32_t blockSize) { blockSize_ = blockSize; }
void DownloadJob::setBlockHashes(const std::vector<std::string>& blockHashes) { blockHashes_ = blockHashes; }
void DownloadJob::setBlockSha256s(const std::vector<std::string>& blockSha256s) {
    blockSha256s_ = blockSha256s;
}
void DownloadJob::setServers(const std::vector<std::string>& servers) { servers_ = servers; }
void DownloadJob::setWorkerCount(int32_t workerCount) { workerCount_ = workerCount; }

std::string DownloadJob::fileUrl() const { return fileUrl_; }
std::string DownloadJob::fileSha1() const { return fileSha1_; }
std::u16string DownloadJob::destinationPath() const { return destinationPath_; }
int32_t DownloadJob::fileSize() const { return fileSize_; }
int32_t DownloadJob::blockSize() const { return blockSize_; }
int32_t DownloadJob::workerCount() const { return workerCount_; }
std::vector<std::string> DownloadJob::servers() const { return servers_; }
std::vector<std::string> DownloadJob::blockHashes() const { return blockHashes_; }

std::string DownloadJob::blockHash(int32_t b) const {
    if (b < 0 || static_cast<size_t>(b) >= blockHashes_.size()) return {};
    return blockHashes_[static_cast<size_t>(b)];
}

std::string DownloadJob::blockSha256(int32_t b) const {
    if (b < 0 || static_cast<size_t>(b) >= blockSha256s_.size()) return {};
    return blockSha256s_[static_cast<size_t>(b)];
}

int32_t DownloadJob::prepareWorkers() {
    workerCount_ = kPreparedWorkerCount;
    return resetWorkers();
}

int32_t DownloadJob::resetWorkers() {
    // Taken before the tables grow, because it depends only on the block plan and workerCount: 12
    // workers on a 5-block file give 5.
    const int32_t active = activeWorkerCount();
    // A table read from a state file holds only as many entries as that file
    // had workers; give every active worker an entry before writing to it.
    if (workerBlocks_.size() < active) workerBlocks_.resize(active);
    if (workerResumeOffsets_.size() < active) workerResumeOffsets_.resize(active);
    // Bounded by the tables as well, since set() checks no index and resize() stops at
    // kWorkerTableSize.
    for (int32_t i = 0; i < activeTableCount(); ++i) {
        workerBlocks_.set(i, i);
        workerResumeOffsets_.set(i, 0);
    }
    return active;
}

// A fileSize of 2500 with a blockSize of 1000 gives 2.5, rounded up to 3 blocks. A double holds
// every 32-bit integer exactly, so the operands lose nothing.
int32_t DownloadJob::blockCount() const {
    if (blockSize_ <= 0 || fileSize_ <= 0) return 0;
    // Both operands are positive 32-bit values, so the rounded quotient lies
    // between 1 and fileSize and fits.
    return static_cast<int32_t>(std::ceil(static_cast<double>(fileSize_) / static_cast<double>(blockSize_)));
}

int32_t DownloadJob::activeWorkerCount() const { return std::max(0, std::min(blockCount(), workerCount_)); }

// For loops that call get() or set() directly, which would otherwise index past a table shorter
// than the active count.
int32_t DownloadJob::activeTableCount() const {
    return std::min({activeWorkerCount(), workerBlocks_.size(), workerResumeOffsets_.size()});
}

int32_t DownloadJob::blockOffset(int32_t b) const {
    if (b < 0 || b >= blockCount()) return std::max(fileSize_, 0);
    // b < blockCount, so b * blockSize < fileSize.
    return b * blockSize_;
}

int32_t DownloadJob::blockLength(int32_t b) const {
    const int32_t count = blockCount();
    if (b < 0 || b >= count) return 0;
    // blockSize_ cannot be zero here, because blockCount() would then be 0 and the check above
    // would have returned. With 2500 and 1000 the last block has 500 bytes; with 3000 the
    // remainder is 0 and the last block is a full one.
    const int32_t remainder = fileSize_ % blockSize_;
    if (b == count - 1 && remainder != 0) return remainder;
    return blockSize_;
}

int32_t DownloadJob::workerBlock(int32_t i) const {
    return workerBlocks_.contains(i) ? workerBlocks_.get(i) : blockCount();
}

void DownloadJob::setWorkerBlock(int32_t i, int32_t block) {
    if (workerBlocks_.contains(i)) workerBlocks_.set(i, block);
}

// Compares with >= because workers that run out of blocks one after another get blockCount,
// blockCount + 1 and so on.
bool DownloadJob::isWorkerFinished(int32_t i) const { return workerBlock(i) >= blockCount(); }

int32_t DownloadJob::workerResumeOffset(int32_t i) const {
    return workerResumeOffsets_.contains(i) ? workerResumeOffsets_.get(i) : 0;
}

void DownloadJob::setWorkerResumeOffset(int32_t i, int32_t offset) {
    if (workerResumeOffsets_.contains(i)) workerResumeOffsets_.set(i, offset);
}

int32_t DownloadJob::workerTableSize() const { return workerBlocks_.size(); }

// Finished workers count too, so the result can be blockCount or more.
int32_t DownloadJob::highestAssignedBlock() const {
    const int32_t active = activeTableCount();
    if (active < 1) return -1;
    int32_t highest = workerBlocks_.get(0);
    for (int32_t i = 1; i < active; ++i) {
        const int32_t block = workerBlocks_.get(i);
        if (block > highest) highest = block;
    }
    return highest;
}

// With 5 blocks and workers on 0, 1 and 2, the first to finish takes 3, the next 4, and the third
// gets 5, which means finished. Finding the highest and storing the next are separate steps, so
// two threads calling this could pick the same block.
void DownloadJob::assignNextBlock(int32_t i) {
    if (!workerBlocks_.contains(i) || !workerResumeOffsets_.contains(i)) return;
    // A loaded table may hold the largest int32 as a finished marker; stay
    // there instead of overflowing (any value >= blockCount means finished).
    const int32_t highest = highestAssignedBlock();
    const int32_t next = highest == std::numeric_limits<int32_t>::max() ? highest : highest + 1;
    workerBlocks_.set(i, next);
    // The old offset belonged to the previous block and would make the new one start in its
    // middle.
    workerResumeOffsets_.set(i, 0);
}

bool DownloadJob::isComplete() const {
    const int32_t active = activeWorkerCount();
    // A table too short for the active workers answers false rather than judging by only some of
    // them.
    if (active < 1 || active > workerBlocks_.size()) return false;
    const int32_t count = blockCount();
    // Reading entry by entry is enough while the owner assigns blocks: assignNextBlock() never
    // lowers an active worker's entry, so one seen as finished stays finished.
    for (int32_t i = 0; i < active; ++i) {
        if (workerBlocks_.get(i) < count) return false;
    }
    return true;
}

// Counts every block up to the highest one held, then takes off those still held. With fileSize
// 2500, blockSize 1000 and workers on blocks 1 and 2, that is 2500 - 1000 - 500 = 1000, which is
// block 0.
int32_t DownloadJob::savedBytes() const {
    const int32_t count = blockCount();
    if (count < 1) return 0;
    // 64-bit so that block indexes near the int32 limit cannot overflow.
    const int64_t next = static_cast<int64_t>(highestAssignedBlock()) + 1;
    // Once the last block has been handed out the total is fileSize itself, as blockSize * next
    // would overshoot when the last block is short.
    int64_t total = next < count ? static_cast<int64_t>(blockSize_) * next : fileSize_;
    const int32_t active = activeTableCount();
    for (int32_t i = 0; i < active; ++i) {
        const int32_t block = workerBlocks_.get(i);
        // The whole block is taken off whatever its resume offset, so a partly received block adds
        // nothing.
        if (block < count) total -= blockLength(block);
    }
    // Only a malformed table (two workers on one block) goes below zero.
    return static_cast<int32_t>(std::clamp<int64_t>(total, 0, std::max(fileSize_, 0)));
}

// Fresh tables are all zero, while resetWorkers() with two or more active workers stores a 1 in
// entry 1. A lone worker still on block 0 reads as having no table.
bool DownloadJob::hasWorkerTable() const {
    for (int32_t i = 0; i < workerBlocks_.size(); ++i) {
        if (workerBlocks_.get(i) != 0) return true;
    }
    return false;
}

bool DownloadJob::isValid() const {
    return !servers_.empty() && !fileUrl_.empty() && !destinationPath_.empty() && fileSize_ > 0;
}

bool DownloadJob::meetsInvariants() const {
    if (blockSize_ <= 0 || blockSize_ > kMaxBlockSize || fileSize_ <= 0 || workerCount_ < 1) return false;
    const int32_t active = activeWorkerCount();
    if (active < 1 || active > kMaxWorkerCount) return false;
    // Must come before the loop below, which reads both tables without an index check.
    if (active > workerBlocks_.size() || active > workerResumeOffsets_.size()) return false;
    const int32_t count = blockCount();
    // Extra hashes are accepted here; hasExactBlockPlan() is the stricter test.
    if (blockHashes_.size() < static_cast<size_t>(count)) return false;
    for (int32_t i = 0; i < active; ++i) {
        const int32_t block = workerBlocks_.get(i);
        const int32_t offset = workerResumeOffsets_.get(i);
        // For a finished worker this is the only demand on the offset, as it has no block to lie
        // inside.
        if (block < 0 || offset < 0) return false;
        // A continued block starts at its resume offset, which must lie
        // inside the block.
        if (block < count && offset >= blockLength(block)) return false;
    }
    return true;
}

bool DownloadJob::hasExactBlockPlan() const {
    const int32_t count = blockCount();
    return count > 0 && blockHashes_.size() == static_cast<size_t>(count) &&
           (blockSha256s_.empty() || blockSha256s_.size() == static_cast<size_t>(count));
}

// Lists are compared in order and texts byte for byte, so the same servers in another order, or a
// hash in other letter case, make a different download.
bool DownloadJob::sameDownload(const DownloadJob& other) const {
    return fileUrl_ == other.fileUrl_ && fileSha1_ == other.fileSha1_ &&
           destinationPath_ == other.destinationPath_ && blockSize_ == other.blockSize_ &&
           fileSize_ == other.fileSize_ && workerCount_ == other.workerCount_ &&
           blockHashes_ == other.blockHashes_ && servers_ == other.servers_;
}

}  // namespace veltrano

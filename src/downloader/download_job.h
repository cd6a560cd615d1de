#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>
#include "support/file_path.h"

namespace veltrano {

// One file download: where the file comes from and goes to, how it is cut
// into blocks with a SHA-1 text per block, and which block each parallel
// worker holds. A plain value: copying copies every field and both worker
// tables.
//
// Sizes and offsets are signed 32-bit. The derived values are only
// meaningful on a job that meetsInvariants(); on any other job they stay
// memory-safe and return the neutral values documented below instead of
// dividing by zero or indexing outside a table.
//
// Threads: the owner (the download thread) is the only writer. isComplete()
// may be called from other threads while the owner advances the worker
// tables, because every table entry is a whole atomic 32-bit value. No other
// concurrent use is allowed (in particular no setter and no loadState while
// another thread reads).
class DownloadJob {
public:
    // Entries of each worker table after construction, and the most a table
    // can ever hold.
    static constexpr int32_t kWorkerTableSize = 30;
    // Parallel transfers set by prepareWorkers.
    static constexpr int32_t kPreparedWorkerCount = 12;
    // Largest workerCount a state file may carry.
    static constexpr int32_t kMaxWorkerCount = 29;
    // Longest text (bytes, or UTF-16 units for the path) a state file may carry.
    static constexpr int32_t kMaxTextLength = 1048575;
    // Largest block the installer downloads, and the largest the publisher
    // tools write or accept. A block is fetched by one connection and fetched
    // again whole when its digest fails; memory does not grow with it (a
    // large block is received in pieces).
    static constexpr int32_t kMaxBlockSize = 256 << 20;

    DownloadJob();
    DownloadJob(const DownloadJob& other);
    DownloadJob& operator=(const DownloadJob& other);
    // Moves the texts and lists; the worker tables are copied, so the
    // moved-from job keeps well-formed tables.
    DownloadJob(DownloadJob&& other) noexcept;
    DownloadJob& operator=(DownloadJob&& other) noexcept;
    ~DownloadJob() = default;

    // Each replaces that one field.
    void setFileUrl(const std::string& fileUrl);
    void setFileSha1(const std::string& fileSha1);
    void setDestinationPath(const std::u16string& destinationPath);
    void setFileSize(int32_t fileSize);
    void setBlockSize(int32_t blockSize);
    void setBlockHashes(const std::vector<std::string>& blockHashes);
    void setServers(const std::vector<std::string>& servers);
    // The blocks' SHA-256 texts, when the reply has them: blocks are then
    // checked by these. Neither saved in the state file nor compared by
    // sameDownload, which the SHA-1 texts decide.
    void setBlockSha256s(const std::vector<std::string>& blockSha256s);
    // Replaces workerCount alone (prepareWorkers sets 12); call resetWorkers
    // afterwards. For callers that want fewer parallel transfers.
    void setWorkerCount(int32_t workerCount);

    std::string fileUrl() const;
    std::string fileSha1() const;
    std::u16string destinationPath() const;
    int32_t fileSize() const;
    int32_t blockSize() const;
    int32_t workerCount() const;
    std::vector<std::string> servers() const;
    std::vector<std::string> blockHashes() const;
    // Entry b of blockHashes; empty when b is not an index of the list.
    std::string blockHash(int32_t b) const;
    const std::vector<std::string>& blockSha256s() const { return blockSha256s_; }
    // Entry b of blockSha256s; empty when b is not an index of the list.
    std::string blockSha256(int32_t b) const;

    // workerCount becomes 12, then resetWorkers. fileSize and blockSize must
    // be set first. Returns activeWorkerCount.
    int32_t prepareWorkers();
    // Worker i below activeWorkerCount gets block i and resume offset 0.
    // Tables shorter than activeWorkerCount (one read from a state file with
    // fewer workers) first grow with zero entries, up to kWorkerTableSize.
    // Returns activeWorkerCount.
    int32_t resetWorkers();

    // fileSize / blockSize rounded up (computed in double precision).
    // 0 when blockSize or fileSize is 0 or below.
    int32_t blockCount() const;
    // The smaller of blockCount and workerCount; never below 0.
    int32_t activeWorkerCount() const;
    // b * blockSize. For b outside 0 .. blockCount-1: the end of the file
    // (fileSize, or 0 when fileSize is below 0).
    int32_t blockOffset(int32_t b) const;
    // blockSize, or for the last block of a file that is not a whole number
    // of blocks fileSize % blockSize. 0 for b outside 0 .. blockCount-1.
    int32_t blockLength(int32_t b) const;

    // Entries of the worker tables, i being any index below
    // workerTableSize(). An index outside the table reads as a worker
    // without a block (blockCount) and resume offset 0; writes to it are
    // ignored.
    int32_t workerBlock(int32_t i) const;
    // Worker i holds `block` (blockCount or more: no block left).
    void setWorkerBlock(int32_t i, int32_t block);
    bool isWorkerFinished(int32_t i) const;
    int32_t workerResumeOffset(int32_t i) const;
    void setWorkerResumeOffset(int32_t i, int32_t offset);
    // Number of entries each worker table holds (30 after construction,
    // activeWorkerCount after loadState).
    int32_t workerTableSize() const;

    // Largest block held by an active worker (the first of equal maxima);
    // -1 when there is no active worker.
    int32_t highestAssignedBlock() const;
    // Worker i takes the block after highestAssignedBlock and resume offset 0.
    void assignNextBlock(int32_t i);

    // Every active worker holds blockCount or more. False for a job without
    // active workers: such a job never downloaded anything. Safe to call
    // from another thread while the owner assigns blocks.
    bool isComplete() const;
    // Bytes of the file whose blocks are verified and handed to the writer.
    // 0 for a job without blocks.
    int32_t savedBytes() const;
    // Any entry of the whole workerBlocks table is non-zero.
    bool hasWorkerTable() const;
    // servers, fileUrl and destinationPath not empty and fileSize above 0.
    bool isValid() const;
    // What a downloader needs before it may start: blockSize above 0 and at
    // most kMaxBlockSize, fileSize above 0, workerCount 1 or more, activeWorkerCount 1 to 29 and within
    // the tables, and a block hash for every block.
    bool meetsInvariants() const;
    // The digests describe the file exactly: blockSize and fileSize above 0
    // and one digest per block, no more and no fewer (SHA-256 too, when there), so that the blocks
    // cover fileSize with a last block of 1 to blockSize bytes. The workflow
    // refuses a reply whose plan is not exact before it makes any file.
    bool hasExactBlockPlan() const;
    // Same description: fileUrl, fileSha1, destinationPath, blockSize,
    // fileSize, workerCount, blockHashes and servers equal; worker tables
    // are not compared.
    bool sameDownload(const DownloadJob& other) const;

    // The state file (little-endian int32 values and length-prefixed texts).
    // saveState: true when the whole file was written. The file is replaced
    // whole (written beside it, then renamed), never left half-written.
    bool saveState(const std::u16string& path) const;
    // loadState: true when the file was read and passed every check; the
    // job then holds its contents. False otherwise, the job unchanged.
    // Never throws, and allocates no more than the file actually holds.
    bool loadState(const std::u16string& path);
    // True when the destination file exists with fileSize bytes, at least
    // one block is saved, and every block before the lowest block in
    // progress still matches its hash.
    bool verifyExistingFile() const;

private:
    bool writeStateTo(const FilePath& file) const;

    // A fixed array of atomic entries with a current length: copying and
    // resizing never reallocate, and readers on other threads see whole
    // 32-bit values.
    class WorkerTable {
    public:
        WorkerTable();
        WorkerTable(const WorkerTable& other);
        WorkerTable& operator=(const WorkerTable& other);

        int32_t size() const { return size_; }
        // Entries beyond the old length come back as 0.
        void resize(int32_t size);
        bool contains(int32_t i) const { return i >= 0 && i < size_; }
        int32_t get(int32_t i) const { return entries_[static_cast<size_t>(i)].load(); }
        void set(int32_t i, int32_t value) { entries_[static_cast<size_t>(i)].store(value); }

    private:
        std::array<std::atomic<int32_t>, kWorkerTableSize> entries_;
        int32_t size_;
    };

    // activeWorkerCount limited to what the tables hold.
    int32_t activeTableCount() const;

    std::string fileUrl_;
    std::string fileSha1_;
    std::u16string destinationPath_;
    int32_t blockSize_ = -1;
    int32_t fileSize_ = -1;
    int32_t workerCount_ = -1;
    WorkerTable workerResumeOffsets_;
    WorkerTable workerBlocks_;
    std::vector<std::string> blockHashes_;
    std::vector<std::string> blockSha256s_;
    std::vector<std::string> servers_;
};

}  // namespace veltrano

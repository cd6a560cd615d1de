#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <semaphore>
#include <string>
#include <vector>

#include "check/connection_probe.h"
#include "downloader/download_job.h"

namespace veltrano::tools {

// The blocks to fetch: all of them without a sample; else the first, the
// last and `sample` others picked at random. Ascending, no block twice.
std::vector<int32_t> blocksToCheck(int32_t blockCount, std::optional<int32_t> sample,
                                   std::mt19937_64& random);

// Block buffers held at once over every mirror checked in parallel: a
// block is held whole until its digest is checked.
class BufferBudget {
public:
    // Room for at most `bytes` of blocks of `blockSize` bytes, and at least one.
    BufferBudget(int64_t bytes, int32_t blockSize);
    void acquire() { slots_.acquire(); }
    void release() { slots_.release(); }

private:
    static constexpr std::ptrdiff_t kMaxSlots = 64;
    std::counting_semaphore<kMaxSlots> slots_;
};

// What the checks have done so far, for a progress display on another thread.
struct CheckProgress {
    std::atomic<int64_t> blocksPlanned{0};
    std::atomic<int64_t> blocksDone{0};
    std::atomic<int> mirrorsDone{0};
};

struct MirrorCheckSettings {
    std::vector<int32_t> blocks;       // from blocksToCheck
    std::chrono::seconds timeout{30};  // each request
    std::string caFile;                // trusted certificates; empty: the system's
    int maxParallelBlocks = 4;         // block requests at once on one mirror
    int certificateWarningDays = 14;   // fewer days left make a warning
};

// One mirror as an installer meets it.
struct MirrorReport {
    std::string server;  // as the reply lists it
    std::string url;     // server followed by the file url: what the installer asks for
    // Why an installer would fail on this mirror; empty when it would not.
    std::vector<std::string> failures;
    std::vector<std::string> warnings;
    bool reachable = false;
    ConnectionProbe connections;  // the installer's first round of parallel requests
    int blocksPlanned = 0;
    int blocksChecked = 0;
    int blocksGood = 0;
    std::optional<int64_t> fileSize;  // as the server's Content-Range says
    bool sizeMatches = false;         // fileSize known and equal to the reply's
    bool https = false;
    std::optional<bool> certificateVerified;
    std::optional<int> certificateDaysLeft;  // from the installer's first round of connections
    // What the first block answered with 206 says of the file, to compare
    // mirrors: a copy of another file of the same size shows here.
    bool validatorsSeen = false;
    std::optional<std::string> etag;
    std::optional<std::string> lastModified;
    int64_t bytesReceived = 0;  // body bytes of the blocks answered 206
    std::chrono::steady_clock::duration blockTime{};
    // Bytes per second of the block requests; none when no block came.
    std::optional<double> throughput() const;
    bool ok() const { return failures.empty(); }
};

// Compares what the mirrors say of the file and warns of each mirror that
// differs from what most others send, or of each one when no value is most
// common: with a sample of blocks, a copy of another file of the same size
// passes unless it differs in a checked block. Compared: Last-Modified, and
// between mirrors that send none, the ETag (each server makes its own, so
// they differ between kinds of servers); the size is held against the
// reply's on each mirror already.
void warnOfDifferingMirrors(std::vector<MirrorReport>& mirrors);

// Checks one mirror: the installer's first round of parallel requests (does
// the server answer, and how many connections it takes at once), then every
// chosen block (206 with the range's exact length, as the installer reads the
// answer, and the block's digest), the file's size, the certificate and the
// throughput. Stops early where an installer would leave the server. Throws
// nothing but std::bad_alloc.
MirrorReport checkMirror(const std::string& server, const DownloadJob& job,
                         const MirrorCheckSettings& settings, BufferBudget& budget, CheckProgress& progress);

}  // namespace veltrano::tools

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "downloader/transfer_decision.h"

namespace veltrano {

// What one transfer attempt did: how it ended and what its verification
// steps found, as the log tells it in words.
struct AttemptOutcome {
    // The server's 1-based place in the job's server list; 0 when the
    // attempt's address is not a listed server's.
    int32_t server = 0;
    TransferResult result = kTransferComplete;
    // Why the download left the server after this attempt, in the log's
    // words; empty when it did not leave it.
    std::string leftBecause;
    // Blocks verified by their digest, and the failed block fetches the
    // attempt counted (its errorCount).
    int32_t verifiedBlocks = 0;
    int failedFetches = 0;
    // No connection of the attempt reached the server: it failed at once.
    bool serverUnreachable = false;
    // Transfers and blocks that were not accepted, by what was wrong.
    std::map<TransferFault, int> faults;
    // The libcurl result of each transfer that failed, in order.
    std::vector<int> failedTransferResults;
    // The attempt ended with a dump of the blocks in flight: the workers
    // that held a block then, and those whose partial block was saved.
    bool dumped = false;
    std::vector<int32_t> dumpedWorkers;
    std::vector<int32_t> savedWorkers;

    int faultCount(TransferFault fault) const {
        const auto found = faults.find(fault);
        return found == faults.end() ? 0 : found->second;
    }
};

// What the last download did, attempt by attempt.
struct DownloadOutcome {
    // Which of the download's bounds (DownloadBound) ended it, if one did.
    enum class Bound {
        None,
        NoProgress,     // no progress for the bound's time
        ServerChanges,  // as many server changes as the bound allows were made
    };

    std::vector<AttemptOutcome> attempts;
    Bound boundReached = Bound::None;
    // A failed download with no verified block: its files were removed.
    bool discarded = false;

    // Over every attempt.
    int faultCount(TransferFault fault) const {
        int count = 0;
        for (const AttemptOutcome& attempt : attempts) count += attempt.faultCount(fault);
        return count;
    }
    int32_t verifiedBlocks() const {
        int32_t count = 0;
        for (const AttemptOutcome& attempt : attempts) count += attempt.verifiedBlocks;
        return count;
    }
};

}  // namespace veltrano

#pragma once

#include <cstdint>
#include <vector>

#include "support/owned_file.h"

namespace veltrano {

class BlockLedger;

// What a download leaves for the check before launch: the destination file,
// held read-only since the run opened it, and the blocks the check must hash
// again. Every block that this run received, verified and wrote through its
// own hold on a file no one else could write (OwnedFile::isPrivate) is
// vouched for by that one hash; what is left is hashed again: the blocks of
// an earlier run (the file was not held between the runs), those the run did
// not verify, and every block when the file was not held or not private.
struct DownloadedFile {
    OwnedFile file;
    std::vector<int32_t> blocksToHash;
};

// The blocks the ledger counts as done: taken before the first transfer,
// those an earlier run left.
std::vector<int32_t> doneBlocks(const BlockLedger& ledger);

// The union of the two lists in order, or every one of blockCount blocks
// when the file is not vouched for.
std::vector<int32_t> blocksToHashBeforeLaunch(const std::vector<int32_t>& notVerifiedInThisRun,
                                              const std::vector<int32_t>& earlierRun, bool fileVouched,
                                              int32_t blockCount);

}  // namespace veltrano

#include "downloader/downloaded_file.h"

#include <algorithm>
#include <iterator>
#include <numeric>

#include "downloader/block_ledger.h"

namespace veltrano {

std::vector<int32_t> doneBlocks(const BlockLedger& ledger) {
    std::vector<int32_t> blocks;
    for (int32_t b = 0; b < ledger.blockCount(); ++b)
        if (ledger.state(b) == BlockLedger::State::Done) blocks.push_back(b);
    return blocks;
}

std::vector<int32_t> blocksToHashBeforeLaunch(const std::vector<int32_t>& notVerifiedInThisRun,
                                              const std::vector<int32_t>& earlierRun, bool fileVouched,
                                              int32_t blockCount) {
    std::vector<int32_t> blocks;
    if (!fileVouched) {
        blocks.resize(static_cast<size_t>(std::max(blockCount, 0)));
        std::iota(blocks.begin(), blocks.end(), 0);
        return blocks;
    }
    std::set_union(notVerifiedInThisRun.begin(), notVerifiedInThisRun.end(), earlierRun.begin(),
                   earlierRun.end(), std::back_inserter(blocks));
    return blocks;
}

}  // namespace veltrano

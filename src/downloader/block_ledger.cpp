#include "downloader/block_ledger.h"

#include <algorithm>
#include <set>

namespace veltrano {

void BlockLedger::reset(const DownloadJob& job) {
    blockSize_ = job.blockSize();
    fileSize_ = job.fileSize();
    const int32_t count = job.blockCount();
    states_.assign(static_cast<size_t>(count), State::Pending);
    checked_.assign(static_cast<size_t>(count), 0);
    alone_.assign(static_cast<size_t>(count), 0);
    resumeOffsets_.clear();
    pending_ = count;
    done_ = 0;
    doneBytes_ = 0;

    std::set<int32_t> held;
    for (int32_t i = 0; i < job.activeWorkerCount(); ++i) {
        const int32_t block = job.workerBlock(i);
        if (block >= count) continue;
        held.insert(block);
        if (const int32_t offset = job.workerResumeOffset(i); offset > 0 && offset < job.blockLength(block))
            resumeOffsets_[block] = offset;
    }
    // The tables name only unfinished blocks, so an unnamed block up to the highest one counts as
    // done, though unchecked. With 10 blocks, workers on 3 and 5 and a highest of 5, blocks 0, 1,
    // 2 and 4 become done, while 3 and 5 to 9 stay pending.
    const int32_t highest = job.highestAssignedBlock();
    for (int32_t b = 0; b < count && b <= highest; ++b)
        if (!held.contains(b)) setDone(b, false);
}

// A block outside the file reads as Done, so setInFlight() ignores it.
BlockLedger::State BlockLedger::state(int32_t block) const {
    return block >= 0 && block < blockCount() ? states_[static_cast<size_t>(block)] : State::Done;
}

bool BlockLedger::checkedInThisRun(int32_t block) const {
    return block >= 0 && block < blockCount() && checked_[static_cast<size_t>(block)] != 0;
}

bool BlockLedger::fetchAlone(int32_t block) const {
    return block >= 0 && block < blockCount() && alone_[static_cast<size_t>(block)] != 0;
}

int32_t BlockLedger::lengthOf(int32_t block) const {
    if (block < 0 || block >= blockCount()) return 0;
    // The last block takes the remainder: a file of 2500 bytes in blocks of 1000 has three, the
    // last 2500 - 2 * 1000 = 500 long.
    return block == blockCount() - 1 ? fileSize_ - block * blockSize_ : blockSize_;
}

void BlockLedger::setInFlight(int32_t block) {
    if (state(block) != State::Pending || block >= blockCount()) return;
    states_[static_cast<size_t>(block)] = State::InFlight;
    --pending_;
}

// Works from either other state and takes a done block back out of the totals. A saved resume
// offset stays; only the alone mark is replaced.
void BlockLedger::setPending(int32_t block, bool alone) {
    if (block < 0 || block >= blockCount()) return;
    State& current = states_[static_cast<size_t>(block)];
    if (current == State::Done) {
        --done_;
        doneBytes_ -= lengthOf(block);
    }
    if (current != State::Pending) ++pending_;
    current = State::Pending;
    checked_[static_cast<size_t>(block)] = 0;
    alone_[static_cast<size_t>(block)] = alone ? 1 : 0;
}

void BlockLedger::setDone(int32_t block, bool checkedInThisRun) {
    if (block < 0 || block >= blockCount()) return;
    State& current = states_[static_cast<size_t>(block)];
    if (current == State::Pending) --pending_;
    if (current != State::Done) {
        ++done_;
        doneBytes_ += lengthOf(block);
    }
    current = State::Done;
    checked_[static_cast<size_t>(block)] = checkedInThisRun ? 1 : 0;
    alone_[static_cast<size_t>(block)] = 0;
    resumeOffsets_.erase(block);
}

void BlockLedger::setChecked(int32_t block, bool matches) {
    if (state(block) != State::Done || block >= blockCount()) return;
    if (matches)
        checked_[static_cast<size_t>(block)] = 1;
    else
        setPending(block);
}

int32_t BlockLedger::resumeOffset(int32_t block) const {
    const auto found = resumeOffsets_.find(block);
    return found == resumeOffsets_.end() ? 0 : found->second;
}

void BlockLedger::setResumeOffset(int32_t block, int32_t bytes) {
    // An offset of 0 or of the full length leaves nothing to resume, so the entry is removed.
    if (bytes > 0 && bytes < lengthOf(block))
        resumeOffsets_[block] = bytes;
    else
        resumeOffsets_.erase(block);
}

int32_t BlockLedger::nextPending(int32_t from) const {
    if (pending_ == 0) return blockCount();
    for (int32_t b = std::max(from, 0); b < blockCount(); ++b)
        if (states_[static_cast<size_t>(b)] == State::Pending) return b;
    return blockCount();
}

// With 4, 5 and 6 pending and saved bytes in 6, a run from 4 is 2 blocks long; a run may still
// start at 6, as the test skips its first block.
int32_t BlockLedger::pendingRun(int32_t first, int32_t most) const {
    int32_t run = 0;
    for (int32_t b = first; b < blockCount() && run < most; ++b) {
        if (states_[static_cast<size_t>(b)] != State::Pending) break;
        // A block with saved bytes starts a request of its own.
        if (run > 0 && resumeOffset(b) > 0) break;
        ++run;
    }
    return run;
}

std::vector<int32_t> BlockLedger::uncheckedDone() const {
    std::vector<int32_t> blocks;
    for (int32_t b = 0; b < blockCount(); ++b)
        if (states_[static_cast<size_t>(b)] == State::Done && !checked_[static_cast<size_t>(b)])
            blocks.push_back(b);
    return blocks;
}

void BlockLedger::project(DownloadJob& job, int32_t holdBlock) const {
    const int32_t entries = std::min(job.activeWorkerCount(), job.workerTableSize());
    if (entries < 1) return;
    // The lowest blocks that are not done. Every block below the highest of
    // them that is not among them is done, which is what the tables claim.
    std::vector<int32_t> held;
    held.reserve(static_cast<size_t>(entries) + 1);
    for (int32_t b = 0; b < blockCount() && static_cast<int32_t>(held.size()) < entries; ++b)
        if (states_[static_cast<size_t>(b)] != State::Done) held.push_back(b);
    if (holdBlock >= 0 && holdBlock < blockCount() &&
        std::find(held.begin(), held.end(), holdBlock) == held.end()) {
        if (static_cast<int32_t>(held.size()) == entries) held.pop_back();
        held.push_back(holdBlock);
        std::sort(held.begin(), held.end());
    }

    // Unfinished entries first: from the first store on, the tables show an
    // unfinished worker until the last one, unless the job is complete.
    for (size_t i = 0; i < held.size(); ++i) {
        job.setWorkerBlock(static_cast<int32_t>(i), held[i]);
        job.setWorkerResumeOffset(static_cast<int32_t>(i), resumeOffset(held[i]));
    }
    for (int32_t i = static_cast<int32_t>(held.size()); i < entries; ++i) {
        job.setWorkerBlock(i, blockCount() + i);
        job.setWorkerResumeOffset(i, 0);
    }
}

}  // namespace veltrano

#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "downloader/download_job.h"

namespace veltrano {

// Which blocks of the file are done, for one run of the download thread.
//
// The job's worker tables (and so the state file) say the same thing in
// their own form: a few held blocks, everything up to the highest one held
// that no worker holds done, nothing above it started. Requests that span
// several blocks leave more gaps than the tables have entries, so the ledger
// keeps the whole picture and writes into the tables the largest claim they
// can make that is still true (project): a block the tables count as done is
// always done here, never the other way round.
//
// A block is done when its bytes matched their digest and went to the writer,
// in this run or in an earlier one; checkedInThisRun says whether this run's
// own reading of the bytes vouches for it (received and verified, or read
// back from the file this run holds and hashed), or only an earlier run's
// state file.
//
// Owned by the download thread; read by others only once it has ended.
class BlockLedger {
public:
    enum class State : uint8_t {
        Pending,   // to be fetched
        InFlight,  // part of a request that is running
        Done,      // verified and handed to the writer
    };

    // Takes the picture of the job's worker tables: every block up to the
    // highest one held that no active worker holds is done (by an earlier
    // run), the rest pending, with the resume offsets of the held blocks.
    void reset(const DownloadJob& job);

    int32_t blockCount() const { return static_cast<int32_t>(states_.size()); }
    State state(int32_t block) const;
    bool checkedInThisRun(int32_t block) const;
    // The block's digest failed: its next request asks for it alone.
    bool fetchAlone(int32_t block) const;

    void setInFlight(int32_t block);
    void setPending(int32_t block, bool alone = false);
    void setDone(int32_t block, bool checkedInThisRun);
    // An earlier run's block was read back and hashed in this run: true keeps
    // it done and vouched for, false makes it pending.
    void setChecked(int32_t block, bool matches);

    // Bytes of the block's beginning that are in the file from an earlier
    // attempt, to be continued instead of fetched again (0: none).
    int32_t resumeOffset(int32_t block) const;
    void setResumeOffset(int32_t block, int32_t bytes);

    // The lowest pending block at or after `from`; blockCount() when none.
    int32_t nextPending(int32_t from = 0) const;
    int32_t pendingCount() const { return pending_; }
    // Pending blocks that follow `first` without a gap, `first` included,
    // ending before a block that is to be continued from a resume offset.
    int32_t pendingRun(int32_t first, int32_t most) const;
    // Done blocks that only an earlier run vouches for.
    std::vector<int32_t> uncheckedDone() const;
    int32_t doneCount() const { return done_; }
    bool allDone() const { return done_ == blockCount(); }
    // Bytes of the done blocks.
    int64_t doneBytes() const { return doneBytes_; }

    // Writes into the job's active worker tables the largest claim they can
    // make that the ledger backs: the lowest blocks not done (and, with
    // `holdBlock` at 0 or above, that block too, so that the job does not
    // read as complete) are held, each with its resume offset, and every
    // other entry is a finished worker. Entries are stored so that a reader
    // on another thread never sees a complete job that is not.
    void project(DownloadJob& job, int32_t holdBlock = -1) const;

private:
    int32_t lengthOf(int32_t block) const;

    std::vector<State> states_;
    std::vector<uint8_t> checked_;
    std::vector<uint8_t> alone_;
    std::map<int32_t, int32_t> resumeOffsets_;
    int32_t pending_ = 0;
    int32_t done_ = 0;
    int64_t doneBytes_ = 0;
    int32_t blockSize_ = 0;
    int32_t fileSize_ = 0;
};

}  // namespace veltrano

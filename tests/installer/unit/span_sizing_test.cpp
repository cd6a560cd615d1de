// How many consecutive blocks one ranged request asks for, and what the
// ledger of a run's blocks tells the worker tables.
#include "downloader/span_sizing.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "downloader/block_ledger.h"
#include "downloader/download_job.h"

namespace veltrano {
namespace {

constexpr int32_t kMiB = 1 << 20;

struct SpanCase {
    const char* name;
    SpanInputs inputs;
    int32_t expected;
};

// A failure names its case.
void PrintTo(const SpanCase& c, std::ostream* out) { *out << c.name; }

class SpanSizing : public ::testing::TestWithParam<SpanCase> {};

TEST_P(SpanSizing, Table) {
    const SpanCase& c = GetParam();
    EXPECT_EQ(spanBlocks(c.inputs), c.expected);
}

// blockSize, pending, outstanding, connections, idle, run, bytes/s, round trip.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpanSizing,
    ::testing::Values(
        // The edges of a file: one block, as many blocks as connections, one
        // more (the first connection takes two, the next ones one each).
        SpanCase{"OneBlock", {kMiB, 1, 1, 12, 12, 1}, 1},
        SpanCase{"TwelveBlocksTwelveConnections", {kMiB, 12, 12, 12, 12, 12}, 1},
        SpanCase{"ThirteenBlocksFirstConnection", {kMiB, 13, 13, 12, 12, 13}, 2},
        SpanCase{"ThirteenBlocksSecondConnection", {kMiB, 11, 13, 12, 11, 11}, 1},
        SpanCase{"LastConnectionTakesTheLastBlock", {kMiB, 1, 13, 12, 1, 1}, 1},
        // Before anything is measured the first requests divide the file.
        SpanCase{"UnmeasuredTakesItsShare", {kMiB, 48, 48, 12, 12, 48}, 4},
        SpanCase{"ShareIsRoundedUp", {kMiB, 50, 50, 12, 12, 50}, 5},
        // One request never asks for more than the bound in bytes.
        SpanCase{"LongFileCappedInBytes", {kMiB, 1024, 1024, 12, 12, 1024}, 32},
        SpanCase{"SmallBlocksCappedInBytes", {4096, 100000, 100000, 12, 12, 100000}, 8192},
        SpanCase{"BlockLargerThanTheCapIsAlone", {256 * kMiB, 8, 8, 12, 12, 8}, 1},
        // A gap, a block to be continued or one fetched alone ends the run.
        SpanCase{"RunEndsTheSpan", {kMiB, 48, 48, 12, 12, 3}, 3},
        SpanCase{"RunOfOneIsOneBlock", {kMiB, 48, 48, 12, 12, 1, 100e6, 1.0}, 1},
        // Measured: eight round trips' worth of bytes, in whole blocks.
        SpanCase{"FarMirror", {kMiB, 500, 500, 12, 1, 500, 8e6, 0.1}, 7},
        SpanCase{"Intercontinental", {kMiB, 500, 500, 12, 1, 500, 2e6, 0.25}, 4},
        SpanCase{"Satellite", {kMiB, 500, 500, 12, 1, 500, 1e6, 0.6}, 5},
        SpanCase{"LoopbackIsShort", {kMiB, 500, 500, 12, 1, 500, 500e6, 0.0005}, 2},
        SpanCase{"SlowLinkStillOneBlock", {kMiB, 500, 500, 12, 1, 500, 1000, 0.01}, 1},
        // A fast link grows the span up to the caps: the byte bound...
        SpanCase{"FastLinkCappedInBytes", {kMiB, 5000, 5000, 12, 1, 5000, 1e9, 1.0}, 32},
        // ... and the share, so that the last blocks are spread over all
        // connections: of 24 blocks not yet received among 12 connections a
        // connection takes 2, of 6 left for 6 idle ones 1.
        SpanCase{"FastLinkNearTheEndTakesItsShare", {kMiB, 20, 24, 12, 6, 20, 1e9, 1.0}, 2},
        SpanCase{"FastLinkAtTheEndTakesOne", {kMiB, 6, 30, 12, 6, 6, 1e9, 1.0}, 1},
        // Fewer blocks left than connections: one each, even for the only
        // idle connection, as the busy ones will be idle soon...
        SpanCase{"LastBlocksGoOneToARequest", {kMiB, 10, 24, 12, 1, 10, 8e6, 0.05}, 1},
        // ... but not among the first requests, which divide the file.
        SpanCase{"FirstRequestsDivideTheFile", {kMiB, 8, 96, 12, 1, 8}, 8},
        // Nonsense in gives one block, never zero or a negative span.
        SpanCase{"NoBlockSize", {0, 10, 10, 12, 12, 10}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A job of `blocks` blocks of 4 KiB over `workers` workers, as a fresh run has it.
DownloadJob jobOf(int32_t blocks, int32_t workers, int32_t lastBlockBytes = 4096) {
    DownloadJob job;
    job.setBlockSize(4096);
    job.setFileSize((blocks - 1) * 4096 + lastBlockBytes);
    job.setBlockHashes(std::vector<std::string>(static_cast<size_t>(blocks), std::string(40, 'a')));
    job.setWorkerCount(workers);
    job.resetWorkers();
    return job;
}

// The tables claim a block done only when the ledger has it done, and the job
// reads as complete only when every block is.
TEST(BlockLedger, TablesNeverClaimMoreThanTheLedger) {
    DownloadJob job = jobOf(13, 3, 1);
    BlockLedger ledger;
    ledger.reset(job);
    EXPECT_EQ(ledger.pendingCount(), 13);
    EXPECT_EQ(ledger.doneCount(), 0);

    // Blocks done out of order: 0, 1, 5, 6 and 9. The tables hold the three
    // lowest not done (2, 3, 4) and so claim only 0 and 1.
    for (const int32_t b : {0, 1, 5, 6, 9}) ledger.setDone(b, true);
    ledger.project(job);
    EXPECT_EQ(job.savedBytes(), 2 * 4096);
    EXPECT_FALSE(job.isComplete());
    BlockLedger reread;
    reread.reset(job);
    for (int32_t b = 0; b < 13; ++b) {
        if (reread.state(b) == BlockLedger::State::Done) {
            EXPECT_EQ(ledger.state(b), BlockLedger::State::Done) << b;
        }
    }

    // Every block but the last byte's: not complete.
    for (int32_t b = 0; b < 12; ++b) ledger.setDone(b, true);
    ledger.project(job);
    EXPECT_FALSE(job.isComplete());
    EXPECT_EQ(job.savedBytes(), 12 * 4096);
    // Held back on purpose (an earlier run's block still being checked).
    ledger.setDone(12, true);
    ledger.project(job, 3);
    EXPECT_FALSE(job.isComplete());
    ledger.project(job);
    EXPECT_TRUE(job.isComplete());
    EXPECT_TRUE(ledger.allDone());
    EXPECT_EQ(ledger.doneBytes(), 12 * 4096 + 1);

    // A block found wrong goes back, alone.
    ledger.setPending(7, true);
    EXPECT_TRUE(ledger.fetchAlone(7));
    EXPECT_EQ(ledger.nextPending(), 7);
    EXPECT_EQ(ledger.pendingRun(7, 13), 1);
    ledger.project(job);
    EXPECT_FALSE(job.isComplete());
    EXPECT_EQ(job.savedBytes(), 11 * 4096 + 1);
}

// A run of pending blocks stops at a block in flight and before a block
// whose saved beginning is to be continued.
TEST(BlockLedger, PendingRunStopsAtAGapAndAtASavedBeginning) {
    DownloadJob job = jobOf(10, 2);
    BlockLedger ledger;
    ledger.reset(job);
    ledger.setInFlight(4);
    ledger.setResumeOffset(7, 100);
    EXPECT_EQ(ledger.pendingRun(0, 10), 4);
    EXPECT_EQ(ledger.pendingRun(0, 2), 2);
    EXPECT_EQ(ledger.pendingRun(5, 10), 2);
    EXPECT_EQ(ledger.pendingRun(7, 10), 3);
    EXPECT_EQ(ledger.nextPending(4), 5);
    // A saved beginning survives in the tables.
    ledger.project(job);
    bool found = false;
    for (int32_t i = 0; i < job.activeWorkerCount(); ++i)
        found = found || (job.workerBlock(i) == 7 && job.workerResumeOffset(i) == 100);
    EXPECT_FALSE(found) << "block 7 is not among the two lowest blocks not done";
    for (int32_t b = 0; b < 7; ++b) ledger.setDone(b, true);
    ledger.project(job);
    found = false;
    for (int32_t i = 0; i < job.activeWorkerCount(); ++i)
        found = found || (job.workerBlock(i) == 7 && job.workerResumeOffset(i) == 100);
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace veltrano

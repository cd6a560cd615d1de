#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>

#include "downloader/block_hasher.h"
#include "downloader/downloader.h"
#include "downloader/transfer_decision.h"

namespace veltrano {

class TransferAttempt;
struct UserPData;

enum class VerificationStep : int {
    // Within a cycle: the finished handles leave the multi handle, their
    // timings size the next span, and refusals (503, 429) are judged against
    // the other connections instead of ending the attempt.
    InCycle,
    // Once the attempt has ended and its handles are gone: what arrived is
    // judged before the dump.
    AtTheEnd,
};

// One verification step of a transfer attempt: for each worker in order,
// the received pieces whose digest is ready (written when good, the block
// fetched again when not), then the worker's finished transfer, if it has
// one (judged by decideTransfer: its blocks pending again, its failure
// counted). It returns the server error that ends the attempt, or 0, and
// counts failed fetches in the attempt's errorCount. The digest test itself
// is verifyBlockHash (downloader.h).
class BlockVerification {
public:
    using Step = VerificationStep;

    BlockVerification(TransferAttempt& attempt, Step step);

    // The step over `finished` (the finished transfers and their libcurl
    // results): the serverErrorCode.
    int32_t run(const HandlesErrorMap& finished);

private:
    // What one judgement means for the attempt: the server error that ends
    // it (0: none), failed fetches, and whether the server counts as failing
    // at once.
    struct Judgement {
        int32_t serverErrorCode = 0;
        int failures = 0;
        bool failsServer = false;
    };

    // The worker's received pieces whose digest is ready, in order.
    Judgement takeHashedPieces(int32_t i);
    // The last piece of a block: the block as a whole, by its digest.
    Judgement judgeBlock(int32_t i, BlockHasher::Job& piece);
    // Whether the block's digest is the expected one (hashed ahead, or here).
    bool digestMatches(const BlockHasher::Job& piece) const;
    // A verified block goes to the writer and counts as done.
    void acceptBlock(BlockHasher::Job& piece);
    // A block that failed its digest (or was a page) is fetched again.
    Judgement refuseBlock(int32_t i, int32_t block, const TransferDecision& decision);
    // The worker's finished transfer, whose libcurl result is `curlResult`.
    Judgement judgeTransfer(int32_t i, CURL* easy, int curlResult);
    // The transfer of worker i is over: out of the multi handle, its twin
    // (the end game's other copy of its block) released. Whether that other
    // copy still holds the block.
    bool closeTransfer(int32_t i, CURL* easy);
    // The blocks of a transfer that ended before its span did go back to be
    // fetched (the one being received keeps its bytes for the dump).
    void releaseSpan(UserPData& record, bool otherCopyRuns);
    // The log line of a transfer that was not accepted.
    void logFault(int32_t i, const FinishedTransfer& transfer, TransferFault fault) const;
    // The refusals of this step, judged together.
    Judgement judgeRefusals();
    // Adds a judgement to the attempt's count of failed fetches.
    void count(const Judgement& judgement);
    // The other copy of worker i's block, fetched in the end game, still runs
    // or waits to be verified: the block stays in flight for it.
    bool otherCopyHolds(int32_t i, int32_t block) const;
    void setPendingUnlessHeld(int32_t i, int32_t block, bool alone);

    TransferAttempt& attempt;
    Downloader& owner;
    const Step step;
    // Some transfer of the attempt has reached the server so far.
    bool serverReached = false;
};

}  // namespace veltrano

#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloader/block_buffer.h"
#include "downloader/block_hasher.h"
#include "downloader/connection_pacing.h"
#include "downloader/download_outcome.h"
#include "downloader/downloader.h"
#include "downloader/end_game.h"
#include "downloader/transfer_decision.h"
#include "downloader/transfer_handles.h"
#include "transport/proxy_settings.h"

namespace veltrano {

class BlockLedger;
class DownloaderAsyncWriter;
struct UserPData;

using UserPDataList = std::vector<std::shared_ptr<UserPData>>;

// One transfer attempt: every worker fetches its blocks from one address
// until the job is complete, a stop is asked for or the attempt ends. It
// owns its resources, declared in the order they must go (the handles first,
// so no transfer writes into a buffer any more, then the hasher, which may
// still read a buffer, then the worker records), and runs four phases cycle
// by cycle: start the idle workers on spans of pending blocks, wait for
// received blocks and finished transfers, verify them (BlockVerification)
// and decide. The handles are set up by the constructor.
//
// The Downloader is its owner: the attempt works on the owner's job, block
// ledger, bound and counters, on the download thread only.
class TransferAttempt {
public:
    // How the attempt ends, and so what it keeps of the blocks in flight.
    enum class Ending {
        Clean,          // complete, stopped between cycles, or a write failed: nothing to keep
        Dump,           // partly received blocks saved for the next attempt
        VerifyAndDump,  // cut short inside a wait step: a verification step first, then the dump
    };

    TransferAttempt(Downloader& owner, DownloaderAsyncWriter& writer, const std::string& url);
    TransferAttempt(const TransferAttempt&) = delete;
    TransferAttempt& operator=(const TransferAttempt&) = delete;

    // The cycles until the attempt ends, and how it ended.
    TransferResult run();

    // Starts the idle workers that may start now on spans of the lowest
    // pending blocks, as many as the connection limit allows, none for a
    // worker whose refusal is not yet over; lets paused transfers go on
    // where there is room again.
    void startIdleWorkers();
    // Drives the transfers until received blocks have been hashed, a
    // transfer has finished (and its blocks are hashed), or an idle worker
    // may start. A result when the attempt ended meanwhile (a stop, a failure
    // of the multi interface).
    std::optional<TransferResult> waitForFinishedTransfers();
    // The verification step over the hashed blocks and the finished
    // transfers, then what it means: a result when the attempt ends, nothing
    // when the next cycle follows.
    std::optional<TransferResult> verifyAndDecide();
    // The one way out of an attempt once it has handles.
    TransferResult finish(TransferResult result, Ending ending);
    // Saves what the workers hold of their blocks for a later attempt or run:
    // the partial blocks go to the writer, their lengths to the state file.
    void dumpTransfers();
    // Ends the running second copies of blocks whose other copy has been
    // verified: their bytes are no longer needed.
    void dropLosingCopies();
    // Opens anew the connections whose handshake is late (ConnectionPacing).
    void reopenLateConnections();

    // For the workers' callbacks: a piece buffer of at least `capacity`
    // bytes (one the writer is done with where it can), and body bytes that
    // arrived for a block.
    BlockBuffer takeBuffer(int32_t capacity);
    void bodyBytesReceived(int64_t bytes);

    Downloader& owner;
    DownloadJob& job;
    BlockLedger& ledger;
    DownloaderAsyncWriter& writer;
    const int32_t workers;
    UserPDataList userData;
    BlockHasher hasher;
    TransferHandles handles;
    ConnectionPacing pacing;
    int errorCount = 0;
    // Finished transfers waiting for the verification step: idle workers.
    HandlesErrorMap handlesErrorMap;
    // Finished transfers whose last blocks are still being hashed.
    HandlesErrorMap hashing;
    // Each worker's range text, kept while its transfer runs.
    std::vector<std::string> ranges;
    // Blocks whose saved beginning this attempt has already tried to continue.
    std::vector<char> resumeTried;
    // Transfers libcurl still runs, as of the last perform.
    int running = 0;
    // Bytes of received pieces that wait for the hasher or the verification step.
    int64_t waitingBytes = 0;
    // The attempt's transfers go through a proxy: `proxy`.
    bool viaProxy = false;
    // What the end game did in this attempt: spans split, blocks asked for a
    // second time, and the bytes of copies that were not needed.
    int endGameSplits = 0;
    // When the wait step may next look for an end-game move.
    mutable ConnectionPacing::Clock::time_point nextEndGameLook{};
    int endGameSecondCopies = 0;
    int64_t endGameDroppedBytes = 0;
    ProxySettings proxy;
    // What the attempt did, for the owner's outcome once it ends.
    AttemptOutcome outcome;

private:
    void setUpHandles(const std::string& url);
    // Starts worker i on a span from block `first`, with `idleConnections`
    // connections (its own included) free for the pending blocks.
    void startSpan(int32_t i, int32_t first, int32_t idleConnections);
    // Starts worker i's request for blocks first..last, the first of them
    // from byte `resumed` on.
    void startRange(int32_t i, int32_t first, int32_t last, int32_t resumed);
    // The end game's move for idle worker i, once no block is pending.
    EndGameMove endGameMove(int32_t i) const;
    // Makes that move: true when worker i's request has started.
    bool makeEndGameMove(int32_t i);
    // No block is pending, but a request runs that an idle worker may yet
    // help (the end game looks again at short intervals).
    bool endGameMayCome() const;
    // The saved beginning of `block` that worker i can continue from: the
    // bytes are read back into its buffer or its digest; 0 when they cannot be.
    int32_t resumeFrom(UserPData& record, int32_t block);
    // An idle worker may start now: a pending block, no wait imposed on it,
    // and fewer than the allowed transfers running.
    bool idleWorkerMayStart() const;
    // Received pieces whose digest is ready for the verification step.
    bool hashedPiecesReady() const;
    // The check of an earlier run's blocks has results, or has ended while
    // the job waits for it.
    bool earlierRunNews() const;
    // Takes the check's results into the ledger; true while it still runs.
    bool takeEarlierRunResults();
    // Moves finished transfers into `hashing`, and those whose blocks are all
    // hashed on into handlesErrorMap.
    void collectFinished();
    void publishProgress();
    // Notes whether the finished transfer of `easy` made its connection, and
    // whether the attempt has reached the server so far.
    void noteConnection(CURL* easy, int result);
};

}  // namespace veltrano

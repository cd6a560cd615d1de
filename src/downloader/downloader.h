#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "downloader/block_ledger.h"
#include "downloader/download_bound.h"
#include "downloader/download_job.h"
#include "downloader/download_outcome.h"
#include "downloader/downloaded_file.h"
#include "downloader/transfer_decision.h"
#include "transport/proxy_settings.h"

namespace veltrano {

class BlockVerification;
class DownloaderAsyncWriter;
class EarlierRunCheck;
class TransferAttempt;
enum class VerificationStep : int;

// The finished transfers of a transfer attempt that wait for the
// verification step: each worker's easy handle with its libcurl result.
using HandlesErrorMap = std::map<CURL*, int>;

// How many redirects a ranged request follows. Anything that fetches blocks
// the way the installer does uses this and kRangedRequestUserAgentLine.
inline constexpr long kRangedRequestMaxRedirects = 5;
// How long a ranged request may take to connect, as long as the distribution
// request has.
inline constexpr std::chrono::milliseconds kRangedRequestConnectTimeout = std::chrono::seconds(5);

// Downloads one DownloadJob over parallel ranged HTTP requests on a thread of
// its own, each request asking for a span of consecutive blocks; checks every
// block's SHA-1 before it counts as done (a block of up to 1 MiB before it is
// written at all, a larger one as its last piece comes in) and keeps the
// state file current so that a later run resumes. Whether it succeeded is
// whether job().isComplete() holds once isDownloading() has turned false;
// outcome() then tells what each attempt did.
//
// Threads: configure before beginDownload; afterwards other threads call only
// isDownloading, downloadedBytes, stop, waitUntilEnded and job().isComplete()/
// fileSize()/destinationPath(), and once the thread has ended, outcome(). stop
// and waitUntilEnded must not be called from the download thread.
//
// downloader.cpp holds the class: the public operations and the download
// thread's body (preparing the destination file, the attempts over the
// server list, the clean-up after a failure), and the entry points of one
// attempt. The attempt itself is TransferAttempt (transfer_attempt.cpp: its
// cycles and the end game's moves), each worker's connection record with the
// libcurl callbacks is UserPData (user_pdata.cpp), and the verification step
// is BlockVerification (block_verification.cpp, with verifyBlockHash). What
// becomes of a finished transfer, and when a server is given up, is decided
// in transfer_decision.cpp; how long the download as a whole may go without
// progress, in download_bound.cpp. Each server is tried once, however often
// the job lists it (server_list.cpp); a server whose attempt ends for any
// cause of its own is left for the next, and when every server has failed,
// each gets one more attempt. Which blocks are done is kept in
// block_ledger.cpp, how many blocks one request asks for is span_sizing.cpp's,
// what an idle connection does for a late one at the end is end_game.cpp's,
// and the blocks an earlier run left in the file are hashed again in
// earlier_run_check.cpp.
class Downloader {
public:
    Downloader();
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // resetWorkers on the job, state file path emptied, stop request cleared.
    void reset();
    void setJob(const DownloadJob& job);
    // One proxy for every address.
    void setProxySettings(const ProxySettings& proxy);
    // A proxy per address: each transfer attempt asks for its own address.
    void setProxySettings(ProxyForUrl proxyForUrl);
    void setStateFilePath(const std::u16string& path);
    // How long a transfer may move no byte at all before it counts as a failed
    // fetch and its block is fetched again. 30 seconds unless set.
    void setStallTimeout(std::chrono::seconds timeout);
    // How long a transfer may take to connect. kRangedRequestConnectTimeout
    // unless set.
    void setConnectTimeout(std::chrono::milliseconds timeout);
    // How long the download may go without progress, and how many server
    // changes it may make, before it ends as failed (DownloadBoundLimits'
    // defaults unless set).
    void setDownloadBound(const DownloadBoundLimits& limits);

    // Starts the download thread. Starts nothing when the state file path is
    // empty, when the job breaks its invariants (the download then counts as
    // failed: isDownloading false, job not complete) or while an earlier
    // download thread still runs.
    void beginDownload();
    // True while the download thread runs; joins it once it has ended.
    bool isDownloading();
    // Bytes verified or received so far (fileSize once complete); within one
    // download it never goes down.
    int32_t downloadedBytes() const;
    // Asks the download thread to end and waits for it; partly received
    // blocks are saved for a later run.
    void stop();
    // Waits until the download thread has ended by itself: the writer has
    // written every verified block and the file is closed.
    void waitUntilEnded();
    const DownloadJob& job() const { return downloadJob; }
    // Once the download thread has ended: the blocks of the file that this
    // run has not read and verified itself (received and checked against
    // their digest, or read back from the file it held and hashed), in
    // order. Every block when no download ran.
    std::vector<int32_t> blocksNotVerifiedInThisRun() const;
    // Once the download thread has ended, once: the destination file held
    // since the run opened it, and the blocks still to hash before it starts
    // (downloaded_file.h). Not open when no file was held.
    DownloadedFile takeDownloadedFile();
    // Whether a proxy refused a transfer of the last download's last attempt
    // with 407 (it wanted credentials it did not get or did not accept). Such
    // transfers fail like any other; this says why, once the download has
    // ended: a failed download is told by its last attempt's cause.
    bool proxyRefused() const { return proxyRefusal; }
    // Of the last download, for the run's report: the block bytes received
    // from the servers, and the 1-based place in the job's server list of the
    // server that delivered the last verified block (0 before one).
    int64_t receivedBytes() const { return receivedBytes_.load(std::memory_order_relaxed); }
    int32_t lastMirror() const { return lastMirror_.load(std::memory_order_relaxed); }
    // Once the download thread has ended: what the last download did,
    // attempt by attempt (how each ended, what its verification steps
    // found), as its log lines tell it in words.
    const DownloadOutcome& outcome() const { return outcome_; }

private:
    // The attempt and its verification step work on the download's job,
    // ledger, bound and counters.
    friend class TransferAttempt;
    friend class BlockVerification;

    void download() noexcept;
    void downloadFile();
    // Removes the destination and state files of a download that failed
    // before its first verified block.
    void discardIfNothingVerified() noexcept;
    // Whether the download has gone without progress for its bound's time;
    // when it has, logs it and records it in the outcome.
    bool progressBoundReached();
    // Before the next server is tried: whether the download's bound allows
    // it (counts the change); logs why not.
    bool mayChangeServer();
    // The attempts over the distinct servers, in the reply's order.
    void tryServers(DownloaderAsyncWriter& writer, const std::vector<std::string>& servers);
    // Abandons the worker table from the first block whose write failed, in
    // memory and in the state file.
    void forgetUnwrittenBlocks(int64_t failedOffset);
    // One transfer attempt: every worker fetches its blocks from `url` until
    // the job is complete, a stop is asked for or the attempt ends.
    TransferResult runTransfers(DownloaderAsyncWriter& writer, const std::string& url);
    // The verification step of `attempt` over the transfers of `finished`:
    // judges each (decideTransfer), hands accepted blocks to the writer and
    // moves their workers on, counts failed fetches in the attempt's
    // errorCount, and returns the server error that ends the attempt, or 0.
    // Within a cycle, a 503 or 429 does not end the attempt at once: it is
    // judged against what the attempt's other connections receive.
    int32_t verifyAndSaveDownloadedParts(TransferAttempt& attempt, const HandlesErrorMap& finished,
                                         VerificationStep step);
    // Saves the partial blocks of an attempt that ends for a later one.
    void dumpTransfers(TransferAttempt& attempt);
    void publishProgress(int32_t bytes);

    DownloadJob downloadJob;
    // Which blocks are done in this run, which the job's worker tables
    // summarise; the download thread's own.
    BlockLedger blocks_;
    // The check of an earlier run's blocks, while the download thread runs one.
    EarlierRunCheck* earlierRunCheck_ = nullptr;
    // The destination file, read-only, held from its opening until taken;
    // whether no one else could write it; the blocks an earlier run left.
    OwnedFile heldFile_;
    bool heldFilePrivate_ = false;
    std::vector<int32_t> earlierRunBlocks_;
    std::u16string stateFilePath;
    ProxySettings proxy;
    ProxyForUrl proxyForUrl;
    std::atomic<bool> proxyRefusal{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<int64_t> receivedBytes_{0};
    std::atomic<int32_t> lastMirror_{0};
    // The download thread's own until it ends.
    DownloadOutcome outcome_;
    // The running transfer attempt's server, as lastMirror_ counts it; the
    // download thread's own.
    int32_t attemptMirror_ = 0;
    int32_t downloaded = 0;
    mutable std::mutex progressMutex;
    std::thread downloadThread;
    // Set by the download thread as its very last action.
    std::atomic<bool> threadEnded{false};
    long stallTimeoutSeconds = 30;
    std::chrono::milliseconds connectTimeout = kRangedRequestConnectTimeout;
    DownloadBoundLimits boundLimits;
    // The running download's bound; made anew by each download thread.
    DownloadBound downloadBound;
    // Why the current attempt's last transfer that was not accepted failed
    // (TransferDecision::reason), to name the cause when its server is left.
    std::string attemptFault_;
};

// Compares the SHA-1 text of `length` bytes with the expected text, exactly
// (lowercase hexadecimal), and logs the outcome.
bool verifyBlockHash(const std::string& expected, const uint8_t* data, int32_t length);

}  // namespace veltrano

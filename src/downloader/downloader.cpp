#include "downloader/downloader.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "downloader/block_verification.h"
#include "downloader/disk_space.h"
#include "downloader/downloader_async_writer.h"
#include "downloader/earlier_run_check.h"
#include "downloader/server_list.h"
#include "downloader/transfer_attempt.h"
#include "support/diagnostic_log.h"
#include "support/owned_file.h"
#include "support/text.h"
#include "transport/http_library.h"

namespace veltrano {

namespace {

FilePath filePath(const std::u16string& path) { return FilePath(path); }

// Makes `file` (open, or nothing yet at `path`) the user's own file of
// `size` reserved zero bytes, provided the file system keeps its margin
// afterwards. Leaves no file when it fails: a partly reserved one would only
// hold the space.
bool allocateFile(OwnedFile& file, const std::u16string& name, int32_t size) {
    const FilePath path = filePath(name);
    if (file.isOpen()) {
        // An earlier run's file of another size: its old bytes are of no use.
        if (!file.reserve(0)) return false;
    } else {
        file = OwnedFile::createNew(path, OwnedFile::Sharing::SoleWriter);
        if (file.outcome() == OwnedFile::Outcome::Refused) {
            logLine("dest file refused: %s appeared at %s.", file.refusal(), utf16ToUtf8(name));
        }
        if (!file.isOpen()) return false;
    }
    if (!destinationSpace(path, size).enough()) {
        logLine("not enough disk space for dest file.");
        file.remove();
        return false;
    }
    // The space is reserved up front, so a disk too small fails here; the
    // zeros are not written one by one, which for a large file would cost
    // as much as writing it a second time.
    if (file.reserve(size)) return true;
    file.remove();
    return false;
}

}  // namespace

Downloader::Downloader() { initHttpLibrary(); }

Downloader::~Downloader() { stop(); }

void Downloader::reset() {
    downloadJob.resetWorkers();
    stateFilePath.clear();
    stopRequested = false;
}

void Downloader::setJob(const DownloadJob& job) { downloadJob = job; }

void Downloader::setProxySettings(const ProxySettings& settings) {
    proxy = settings;
    proxyForUrl = nullptr;
}

void Downloader::setProxySettings(ProxyForUrl proxies) { proxyForUrl = std::move(proxies); }

void Downloader::setStateFilePath(const std::u16string& path) { stateFilePath = path; }

void Downloader::setStallTimeout(std::chrono::seconds timeout) {
    stallTimeoutSeconds = std::max<long>(1, static_cast<long>(timeout.count()));
}

void Downloader::setConnectTimeout(std::chrono::milliseconds timeout) {
    connectTimeout = std::max(timeout, std::chrono::milliseconds(1));
}

void Downloader::setDownloadBound(const DownloadBoundLimits& limits) { boundLimits = limits; }

void Downloader::beginDownload() {
    logLine("beginDownload()");
    // Two download threads on one job would corrupt it; an earlier one that
    // still runs keeps the download.
    if (downloadThread.joinable() && !threadEnded) return;
    if (downloadThread.joinable()) downloadThread.join();

    stopRequested = false;
    proxyRefusal = false;
    receivedBytes_ = 0;
    lastMirror_ = 0;
    outcome_ = DownloadOutcome{};
    {
        std::unique_lock lock(progressMutex);
        downloaded = 0;
    }
    if (stateFilePath.empty()) return;
    // Block arithmetic and digest lookups need these; a job without them
    // counts as a failed download.
    if (!downloadJob.meetsInvariants()) return;

    threadEnded = false;
    downloadThread = std::thread(&Downloader::download, this);
}

bool Downloader::isDownloading() {
    if (!downloadThread.joinable()) return false;
    if (!threadEnded) return true;
    downloadThread.join();
    return false;
}

int32_t Downloader::downloadedBytes() const {
    std::unique_lock lock(progressMutex);
    return downloaded;
}

void Downloader::stop() {
    stopRequested = true;
    waitUntilEnded();
}

void Downloader::waitUntilEnded() {
    if (downloadThread.joinable()) downloadThread.join();
}

std::vector<int32_t> Downloader::blocksNotVerifiedInThisRun() const {
    std::vector<int32_t> blocks;
    if (blocks_.blockCount() != downloadJob.blockCount()) {
        for (int32_t b = 0; b < downloadJob.blockCount(); ++b) blocks.push_back(b);
        return blocks;
    }
    for (int32_t b = 0; b < blocks_.blockCount(); ++b)
        if (!blocks_.checkedInThisRun(b)) blocks.push_back(b);
    return blocks;
}

DownloadedFile Downloader::takeDownloadedFile() {
    DownloadedFile taken;
    taken.file = std::move(heldFile_);
    taken.blocksToHash =
        blocksToHashBeforeLaunch(blocksNotVerifiedInThisRun(), earlierRunBlocks_,
                                 heldFilePrivate_ && taken.file.isPrivate(), downloadJob.blockCount());
    return taken;
}

void Downloader::publishProgress(int32_t bytes) {
    // The figure a user sees never goes back: bytes that arrived and then
    // failed their digest stay counted until their block is fetched again.
    std::unique_lock lock(progressMutex);
    downloaded = std::max(downloaded, bytes);
}

void Downloader::download() noexcept {
    try {
        downloadFile();
    } catch (...) {
        // Nothing may leave the thread: an out-of-memory block buffer or any
        // other failure ends the download as failed. Whatever was saved stays
        // on disk for a later run.
        logLine("download: ended as failed by an error: %s", describeError(std::current_exception()));
    }
    discardIfNothingVerified();
    threadEnded = true;
}

void Downloader::discardIfNothingVerified() noexcept {
    // A stopped download keeps its files for the next run; a completed one
    // has its installer. A failed one without a single verified block holds
    // nothing a later run could continue (it would start from the first block
    // again), only the reserved space: the file and its state go.
    if (stopRequested || downloadJob.isComplete() || downloadJob.savedBytes() > 0 || blocks_.doneBytes() > 0)
        return;
    // On Windows a file still held cannot be removed.
    heldFile_.close();
    removeOwnedFile(filePath(downloadJob.destinationPath()));
    if (!stateFilePath.empty()) removeOwnedFile(filePath(stateFilePath));
    outcome_.discarded = true;
    logLine("nothing verified: dest file and state file removed.");
}

void Downloader::downloadFile() {
    logLine("Downloader::download()");
    blocks_ = BlockLedger{};
    heldFile_.close();
    earlierRunBlocks_.clear();
    const FilePath destination = filePath(downloadJob.destinationPath());
    const int32_t fileSize = downloadJob.fileSize();

    // The temporary folder is shared: only a file of the user's own is
    // continued or written, judged on the open file; a link or anything else
    // planted at the name is refused and left alone. The file stays open, so
    // what is written is what was judged.
    // Every write goes through this one handle, and on Windows no one else
    // may write the file while it is open.
    OwnedFile owned =
        OwnedFile::openExisting(destination, OwnedFile::Access::ReadWrite, OwnedFile::Sharing::SoleWriter);
    if (owned.outcome() == OwnedFile::Outcome::Refused) {
        logLine("dest file refused: %s is %s, not a file of this user's.",
                utf16ToUtf8(downloadJob.destinationPath()), owned.refusal());
        logLine("couldn't allocate dest file.");
        return;
    }
    const bool ready = owned.isOpen() && owned.size() == fileSize;
    if (!(ready && downloadJob.hasWorkerTable())) downloadJob.resetWorkers();
    if (!ready && !allocateFile(owned, downloadJob.destinationPath(), fileSize)) {
        logLine("couldn't allocate dest file.");
        return;
    }

    logLine("Open dest file!");
    // Held past this thread, until the installer starts from it: what is
    // checked and started is the file written here, whatever its name holds.
    heldFile_ = owned.reopenForReading();
    heldFilePrivate_ = owned.isPrivate();
    if (!heldFilePrivate_)
        logLine("dest file: others may write it too: every block is hashed before launch.");

    if (!downloadJob.saveState(stateFilePath)) return;
    blocks_.reset(downloadJob);

    DownloaderAsyncWriter writer(&owned);
    writer.start();
    downloadBound = DownloadBound(boundLimits, downloadJob.blockSize());
    std::unique_ptr<EarlierRunCheck> check;
    try {
        if (ready) {
            // The file of an earlier run: what it holds beyond what the state
            // file names is kept, and what the state file names is hashed
            // again while the rest downloads.
            recoverWrittenBlocks(writer, downloadJob, blocks_);
            blocks_.project(downloadJob);
            earlierRunBlocks_ = doneBlocks(blocks_);
            writer.enqueueStateSave(downloadJob, stateFilePath);
            const std::vector<int32_t> earlier = blocks_.uncheckedDone();
            if (!downloadJob.isComplete() && !earlier.empty())
                check = std::make_unique<EarlierRunCheck>(writer, downloadJob, earlier);
            earlierRunCheck_ = check.get();
        }
        const std::vector<std::string> listed = downloadJob.servers();
        const std::vector<std::string> servers = distinctServers(listed);
        if (servers.size() < listed.size())
            logLine("servers: %d listed, %d distinct", static_cast<int>(listed.size()),
                    static_cast<int>(servers.size()));
        if (servers.empty()) {
            downloadBound.attemptStarted(DownloadBound::Clock::now(), false);
            runTransfers(writer, downloadJob.fileUrl());
        } else {
            tryServers(writer, servers);
        }
    } catch (...) {
        // Ends the download as failed; the writer below still writes what was
        // verified, and the job keeps no claim on a block that failed to land.
        logLine("download: transfers ended by an error: %s", describeError(std::current_exception()));
    }
    earlierRunCheck_ = nullptr;
    check.reset();
    writer.stop();
    if (const int64_t failed = writer.failedOffset(); failed >= 0) forgetUnwrittenBlocks(failed);
    // No handle that writes may outlive this thread: neither Linux nor the
    // Windows loader starts a program that someone holds open for writing.
    owned.close();
    // On Windows the hold that was kept beside the writing handle had to
    // share writes with it; from here on it shares reads only. That only
    // succeeds while no one writes the file, and keeps everyone from
    // writing it until the installer has started.
    if (heldFilePrivate_ && !heldFile_.keepWritersOut()) {
        heldFilePrivate_ = false;
        logLine("dest file: held for writing by another program: every block is hashed before launch.");
    }
}

namespace {

// Rounds over the server list: every server once, and when each has failed,
// once more (a mirror that failed for a moment, or one that brought part of
// the file before it failed, may serve now). A single server is tried once.
constexpr int kServerRounds = 2;

// Why the attempt's server is left: the cause of the result, and for too
// many failed blocks also the last one's.
std::string leavingReason(TransferResult result, const std::string& lastFault) {
    if (lastFault.empty()) return attemptEndReason(result);
    if (result == kTransferTooManyErrors) return attemptEndReason(result) + ", the last: " + lastFault;
    // A page in place of the file ends the attempt as a 200 does; the fault says which.
    if (result == kTransferRangeIgnored) return lastFault;
    return attemptEndReason(result);
}

}  // namespace

void Downloader::tryServers(DownloaderAsyncWriter& writer, const std::vector<std::string>& servers) {
    const std::string fileUrl = downloadJob.fileUrl();
    const int count = static_cast<int>(servers.size());
    const int rounds = count > 1 ? kServerRounds : 1;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0) logLine("every server failed: one more round over the %d servers", count);
        for (int k = 0; k < count; ++k) {
            const bool lastAttempt = round + 1 == rounds && k + 1 == count;
            logLine("server %d of %d", k + 1, count);
            attemptFault_.clear();
            // The mirror's own bound applies while another server remains to
            // be tried; the last one has the whole download's bound alone.
            downloadBound.attemptStarted(DownloadBound::Clock::now(), !lastAttempt);
            const size_t attempts = outcome_.attempts.size();
            const TransferResult result = runTransfers(writer, servers[static_cast<size_t>(k)] + fileUrl);
            if (!leavesServer(result)) return;
            const std::string reason = leavingReason(result, attemptFault_);
            logLine("server %d of %d left: %s", k + 1, count, reason);
            if (outcome_.attempts.size() > attempts) outcome_.attempts.back().leftBecause = reason;
            if (lastAttempt || !mayChangeServer()) return;
        }
    }
}

bool Downloader::progressBoundReached() {
    if (!downloadBound.expired(DownloadBound::Clock::now())) return false;
    logLine("download bound: no progress for %d ms; the download ends",
            static_cast<int>(downloadBound.limits().withoutProgress.count()));
    outcome_.boundReached = DownloadOutcome::Bound::NoProgress;
    return true;
}

bool Downloader::mayChangeServer() {
    if (progressBoundReached()) return false;
    if (!downloadBound.takeServerChange()) {
        logLine("download bound: %d server changes made; the download ends",
                downloadBound.limits().serverChanges);
        outcome_.boundReached = DownloadOutcome::Bound::ServerChanges;
        return false;
    }
    return true;
}

void Downloader::forgetUnwrittenBlocks(int64_t failedOffset) {
    // Every write below the failed offset landed; of the blocks this run
    // wrote from it on, none can be trusted.
    const int32_t first = static_cast<int32_t>(
        std::min<int64_t>(failedOffset / downloadJob.blockSize(), downloadJob.blockCount()));
    for (int32_t b = first; b < blocks_.blockCount(); ++b) {
        if (blocks_.state(b) != BlockLedger::State::Pending && blocks_.checkedInThisRun(b))
            blocks_.setPending(b);
        if (blocks_.state(b) == BlockLedger::State::InFlight) blocks_.setPending(b);
    }
    blocks_.project(downloadJob);
    downloadJob.saveState(stateFilePath);
}

TransferResult Downloader::runTransfers(DownloaderAsyncWriter& writer, const std::string& url) {
    if (stopRequested) return kTransferStopped;
    TransferAttempt attempt(*this, writer, url);
    return attempt.run();
}

int32_t Downloader::verifyAndSaveDownloadedParts(TransferAttempt& attempt, const HandlesErrorMap& finished,
                                                 VerificationStep step) {
    return BlockVerification(attempt, step).run(finished);
}

void Downloader::dumpTransfers(TransferAttempt& attempt) { attempt.dumpTransfers(); }

}  // namespace veltrano

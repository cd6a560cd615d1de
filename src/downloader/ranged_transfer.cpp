#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "downloader/connection_pacing.h"
#include "downloader/connection_policy.h"
#include "downloader/curl_handles.h"
#include "downloader/downloader.h"
#include "downloader/downloader_async_writer.h"
#include "downloader/http_library.h"
#include "downloader/proxy_settings.h"
#include "downloader/transfer_decision.h"
#include "downloader/user_pdata.h"
#include "support/diagnostic_log.h"

namespace veltrano {

namespace {

// Below one byte per second for the stall time-out, a transfer counts as failed.
constexpr long kLowSpeedLimit = 1;
// Wait of one step when libcurl names no time-out, or one of two seconds or
// more.
constexpr int kLongestWaitMs = 1000;
// libcurl's receive buffer per connection (an eighth of a typical block).
constexpr long kReceiveBufferSize = 128 * 1024;

// The attempt's libcurl handles: one easy handle and header list per worker
// and the multi handle. tearDown (also run by the destructor) removes the
// easy handles from the multi handle before anything is cleaned up.
class TransferHandles {
public:
    TransferHandles() : multi_(curl_multi_init()) {
        if (!multi_) throw std::runtime_error("curl_multi_init failed");
    }
    ~TransferHandles() { tearDown(); }
    TransferHandles(const TransferHandles&) = delete;
    TransferHandles& operator=(const TransferHandles&) = delete;

    CURL* addWorker() {
        CurlEasy easy(curl_easy_init());
        if (!easy) throw std::runtime_error("curl_easy_init failed");
        redirectGuards_.push_back(std::make_unique<RedirectGuard>());
        easyHandles_.push_back(std::move(easy));
        workerHandles_.push_back(easyHandles_.back().get());
        return workerHandles_.back();
    }
    // The redirect guard of the worker handle added last.
    RedirectGuard& lastRedirectGuard() { return *redirectGuards_.back(); }
    curl_slist* addHeaderList(CurlSlist list) {
        headerLists_.push_back(std::move(list));
        return headerLists_.back().get();
    }

    CURLM* multi() const { return multi_.get(); }
    const std::vector<CURL*>& workerHandles() const { return workerHandles_; }

    void tearDown() {
        for (auto& easy : easyHandles_)
            if (multi_) curl_multi_remove_handle(multi_.get(), easy.get());
        easyHandles_.clear();
        headerLists_.clear();
        redirectGuards_.clear();
        multi_.reset();
    }

private:
    CurlMulti multi_;
    std::vector<CurlEasy> easyHandles_;
    std::vector<CURL*> workerHandles_;
    std::vector<CurlSlist> headerLists_;
    std::vector<std::unique_ptr<RedirectGuard>> redirectGuards_;
};

// Wait of one step from libcurl's own time-out: a second when it has none,
// none at all when it wants action now (waiting then only adds latency), its
// time-out as it stands while its whole seconds are at most 1 (so up to
// 1,999 ms), and a second for anything longer. A wait step therefore lasts
// under two seconds, and a stop request is noticed within one, even on
// silent connections.
int waitMilliseconds(long curlTimeoutMs) {
    if (curlTimeoutMs < 0) return kLongestWaitMs;
    if (curlTimeoutMs == 0) return 0;
    if (curlTimeoutMs / 1000 > 1) return kLongestWaitMs;
    return static_cast<int>(curlTimeoutMs);
}

// Longest wait while a finished block's hash is still running.
constexpr int kHashWaitMs = 1;

// Puts every finished transfer's handle into `finished` with its result, and
// tells `onDone` about it.
template <class Map, class OnDone>
void collectDone(CURLM* multi, Map& finished, const OnDone& onDone) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        finished[message->easy_handle] = message->data.result;
        onDone(message->easy_handle, message->data.result);
    }
}

// The transfer of `easy` has made its connection (libcurl counts at least a
// microsecond once it has).
bool hasConnected(CURL* easy) {
    curl_off_t connectTime = 0;
    return curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK && connectTime > 0;
}

// Hands the finished transfers whose block hash is no longer running on to
// the verification step. Until then a worker counts as still transferring,
// so the hash of one block overlaps the receiving of the others.
template <class Map, class Records>
void releaseHashed(Map& finished, Map& handlesErrorMap, const std::vector<CURL*>& workerHandles,
                   const Records& userData) {
    for (auto entry = finished.begin(); entry != finished.end();) {
        const auto worker = std::find(workerHandles.begin(), workerHandles.end(), entry->first);
        const auto index = static_cast<size_t>(worker - workerHandles.begin());
        if (worker != workerHandles.end() && !userData[index]->hashSettled()) {
            ++entry;
            continue;
        }
        handlesErrorMap[entry->first] = entry->second;
        entry = finished.erase(entry);
    }
}

// The answer of a server that takes no more requests from us for now.
bool isRefusal(const UserPData& record) {
    return record.statusHeader.kind == HeaderKind::Status &&
           (record.statusHeader.value == "503" || record.statusHeader.value == "429");
}

// The value of a header line named `name` (lower case, with its colon), if
// the line is one.
std::optional<std::string> headerValue(const std::string& line, std::string_view name) {
    if (line.size() < name.size()) return std::nullopt;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    return line.substr(name.size());
}

}  // namespace

size_t Downloader::onHeaderLine(char* data, size_t size, size_t count, void* userData) {
    const size_t total = size * count;
    try {
        auto* record = static_cast<UserPData*>(userData);
        std::string line;
        line.reserve(total);
        for (size_t i = 0; i < total; ++i)
            if (data[i] != '\r' && data[i] != '\n') line.push_back(data[i]);
        if (line.empty() && isRefusal(*record)) {
            // The end of a refusal's head: ending the transfer here closes its
            // connection, so a server that counts open connections gets its
            // place back, and the Retry-After is already read.
            return 0;
        }
        HeaderField field = parseHeaderLine(line);
        if (field.kind == HeaderKind::Status) {
            record->accepted = field.value == "206";
            record->reachedServer = true;
            record->statusHeader = std::move(field);
            record->retryAfter.clear();
            record->contentType.clear();
        } else if (field.kind == HeaderKind::ContentLength) {
            record->contentSize = leadingDecimal(field.value);
        } else if (std::optional<std::string> value = headerValue(line, "retry-after:")) {
            record->retryAfter = std::move(*value);
        } else if (std::optional<std::string> type = headerValue(line, "content-type:")) {
            record->contentType = std::move(*type);
        }
        return total;
    } catch (...) {
        // No exception may cross libcurl; refusing the line ends the transfer,
        // which the verification step counts as a failed fetch.
        return 0;
    }
}

size_t Downloader::onBodyData(char* data, size_t size, size_t count, void* userData) {
    auto* record = static_cast<UserPData*>(userData);
    const size_t total = size * count;
    // Kept also from a body refused below, to tell an HTML page from data.
    if (record->bodyStartLength < record->bodyStart.size()) {
        const size_t kept = std::min(total, record->bodyStart.size() - record->bodyStartLength);
        std::memcpy(record->bodyStart.data() + record->bodyStartLength, data, kept);
        record->bodyStartLength += kept;
    }
    if (record->statusHeader.kind != HeaderKind::Status || record->statusHeader.value != "206") return 0;
    if (record->contentSize != record->rangeLength) return 0;
    if (record->downloadedLength < 0 ||
        total > static_cast<size_t>(record->blockLength - record->downloadedLength))
        return 0;
    std::memcpy(record->buffer.data.get() + record->downloadedLength, data, total);
    record->downloadedLength += static_cast<int32_t>(total);
    record->owner->downloadBound.bytesReceived(static_cast<int64_t>(total));
    if (record->downloadedLength == record->blockLength && record->hasher && !record->hashJob) {
        try {
            record->hashJob = record->hasher->submit(record->buffer.data.get(), record->blockLength);
        } catch (...) {
            // The verification step hashes the block itself.
        }
    }
    return total;
}

// One transfer attempt: its resources, declared in the order they must go
// (the handles first, so no transfer writes into a buffer any more, then the
// hasher, which may still read a buffer, then the worker records that own the
// buffers), and its four phases, which runTransfers repeats cycle by cycle:
// start the idle workers, wait for finished transfers, verify them and decide.
// The handles are set up by the constructor.
struct Downloader::TransferAttempt {
    // How the attempt ends, and so what it keeps of the blocks in flight.
    enum class Ending {
        Clean,          // complete, stopped between cycles, or a write failed: nothing to keep
        Dump,           // partly received blocks saved for the next attempt
        VerifyAndDump,  // cut short inside a wait step: a verification step first, then the dump
    };

    TransferAttempt(Downloader& owner, DownloaderAsyncWriter& writer, const std::string& url);

    // Starts the transfers of the idle workers that may start now: the
    // lowest blocks first, as many as the connection limit allows, none for a
    // worker whose refusal is not yet over.
    void startIdleWorkers();
    // Drives the transfers until at least one has finished (and its block's
    // early hash is done) or a held-back worker may start. A result when the
    // attempt ended meanwhile (a stop, a failure of the multi interface).
    std::optional<TransferResult> waitForFinishedTransfers();
    // The verification step over the finished transfers, then what it means:
    // a result when the attempt ends, nothing when the next cycle follows.
    std::optional<TransferResult> verifyAndDecide();
    // The one way out of an attempt once it has handles.
    TransferResult finish(TransferResult result, Ending ending);

    Downloader& owner;
    DownloadJob& job;
    DownloaderAsyncWriter& writer;
    const int32_t workers;
    UserPDataList userData;
    BlockHasher hasher;
    TransferHandles handles;
    ConnectionPacing pacing;
    int errorCount = 0;
    // Finished transfers waiting for the verification step: idle workers.
    HandlesErrorMap handlesErrorMap;
    // Finished transfers whose block is still being hashed.
    HandlesErrorMap hashing;
    // Each worker's range text, kept while its transfer runs.
    std::vector<std::string> ranges;
    // Idle workers that were not started in their cycle: every connection
    // the server allows was busy, or the server refused them a moment ago.
    std::vector<char> heldBack;
    // Transfers libcurl still runs, as of the last perform.
    int running = 0;
    // The attempt's transfers go through a proxy.
    bool viaProxy = false;

private:
    void setUpHandles(const std::string& url);
    // A held-back worker may start now, with fewer than `running` transfers
    // at the connection limit.
    bool heldBackMayStart() const;
    // Moves finished transfers into `hashing`, and those whose hash is done
    // on into handlesErrorMap.
    void collectFinished();
    // Notes whether the finished transfer of `easy` made its connection, and
    // whether the attempt has reached the server so far.
    void noteConnection(CURL* easy, int result);
};

Downloader::TransferAttempt::TransferAttempt(Downloader& owner, DownloaderAsyncWriter& writer, const std::string& url)
    : owner(owner),
      job(owner.downloadJob),
      writer(writer),
      workers(owner.downloadJob.activeWorkerCount()),
      pacing(workers),
      ranges(static_cast<size_t>(workers)),
      heldBack(static_cast<size_t>(workers), 0) {
    userData.reserve(static_cast<size_t>(workers));
    for (int32_t i = 0; i < workers; ++i) {
        auto record = std::make_shared<UserPData>();
        record->owner = &owner;
        record->buffer = BlockBuffer::allocate(job.blockSize());
        record->hasher = &hasher;
        userData.push_back(std::move(record));
    }
    setUpHandles(url);
}

void Downloader::TransferAttempt::setUpHandles(const std::string& url) {
    // The address's own proxy when the download has one per address. Unlike
    // the single request, the mode is not looked at: a host is enough.
    const ProxySettings proxy = owner.proxyForUrl ? owner.proxyForUrl(url) : owner.proxy;
    viaProxy = !proxy.host.empty();
    for (int32_t i = 0; i < workers; ++i) {
        CURL* easy = handles.addWorker();
        CurlSlist list(curl_slist_append(nullptr, kRangedRequestUserAgentLine));
        if (!list) throw std::bad_alloc();
        curl_slist* headers = handles.addHeaderList(std::move(list));
        UserPData* record = userData[static_cast<size_t>(i)].get();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // http and https only; once on https, never back to http.
        applyConnectionPolicy(easy, url, handles.lastRedirectGuard());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Downloader::onHeaderLine);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, record);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Downloader::onBodyData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, record);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kRangedRequestMaxRedirects);
        // A mirror that swallows connection attempts fails within this
        // instead of after the system's own connect time-out (minutes).
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(owner.connectTimeout.count()));
        applyProxySettings(easy, proxy);
        // A connection that stops moving must not hold the download forever.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, owner.stallTimeoutSeconds);
        // Larger reads mean fewer system calls and callbacks per block.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
        // The transfers run on the download thread; signals cannot reach it safely.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Every worker starts idle.
        handlesErrorMap[easy] = CURLE_OK;
    }
}

bool Downloader::TransferAttempt::heldBackMayStart() const {
    if (running >= pacing.allowedConnections()) return false;
    const auto now = ConnectionPacing::Clock::now();
    for (int32_t i = 0; i < workers; ++i)
        if (heldBack[static_cast<size_t>(i)] && !job.isWorkerFinished(i) && !pacing.mustWait(i, now)) return true;
    return false;
}

void Downloader::TransferAttempt::collectFinished() {
    const size_t before = hashing.size();
    collectDone(handles.multi(), hashing, [this](CURL* easy, int result) { noteConnection(easy, result); });
    // Why the transfers failed, for the user: a proxy that refused them.
    if (viaProxy && hashing.size() > before && !owner.proxyRefusal) {
        for (const auto& entry : hashing)
            if (endedAtProxyRefusal(entry.first)) owner.proxyRefusal = true;
    }
    releaseHashed(hashing, handlesErrorMap, handles.workerHandles(), userData);
}

void Downloader::TransferAttempt::noteConnection(CURL* easy, int result) {
    const std::vector<CURL*>& workerHandles = handles.workerHandles();
    const auto worker = std::find(workerHandles.begin(), workerHandles.end(), easy);
    if (worker == workerHandles.end()) return;
    UserPData& record = *userData[static_cast<size_t>(worker - workerHandles.begin())];
    record.connected = hasConnected(easy) || record.statusHeader.kind == HeaderKind::Status;
    if (record.connected) record.reachedServer = true;
    if (record.connected || result != CURLE_OPERATION_TIMEDOUT) return;
    // A connect time-out fails the server only while no connection of the
    // attempt has reached it: one still waiting for its first answer counts.
    for (size_t i = 0; i < workerHandles.size(); ++i)
        if (userData[i]->inFlight && workerHandles[i] != easy && hasConnected(workerHandles[i]))
            userData[i]->reachedServer = true;
}

void Downloader::TransferAttempt::startIdleWorkers() {
    const std::vector<CURL*>& workerHandles = handles.workerHandles();
    int32_t inFlight = 0;
    std::vector<int32_t> ready;
    const auto now = ConnectionPacing::Clock::now();
    for (int32_t i = 0; i < workers; ++i) {
        CURL* easy = workerHandles[static_cast<size_t>(i)];
        UserPData& record = *userData[static_cast<size_t>(i)];
        if (!handlesErrorMap.contains(easy) && !heldBack[static_cast<size_t>(i)]) {
            // A refused transfer is closing its connection.
            if (record.inFlight && !isRefusal(record)) ++inFlight;
            continue;
        }
        record.takeHash();
        heldBack[static_cast<size_t>(i)] = 0;
        if (job.isWorkerFinished(i)) {
            record.downloadedLength = 0;
            continue;
        }
        heldBack[static_cast<size_t>(i)] = 1;
        if (!pacing.mustWait(i, now)) ready.push_back(i);
    }
    // The lowest blocks first: a worker that was held back holds an older
    // block than one that has just taken the next.
    std::stable_sort(ready.begin(), ready.end(),
                     [&](int32_t a, int32_t b) { return job.workerBlock(a) < job.workerBlock(b); });
    for (const int32_t i : ready) {
        if (inFlight >= pacing.allowedConnections()) break;
        CURL* easy = workerHandles[static_cast<size_t>(i)];
        UserPData& record = *userData[static_cast<size_t>(i)];
        heldBack[static_cast<size_t>(i)] = 0;
        // The worker's block: the next one after an accepted block, the same
        // one again after a failed fetch (TransferVerdict::FetchAgain).
        const int32_t b = job.workerBlock(i);
        const int32_t length = job.blockLength(b);
        int32_t resumed = 0;
        // A saved partial block is continued only by the worker's first
        // transfer of the attempt; a block fetched again starts at its first byte.
        if (record.block < 0) {
            resumed = job.workerResumeOffset(i);
            if (resumed > 0 && writer.readBack(job.blockOffset(b), length, record.buffer) < length) resumed = 0;
            if (resumed < 0 || resumed > length) resumed = 0;
        }
        const long first = job.blockOffset(b) + resumed;
        const long last = job.blockOffset(b) + length - 1;
        char range[48];
        std::snprintf(range, sizeof range, "%ld-%ld", first, last);
        ranges[static_cast<size_t>(i)] = range;
        record.rangeLength = static_cast<int32_t>(last - first + 1);
        record.downloadedLength = resumed;
        record.contentSize = 0;
        record.block = b;
        record.blockLength = length;
        record.statusHeader = HeaderField{};
        record.retryAfter.clear();
        record.contentType.clear();
        record.bodyStartLength = 0;
        record.connected = false;
        record.inFlight = true;
        pacing.started(i);
        ++inFlight;
        curl_easy_setopt(easy, CURLOPT_RANGE, ranges[static_cast<size_t>(i)].c_str());
        curl_multi_add_handle(handles.multi(), easy);
    }
    handlesErrorMap.clear();
}

std::optional<TransferResult> Downloader::TransferAttempt::waitForFinishedTransfers() {
    CURLM* multi = handles.multi();
    if (curl_multi_perform(multi, &running) != CURLM_OK) return finish(kTransferMultiFailed, Ending::Dump);

    for (;;) {
        // Transfers that the last perform already finished need no wait: on
        // a fast link that is every block.
        collectFinished();
        if (handlesErrorMap.empty() && !heldBackMayStart()) {
            long curlTimeout = -1;
            curl_multi_timeout(multi, &curlTimeout);
            int wait = waitMilliseconds(curlTimeout);
            if (!hashing.empty()) wait = std::min(wait, kHashWaitMs);
            // Wake up for a refused worker's next request (one already due
            // waits for a free connection, which only a finished transfer makes).
            const auto retry = pacing.nextRetry(ConnectionPacing::Clock::now());
            if (retry) {
                const auto due =
                    std::chrono::ceil<std::chrono::milliseconds>(*retry - ConnectionPacing::Clock::now());
                wait = std::clamp(static_cast<int>(due.count()), 0, wait);
            }
            // A failed wait is no error: the cycle goes on to verification.
            if (curl_multi_poll(multi, nullptr, 0, wait, nullptr) != CURLM_OK) return std::nullopt;
        }

        if (curl_multi_perform(multi, &running) != CURLM_OK)
            return finish(kTransferMultiFailed, Ending::VerifyAndDump);
        if (owner.stopRequested) return finish(kTransferStopped, Ending::VerifyAndDump);
        if (owner.downloadBound.expired(DownloadBound::Clock::now())) {
            logLine("download bound: no progress for %d ms; the download ends",
                    static_cast<int>(owner.downloadBound.limits().withoutProgress.count()));
            return finish(kTransferNoProgress, Ending::VerifyAndDump);
        }

        int64_t received = job.savedBytes();
        for (const auto& record : userData) received += record->downloadedLength;
        owner.publishProgress(static_cast<int32_t>(std::min<int64_t>(received, job.fileSize())));

        collectFinished();
        if (!handlesErrorMap.empty() || heldBackMayStart()) return std::nullopt;
    }
}

std::optional<TransferResult> Downloader::TransferAttempt::verifyAndDecide() {
    const int32_t serverErrorCode = owner.verifyAndSaveDownloadedParts(
        handles.multi(), handles.workerHandles(), errorCount, userData, writer, handlesErrorMap, &pacing);
    if (const std::optional<TransferResult> end = attemptEndsWith(serverErrorCode, errorCount))
        return finish(*end, Ending::Dump);
    // A block that did not reach the disk must not be counted as saved; the
    // download thread rewinds the job once the writer has stopped.
    if (writer.failedOffset() >= 0) return finish(kTransferWriteFailed, Ending::Clean);
    // Saved by the writer once the blocks verified so far are in the file.
    writer.enqueueStateSave(job, owner.stateFilePath);
    return std::nullopt;
}

TransferResult Downloader::TransferAttempt::finish(TransferResult result, Ending ending) {
    handles.tearDown();
    if (ending != Ending::Clean) {
        // The dump saves partial blocks only. A finished transfer that no
        // verification step has judged yet (one collected in the wait step
        // that ends here, or one whose block is still being hashed) is judged
        // now, waiting for its hash, so that a block received whole is
        // written instead of being fetched again.
        HandlesErrorMap unjudged = ending == Ending::VerifyAndDump ? handlesErrorMap : HandlesErrorMap{};
        unjudged.merge(hashing);
        if (ending == Ending::VerifyAndDump || !unjudged.empty())
            owner.verifyAndSaveDownloadedParts(nullptr, handles.workerHandles(), errorCount, userData, writer,
                                               std::move(unjudged));
        owner.dumpTransfers(userData, writer);
    }
    return result;
}

TransferResult Downloader::runTransfers(DownloaderAsyncWriter& writer, const std::string& url) {
    using Ending = TransferAttempt::Ending;
    if (stopRequested) return kTransferStopped;

    TransferAttempt attempt(*this, writer, url);
    if (downloadJob.isComplete()) publishProgress(downloadJob.fileSize());

    for (;;) {
        if (downloadJob.isComplete()) return attempt.finish(kTransferComplete, Ending::Clean);
        if (stopRequested) return attempt.finish(kTransferStopped, Ending::Clean);
        attempt.startIdleWorkers();
        if (const std::optional<TransferResult> end = attempt.waitForFinishedTransfers()) return *end;
        if (const std::optional<TransferResult> end = attempt.verifyAndDecide()) return *end;
    }
}

}  // namespace veltrano

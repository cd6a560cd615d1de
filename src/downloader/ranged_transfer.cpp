#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "downloader/block_ledger.h"
#include "downloader/connection_pacing.h"
#include "downloader/downloader.h"
#include "downloader/downloader_async_writer.h"
#include "downloader/earlier_run_check.h"
#include "downloader/end_game.h"
#include "downloader/span_sizing.h"
#include "downloader/transfer_decision.h"
#include "downloader/user_pdata.h"
#include "support/diagnostic_log.h"
#include "transport/connection_policy.h"
#include "transport/curl_handles.h"
#include "transport/http_library.h"
#include "transport/proxy_scheme_memory.h"
#include "transport/proxy_settings.h"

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

// Longest wait while a received block's hash is still running.
constexpr int kHashWaitMs = 1;
// Longest wait while blocks of an earlier run are being checked.
constexpr int kCheckWaitMs = 10;
// Longest wait while idle workers may help a late request, and how often
// the wait step looks for such help at most.
constexpr int kEndGameWaitMs = 20;
constexpr std::chrono::milliseconds kEndGameLookInterval{5};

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

namespace {

// Hands the worker's full piece to the hasher and moves on: to the next piece
// of a block in pieces, to the next block of the span, or to the end of the
// span.
void submitPiece(UserPData& record) {
    auto job = std::make_shared<BlockHasher::Job>();
    job->length = record.inPieces() ? record.pieceLength() : record.blockLength;
    job->block = record.block;
    job->offsetInBlock = record.pieceStart;
    job->stream = record.stream;
    job->lastPiece = record.downloadedLength == record.blockLength;
    job->buffer = std::move(record.buffer);
    record.buffer = BlockBuffer{};
    record.waiting.push_back(job);
    record.waitingBytes += job->length;
    *record.attemptWaitingBytes += job->length;
    record.hasher->submit(job);
    if (!job->lastPiece)
        record.pieceStart = record.downloadedLength;
    else if (record.block < record.spanLast)
        record.beginBlock(record.block + 1, 0);
}

}  // namespace

size_t Downloader::onBodyData(char* data, size_t size, size_t count, void* userData) {
    auto* record = static_cast<UserPData*>(userData);
    const size_t total = size * count;
    const bool blocks = record->statusHeader.kind == HeaderKind::Status &&
                        record->statusHeader.value == "206" && record->contentSize == record->rangeLength;
    // Memory stays bounded: while the hasher and the verification step have
    // not caught up with the received pieces, the connections wait. (Before
    // anything is kept: libcurl hands the same bytes again once resumed.)
    if (blocks && *record->attemptWaitingBytes >= kWaitingBytesPerAttempt) {
        record->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // Kept also from a body refused below, to tell an HTML page from data.
    if (record->bodyStartLength < record->bodyStart.size()) {
        const size_t kept = std::min(total, record->bodyStart.size() - record->bodyStartLength);
        std::memcpy(record->bodyStart.data() + record->bodyStartLength, data, kept);
        record->bodyStartLength += kept;
    }
    if (!blocks) return 0;
    if (total == 0 || total > static_cast<size_t>(record->rangeLength - record->rangeReceived)) return 0;
    // A span whose later blocks went to another worker ends where its new
    // last block does: the bytes beyond are refused, which ends the transfer.
    const size_t wanted =
        std::min(total, static_cast<size_t>(std::max(0, record->rangeWanted - record->rangeReceived)));
    if (wanted == 0) return 0;
    record->lastByteAt = std::chrono::steady_clock::now();
    if (!record->firstByteAt) record->firstByteAt = record->lastByteAt;
    record->owner->downloadBound.bytesReceived(static_cast<int64_t>(wanted));
    record->owner->receivedBytes_.fetch_add(static_cast<int64_t>(wanted), std::memory_order_relaxed);
    try {
        for (size_t at = 0; at < wanted;) {
            const int32_t pieceLength = record->inPieces() ? record->pieceLength() : record->blockLength;
            if (!record->buffer.data || record->buffer.capacity < pieceLength)
                record->buffer = record->takeBuffer(pieceLength);
            const int32_t inPiece = record->downloadedLength - record->pieceStart;
            const size_t piece = std::min(wanted - at, static_cast<size_t>(pieceLength - inPiece));
            std::memcpy(record->buffer.data.get() + inPiece, data + at, piece);
            at += piece;
            record->downloadedLength += static_cast<int32_t>(piece);
            record->rangeReceived += static_cast<int32_t>(piece);
            record->unverifiedBytes += static_cast<int64_t>(piece);
            if (record->downloadedLength - record->pieceStart == pieceLength) submitPiece(*record);
        }
    } catch (...) {
        // No exception may cross libcurl (a piece buffer that could not be
        // had): the transfer ends as a failed fetch.
        return 0;
    }
    return wanted;
}

// One transfer attempt: its resources, declared in the order they must go
// (the handles first, so no transfer writes into a buffer any more, then the
// hasher, which may still read a buffer, then the worker records), and its
// four phases, which runTransfers repeats cycle by cycle: start the idle
// workers on spans of pending blocks, wait for received blocks and finished
// transfers, verify them and decide. The handles are set up by the
// constructor.
struct Downloader::TransferAttempt {
    // How the attempt ends, and so what it keeps of the blocks in flight.
    enum class Ending {
        Clean,          // complete, stopped between cycles, or a write failed: nothing to keep
        Dump,           // partly received blocks saved for the next attempt
        VerifyAndDump,  // cut short inside a wait step: a verification step first, then the dump
    };

    TransferAttempt(Downloader& owner, DownloaderAsyncWriter& writer, const std::string& url);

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
    // Ends the running second copies of blocks whose other copy has been
    // verified: their bytes are no longer needed.
    void dropLosingCopies();
    // Opens anew the connections whose handshake is late (ConnectionPacing).
    void reopenLateConnections();

    Downloader& owner;
    DownloadJob& job;
    BlockLedger& ledger;
    DownloaderAsyncWriter& writer;
    const int32_t workers;
    UserPDataList userData;
    BlockHasher hasher{blockDigestKind(owner.downloadJob)};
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

Downloader::TransferAttempt::TransferAttempt(Downloader& owner, DownloaderAsyncWriter& writer,
                                             const std::string& url)
    : owner(owner),
      job(owner.downloadJob),
      ledger(owner.blocks_),
      writer(writer),
      workers(owner.downloadJob.activeWorkerCount()),
      pacing(workers),
      ranges(static_cast<size_t>(workers)),
      resumeTried(static_cast<size_t>(std::max(0, owner.downloadJob.blockCount())), 0) {
    userData.reserve(static_cast<size_t>(workers));
    for (int32_t i = 0; i < workers; ++i) {
        auto record = std::make_shared<UserPData>();
        record->owner = &owner;
        record->blockSize = job.blockSize();
        record->fileSize = job.fileSize();
        record->hasher = &hasher;
        record->attemptWaitingBytes = &waitingBytes;
        // Buffers the writer has finished with are used again before new ones
        // are made.
        record->takeBuffer = [&writer](int32_t capacity) {
            BlockBuffer spare = writer.takeSpareBuffer();
            return spare.capacity >= capacity ? std::move(spare) : BlockBuffer::allocate(capacity);
        };
        userData.push_back(std::move(record));
    }
    setUpHandles(url);
}

void Downloader::TransferAttempt::setUpHandles(const std::string& url) {
    // The address's own proxy when the download has one per address. Unlike
    // the single request, the mode is not looked at: a host is enough.
    proxy = owner.proxyForUrl ? owner.proxyForUrl(url) : owner.proxy;
    viaProxy = !proxy.host.empty();
    // What the user is told of a failed download is the last attempt's cause.
    owner.proxyRefusal = false;
    for (int32_t i = 0; i < workers; ++i) {
        CURL* easy = handles.addWorker();
        CurlSlist list(curl_slist_append(nullptr, kRangedRequestUserAgentLine));
        if (!list) throw std::bad_alloc();
        curl_slist* headers = handles.addHeaderList(std::move(list));
        UserPData* record = userData[static_cast<size_t>(i)].get();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // http and https only; once on https, never back to http.
        applyConnectionPolicy(easy, handles.lastRedirectGuard());
        useTrustOfRun(easy);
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
    }
}

bool Downloader::TransferAttempt::idleWorkerMayStart() const {
    int32_t inFlight = 0;
    for (const auto& record : userData) inFlight += record->inFlight ? 1 : 0;
    if (inFlight >= pacing.allowedConnections()) return false;
    const bool pending = ledger.pendingCount() > 0;
    if (!pending && inFlight == 0) return false;
    const auto now = ConnectionPacing::Clock::now();
    for (int32_t i = 0; i < workers; ++i) {
        if (userData[static_cast<size_t>(i)]->inFlight || pacing.mustWait(i, now)) continue;
        if (pending) return true;
        // Asked after every perform: on a fast link the end game is looked
        // at only every few milliseconds.
        if (now < nextEndGameLook) return false;
        nextEndGameLook = now + kEndGameLookInterval;
        return endGameMove(i).kind != EndGameMove::Kind::None;
    }
    return false;
}

bool Downloader::TransferAttempt::endGameMayCome() const {
    if (ledger.pendingCount() > 0) return false;
    int32_t inFlight = 0;
    for (const auto& record : userData) inFlight += record->inFlight ? 1 : 0;
    return inFlight > 0 && inFlight < pacing.allowedConnections() && inFlight < workers;
}

EndGameMove Downloader::TransferAttempt::endGameMove(int32_t i) const {
    const auto now = std::chrono::steady_clock::now();
    const auto seconds = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration<double>(d).count();
    };
    std::vector<EndGameSpan> spans(userData.size());
    int32_t busy = 0;
    for (size_t w = 0; w < userData.size(); ++w) {
        const UserPData& record = *userData[w];
        busy += record.inFlight ? 1 : 0;
        // A transfer refused, paused for memory or not yet judged is left alone.
        if (!record.inFlight || record.paused || isRefusal(record) || record.block < 0) continue;
        if (ledger.state(record.block) != BlockLedger::State::InFlight) continue;
        EndGameSpan& span = spans[w];
        span.running = true;
        span.block = record.block;
        span.last = record.spanLast;
        span.blockBytesLeft = record.blockLength - record.downloadedLength;
        span.wholeBlock = !record.inPieces();
        span.twinned = record.twin >= 0;
        span.received = record.rangeReceived;
        if (record.firstByteAt) {
            span.secondsSinceFirstByte = seconds(now - *record.firstByteAt);
            span.secondsSinceLastByte = seconds(now - record.lastByteAt);
        }
        span.secondsSinceRequest = seconds(now - record.requestedAt);
        span.bytesPerSecond = record.bytesPerSecond;
        span.roundTripSeconds = record.roundTripSeconds;
    }
    const UserPData& self = *userData[static_cast<size_t>(i)];
    return planEndGame(spans, EndGameIdle{self.bytesPerSecond, self.roundTripSeconds}, job.blockSize(),
                       std::max(1, pacing.allowedConnections() - busy));
}

bool Downloader::TransferAttempt::makeEndGameMove(int32_t i) {
    const EndGameMove move = endGameMove(i);
    if (move.kind == EndGameMove::Kind::None) return false;
    UserPData& victim = *userData[static_cast<size_t>(move.victim)];
    if (move.kind == EndGameMove::Kind::Split) {
        logLine("end game: worker %d leaves blocks %d to %d to worker %d", move.victim, move.first,
                victim.spanLast, i);
        for (int32_t b = move.first; b <= victim.spanLast; ++b) ledger.setPending(b);
        victim.spanLast = move.first - 1;
        victim.rangeWanted = static_cast<int32_t>(job.blockOffset(move.first) - victim.rangeFirstByte);
        ++endGameSplits;
        int32_t inFlight = 0;
        for (const auto& other : userData) inFlight += other->inFlight ? 1 : 0;
        startSpan(i, move.first, std::max(1, pacing.allowedConnections() - inFlight));
        return true;
    }
    logLine("end game: worker %d also asks for block %d, which worker %d is late to bring (from byte %d)", i,
            move.first, move.victim, victim.inPieces() ? 0 : victim.downloadedLength);
    UserPData& record = *userData[static_cast<size_t>(i)];
    record.duplicate = true;
    record.twin = move.victim;
    victim.twin = i;
    ++endGameSecondCopies;
    // The second copy asks only for the bytes the late one has not brought:
    // those it has (a block received whole holds them in its buffer) begin
    // the copy's buffer, and the block is still checked whole.
    int32_t from = 0;
    if (!victim.inPieces() && victim.buffer.data && victim.downloadedLength > 0 &&
        victim.downloadedLength < victim.blockLength) {
        if (!record.buffer.data || record.buffer.capacity < victim.blockLength)
            record.buffer = record.takeBuffer(victim.blockLength);
        from = victim.downloadedLength;
        std::memcpy(record.buffer.data.get(), victim.buffer.data.get(), static_cast<size_t>(from));
    }
    startRange(i, move.first, move.first, from);
    return true;
}

void Downloader::TransferAttempt::dropLosingCopies() {
    const std::vector<CURL*>& workerHandles = handles.workerHandles();
    for (int32_t i = 0; i < workers; ++i) {
        UserPData& record = *userData[static_cast<size_t>(i)];
        // Still receiving its last block, which another copy has brought.
        // (The copy that brought it may have ended already, and its link with it.)
        if (!record.inFlight || !record.waiting.empty() || record.downloadedLength >= record.blockLength)
            continue;
        if (ledger.state(record.block) != BlockLedger::State::Done || record.block != record.spanLast)
            continue;
        CURL* easy = workerHandles[static_cast<size_t>(i)];
        // A transfer that has ended is judged by the verification step.
        if (hashing.count(easy) || handlesErrorMap.count(easy)) continue;
        logLine("end game: worker %d drops block %d after %d bytes: the other copy came first", i,
                record.block, record.downloadedLength);
        curl_multi_remove_handle(handles.multi(), easy);
        endGameDroppedBytes += record.downloadedLength;
        record.unverifiedBytes -= record.downloadedLength;
        record.inFlight = false;
        record.paused = false;
        record.duplicate = false;
        if (record.twin >= 0 && record.twin < workers &&
            userData[static_cast<size_t>(record.twin)]->twin == i)
            userData[static_cast<size_t>(record.twin)]->twin = -1;
        record.twin = -1;
    }
}

void Downloader::TransferAttempt::reopenLateConnections() {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // Cheap on every cycle: nothing to look at while every request has its
    // answer or is younger than the least wait.
    const auto waiting = [&](const UserPData& record) {
        return record.inFlight && record.statusHeader.kind != HeaderKind::Status &&
               now - record.requestedAt >= ConnectionPacing::kLeastHandshakeWait;
    };
    if (std::none_of(userData.begin(), userData.end(), [&](const auto& r) { return waiting(*r); })) return;
    const std::vector<CURL*>& workerHandles = handles.workerHandles();
    Clock::duration slowest{};
    bool someConnected = false;
    for (int32_t i = 0; i < workers; ++i) {
        const UserPData& record = *userData[static_cast<size_t>(i)];
        slowest = std::max(slowest, std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(record.roundTripSeconds)));
        curl_off_t connect = 0;
        if (record.inFlight &&
            curl_easy_getinfo(workerHandles[static_cast<size_t>(i)], CURLINFO_CONNECT_TIME_T, &connect) ==
                CURLE_OK &&
            connect > 0) {
            someConnected = true;
            slowest = std::max<Clock::duration>(slowest, std::chrono::microseconds(connect));
        }
    }
    if (!someConnected) return;
    for (int32_t i = 0; i < workers; ++i) {
        UserPData& record = *userData[static_cast<size_t>(i)];
        CURL* easy = workerHandles[static_cast<size_t>(i)];
        if (!waiting(record) || hasConnected(easy) || hashing.count(easy) || handlesErrorMap.count(easy))
            continue;
        const auto waited = now - record.requestedAt;
        if (!pacing.retryLateHandshake(i, waited, slowest)) continue;
        logLine("worker %d: no connection after %d ms while others have theirs: opened anew", i,
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        curl_multi_remove_handle(handles.multi(), easy);
        startRange(i, record.block, record.spanLast, record.downloadedLength);
    }
}

bool Downloader::TransferAttempt::earlierRunNews() const {
    EarlierRunCheck* check = owner.earlierRunCheck_;
    return check && (check->hasResults() || (check->finished() && !ledger.uncheckedDone().empty()));
}

bool Downloader::TransferAttempt::takeEarlierRunResults() {
    EarlierRunCheck* check = owner.earlierRunCheck_;
    if (!check) return false;
    // Read before the results: once it has finished, they are all there.
    const bool running = !check->finished();
    for (const auto& [block, matches] : check->takeResults()) {
        if (!matches) logLine("block %d of an earlier run differs from its digest: fetched again", block);
        ledger.setChecked(block, matches);
    }
    return running;
}

bool Downloader::TransferAttempt::hashedPiecesReady() const {
    for (const auto& record : userData)
        if (!record->waiting.empty() && hasher.isFinished(*record->waiting.front())) return true;
    return false;
}

void Downloader::TransferAttempt::collectFinished() {
    const size_t before = hashing.size();
    collectDone(handles.multi(), hashing, [this](CURL* easy, int result) {
        noteConnection(easy, result);
        if (viaProxy) learnProxyScheme(easy, proxy);
    });
    // Why the transfers failed, for the user: a proxy that refused them.
    if (viaProxy && hashing.size() > before && !owner.proxyRefusal) {
        for (const auto& entry : hashing)
            if (endedAtProxyRefusal(entry.first)) owner.proxyRefusal = true;
    }
    const std::vector<CURL*>& workerHandles = handles.workerHandles();
    // A transfer is judged once every block it brought has been hashed, so
    // that the hash of one block overlaps the receiving of the others.
    for (auto entry = hashing.begin(); entry != hashing.end();) {
        const auto worker = std::find(workerHandles.begin(), workerHandles.end(), entry->first);
        const auto index = static_cast<size_t>(worker - workerHandles.begin());
        if (worker != workerHandles.end() && !userData[index]->hashesSettled()) {
            ++entry;
            continue;
        }
        handlesErrorMap[entry->first] = entry->second;
        entry = hashing.erase(entry);
    }
}

int32_t Downloader::TransferAttempt::resumeFrom(UserPData& record, int32_t block) {
    const int32_t saved = ledger.resumeOffset(block);
    const int32_t length = job.blockLength(block);
    if (saved <= 0 || saved >= length || resumeTried[static_cast<size_t>(block)]) return 0;
    // A saved beginning is continued only by the block's first request in an
    // attempt; fetched again, the block starts at its first byte.
    resumeTried[static_cast<size_t>(block)] = 1;
    const int32_t offset = job.blockOffset(block);
    if (length <= kReceivePieceBytes) {
        // The whole block is read back, as the file holds it; the bytes after
        // the saved ones are received into the buffer over them.
        return writer.readBack(offset, length, record.buffer) < length ? 0 : saved;
    }
    // A block in pieces: the saved bytes go into its digest, piece by piece.
    auto stream = std::make_shared<BlockDigestStream>(blockDigestKind(job));
    BlockBuffer piece;
    for (int32_t at = 0; at < saved;) {
        const int32_t part = std::min(saved - at, kReceivePieceBytes);
        if (writer.readBack(offset + at, part, piece) < part) return 0;
        stream->update(piece.data.get(), static_cast<size_t>(part));
        at += part;
    }
    record.stream = std::move(stream);
    return saved;
}

void Downloader::TransferAttempt::startSpan(int32_t i, int32_t first, int32_t idleConnections) {
    UserPData& record = *userData[static_cast<size_t>(i)];
    SpanInputs sizing;
    sizing.blockSize = job.blockSize();
    sizing.pendingBlocks = ledger.pendingCount();
    sizing.outstandingBlocks = ledger.blockCount() - ledger.doneCount();
    sizing.connections = pacing.allowedConnections();
    sizing.idleConnections = idleConnections;
    // A block that failed its digest is asked for alone.
    sizing.run = ledger.fetchAlone(first) ? 1 : ledger.pendingRun(first, job.blockCount());
    sizing.bytesPerSecond = record.bytesPerSecond;
    sizing.roundTripSeconds = record.roundTripSeconds;
    const int32_t last = first + spanBlocks(sizing) - 1;

    const int32_t resumed = resumeFrom(record, first);
    // Bytes written over from the first one on: nothing saved remains.
    if (resumed == 0) ledger.setResumeOffset(first, 0);
    for (int32_t b = first; b <= last; ++b) ledger.setInFlight(b);
    startRange(i, first, last, resumed);
}

void Downloader::TransferAttempt::startRange(int32_t i, int32_t first, int32_t last, int32_t resumed) {
    UserPData& record = *userData[static_cast<size_t>(i)];
    const long firstByte = job.blockOffset(first) + resumed;
    const long lastByte = job.blockOffset(last) + job.blockLength(last) - 1;
    char range[48];
    std::snprintf(range, sizeof range, "%ld-%ld", firstByte, lastByte);
    ranges[static_cast<size_t>(i)] = range;
    record.rangeLength = static_cast<int32_t>(lastByte - firstByte + 1);
    record.rangeWanted = record.rangeLength;
    record.rangeFirstByte = firstByte;
    record.requestedAt = std::chrono::steady_clock::now();
    record.firstByteAt.reset();
    record.rangeReceived = 0;
    record.contentSize = 0;
    record.spanLast = last;
    record.beginBlock(first, resumed);
    record.statusHeader = HeaderField{};
    record.retryAfter.clear();
    record.contentType.clear();
    record.bodyStartLength = 0;
    record.connected = false;
    record.inFlight = true;
    record.paused = false;
    pacing.started(i);
    CURL* easy = handles.workerHandles()[static_cast<size_t>(i)];
    curl_easy_setopt(easy, CURLOPT_RANGE, ranges[static_cast<size_t>(i)].c_str());
    curl_multi_add_handle(handles.multi(), easy);
    logLine("worker %d asks for bytes %s (blocks %d to %d)", i, range, first, last);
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
    for (int32_t i = 0; i < workers; ++i) {
        UserPData& record = *userData[static_cast<size_t>(i)];
        // A refused transfer is closing its connection.
        if (record.inFlight && !isRefusal(record)) ++inFlight;
        if (record.paused && waitingBytes < kWaitingBytesPerAttempt) {
            record.paused = false;
            curl_easy_pause(workerHandles[static_cast<size_t>(i)], CURLPAUSE_CONT);
        }
    }
    const auto now = ConnectionPacing::Clock::now();
    for (int32_t i = 0; i < workers; ++i) {
        if (inFlight >= pacing.allowedConnections()) break;
        UserPData& record = *userData[static_cast<size_t>(i)];
        if (record.inFlight || pacing.mustWait(i, now)) continue;
        // The lowest blocks first, so that the file fills from its start.
        const int32_t first = ledger.nextPending();
        if (first >= job.blockCount()) {
            // Nothing left to ask for: help the requests that are late.
            if (makeEndGameMove(i)) ++inFlight;
            continue;
        }
        startSpan(i, first, pacing.allowedConnections() - inFlight);
        ++inFlight;
    }
    handlesErrorMap.clear();
}

void Downloader::TransferAttempt::publishProgress() {
    int64_t received = ledger.doneBytes();
    // A second copy brings bytes that the first one counts already.
    for (const auto& record : userData)
        if (!record->duplicate) received += record->unverifiedBytes;
    // The whole file shows only once it is: the last bytes may still fail.
    const int64_t most = ledger.allDone() ? job.fileSize() : job.fileSize() - 1;
    owner.publishProgress(static_cast<int32_t>(std::clamp<int64_t>(received, 0, most)));
}

std::optional<TransferResult> Downloader::TransferAttempt::waitForFinishedTransfers() {
    CURLM* multi = handles.multi();
    if (curl_multi_perform(multi, &running) != CURLM_OK) return finish(kTransferMultiFailed, Ending::Dump);

    for (;;) {
        // Transfers that the last perform already finished need no wait: on
        // a fast link that is every block.
        collectFinished();
        if (handlesErrorMap.empty() && !hashedPiecesReady() && !idleWorkerMayStart() && !earlierRunNews()) {
            long curlTimeout = -1;
            curl_multi_timeout(multi, &curlTimeout);
            int wait = waitMilliseconds(curlTimeout);
            bool hashing = false;
            for (const auto& record : userData) hashing = hashing || !record->waiting.empty();
            if (hashing) wait = std::min(wait, kHashWaitMs);
            if (owner.earlierRunCheck_ && !owner.earlierRunCheck_->finished())
                wait = std::min(wait, kCheckWaitMs);
            // A request that runs late is noticed soon after it is.
            if (endGameMayCome()) wait = std::min(wait, kEndGameWaitMs);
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
        if (owner.downloadBound.mirrorExpired(DownloadBound::Clock::now())) {
            logLine("mirror bound: no verified block from this server for %d ms",
                    static_cast<int>(owner.downloadBound.limits().mirrorWithoutVerifiedBlock.count()));
            return finish(kTransferNoVerifiedBlock, Ending::VerifyAndDump);
        }

        publishProgress();
        reopenLateConnections();

        collectFinished();
        if (!handlesErrorMap.empty() || hashedPiecesReady() || idleWorkerMayStart() || earlierRunNews())
            return std::nullopt;
    }
}

std::optional<TransferResult> Downloader::TransferAttempt::verifyAndDecide() {
    const int32_t serverErrorCode = owner.verifyAndSaveDownloadedParts(
        handles.multi(), handles.workerHandles(), errorCount, userData, writer, handlesErrorMap, &pacing);
    if (const std::optional<TransferResult> end = attemptEndsWith(serverErrorCode, errorCount))
        return finish(*end, Ending::Dump);
    dropLosingCopies();
    // The job is not complete before every block of an earlier run is checked.
    int32_t unchecked = -1;
    if (takeEarlierRunResults()) {
        const std::vector<int32_t> blocks = ledger.uncheckedDone();
        if (!blocks.empty()) unchecked = blocks.front();
    }
    // Others read isComplete to launch the file: it turns true only once
    // every block is in the file.
    if (ledger.allDone() && unchecked < 0) writer.drain();
    // A block that did not reach the disk must not be counted as saved; the
    // download thread rewinds the job once the writer has stopped.
    if (writer.failedOffset() >= 0) return finish(kTransferWriteFailed, Ending::Clean);
    ledger.project(job, unchecked);
    // Saved by the writer once the blocks verified so far are in the file.
    writer.enqueueStateSave(job, owner.stateFilePath);
    return std::nullopt;
}

TransferResult Downloader::TransferAttempt::finish(TransferResult result, Ending ending) {
    handles.tearDown();
    if (ending != Ending::Clean) {
        // The dump saves partial blocks only. A block received whole that no
        // verification step has judged yet (still being hashed, or in a
        // transfer collected in the wait step that ends here) is judged now,
        // so that it is written instead of being fetched again.
        for (const auto& record : userData)
            for (const auto& piece : record->waiting) hasher.wait(*piece);
        HandlesErrorMap unjudged = ending == Ending::VerifyAndDump ? handlesErrorMap : HandlesErrorMap{};
        unjudged.merge(hashing);
        owner.verifyAndSaveDownloadedParts(nullptr, handles.workerHandles(), errorCount, userData, writer,
                                           std::move(unjudged));
        owner.dumpTransfers(userData, writer);
    } else {
        // Whatever was in flight goes back to be fetched by the next attempt.
        for (const auto& record : userData)
            if (record->inFlight)
                for (int32_t b = record->block; b <= record->spanLast; ++b)
                    if (ledger.state(b) == BlockLedger::State::InFlight) ledger.setPending(b);
    }
    endGameDroppedBytes += owner.endGameDroppedBytes_;
    owner.endGameDroppedBytes_ = 0;
    if (endGameSplits > 0 || endGameSecondCopies > 0)
        logLine("end game: %d spans split, %d blocks asked for twice, %lld bytes received and not used",
                endGameSplits, endGameSecondCopies, static_cast<long long>(endGameDroppedBytes));
    return result;
}

TransferResult Downloader::runTransfers(DownloaderAsyncWriter& writer, const std::string& url) {
    using Ending = TransferAttempt::Ending;
    if (stopRequested) return kTransferStopped;
    attemptMirror_ = 0;
    const std::vector<std::string> listed = downloadJob.servers();
    for (size_t k = 0; k < listed.size() && attemptMirror_ == 0; ++k)
        if (listed[k] + downloadJob.fileUrl() == url) attemptMirror_ = static_cast<int32_t>(k + 1);

    TransferAttempt attempt(*this, writer, url);

    for (;;) {
        if (downloadJob.isComplete()) {
            publishProgress(downloadJob.fileSize());
            return attempt.finish(kTransferComplete, Ending::Clean);
        }
        if (stopRequested) return attempt.finish(kTransferStopped, Ending::Clean);
        attempt.startIdleWorkers();
        if (const std::optional<TransferResult> end = attempt.waitForFinishedTransfers()) return *end;
        if (const std::optional<TransferResult> end = attempt.verifyAndDecide()) return *end;
    }
}

}  // namespace veltrano

#include "downloader/transfer_attempt.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <utility>

#include "downloader/block_ledger.h"
#include "downloader/block_verification.h"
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

}  // namespace

TransferAttempt::TransferAttempt(Downloader& owner, DownloaderAsyncWriter& writer, const std::string& url)
    : owner(owner),
      job(owner.downloadJob),
      ledger(owner.blocks_),
      writer(writer),
      workers(owner.downloadJob.activeWorkerCount()),
      hasher(blockDigestKind(owner.downloadJob)),
      pacing(workers),
      ranges(static_cast<size_t>(workers)),
      resumeTried(static_cast<size_t>(std::max(0, owner.downloadJob.blockCount())), 0) {
    // The server's place in the job's list, for the report's last mirror.
    owner.attemptMirror_ = 0;
    const std::vector<std::string> listed = job.servers();
    for (size_t k = 0; k < listed.size() && owner.attemptMirror_ == 0; ++k)
        if (listed[k] + job.fileUrl() == url) owner.attemptMirror_ = static_cast<int32_t>(k + 1);
    outcome.server = owner.attemptMirror_;

    userData.reserve(static_cast<size_t>(workers));
    for (int32_t i = 0; i < workers; ++i) userData.push_back(std::make_shared<UserPData>(*this));
    setUpHandles(url);
}

BlockBuffer TransferAttempt::takeBuffer(int32_t capacity) {
    // Buffers the writer has finished with are used again before new ones
    // are made.
    BlockBuffer spare = writer.takeSpareBuffer();
    return spare.capacity >= capacity ? std::move(spare) : BlockBuffer::allocate(capacity);
}

void TransferAttempt::bodyBytesReceived(int64_t bytes) {
    owner.downloadBound.bytesReceived(bytes);
    owner.receivedBytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void TransferAttempt::setUpHandles(const std::string& url) {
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
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &UserPData::onHeaderLine);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, record);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &UserPData::onBodyData);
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

bool TransferAttempt::idleWorkerMayStart() const {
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

bool TransferAttempt::endGameMayCome() const {
    if (ledger.pendingCount() > 0) return false;
    int32_t inFlight = 0;
    for (const auto& record : userData) inFlight += record->inFlight ? 1 : 0;
    return inFlight > 0 && inFlight < pacing.allowedConnections() && inFlight < workers;
}

EndGameMove TransferAttempt::endGameMove(int32_t i) const {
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
        if (!record.inFlight || record.paused || record.isRefusal() || record.block < 0) continue;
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

bool TransferAttempt::makeEndGameMove(int32_t i) {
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
            record.buffer = takeBuffer(victim.blockLength);
        from = victim.downloadedLength;
        std::memcpy(record.buffer.data.get(), victim.buffer.data.get(), static_cast<size_t>(from));
    }
    startRange(i, move.first, move.first, from);
    return true;
}

void TransferAttempt::dropLosingCopies() {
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

void TransferAttempt::reopenLateConnections() {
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

bool TransferAttempt::earlierRunNews() const {
    EarlierRunCheck* check = owner.earlierRunCheck_;
    return check && (check->hasResults() || (check->finished() && !ledger.uncheckedDone().empty()));
}

bool TransferAttempt::takeEarlierRunResults() {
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

bool TransferAttempt::hashedPiecesReady() const {
    for (const auto& record : userData)
        if (!record->waiting.empty() && hasher.isFinished(*record->waiting.front())) return true;
    return false;
}

void TransferAttempt::collectFinished() {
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

int32_t TransferAttempt::resumeFrom(UserPData& record, int32_t block) {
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

void TransferAttempt::startSpan(int32_t i, int32_t first, int32_t idleConnections) {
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

void TransferAttempt::startRange(int32_t i, int32_t first, int32_t last, int32_t resumed) {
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
    record.httpStatus = 0;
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

void TransferAttempt::noteConnection(CURL* easy, int result) {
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

void TransferAttempt::startIdleWorkers() {
    const std::vector<CURL*>& workerHandles = handles.workerHandles();
    int32_t inFlight = 0;
    for (int32_t i = 0; i < workers; ++i) {
        UserPData& record = *userData[static_cast<size_t>(i)];
        // A refused transfer is closing its connection.
        if (record.inFlight && !record.isRefusal()) ++inFlight;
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

void TransferAttempt::publishProgress() {
    int64_t received = ledger.doneBytes();
    // A second copy brings bytes that the first one counts already.
    for (const auto& record : userData)
        if (!record->duplicate) received += record->unverifiedBytes;
    // The whole file shows only once it is: the last bytes may still fail.
    const int64_t most = ledger.allDone() ? job.fileSize() : job.fileSize() - 1;
    owner.publishProgress(static_cast<int32_t>(std::clamp<int64_t>(received, 0, most)));
}

std::optional<TransferResult> TransferAttempt::waitForFinishedTransfers() {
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
        if (owner.progressBoundReached()) return finish(kTransferNoProgress, Ending::VerifyAndDump);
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

std::optional<TransferResult> TransferAttempt::verifyAndDecide() {
    const int32_t serverErrorCode =
        owner.verifyAndSaveDownloadedParts(*this, handlesErrorMap, VerificationStep::InCycle);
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

TransferResult TransferAttempt::finish(TransferResult result, Ending ending) {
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
        owner.verifyAndSaveDownloadedParts(*this, unjudged, VerificationStep::AtTheEnd);
        owner.dumpTransfers(*this);
    } else {
        // Whatever was in flight goes back to be fetched by the next attempt.
        for (const auto& record : userData)
            if (record->inFlight)
                for (int32_t b = record->block; b <= record->spanLast; ++b)
                    if (ledger.state(b) == BlockLedger::State::InFlight) ledger.setPending(b);
    }
    if (endGameSplits > 0 || endGameSecondCopies > 0)
        logLine("end game: %d spans split, %d blocks asked for twice, %lld bytes received and not used",
                endGameSplits, endGameSecondCopies, static_cast<long long>(endGameDroppedBytes));
    outcome.result = result;
    outcome.failedFetches = errorCount;
    owner.outcome_.attempts.push_back(std::move(outcome));
    return result;
}

TransferResult TransferAttempt::run() {
    for (;;) {
        if (job.isComplete()) {
            owner.publishProgress(job.fileSize());
            return finish(kTransferComplete, Ending::Clean);
        }
        if (owner.stopRequested) return finish(kTransferStopped, Ending::Clean);
        startIdleWorkers();
        if (const std::optional<TransferResult> end = waitForFinishedTransfers()) return *end;
        if (const std::optional<TransferResult> end = verifyAndDecide()) return *end;
    }
}

void TransferAttempt::dumpTransfers() {
    logLine("downloaderStopped");
    outcome.dumped = true;
    // Two workers may hold the same block (the end game's second copy): the
    // one with the most bytes of it is saved, the other dropped.
    std::map<int32_t, size_t> longest;
    for (size_t i = 0; i < userData.size(); ++i) {
        const UserPData& record = *userData[i];
        if (record.block < 0 || record.downloadedLength <= 0) continue;
        const auto [found, added] = longest.try_emplace(record.block, i);
        if (!added && userData[found->second]->downloadedLength < record.downloadedLength) found->second = i;
    }
    for (size_t i = 0; i < userData.size(); ++i) {
        UserPData& record = *userData[i];
        if (record.block < 0) continue;
        const int index = static_cast<int>(i);
        logLine("dump: %d thread, %d part, downloadedLength=%d, contentSize=%d", index, record.block,
                record.downloadedLength, record.contentSize);
        outcome.dumpedWorkers.push_back(index);
        // The rest of a span cut short goes back to be fetched; the block
        // that was being received keeps what arrived of it.
        if (record.inFlight)
            for (int32_t b = record.block; b <= record.spanLast; ++b)
                if (ledger.state(b) == BlockLedger::State::InFlight) ledger.setPending(b);
        record.inFlight = false;
        const int32_t length = job.blockLength(record.block);
        if (record.downloadedLength > 0 && record.downloadedLength < length &&
            ledger.state(record.block) == BlockLedger::State::Pending && longest[record.block] == i) {
            logLine("dump: %d thread -- saved", index);
            outcome.savedWorkers.push_back(index);
            ledger.setResumeOffset(record.block, record.downloadedLength);
            // A block received whole goes out whole: the bytes after
            // downloadedLength are overwritten when the block is continued.
            // Of a block in pieces, the earlier pieces are written already.
            // The attempt is over, so the buffer itself can travel.
            const int32_t from = record.pieceStart;
            const int32_t bytes = record.inPieces() ? record.downloadedLength - from : length;
            if (record.buffer.data && bytes > 0)
                writer.enqueueWrite(job.blockOffset(record.block) + from, bytes, std::move(record.buffer));
        }
    }
    // Only the blocks that the tables can name keep their saved bytes; the
    // resume offsets are true once the writer has written the blocks above.
    ledger.project(job);
    writer.enqueueStateSave(job, owner.stateFilePath);
}

}  // namespace veltrano

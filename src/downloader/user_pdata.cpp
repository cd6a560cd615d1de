#include "downloader/user_pdata.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include "downloader/transfer_attempt.h"
#include "downloader/transfer_decision.h"

namespace veltrano {

namespace {

// The value of a header line named `name` (lower case, with its colon), if
// the line is one.
std::optional<std::string> headerValue(const std::string& line, std::string_view name) {
    if (line.size() < name.size()) return std::nullopt;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
    return line.substr(name.size());
}

}  // namespace

size_t UserPData::onHeaderLine(char* data, size_t size, size_t count, void* userData) {
    const size_t total = size * count;
    try {
        auto* record = static_cast<UserPData*>(userData);
        std::string line;
        line.reserve(total);
        for (size_t i = 0; i < total; ++i)
            if (data[i] != '\r' && data[i] != '\n') line.push_back(data[i]);
        if (line.empty() && record->isRefusal()) {
            // The end of a refusal's head: ending the transfer here closes its
            // connection, so a server that counts open connections gets its
            // place back, and the Retry-After is already read.
            return 0;
        }
        HeaderField field = parseHeaderLine(line);
        if (field.kind == HeaderKind::Status) {
            record->httpStatus = statusCode(field);
            record->accepted = record->httpStatus == kHttpPartialContent;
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

size_t UserPData::onBodyData(char* data, size_t size, size_t count, void* userData) {
    auto* record = static_cast<UserPData*>(userData);
    const size_t total = size * count;
    const bool blocks =
        record->httpStatus == kHttpPartialContent && record->contentSize == record->rangeLength;
    // Memory stays bounded: while the hasher and the verification step have
    // not caught up with the received pieces, the connections wait. (Before
    // anything is kept: libcurl hands the same bytes again once resumed.)
    if (blocks && record->owner.waitingBytes >= kWaitingBytesPerAttempt) {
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
    record->owner.bodyBytesReceived(static_cast<int64_t>(wanted));
    try {
        for (size_t at = 0; at < wanted;) {
            const int32_t pieceLength = record->inPieces() ? record->pieceLength() : record->blockLength;
            if (!record->buffer.data || record->buffer.capacity < pieceLength)
                record->buffer = record->owner.takeBuffer(pieceLength);
            const int32_t inPiece = record->downloadedLength - record->pieceStart;
            const size_t piece = std::min(wanted - at, static_cast<size_t>(pieceLength - inPiece));
            std::memcpy(record->buffer.data.get() + inPiece, data + at, piece);
            at += piece;
            record->downloadedLength += static_cast<int32_t>(piece);
            record->rangeReceived += static_cast<int32_t>(piece);
            record->unverifiedBytes += static_cast<int64_t>(piece);
            if (record->downloadedLength - record->pieceStart == pieceLength) record->submitPiece();
        }
    } catch (...) {
        // No exception may cross libcurl (a piece buffer that could not be
        // had): the transfer ends as a failed fetch.
        return 0;
    }
    return wanted;
}

bool UserPData::isRefusal() const {
    return httpStatus == kHttpServiceUnavailable || httpStatus == kHttpTooManyRequests;
}

bool UserPData::hashesSettled() const {
    for (const auto& job : waiting)
        if (!owner.hasher.isFinished(*job)) return false;
    return true;
}

void UserPData::beginBlock(int32_t b, int32_t from) {
    block = b;
    blockLength = owner.job.blockLength(b);
    downloadedLength = from;
    pieceStart = inPieces() ? from : 0;
    unverifiedBytes += from;
    if (inPieces() && from == 0) stream = std::make_shared<BlockDigestStream>(owner.hasher.kind());
    if (!inPieces()) stream.reset();
}

void UserPData::submitPiece() {
    auto job = std::make_shared<BlockHasher::Job>();
    job->length = inPieces() ? pieceLength() : blockLength;
    job->block = block;
    job->offsetInBlock = pieceStart;
    job->stream = stream;
    job->lastPiece = downloadedLength == blockLength;
    job->buffer = std::move(buffer);
    buffer = BlockBuffer{};
    waiting.push_back(job);
    waitingBytes += job->length;
    owner.waitingBytes += job->length;
    owner.hasher.submit(job);
    if (!job->lastPiece)
        pieceStart = downloadedLength;
    else if (block < spanLast)
        beginBlock(block + 1, 0);
}

}  // namespace veltrano

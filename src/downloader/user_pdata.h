#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/block_buffer.h"
#include "downloader/block_hasher.h"
#include "downloader/http_header_line.h"
#include "transport/html_page.h"

namespace veltrano {

class TransferAttempt;

// Largest piece of a block held in memory at once: a block up to this size
// is received whole, verified and only then written; a larger one is
// received in pieces of this size, each hashed and written as it fills, and
// counts as verified once its last piece has made the digest match.
inline constexpr int32_t kReceivePieceBytes = 1 << 20;
// Bytes of received pieces that may wait for the hasher and the verification
// step, all workers together; beyond them every transfer that brings more
// pauses until they are done. With the buffers being filled (one piece per
// worker) and the writer's queue, this bounds the memory a download holds.
inline constexpr int64_t kWaitingBytesPerAttempt = 4 * int64_t{kReceivePieceBytes};

// One worker's transfer record for an attempt, what belongs to its
// connection; the user data of both libcurl callbacks of that worker's
// handle, onHeaderLine and onBodyData. What the workers share (the job's
// geometry, the hasher, the piece buffers, the bytes waiting for the hasher)
// is the attempt's, reached through `owner`.
//
// A request asks for a span of consecutive blocks, block..spanLast (the
// first of them possibly from a resume offset on). The body callback fills
// the current block's piece buffer; each full piece goes to the hasher and
// waits in `waiting` until the verification step takes it, in order.
struct UserPData {
    explicit UserPData(TransferAttempt& attempt) : owner(attempt) {}
    UserPData(const UserPData&) = delete;
    UserPData& operator=(const UserPData&) = delete;

    // libcurl's header and write callbacks, with the record as user data.
    static size_t onHeaderLine(char* data, size_t size, size_t count, void* userData);
    static size_t onBodyData(char* data, size_t size, size_t count, void* userData);

    TransferAttempt& owner;
    // Last status line of the current transfer (after redirects, the final one).
    HeaderField statusHeader;
    // Its status code as a number (0 before a status line arrives).
    int32_t httpStatus = 0;
    // The block being received; -1 until the worker's first transfer.
    int32_t block = -1;
    // The last block of the current request.
    int32_t spanLast = -1;
    // Bytes the current range asks for, and how many of them arrived.
    int32_t rangeLength = 0;
    int32_t rangeReceived = 0;
    // Bytes of the range still wanted from its first byte on: rangeLength,
    // less once the end game has given the span's later blocks to another
    // worker (the transfer then ends where its new last block does).
    int32_t rangeWanted = 0;
    // First byte of the range in the file.
    int64_t rangeFirstByte = 0;
    // When the current request was made and when its first body byte came
    // (unset before it), for the end game's view of how late it is.
    std::chrono::steady_clock::time_point requestedAt{};
    std::optional<std::chrono::steady_clock::time_point> firstByteAt;
    std::chrono::steady_clock::time_point lastByteAt{};
    // The end game asks for the same block from two workers: the index of the
    // other one while both fetch it (-1: none), and whether this worker's
    // request is the second copy.
    int32_t twin = -1;
    bool duplicate = false;
    // The response's content-length; 0 until that header arrives.
    int32_t contentSize = 0;
    // The current piece of `block`, from pieceStart on; empty between pieces.
    BlockBuffer buffer;
    int32_t pieceStart = 0;
    // Bytes of `block` received (a resumed block counts its saved bytes).
    int32_t downloadedLength = 0;
    // Length of `block`.
    int32_t blockLength = 0;
    // The digest of `block` so far, when it is received in pieces.
    std::shared_ptr<BlockDigestStream> stream;
    // The current response's Retry-After, as sent (empty without one).
    std::string retryAfter;
    // The worker's handle is in the multi handle: its transfer runs.
    bool inFlight = false;
    // The body callback asked libcurl to pause: the worker waits for room.
    bool paused = false;
    // The latest answer the worker had from the server, in this transfer or
    // (while this one has none yet) the one before, was a block (206).
    bool accepted = false;
    // What the last finished transfer measured: body bytes per second and
    // the wait for its first byte; 0 when not known.
    double bytesPerSecond = 0;
    double roundTripSeconds = 0;
    // The current response's Content-Type, as sent (empty without one).
    std::string contentType;
    // The first body bytes of the current response, kept whether or not the
    // body is accepted, to tell an HTML page from data.
    std::array<char, kHtmlSniffBytes> bodyStart{};
    size_t bodyStartLength = 0;
    // The finished transfer made its connection.
    bool connected = false;
    // A transfer of this worker has reached the server in this attempt.
    bool reachedServer = false;

    std::string_view firstBodyBytes() const { return {bodyStart.data(), bodyStartLength}; }

    // Received pieces in order, hashing or hashed, not yet verified.
    std::deque<std::shared_ptr<BlockHasher::Job>> waiting;
    int64_t waitingBytes = 0;
    // Bytes of this worker's blocks that arrived (or were resumed) and are
    // not yet verified or found wrong: the progress shown before they are.
    int64_t unverifiedBytes = 0;

    // The answer refuses the request for now (503, 429): the server takes
    // no more requests from us at the moment.
    bool isRefusal() const;
    // Length of the piece that starts at pieceStart of `block`.
    int32_t pieceLength() const { return std::min(blockLength - pieceStart, kReceivePieceBytes); }
    // `block` is received in pieces rather than whole.
    bool inPieces() const { return blockLength > kReceivePieceBytes; }
    // Every received piece has been through the hasher.
    bool hashesSettled() const;
    // Starts receiving `b` from byte `from` on: a resumed block from its
    // saved length, whose bytes the caller has put into `buffer` (a whole
    // block) or into `stream` (a block in pieces).
    void beginBlock(int32_t b, int32_t from);

private:
    // Hands the full piece to the hasher and moves on: to the next piece of
    // a block in pieces, to the next block of the span, or to the end of the
    // span.
    void submitPiece();
};

}  // namespace veltrano

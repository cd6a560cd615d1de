#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/block_buffer.h"
#include "downloader/block_hasher.h"
#include "downloader/html_page.h"
#include "downloader/http_header_line.h"

namespace veltrano {

class Downloader;

// One worker's transfer record for an attempt; the user data of both libcurl
// callbacks of that worker's handle.
struct UserPData {
    Downloader* owner = nullptr;
    // Last status line of the current transfer (after redirects, the final one).
    HeaderField statusHeader;
    // Block of the current transfer; -1 until the worker's first transfer.
    int32_t block = -1;
    // Bytes the current range asks for.
    int32_t rangeLength = 0;
    // The response's content-length; 0 until that header arrives.
    int32_t contentSize = 0;
    // The block being received, blockSize bytes.
    BlockBuffer buffer;
    // Bytes of the block in buffer.
    int32_t downloadedLength = 0;
    // Length of `block`, cached so the body callback does no arithmetic on the job.
    int32_t blockLength = 0;
    // The current response's Retry-After, as sent (empty without one).
    std::string retryAfter;
    // The worker's handle is in the multi handle: its transfer runs.
    bool inFlight = false;
    // The latest answer the worker had from the server, in this transfer or
    // (while this one has none yet) the one before, was a block (206).
    bool accepted = false;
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

    // Hashes the block as soon as its last byte is in, ahead of verification.
    BlockHasher* hasher = nullptr;
    std::shared_ptr<BlockHasher::Job> hashJob;

    // No hash of the block is running.
    bool hashSettled() const { return !hashJob || hasher->isFinished(hashJob); }

    // The digest text of the received block if it was hashed ahead; waits for
    // a running hash, after which the buffer is free to change.
    std::optional<std::string> takeHash() {
        if (!hashJob) return std::nullopt;
        std::optional<std::string> hex = hasher->take(hashJob);
        hashJob.reset();
        return hex;
    }
};

}  // namespace veltrano

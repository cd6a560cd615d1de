#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltrano {

// SHA-1 of exactly `length` bytes (FIPS 180-4). A negative length hashes nothing.
void sha1Digest(const void* data, int32_t length, uint8_t digest[20]);

// 40 lowercase hexadecimal characters and a terminating zero.
void digestToHex(const uint8_t digest[20], char hex[41]);

// sha1Digest followed by digestToHex.
std::string sha1Hex(const void* data, int32_t length);

// SHA-1 of bytes that arrive in pieces: the digest of all pieces in order
// equals sha1Digest of their concatenation. For inputs too large to hold at
// once (a block received piece by piece).
class Sha1Stream {
public:
    Sha1Stream();
    void update(const void* data, size_t length);
    // The digest text of everything given so far; the stream starts over.
    std::string finishHex();

private:
    uint32_t state_[5];
    uint8_t pending_[64];
    size_t pendingLength_ = 0;
    uint64_t total_ = 0;
};

}  // namespace veltrano

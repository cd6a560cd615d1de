#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace veltrano {

// SHA-256 (FIPS 180-4) by the platform's own implementation, which uses the
// processor's SHA instructions where there are any: OpenSSL's EVP on Linux,
// CNG (BCrypt) on Windows. Throws std::runtime_error only when the platform
// cannot hash at all.

// 64 lowercase hexadecimal characters of the SHA-256 of exactly `length` bytes.
std::string sha256Hex(const void* data, size_t length);

// SHA-256 of bytes that arrive in pieces: the digest of all pieces in order
// equals sha256Hex of their concatenation.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(const void* data, size_t length);
    // The digest text of everything given so far; the stream starts over.
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether `text` is a SHA-256 digest as the installer compares them: 64
// lowercase hexadecimal characters.
bool isSha256Text(const std::string& text);

}  // namespace veltrano

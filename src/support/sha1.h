#pragma once

#include <cstdint>
#include <string>

namespace veltrano {

// SHA-1 of exactly `length` bytes (FIPS 180-4). A negative length hashes nothing.
void sha1Digest(const void* data, int32_t length, uint8_t digest[20]);

// 40 lowercase hexadecimal characters and a terminating zero.
void digestToHex(const uint8_t digest[20], char hex[41]);

// sha1Digest followed by digestToHex.
std::string sha1Hex(const void* data, int32_t length);

}  // namespace veltrano

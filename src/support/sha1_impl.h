#pragma once

// The two SHA-1 code paths behind sha1Digest, exposed so that tests can check
// each one on this machine whichever the dispatcher picked.

#include <cstdint>

namespace veltrano::detail {

// Plain C++ compression, valid on every target.
void sha1Portable(const void* data, int32_t length, uint8_t digest[20]);

// Compression with the x86 SHA extensions. Falls back to the portable path when
// sha1HardwareAvailable() is false, so calling it is always safe.
void sha1Hardware(const void* data, int32_t length, uint8_t digest[20]);

// True when this build has the x86 path and the processor supports it.
bool sha1HardwareAvailable();

}  // namespace veltrano::detail

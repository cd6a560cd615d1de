/*
 * Builds the bytes of a state file by appending to one growing string. Each append returns the
 * builder, so chained calls in encode() spell out the file order, and that order is the format:
 * nothing in the bytes names a field.
 */
#include "testsupport/state_file_bytes.h"

namespace veltrano::test {

StateFileBytes& StateFileBytes::int32(int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    // Lowest byte first whatever the host's byte order: 450 (0x1c2) becomes c2 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<char>((bits >> shift) & 0xff));
    return *this;
}

StateFileBytes& StateFileBytes::text(const std::string& value) {
    int32(static_cast<int32_t>(value.size()));
    bytes_ += value;
    return *this;
}

StateFileBytes& StateFileBytes::wideText(const std::u16string& value) {
    // Counts units, not bytes: the 16 units of "/tmp/product.exe" are followed by 32 bytes.
    int32(static_cast<int32_t>(value.size()));
    for (char16_t unit : value) {
        bytes_.push_back(static_cast<char>(unit & 0xff));
        bytes_.push_back(static_cast<char>(unit >> 8));
    }
    return *this;
}

StateFileBytes& StateFileBytes::raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
}

std::string StateFileFields::encode() const {
    StateFileBytes out;
    out.text(fileUrl).text(fileSha1).wideText(destinationPath);
    out.int32(blockSize).int32(fileSize).int32(workerCount);
    // No count precedes either table or the hashes; only the servers get one.
    for (int32_t offset : resumeOffsets) out.int32(offset);
    for (int32_t block : workerBlocks) out.int32(block);
    for (const std::string& hash : blockHashes) out.text(hash);
    out.int32(static_cast<int32_t>(servers.size()));
    for (const std::string& server : servers) out.text(server);
    return out.bytes();
}

}  // namespace veltrano::test

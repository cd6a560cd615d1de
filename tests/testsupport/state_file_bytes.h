#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltrano::test {

// Builds state-file bytes by hand (little-endian int32, length-prefixed
// texts), so tests can write files the job's own writer never would:
// damaged, truncated or hostile ones.
class StateFileBytes {
public:
    StateFileBytes& int32(int32_t value);
    // A length and the bytes of the text.
    StateFileBytes& text(const std::string& value);
    // A length in UTF-16 units and the UTF-16LE bytes.
    StateFileBytes& wideText(const std::u16string& value);
    // Any bytes, for declared lengths that do not match what follows.
    StateFileBytes& raw(const std::string& bytes);

    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// The items of a state file with both worker tables given explicitly; the
// tables and the hash list are written as they stand, whatever the sizes.
struct StateFileFields {
    std::string fileUrl = "/files/product.exe";
    std::string fileSha1 = "0123456789abcdef0123456789abcdef01234567";
    std::u16string destinationPath = u"/tmp/product.exe";
    int32_t blockSize = 100;
    int32_t fileSize = 450;
    int32_t workerCount = 12;
    std::vector<int32_t> resumeOffsets = {0, 0, 0, 0, 0};
    std::vector<int32_t> workerBlocks = {0, 1, 2, 3, 4};
    std::vector<std::string> blockHashes = {std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c'),
                                            std::string(40, 'd'), std::string(40, 'e')};
    std::vector<std::string> servers = {"http://127.0.0.1:1", "http://127.0.0.1:2"};

    std::string encode() const;
};

}  // namespace veltrano::test

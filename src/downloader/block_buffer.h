#pragma once

#include <cstdint>
#include <memory>

namespace veltrano {

// A block's bytes, handed from a worker to the writer and back without copying.
// The contents are undefined after allocation (no zero fill, so untouched pages
// cost no memory).
struct BlockBuffer {
    std::unique_ptr<uint8_t[]> data;
    int32_t capacity = 0;

    // Throws std::bad_alloc when the memory is not there.
    static BlockBuffer allocate(int32_t capacity) {
        return {std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(capacity > 0 ? capacity : 0)),
                capacity > 0 ? capacity : 0};
    }
};

}  // namespace veltrano

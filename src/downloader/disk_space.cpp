/*
 * Compares what a download needs on disk with what its file system offers.
 */
#include "downloader/disk_space.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace veltrano {

DestinationSpace destinationSpace(const FilePath& destination, int32_t fileSize) {
    DestinationSpace space;
    const std::optional<std::uintmax_t> existing = regularFileSize(destination);
    if (fileSize <= 0 || existing == static_cast<std::uintmax_t>(fileSize)) return space;
    space.needed = int64_t{fileSize} + kDiskSpaceMargin;
    if (const std::optional<std::uintmax_t> available = availableSpaceFor(destination)) {
        // Clamped before the cast: a larger unsigned value could turn negative and pass for
        // unknown.
        space.available = static_cast<int64_t>(std::min<std::uintmax_t>(*available, INT64_MAX));
    }
    return space;
}

}  // namespace veltrano

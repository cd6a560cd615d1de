/*
 * Works out how many bytes a download still has to reserve and how many its file system can give;
 * a failed query leaves a default standing.
 */
#include "downloader/disk_space.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace veltrano {

DestinationSpace destinationSpace(const std::filesystem::path& destination, int32_t fileSize) {
    DestinationSpace space;
    std::error_code error;
    const auto existing = std::filesystem::file_size(destination, error);
    if (fileSize <= 0 || (!error && existing == static_cast<std::uintmax_t>(fileSize))) return space;
    space.needed = int64_t{fileSize} + kDiskSpaceMargin;
    const std::filesystem::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
    const std::filesystem::space_info info = std::filesystem::space(folder, error);
    if (!error && info.available != static_cast<std::uintmax_t>(-1)) {
        // Capped before the cast, since a value above INT64_MAX would turn negative and read as
        // unknown.
        space.available = static_cast<int64_t>(std::min<std::uintmax_t>(info.available, INT64_MAX));
    }
    return space;
}

}  // namespace veltrano

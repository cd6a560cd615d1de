#pragma once

#include <cstdint>
#include "support/file_path.h"

namespace veltrano {

// Room a download leaves free on its file system beyond the file itself, so
// that reserving the file never fills the disk: the system, the state file
// and the product installer, which unpacks itself next, need room too.
inline constexpr int64_t kDiskSpaceMargin = int64_t{64} << 20;

// What reserving a destination file asks of its file system.
struct DestinationSpace {
    // Bytes to find free, margin included; 0 when nothing is to be reserved.
    int64_t needed = 0;
    // Bytes the file system gives this user; -1 when it cannot tell, in
    // which case reserving the file is the test.
    int64_t available = -1;

    bool enough() const { return needed == 0 || available < 0 || available >= needed; }
};

// Reserving `fileSize` bytes at `destination`: nothing when a file of exactly
// that size is there (it is used as it stands), else fileSize plus the margin
// on the file system of the file's folder.
DestinationSpace destinationSpace(const FilePath& destination, int32_t fileSize);

}  // namespace veltrano

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace veltrano {

class DownloadJob;

// The command line handed to the downloaded installer, one element per
// parameter: "/partnerId=<partnerId>" when partnerId is set, then
// "/vid=<vid>" and "/subalias=<subalias>" (possibly with nothing after the
// "=") when vid is set. Values are passed unchanged, blanks included, as
// parts of their own element.
std::vector<std::u16string> installerArguments(const std::u16string& partnerId, const std::u16string& vid,
                                               const std::u16string& subalias);

// Reads every block of a file of fileSize bytes through `read` and compares
// its SHA-1 text with the job's block digest, on as many threads as there are
// cores (`read` is called from all of them at once). Returns the first block
// that differs or cannot be read (0 when the size is wrong), or -1 when the
// whole file matches. `threads` above 0 sets the number of threads instead.
int32_t firstDamagedBlock(const DownloadJob& job, int64_t fileSize, const platform::ReadFileRange& read,
                          int32_t threads = 0);
// The same for the listed blocks only (in order, each a block of the job):
// the first of them that differs, or -1. With threads at 0, as many as there
// are processors this process may use.
int32_t firstDamagedBlock(const DownloadJob& job, int64_t fileSize, const platform::ReadFileRange& read,
                          const std::vector<int32_t>& blocks, int32_t threads = 0);

}  // namespace veltrano

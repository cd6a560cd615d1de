#pragma once

namespace veltrano {

// The product name every request of the installer carries in its
// User-Agent header.
inline constexpr const char* kUserAgent = "Veltrano Downloader";

// libcurl's process-wide set-up (all features). Safe to call from any thread,
// any number of times: only the first call does the work.
void initHttpLibrary();

}  // namespace veltrano

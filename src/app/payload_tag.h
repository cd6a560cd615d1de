#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include "support/file_path.h"

namespace veltrano {

// The tag a publisher appends to each copy: "PayloadInfo:" followed by
// name=value; entries, somewhere in the last kPayloadWindowSize bytes.
inline constexpr std::size_t kPayloadWindowSize = 400;
inline constexpr std::string_view kPayloadMarker = "PayloadInfo:";

// The value of the first entry named `key` in a window of tag bytes, as raw
// bytes; empty when the window has no marker or no such entry.
std::string parsePayloadValue(std::string_view window, std::string_view key);

// Reads the last kPayloadWindowSize bytes of a file (the whole file when it is
// shorter) and parses them. A missing or unreadable file gives an empty value.
std::string readPayloadValue(const FilePath& path, const std::string& key);

// readPayloadValue on the running executable.
std::string readOwnPayloadValue(const std::string& key);

}  // namespace veltrano

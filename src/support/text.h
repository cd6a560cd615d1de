#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include "support/file_path.h"

namespace veltrano {

// UTF-8 <-> UTF-16. Invalid sequences are skipped, never reported.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// Replaces the first "%ls" of a wide format text with a value: the one
// placeholder the localised texts carry.
std::u16string formatWide(std::u16string_view format, std::u16string_view value);

// A file path from a wide text: UTF-16 as is on Windows, UTF-8 elsewhere.
// Never throws on a lone surrogate (it is skipped).
FilePath pathFromWide(std::u16string_view path);

}  // namespace veltrano

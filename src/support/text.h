#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrano {

// UTF-8 <-> UTF-16. Invalid sequences are skipped, never reported.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// Replaces the first "%ls" of a wide format text with a value: the one
// placeholder the localised texts carry.
std::u16string formatWide(std::u16string_view format, std::u16string_view value);

}  // namespace veltrano

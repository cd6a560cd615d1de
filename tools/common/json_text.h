#pragma once

#include <string>
#include <string_view>

namespace veltrano::tools {

// A JSON string literal of UTF-8 text. Throws std::invalid_argument when the
// text is not valid UTF-8.
std::string jsonString(std::string_view text);

}  // namespace veltrano::tools

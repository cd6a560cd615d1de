#pragma once

#include <string>
#include <string_view>

namespace veltrano::tools {

// A JSON string literal of UTF-8 text. Throws std::invalid_argument when the
// text is not valid UTF-8.
std::string jsonString(std::string_view text);

// The same for bytes from outside that may not be UTF-8 (a request's
// header values): each byte that is not part of a well-formed sequence is
// written as the character of the same number (\u0080 to \u00ff). Throws
// nothing but std::bad_alloc.
std::string jsonStringOfBytes(std::string_view bytes);

}  // namespace veltrano::tools

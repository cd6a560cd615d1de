#pragma once

#include <string>
#include <string_view>

namespace veltrano::tools {

// Text from outside (arguments, file names, addresses, server answers) made
// safe to show on one line: valid UTF-8 without control characters, which
// could otherwise break the line or drive a terminal.
std::string printable(std::string_view text);

}  // namespace veltrano::tools

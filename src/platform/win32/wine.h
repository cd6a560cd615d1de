#pragma once

#include <optional>
#include <string>

namespace veltrano::platform::win32 {

// Wine's version ("8.0", ...) when the process runs under Wine, recognised by
// the function its ntdll exports for that purpose; nothing on Windows.
std::optional<std::string> wineVersion();

}  // namespace veltrano::platform::win32

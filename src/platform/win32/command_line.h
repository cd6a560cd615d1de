#pragma once

#include <string>
#include <string_view>
#include <vector>

// Windows programs split their command line themselves (CommandLineToArgvW
// and the C runtime follow the same rules). These build a command line that
// those rules split back into exactly the given arguments.
namespace veltrano::platform::win32 {

// One argument, quoted only where needed: blanks, tabs, quotes or nothing at
// all. Backslashes are doubled only in front of a quote. In name=value, only
// the value is quoted.
std::wstring quoteArgument(std::wstring_view argument);

// The arguments quoted and joined, each preceded by one blank.
std::wstring commandLineParameters(const std::vector<std::wstring>& arguments);

}  // namespace veltrano::platform::win32

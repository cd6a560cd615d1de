#include "platform/win32/command_line.h"

namespace veltrano::platform::win32 {

std::wstring quoteArgument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(argument);
    }
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t unit : argument) {
        if (unit == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double only in front of a quote: escape them and
        // the quote itself.
        if (unit == L'"') quoted.append(backslashes + 1, L'\\');
        quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(unit);
    }
    // ... and in front of the closing quote.
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring commandLineParameters(const std::vector<std::wstring>& arguments) {
    std::wstring parameters;
    for (const std::wstring& argument : arguments) {
        parameters.push_back(L' ');
        parameters += quoteArgument(argument);
    }
    return parameters;
}

}  // namespace veltrano::platform::win32

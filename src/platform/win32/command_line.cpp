#include "platform/win32/command_line.h"

namespace veltrano::platform::win32 {

namespace {

constexpr std::wstring_view kNeedsQuotes = L" \t\n\v\"";

std::wstring quoted(std::wstring_view text) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t unit : text) {
        if (unit == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double only in front of a quote: escape them and
        // the quote itself.
        if (unit == L'"') out.append(backslashes + 1, L'\\');
        out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(unit);
    }
    // ... and in front of the closing quote.
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

}  // namespace

std::wstring quoteArgument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(kNeedsQuotes) == std::wstring_view::npos) {
        return std::wstring(argument);
    }
    // A switch keeps its name outside the quotes (/vid="two words"), so that
    // programs that look for " /vid=" in their raw command line still find it.
    const size_t equals = argument.find(L'=');
    if (equals != std::wstring_view::npos &&
        argument.substr(0, equals).find_first_of(kNeedsQuotes) == std::wstring_view::npos) {
        return std::wstring(argument.substr(0, equals + 1)) + quoted(argument.substr(equals + 1));
    }
    return quoted(argument);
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

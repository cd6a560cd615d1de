// Stands in for a product installer in tests: writes the command line it was
// given to "<its own path>.args" (UTF-8): the raw text after the program
// name on the first line, then each argument as the C runtime splits it.
#include <windows.h>
// After <windows.h>, which they need.
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text, int length) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// The command line after the program name, as the program received it.
const wchar_t* afterProgramName(const wchar_t* line) {
    bool quoted = false;
    for (; *line; ++line) {
        if (*line == L'"') quoted = !quoted;
        if (!quoted && (*line == L' ' || *line == L'\t')) break;
    }
    return line;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t own[32768];
    const DWORD length = GetModuleFileNameW(nullptr, own, 32768);
    if (length == 0 || length >= 32768) return 1;
    const std::wstring target = std::wstring(own, length) + L".args";

    const wchar_t* line = GetCommandLineW();
    const wchar_t* rest = afterProgramName(line);
    std::string record = utf8(rest, -1);
    record.pop_back();  // the terminator counted by -1
    record += '\n';
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(line, &count);
    for (int i = 1; arguments && i < count; ++i) {
        std::string argument = utf8(arguments[i], -1);
        argument.pop_back();
        record += argument + '\n';
    }
    LocalFree(arguments);

    // Written under another name and renamed, so a reader never sees half.
    const std::wstring partial = target + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok || written != record.size()) return 1;
    return MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}

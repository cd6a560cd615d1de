// The operating-system services of the core on Windows.
#include <windows.h>
// After <windows.h>, which they need.
#include <shellapi.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/platform.h"
#include "platform/win32/admin_only_folder.h"
#include "platform/win32/command_line.h"
#include "platform/win32/scanner_retry.h"
#include "platform/win32/wine.h"
#include "support/diagnostic_log.h"
#include "support/file_path.h"
#include "support/owned_file.h"
#include "support/text.h"

namespace veltrano::platform {

namespace {

std::wstring toWide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }
std::u16string fromWide(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

bool readAt(HANDLE file, int64_t offset, char* buffer, std::size_t length) {
    while (length > 0) {
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
        position.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD chunk = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
        DWORD got = 0;
        if (!ReadFile(file, buffer, chunk, &got, &position) || got == 0) return false;
        offset += got;
        buffer += got;
        length -= got;
    }
    return true;
}

}  // namespace

std::u16string ownExecutablePath() {
    // The path as the system has it, wide and of any length, so that the tag
    // is found also under a name the ANSI code page cannot spell.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return fromWide(std::wstring_view(buffer.data(), length));
        // Cut short; no path is longer than 32767 units.
        if (buffer.size() > 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::u16string tempFolder() {
    std::wstring folder(MAX_PATH + 1, L'\0');
    DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length > folder.size()) {  // too small: length is the size needed
        folder.resize(length);
        length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    }
    if (length == 0 || length >= folder.size()) throw std::runtime_error("no temporary folder");
    folder.resize(length);
    if (!isFolder(FilePath(folder))) {
        throw std::runtime_error("the temporary folder does not exist");
    }
    if (folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
    return fromWide(folder);
}

std::u16string downloadFolder() {
    const std::u16string temp = tempFolder();
    const std::string tempText = utf16ToUtf8(temp);
    if (!win32::processIsElevated()) {
        logLine("download folder: not elevated: the temporary folder %s", tempText);
        return temp;
    }
    // Under Wine elevated and limited processes are the same Unix user, so
    // there is no privilege boundary to guard, and files keep no security
    // descriptor, so no folder could ever be confirmed: run as a limited run.
    if (const std::optional<std::string> wine = win32::wineVersion()) {
        logLine(
            "download folder: elevated under Wine %s, which keeps no security descriptors on files and "
            "separates no elevated user: the temporary folder %s, as a limited run",
            *wine, tempText);
        return temp;
    }
    // The folder of the last call stays held until a newer one is.
    static std::mutex heldMutex;
    static std::optional<win32::AdminOnlyFolder> held;
    std::u16string path;
    try {
        win32::AdminOnlyFolder folder(toWide(temp));
        path = fromWide(folder.path());
        const std::lock_guard lock(heldMutex);
        held.emplace(std::move(folder));
    } catch (const std::runtime_error& error) {
        logLine("download folder: elevated run refused: %s", error.what());
        throw;
    }
    logLine("download folder: elevated: %s, confirmed as only SYSTEM and Administrators can write it",
            utf16ToUtf8(path));
    return path;
}

std::u16string supportLogPath(const std::u16string& product) {
    return downloadFolder() + u"veltrano-" + product + u".log";
}

int32_t usableProcessorCount() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<int32_t>(std::popcount(static_cast<uint64_t>(process)));
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return std::max<int32_t>(1, static_cast<int32_t>(info.dwNumberOfProcessors));
}

uint16_t userUiLanguage() { return GetUserDefaultUILanguage(); }

std::u16string lowerCaseUserLocale(std::u16string text) {
    for (char16_t& unit : text) {
        if (unit < 0x80) {
            if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
        } else if (unit >= 0x100) {
            const wchar_t in = static_cast<wchar_t>(unit);
            wchar_t out = in;
            if (LCMapStringW(LOCALE_USER_DEFAULT, LCMAP_LOWERCASE, &in, 1, &out, 1) == 1) {
                unit = static_cast<char16_t>(out);
            }
        }
    }
    return text;
}

bool launchProgram(const std::u16string& path, const std::vector<std::u16string>& arguments) {
    return launchProgram(path, arguments, [](int64_t, const ReadFileRange&) { return true; });
}

bool launchProgram(const std::u16string& path, const std::vector<std::u16string>& arguments,
                   const LaunchCheck& check) {
    ProgramFile file(path);
    return file.isOpen() && check(file.size(), file.reader()) && file.start(arguments);
}

ProgramFile::ProgramFile(const std::u16string& path) : path_(path) {
    const std::wstring file = toWide(path);
    if (file.empty()) return;
    // A virus scanner may hold the freshly written file for a moment: opening
    // it is tried again for a while.
    win32::ScannerRetry retry;
    // Readers may share the file (the shell and the loader open it to start
    // it), writers and renames may not: what starts is what was checked. The
    // name itself is opened, never what a reparse point there leads to, and
    // only a plain file with one name is started.
    HANDLE opened = INVALID_HANDLE_VALUE;
    for (;;) {
        opened = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr);
        if (opened != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        // A folder at the name is refused at once: no scanner is holding it.
        const DWORD attributes = GetFileAttributesW(file.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) break;
        if (!retry.waitAfter("opening", error)) break;
    }
    if (opened == INVALID_HANDLE_VALUE) return;
    UniqueHandle held(opened);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(held.get(), &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        information.nNumberOfLinks != 1)
        return;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(held.get(), &size)) return;
    size_ = size.QuadPart;
    handle_ = reinterpret_cast<intptr_t>(held.release());
}

ProgramFile::ProgramFile(const std::u16string& path, OwnedFile held) : ProgramFile(path) {
    if (handle_ == -1 || !held.isOpen()) return;
    // Opened by name while `held` keeps the file: only that same file is taken.
    const UniqueHandle kept(reinterpret_cast<HANDLE>(held.release()));
    BY_HANDLE_FILE_INFORMATION ours{}, named{};
    if (GetFileInformationByHandle(kept.get(), &ours) &&
        GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &named) &&
        ours.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
        ours.nFileIndexHigh == named.nFileIndexHigh && ours.nFileIndexLow == named.nFileIndexLow)
        return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

ProgramFile::~ProgramFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

ReadFileRange ProgramFile::reader() const {
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    return [file](int64_t offset, char* buffer, std::size_t length) {
        return file != INVALID_HANDLE_VALUE && offset >= 0 && readAt(file, offset, buffer, length);
    };
}

bool ProgramFile::start(const std::vector<std::u16string>& arguments) {
    if (handle_ == -1) return false;
    // The handle is let go only when this returns, after the program has been started.
    const UniqueHandle held(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    const std::wstring file = toWide(path_);
    // A virus scanner may hold the file for a moment: starting it is tried again for a while.
    win32::ScannerRetry retry;
    std::vector<std::wstring> wideArguments;
    for (const std::u16string& argument : arguments) wideArguments.push_back(toWide(argument));
    const std::wstring parameters = win32::commandLineParameters(wideArguments);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const INT_PTR result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", file.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL));
        if (result > 32) return true;
        const DWORD error = GetLastError();
        // The user refused to let it start elevated: asking again would only ask the user again.
        if (error == ERROR_CANCELLED) return false;
        const DWORD busy = result == SE_ERR_SHARE          ? ERROR_SHARING_VIOLATION
                           : result == SE_ERR_ACCESSDENIED ? ERROR_ACCESS_DENIED
                                                           : error;
        if (!retry.waitAfter("starting", busy)) return false;
    }
}

}  // namespace veltrano::platform

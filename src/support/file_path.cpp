#include "support/file_path.h"

#include "support/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <system_error>
#endif

namespace veltrano {

#ifdef _WIN32

FilePath::FilePath(std::string_view path) : FilePath(utf8ToUtf16(path)) {}

std::string FilePath::string() const { return utf16ToUtf8(u16string()); }

FilePath& FilePath::operator+=(std::string_view text) {
    const std::u16string wide = utf8ToUtf16(text);
    native_.append(wide.begin(), wide.end());
    return *this;
}

namespace {

bool attributesOf(const FilePath& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
    return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

bool isFileAttributes(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

}  // namespace

bool isFolder(const FilePath& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isRegularFile(const FilePath& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && isFileAttributes(attributes);
}

std::optional<std::uintmax_t> regularFileSize(const FilePath& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!attributesOf(path, data) || !isFileAttributes(data.dwFileAttributes)) return std::nullopt;
    return (std::uintmax_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

std::optional<std::uintmax_t> availableSpaceFor(const FilePath& file) {
    // The folder part, separator kept ("C:\" stays a root); the current
    // folder for a bare name.
    const std::wstring& name = file.native();
    const size_t separator = name.find_last_of(L"\\/");
    const std::wstring folder = separator == std::wstring::npos ? L"." : name.substr(0, separator + 1);
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return available.QuadPart;
}

bool renameFile(const FilePath& from, const FilePath& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool removeFile(const FilePath& path) { return DeleteFileW(path.c_str()) != 0; }

std::vector<std::u16string> folderEntryNames(const FilePath& folder) {
    std::vector<std::u16string> names;
    std::wstring pattern = folder.native();
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    const HANDLE search =
        FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring_view name(found.cFileName);
        if (name != L"." && name != L"..") names.emplace_back(name.begin(), name.end());
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

#else

bool isFolder(const FilePath& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

bool isRegularFile(const FilePath& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::optional<std::uintmax_t> regularFileSize(const FilePath& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    return size;
}

std::optional<std::uintmax_t> availableSpaceFor(const FilePath& file) {
    std::error_code error;
    const FilePath folder = file.has_parent_path() ? file.parent_path() : ".";
    const std::filesystem::space_info info = std::filesystem::space(folder, error);
    if (error || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return info.available;
}

bool renameFile(const FilePath& from, const FilePath& to) {
    std::error_code error;
    std::filesystem::rename(from, to, error);
    return !error;
}

bool removeFile(const FilePath& path) {
    std::error_code error;
    return std::filesystem::remove(path, error);
}

std::vector<std::u16string> folderEntryNames(const FilePath& folder) {
    std::vector<std::u16string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        names.push_back(it->path().filename().u16string());
    }
    return names;
}

#endif

}  // namespace veltrano

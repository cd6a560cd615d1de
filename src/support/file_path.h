#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltrano {

#ifdef _WIN32
// A file's path on Windows: its UTF-16 name, nothing more. The installer's
// code keeps clear of std::filesystem on Windows, because its library part
// converts names through std::codecvt, and that links the C++ library's
// whole locale machinery: about half of the executable. Tests and tools that
// hold a std::filesystem::path pass it as it is.
class FilePath {
public:
    FilePath() = default;
    FilePath(std::wstring native) : native_(std::move(native)) {}
    FilePath(const wchar_t* native) : native_(native) {}
    FilePath(std::u16string_view path) : native_(path.begin(), path.end()) {}
    FilePath(const std::u16string& path) : FilePath(std::u16string_view(path)) {}
    FilePath(const char16_t* path) : FilePath(std::u16string_view(path)) {}
    // From UTF-8.
    FilePath(std::string_view path);
    FilePath(const std::string& path) : FilePath(std::string_view(path)) {}
    FilePath(const char* path) : FilePath(std::string_view(path)) {}
    template <class P, std::enable_if_t<std::is_same_v<P, std::filesystem::path>, int> = 0>
    FilePath(const P& path) : native_(path.native()) {}
    operator std::filesystem::path() const { return std::filesystem::path(native_); }

    const std::wstring& native() const { return native_; }
    const wchar_t* c_str() const { return native_.c_str(); }
    std::u16string u16string() const { return std::u16string(native_.begin(), native_.end()); }
    // In UTF-8.
    std::string string() const;
    bool empty() const { return native_.empty(); }
    FilePath& operator+=(std::wstring_view text) {
        native_ += text;
        return *this;
    }
    // `text` in UTF-8.
    FilePath& operator+=(std::string_view text);

private:
    std::wstring native_;
};
#else
using FilePath = std::filesystem::path;
#endif

// The few file-system calls the installer makes, each false or empty when
// the call fails. Each looks at what the name leads to.
bool isFolder(const FilePath& path);
bool isRegularFile(const FilePath& path);
std::optional<std::uintmax_t> regularFileSize(const FilePath& path);
// The space this user may still use on the volume that holds `file`, which
// need not exist yet.
std::optional<std::uintmax_t> availableSpaceFor(const FilePath& file);
// Renames `from` to `to`, replacing a file at `to`.
bool renameFile(const FilePath& from, const FilePath& to);
bool removeFile(const FilePath& path);
// The names (without the folder) of what a folder holds, "." and ".." left
// out; empty when it cannot be read.
std::vector<std::u16string> folderEntryNames(const FilePath& folder);

}  // namespace veltrano

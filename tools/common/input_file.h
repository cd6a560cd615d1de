#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace veltrano::tools {

// A file the publisher tools read. Only a regular file is taken: a FIFO, a
// device such as /dev/zero, a socket or a folder is refused before anything
// is read from it (opening never waits for a FIFO's writer), and so is a file
// above the caller's size limit. What is read is bounded by the size found
// on opening, even if the file grows meanwhile. Throws std::runtime_error
// with the path in the message.
class InputFile {
public:
    static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

    // `limitNote` completes the message for a file above `maxBytes`, e.g.
    // "veltrano-tag reads installers of at most 268,435,456 bytes".
    InputFile(std::filesystem::path path, std::uint64_t maxBytes = kNoLimit, std::string_view limitNote = "");
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }
    std::uint64_t size() const { return static_cast<std::uint64_t>(info_.st_size); }
    mode_t permissions() const { return info_.st_mode & 07777; }

    // Whether `other` names this very file, through any link; false when it
    // does not exist.
    bool isSameFileAs(const std::filesystem::path& other) const;

    // Whether `other` holds the same bytes, compared piece by piece.
    bool hasSameBytesAs(const InputFile& other) const;

    // The whole file as found on opening; throws when it has shrunk since.
    std::string readAll() const;
    // Its last `count` bytes (all of it when shorter).
    std::string readTail(std::size_t count) const;

private:
    std::string readAt(std::uint64_t offset, std::size_t count) const;

    std::filesystem::path path_;
    int fd_ = -1;
    struct stat info_ {};
};

}  // namespace veltrano::tools

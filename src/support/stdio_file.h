#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include "support/file_path.h"

namespace veltrano {

// A file opened through C stdio, in binary mode, closed when it goes. The
// installer's own small files (state, reports, logs, its own tag) are read and
// written through this rather than iostreams, whose locale machinery would
// make up a third of the Windows executable.
class StdioFile {
public:
    enum class Mode {
        Read,      // an existing file, from its start
        Truncate,  // a file made empty (created when missing), for writing
        Append,    // a file written at its end (created when missing)
    };

    StdioFile() = default;
    StdioFile(const FilePath& path, Mode mode);
    ~StdioFile();
    StdioFile(StdioFile&& other) noexcept;
    StdioFile& operator=(StdioFile&& other) noexcept;
    StdioFile(const StdioFile&) = delete;
    StdioFile& operator=(const StdioFile&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    // Open, and no read or write has failed.
    bool good() const { return file_ != nullptr && !failed_; }
    // Exactly `size` bytes, or false (a short or failed read).
    bool read(void* data, std::size_t size);
    // Up to `size` bytes; how many came (fewer at the end of the file, or
    // after a failed read, which good() then tells).
    std::size_t readSome(void* data, std::size_t size);
    // All of the bytes, or false.
    bool write(std::string_view bytes);
    bool flush();
    // To `offset` bytes from the start.
    bool seek(int64_t offset);
    // The file's length; -1 when it cannot be had.
    int64_t size();
    // Closes the file: false when it was not open, or when a write or the
    // close itself failed (the bytes may not all be in the file).
    bool close();

private:
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

// The whole file, or nothing when it cannot be read or is longer than `limit`.
std::optional<std::string> readWholeFile(const FilePath& path, std::size_t limit);

}  // namespace veltrano

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/input_file.h"

namespace veltrano::tools {

// A file written under a temporary name beside its destination and renamed
// over it by commit(), so readers (a running server, a partner downloading a
// copy) never see it half written. Dropped without commit(), the temporary
// file is removed. Throws std::runtime_error with the path in the message.
class AtomicFile {
public:
    AtomicFile(std::filesystem::path destination, mode_t mode);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    int fd() const { return fd_; }
    const std::filesystem::path& temporaryPath() const { return temporary_; }

    void write(std::string_view bytes);
    // Appends the content of a regular file, as long as it was when opened.
    void copyFrom(const InputFile& source);
    void copyFrom(const std::filesystem::path& source);
    // Flushes to disk, applies the mode and renames over the destination.
    void commit();

private:
    std::filesystem::path destination_;
    std::filesystem::path temporary_;
    mode_t mode_;
    int fd_ = -1;
};

// Permission bits of an existing file (executable bit included).
mode_t permissionsOf(const std::filesystem::path& path);

// Reads a whole regular file (see InputFile); throws std::runtime_error when
// it cannot.
std::string readWholeFile(const std::filesystem::path& path, std::uint64_t maxBytes = InputFile::kNoLimit,
                          std::string_view limitNote = "");

}  // namespace veltrano::tools

/*
 * Opens a file once, checks it through the open descriptor, and serves later reads from that same
 * descriptor. The fstat result taken in the constructor fixes the size and identity that the other
 * methods rely on. Whole-file, tail and piecewise reads go through readAt, which returns exactly
 * the bytes asked for or throws.
 */
#include "common/input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veltrano::tools {

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

}  // namespace

InputFile::InputFile(std::filesystem::path path, std::uint64_t maxBytes, std::string_view limitNote)
    : path_(std::move(path)) {
    // O_NONBLOCK: opening a FIFO does not wait for a writer; it is refused
    // below like any other file that is not regular.
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path_.string() + ": " + std::strerror(errno));
    // The destructor does not run when the constructor throws, so the descriptor has to be closed
    // here. Callers build the message first, before close can change errno.
    auto fail = [this](const std::string& message) {
        close(fd_);
        fd_ = -1;
        throw std::runtime_error(message);
    };
    if (fstat(fd_, &info_) != 0) fail("cannot stat " + path_.string() + ": " + std::strerror(errno));
    // The type is checked before the size, as st_size is a dependable length only for a regular
    // file.
    if (!S_ISREG(info_.st_mode)) {
        fail(path_.string() + " is " + kindOf(info_.st_mode) +
             ", not a regular file; only regular files are read");
    }
    if (size() > maxBytes) {
        fail(path_.string() + " is " + std::to_string(size()) + " bytes long; " + std::string(limitNote));
    }
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

InputFile::~InputFile() {
    if (fd_ >= 0) close(fd_);
}

bool InputFile::isSameFileAs(const std::filesystem::path& other) const {
    struct stat st {};
    // An inode number is unique only within its device, so both must match. stat follows symbolic
    // links.
    return stat(other.c_str(), &st) == 0 && st.st_dev == info_.st_dev && st.st_ino == info_.st_ino;
}

std::string InputFile::readAt(std::uint64_t offset, std::size_t count) const {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // pread may return fewer bytes than asked, so the loop continues from done. It leaves the
        // descriptor's file position alone.
        ssize_t got = pread(fd_, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error("cannot read " + path_.string() + ": " + std::strerror(errno));
        if (got == 0) throw std::runtime_error(path_.string() + " grew shorter while it was read");
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

bool InputFile::hasSameBytesAs(const InputFile& other) const {
    if (size() != other.size()) return false;
    constexpr std::uint64_t kPiece = 1 << 20;
    for (std::uint64_t offset = 0; offset < size(); offset += kPiece) {
        // The last piece is cut to what remains, since reading past the end would throw. A file of
        // 2,500,000 bytes is compared as two pieces of 1,048,576 and one of 402,848.
        const auto count = static_cast<std::size_t>(std::min(kPiece, size() - offset));
        if (readAt(offset, count) != other.readAt(offset, count)) return false;
    }
    return true;
}

std::string InputFile::readAll() const { return readAt(0, static_cast<std::size_t>(size())); }

std::string InputFile::readTail(std::size_t count) const {
    // Comparing first avoids unsigned wraparound. For 10 bytes, a count of 4 starts at 6, and a
    // count of 20 starts at 0.
    std::uint64_t start = size() > count ? size() - count : 0;
    return readAt(start, static_cast<std::size_t>(size() - start));
}

}  // namespace veltrano::tools

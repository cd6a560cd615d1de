/*
 * Writes through a temporary file made by mkstemp in the destination's directory, and puts it in
 * place with one rename. An open descriptor marks a file that is not yet committed: commit()
 * closes it and sets fd_ to -1, and the destructor cleans up only while it is still open. So the
 * writes come first and commit() once, last.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace veltrano::tools {

namespace {

std::runtime_error systemError(const std::string& what, const std::filesystem::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path destination, mode_t mode)
    : destination_(std::move(destination)), mode_(mode) {
    std::string pattern = destination_.string() + ".tmp-XXXXXX";
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0) throw systemError("cannot create a temporary file for", destination_);
    // mkstemp has replaced the X's in the pattern with the name it really made.
    temporary_ = pattern;
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) {
        close(fd_);
        unlink(temporary_.c_str());
    }
}

void AtomicFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw systemError("cannot write", temporary_);
        }
        // One call may take only part: 300 of 1000 bytes written leaves 700 for the next round.
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void AtomicFile::copyFrom(const InputFile& source) {
    std::string buffer(1 << 20, '\0');
    for (std::uint64_t offset = 0; offset < source.size();) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), source.size() - offset));
        ssize_t got = pread(source.fd(), buffer.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw systemError("cannot read", source.path());
        // The end of the file came before source.size(); without the throw the loop would never
        // end.
        if (got == 0) throw std::runtime_error(source.path().string() + " grew shorter while it was copied");
        write(std::string_view(buffer.data(), static_cast<size_t>(got)));
        offset += static_cast<std::uint64_t>(got);
    }
}

void AtomicFile::copyFrom(const std::filesystem::path& source) { copyFrom(InputFile(source)); }

void AtomicFile::commit() {
    // mkstemp creates the file for its owner alone, so the mode is set here, before the file gets
    // its final name.
    if (fchmod(fd_, mode_) != 0) throw systemError("cannot set the permissions of", temporary_);
    if (fsync(fd_) != 0) throw systemError("cannot flush", temporary_);
    if (close(fd_) != 0) {
        fd_ = -1;
        unlink(temporary_.c_str());
        throw systemError("cannot close", temporary_);
    }
    fd_ = -1;
    if (rename(temporary_.c_str(), destination_.c_str()) != 0) {
        // unlink can change errno, and the message needs the one from rename.
        int saved = errno;
        unlink(temporary_.c_str());
        errno = saved;
        throw systemError("cannot rename the temporary file to", destination_);
    }
}

mode_t permissionsOf(const std::filesystem::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw systemError("cannot stat", path);
    // Drops the file type: 0100755 becomes 0755.
    return st.st_mode & 07777;
}

std::string readWholeFile(const std::filesystem::path& path, std::uint64_t maxBytes,
                          std::string_view limitNote) {
    return InputFile(path, maxBytes, limitNote).readAll();
}

}  // namespace veltrano::tools

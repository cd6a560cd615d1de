#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/locale/encoding_utf.hpp>
#include <stdexcept>
#include <string>

#include "platform/platform.h"

namespace veltrano::platform {

namespace {

// Whether the open file is still the one the path names.
bool stillNamed(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

InstanceLock::InstanceLock(const std::u16string& name) {
    std::string path;
    try {
        path = boost::locale::conv::utf_to_utf<char>(tempFolder() + name + u".lock");
    } catch (const std::runtime_error&) {
        return;  // no temporary folder: the run reports that itself
    }
    // A holder removes the file as it lets go, so a file locked here may have
    // been removed (and made anew by a third run) in between: only a lock on
    // the file the path still names counts. A few rounds settle any race.
    for (int round = 0; round < 8; ++round) {
        // Read-only is enough for flock, and lets a lock file made by another
        // user of a shared folder still exclude. Never through a link planted
        // there: everyone who shares the folder knows the name.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) state_ = State::HeldByAnotherRun;
            ::close(fd);
            return;
        }
        if (stillNamed(fd, path)) {
            state_ = State::Held;
            handle_ = fd;
            lockFile_ = path;
            return;
        }
        ::close(fd);
    }
}

InstanceLock::~InstanceLock() {
    if (handle_ < 0) return;
    // Removed while still locked, then released by closing the only
    // descriptor of the open file.
    ::unlink(lockFile_.c_str());
    ::close(static_cast<int>(handle_));
}

}  // namespace veltrano::platform

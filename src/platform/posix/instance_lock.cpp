#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/locale/encoding_utf.hpp>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "support/diagnostic_log.h"
#include "support/owned_file.h"

namespace veltrano::platform {

namespace {

// Whether the open file is still the one the path names.
bool stillNamed(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// The flags every open of a lock file shares: never through a link planted
// at the name (everyone who shares the folder knows it), and never waiting
// for a writer when a FIFO lies there. Read-only is enough for flock.
constexpr int kLockOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

struct Attempt {
    enum class Result { Held, HeldByAnotherRun, Unusable };
    Result result = Result::Unusable;
    int fd = -1;
    std::string why;  // for Unusable: what lies at the name, or what failed
};

// What keeps the name from being used, for a name that could not be opened.
std::string whyNotOpened(const std::string& path, int error) {
    std::string refusal;
    if (!mayReplaceOwnedFile(path, refusal)) return refusal;
    return std::string("a name that cannot be opened (") + std::strerror(error) + ")";
}

// Takes the lock at `path` without waiting, making the file when there is
// none. Only a regular file of this user's counts, judged on the open file.
Attempt take(const std::string& path) {
    // A holder removes the file as it lets go, so a file locked here may have
    // been removed (and made anew by a third run) in between: only a lock on
    // the file the path still names counts. A few rounds settle any race.
    for (int round = 0; round < 8; ++round) {
        const int fd = ::open(path.c_str(), kLockOpenFlags | O_CREAT, 0644);
        if (fd < 0) return {Attempt::Result::Unusable, -1, whyNotOpened(path, errno)};
        if (std::string refusal = ownedFileRefusal(fd); !refusal.empty()) {
            ::close(fd);
            return {Attempt::Result::Unusable, -1, refusal};
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return {Attempt::Result::HeldByAnotherRun, -1, {}};
            return {Attempt::Result::Unusable, -1,
                    std::string("a file that cannot be locked (") + std::strerror(error) + ")"};
        }
        if (stillNamed(fd, path)) return {Attempt::Result::Held, fd, {}};
        ::close(fd);
    }
    return {Attempt::Result::Unusable, -1, "a file that keeps being replaced"};
}

// Whether a run holds the lock file at `path`; nothing is made there.
bool heldByAnotherRun(const std::string& path) {
    const int fd = ::open(path.c_str(), kLockOpenFlags);
    if (fd < 0) return false;
    // A shared lock is refused only while someone holds the exclusive one;
    // closing lets go of it again.
    const bool held =
        ownedFileRefusal(fd).empty() && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// $XDG_RUNTIME_DIR with a separator at its end, when it names a folder of
// the user's own that no one else may write into; else empty.
std::string privateRuntimeFolder() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (!value || value[0] != '/') return {};
    struct stat status {};
    if (::stat(value, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
    }
    std::string folder = value;
    if (folder.back() != '/') folder.push_back('/');
    return folder;
}

// Lets go of a lock taken by `take`: the name goes first, while the file is
// still locked, then closing the only descriptor releases it.
void release(int fd, const std::string& path) {
    ::unlink(path.c_str());
    ::close(fd);
}

}  // namespace

InstanceLock::InstanceLock(const std::u16string& name) {
    std::string temporary;
    try {
        temporary = boost::locale::conv::utf_to_utf<char>(tempFolder());
    } catch (const std::runtime_error&) {
        return;  // no temporary folder: the run reports that itself
    }
    const std::string slug = boost::locale::conv::utf_to_utf<char>(name);
    const std::string shared = temporary + slug + "." + std::to_string(::geteuid()) + ".lock";
    const std::string runtime = privateRuntimeFolder();
    const std::string own = runtime.empty() ? std::string() : runtime + slug + ".lock";

    std::string path = shared;
    std::string other = own;
    Attempt attempt = take(shared);
    if (attempt.result == Attempt::Result::Unusable) {
        // Whatever lies at the shared name was put there by someone else (or
        // by mistake): the lock moves to the private folder, where no one
        // else can put anything.
        logLine("instance lock: %s is %s, not a file of this user's; not used.", shared, attempt.why);
        if (own.empty()) {
            problem_ =
                "The lock file " + shared + " is " + attempt.why +
                ", not a file of yours. Remove it, or set XDG_RUNTIME_DIR to a private folder of yours.";
            state_ = State::Refused;
            return;
        }
        path = own;
        other = shared;
        attempt = take(own);
        if (attempt.result == Attempt::Result::Unusable) {
            logLine("instance lock: %s is %s; not used.", own, attempt.why);
            problem_ = "Neither " + shared + " nor " + own + " can serve as the installation's lock file.";
            state_ = State::Refused;
            return;
        }
    }
    if (attempt.result == Attempt::Result::HeldByAnotherRun) {
        state_ = State::HeldByAnotherRun;
        return;
    }
    // A run that started while the shared name was in the way holds the
    // private one; one that found the shared name free holds that one. Each
    // looks at the other place after taking its own, so one of two runs
    // that started together always sees the other.
    if (!other.empty() && heldByAnotherRun(other)) {
        release(attempt.fd, path);
        state_ = State::HeldByAnotherRun;
        return;
    }
    state_ = State::Held;
    handle_ = attempt.fd;
    lockFile_ = path;
}

InstanceLock::~InstanceLock() {
    if (handle_ < 0) return;
    release(static_cast<int>(handle_), lockFile_);
}

}  // namespace veltrano::platform

#include "support/owned_file.h"

#include <algorithm>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <random>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>
#endif

namespace veltrano {

#ifdef _WIN32

namespace {

// Opens the name itself, never what a reparse point (a symbolic link, a
// junction) leads to. Others may read and write alongside, as the streams
// opened on the path afterwards need, but not rename or remove it.
HANDLE openName(const FilePath& path, DWORD access, DWORD disposition, DWORD share, DWORD flags = 0) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
}

constexpr DWORD kKeepName = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Others may read alongside, but neither write nor rename or remove.
constexpr DWORD kReadersOnly = FILE_SHARE_READ;

// One positioned transfer of at most 1 GiB at `offset`, as ReadFile and
// WriteFile take one on any handle.
OVERLAPPED at(int64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}
constexpr size_t kMostPerCall = size_t{1} << 30;

// Empty for a plain file with one name; else what it is.
std::string describe(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return "a file that cannot be examined";
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return "a reparse point (a link or junction)";
    if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
    if (GetFileType(handle) != FILE_TYPE_DISK) return "a device or pipe";
    if (information.nNumberOfLinks != 1)
        return "a file with " + std::to_string(information.nNumberOfLinks) + " names (hard links)";
    return {};
}

bool nothingThere(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// What is at the name, opened for its attributes only (folders too); empty
// when it is a file of the user's own, `missing` set when nothing is there.
std::string describeName(const FilePath& path, bool& missing, bool& failed) {
    missing = failed = false;
    const HANDLE handle =
        openName(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) {
        missing = nothingThere(GetLastError());
        failed = !missing;
        return {};
    }
    std::string what = describe(handle);
    CloseHandle(handle);
    return what;
}

}  // namespace

OwnedFile::~OwnedFile() { close(); }

OwnedFile::OwnedFile(OwnedFile&& other) noexcept
    : outcome_(other.outcome_),
      refusal_(std::move(other.refusal_)),
      path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      private_(std::exchange(other.private_, false)) {}

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
    if (this != &other) {
        close();
        outcome_ = other.outcome_;
        refusal_ = std::move(other.refusal_);
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, nullptr);
        private_ = std::exchange(other.private_, false);
    }
    return *this;
}

namespace {

// Takes over a handle just opened: kept when it is a plain file, else closed.
void judge(HANDLE handle, OwnedFile::Outcome& outcome, std::string& refusal, void*& held) {
    refusal = describe(handle);
    if (!refusal.empty()) {
        CloseHandle(handle);
        outcome = OwnedFile::Outcome::Refused;
        return;
    }
    held = handle;
    outcome = OwnedFile::Outcome::Opened;
}

// A name that could not be opened: nothing there, something else there, or
// a failure of the system.
void explainFailure(const FilePath& path, DWORD error, OwnedFile::Outcome& outcome, std::string& refusal) {
    if (nothingThere(error)) {
        outcome = OwnedFile::Outcome::Missing;
        return;
    }
    bool missing = false, failed = false;
    refusal = describeName(path, missing, failed);
    if (refusal.empty() && error == ERROR_FILE_EXISTS) refusal = "a file made meanwhile";
    outcome = refusal.empty() ? OwnedFile::Outcome::Failed : OwnedFile::Outcome::Refused;
}

}  // namespace

OwnedFile OwnedFile::openExisting(const FilePath& path, Access access, Sharing sharing) {
    OwnedFile file;
    file.path_ = path;
    const DWORD rights = access == Access::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const bool sole = access == Access::ReadWrite && sharing == Sharing::SoleWriter;
    HANDLE handle = openName(path, rights, OPEN_EXISTING, sole ? kReadersOnly : kKeepName);
    // A new handle's sharing must admit every existing handle's access: that
    // open fails while another program holds the file for writing, which is
    // then shared, as before, but not private.
    const bool shared = sole && handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
    if (shared) handle = openName(path, rights, OPEN_EXISTING, kKeepName);
    if (handle == INVALID_HANDLE_VALUE) {
        explainFailure(path, GetLastError(), file.outcome_, file.refusal_);
    } else {
        judge(handle, file.outcome_, file.refusal_, file.handle_);
        file.private_ = file.handle_ && sole && !shared;
    }
    return file;
}

OwnedFile OwnedFile::createNew(const FilePath& path, Sharing sharing) {
    OwnedFile file;
    file.path_ = path;
    const bool sole = sharing == Sharing::SoleWriter;
    const HANDLE handle =
        openName(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, sole ? kReadersOnly : kKeepName);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Creating fails for want of the folder, not of the file.
        if (nothingThere(error)) {
            file.outcome_ = Outcome::Failed;
        } else {
            explainFailure(path, error, file.outcome_, file.refusal_);
        }
    } else {
        judge(handle, file.outcome_, file.refusal_, file.handle_);
        file.private_ = file.handle_ && sole;
    }
    return file;
}

OwnedFile OwnedFile::createUnique(const FilePath& stem) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring suffix;
        for (int i = 0; i < 8; ++i) suffix.push_back(static_cast<wchar_t>(kAlphabet[seed() % 36]));
        FilePath candidate = stem;
        candidate += suffix;
        OwnedFile file = createNew(candidate);
        if (file.outcome() != Outcome::Refused) return file;
    }
    OwnedFile none;
    none.path_ = stem;
    return none;
}

bool OwnedFile::isOpen() const { return handle_ != nullptr; }

bool OwnedFile::isPrivate() const { return handle_ != nullptr && private_; }

OwnedFile OwnedFile::reopenForReading() const {
    OwnedFile file;
    file.path_ = path_;
    if (!handle_) return file;
    const HANDLE handle = ReOpenFile(handle_, GENERIC_READ, kKeepName, 0);
    if (handle == INVALID_HANDLE_VALUE) return file;
    file.handle_ = handle;
    file.outcome_ = Outcome::Opened;
    return file;
}

bool OwnedFile::keepWritersOut() {
    if (!handle_) return false;
    // Its sharing must admit the access of every handle still open, and
    // every handle opened later must admit its read-only access: it opens
    // only while nobody writes, and nobody writes while it is held.
    const HANDLE handle = ReOpenFile(handle_, GENERIC_READ, kReadersOnly, 0);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle_);
    handle_ = handle;
    private_ = true;
    return true;
}

bool OwnedFile::writeAt(int64_t offset, const void* data, size_t length) {
    if (!handle_ || offset < 0) return false;
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        OVERLAPPED position = at(offset);
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min(length, kMostPerCall));
        if (!WriteFile(handle_, bytes, chunk, &written, &position) || written == 0) return false;
        offset += written;
        bytes += written;
        length -= written;
    }
    return true;
}

int64_t OwnedFile::readAt(int64_t offset, void* data, size_t length) const {
    if (!handle_ || offset < 0) return -1;
    char* bytes = static_cast<char*>(data);
    int64_t got = 0;
    while (length > 0) {
        OVERLAPPED position = at(offset);
        DWORD read = 0;
        const DWORD chunk = static_cast<DWORD>(std::min(length, kMostPerCall));
        if (!ReadFile(handle_, bytes, chunk, &read, &position)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return -1;
        }
        if (read == 0) break;
        offset += read;
        bytes += read;
        length -= read;
        got += read;
    }
    return got;
}

intptr_t OwnedFile::release() {
    private_ = false;
    return handle_ ? reinterpret_cast<intptr_t>(std::exchange(handle_, nullptr)) : -1;
}

int64_t OwnedFile::size() const {
    LARGE_INTEGER size{};
    if (!handle_ || !GetFileSizeEx(handle_, &size)) return -1;
    return size.QuadPart;
}

void OwnedFile::prefetch(int64_t, int64_t) const {}

bool OwnedFile::canPrefetch() { return false; }

bool OwnedFile::reserve(int64_t size) {
    if (!handle_) return false;
    // Extending a file that is not sparse allocates its space and reads as zeros.
    for (const int64_t length : {int64_t{0}, size}) {
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = length;
        if (!SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end)) return false;
        if (length == size) break;
    }
    return this->size() == size;
}

FilePath OwnedFile::streamPath() const { return path_; }

void OwnedFile::remove() {
    if (!handle_) return;
    close();
    removeOwnedFile(path_);
}

void OwnedFile::close() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
}

bool mayReplaceOwnedFile(const FilePath& path, std::string& refusal) {
    bool missing = false, failed = false;
    refusal = describeName(path, missing, failed);
    if (failed) refusal = "a name that cannot be examined";
    return refusal.empty();
}

void removeOwnedFile(const FilePath& path) {
    // Opened as the name itself and removed through that handle, so what is
    // removed is what was judged.
    const HANDLE handle = openName(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (handle == INVALID_HANDLE_VALUE) return;
    if (describe(handle).empty()) {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
    }
    CloseHandle(handle);
}

#else

namespace {

// Read, write and execute for the owner only: the downloaded installer is
// started from its descriptor.
constexpr mode_t kPrivateMode = S_IRWXU;

// Empty for a regular file of this user's with one name; else what it is.
std::string describe(const struct stat& status) {
    if (S_ISLNK(status.st_mode)) return "a symbolic link";
    if (S_ISDIR(status.st_mode)) return "a folder";
    if (S_ISFIFO(status.st_mode)) return "a FIFO";
    if (!S_ISREG(status.st_mode)) return "a socket or device";
    if (status.st_uid != geteuid())
        return "a file of another user (uid " + std::to_string(status.st_uid) + ")";
    if (status.st_nlink != 1) return "a file with " + std::to_string(status.st_nlink) + " names (hard links)";
    return {};
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A name that could not be opened: nothing there, something else there
// (looked at without following it, only to say what), or a failure.
void explainFailure(const FilePath& path, int error, OwnedFile::Outcome& outcome, std::string& refusal) {
    if (error == ENOENT) {
        outcome = OwnedFile::Outcome::Missing;
        return;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) refusal = describe(status);
    if (refusal.empty() && error == EEXIST) refusal = "a file made meanwhile";
    outcome = refusal.empty() ? OwnedFile::Outcome::Failed : OwnedFile::Outcome::Refused;
}

// Takes over a descriptor just opened: kept when it is a file of the user's
// own, else closed. Blocking again once known to be a regular file.
void judge(int fd, OwnedFile::Outcome& outcome, std::string& refusal, int& held) {
    refusal = ownedFileRefusal(fd);
    if (!refusal.empty()) {
        ::close(fd);
        outcome = OwnedFile::Outcome::Refused;
        return;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    held = fd;
    outcome = OwnedFile::Outcome::Opened;
}

}  // namespace

std::string ownedFileRefusal(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return "a file that cannot be examined";
    return describe(status);
}

OwnedFile::~OwnedFile() { close(); }

OwnedFile::OwnedFile(OwnedFile&& other) noexcept
    : outcome_(other.outcome_),
      refusal_(std::move(other.refusal_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)) {}

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
    if (this != &other) {
        close();
        outcome_ = other.outcome_;
        refusal_ = std::move(other.refusal_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OwnedFile OwnedFile::openExisting(const FilePath& path, Access access, Sharing) {
    OwnedFile file;
    file.path_ = path;
    // Non-blocking, so that a FIFO does not wait for a writer before it can
    // be refused.
    const int flags =
        (access == Access::Read ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = openRetrying(path.c_str(), flags);
    if (fd < 0) {
        explainFailure(path, errno, file.outcome_, file.refusal_);
    } else {
        judge(fd, file.outcome_, file.refusal_, file.fd_);
    }
    return file;
}

OwnedFile OwnedFile::createNew(const FilePath& path, Sharing) {
    OwnedFile file;
    file.path_ = path;
    // O_EXCL fails on any existing name, a dangling link included. Made with
    // no access for anyone else from the start; the umask can only take bits
    // away, so the mode is set again on the descriptor and checked there.
    const int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                kPrivateMode);
    if (fd < 0) {
        const int error = errno;
        // Creating fails for want of the folder, not of the file.
        if (error == ENOENT) {
            file.outcome_ = Outcome::Failed;
        } else {
            explainFailure(path, error, file.outcome_, file.refusal_);
        }
    } else {
        judge(fd, file.outcome_, file.refusal_, file.fd_);
        struct stat status {};
        if (file.isOpen() && (::fchmod(file.fd_, kPrivateMode) != 0 || ::fstat(file.fd_, &status) != 0 ||
                              (status.st_mode & 07777) != kPrivateMode)) {
            file.remove();
            file.outcome_ = Outcome::Failed;
        }
    }
    return file;
}

OwnedFile OwnedFile::createUnique(const FilePath& stem) {
    OwnedFile file;
    const std::string pattern = stem.string() + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // Exclusive, never through a link, mode 0600.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    file.path_ = FilePath(name.data());
    if (fd < 0) return file;
    judge(fd, file.outcome_, file.refusal_, file.fd_);
    return file;
}

bool OwnedFile::isOpen() const { return fd_ >= 0; }

bool OwnedFile::isPrivate() const {
    struct stat status {};
    return fd_ >= 0 && ::fstat(fd_, &status) == 0 && (status.st_mode & 077) == 0;
}

OwnedFile OwnedFile::reopenForReading() const {
    OwnedFile file;
    file.path_ = path_;
    if (fd_ < 0) return file;
    // The descriptor's entry in /proc opens the file it holds, never a name.
    const int fd = openRetrying(streamPath().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return file;
    struct stat held {};
    struct stat opened {};
    if (::fstat(fd_, &held) != 0 || ::fstat(fd, &opened) != 0 || held.st_dev != opened.st_dev ||
        held.st_ino != opened.st_ino) {
        ::close(fd);
        return file;
    }
    file.fd_ = fd;
    file.outcome_ = Outcome::Opened;
    return file;
}

intptr_t OwnedFile::release() { return std::exchange(fd_, -1); }

bool OwnedFile::keepWritersOut() { return isPrivate(); }

bool OwnedFile::writeAt(int64_t offset, const void* data, size_t length) {
    if (fd_ < 0 || offset < 0) return false;
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = ::pwrite(fd_, bytes, length, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        offset += written;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

int64_t OwnedFile::readAt(int64_t offset, void* data, size_t length) const {
    if (fd_ < 0 || offset < 0) return -1;
    char* bytes = static_cast<char*>(data);
    int64_t got = 0;
    while (length > 0) {
        const ssize_t read = ::pread(fd_, bytes, length, static_cast<off_t>(offset));
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return -1;
        if (read == 0) break;
        offset += read;
        bytes += read;
        length -= static_cast<size_t>(read);
        got += read;
    }
    return got;
}

int64_t OwnedFile::size() const {
    struct stat status {};
    if (fd_ < 0 || ::fstat(fd_, &status) != 0) return -1;
    return static_cast<int64_t>(status.st_size);
}

void OwnedFile::prefetch(int64_t offset, int64_t length) const {
    if (fd_ < 0 || offset < 0 || length <= 0) return;
    ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

bool OwnedFile::canPrefetch() { return true; }

bool OwnedFile::reserve(int64_t size) {
    if (fd_ < 0 || size < 0 || ::ftruncate(fd_, 0) != 0) return false;
#ifdef __linux__
    if (size > 0 && ::posix_fallocate(fd_, 0, static_cast<off_t>(size)) != 0) return false;
#else
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return false;
#endif
    return this->size() == size;
}

FilePath OwnedFile::streamPath() const {
    // Opening the descriptor's entry opens the file it holds, whatever its
    // name has become since.
    return fd_ < 0 ? path_ : FilePath("/proc/self/fd/" + std::to_string(fd_));
}

void OwnedFile::remove() {
    if (fd_ < 0) return;
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd_, &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
        ::unlink(path_.c_str());
    }
    close();
}

void OwnedFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool mayReplaceOwnedFile(const FilePath& path, std::string& refusal) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        refusal = errno == ENOENT ? "" : "a name that cannot be examined";
        return refusal.empty();
    }
    refusal = describe(status);
    return refusal.empty();
}

void removeOwnedFile(const FilePath& path) {
    std::string refusal;
    if (mayReplaceOwnedFile(path, refusal)) ::unlink(path.c_str());
}

#endif

bool replaceOwnedFile(const FilePath& target, std::string& refusal,
                      const std::function<bool(const FilePath& partial)>& write) {
    if (!mayReplaceOwnedFile(target, refusal)) return false;
    FilePath stem = target;
    stem += ".";
    OwnedFile partial = OwnedFile::createUnique(stem);
    if (!partial.isOpen()) return false;
    const bool written = write(partial.streamPath());
    const FilePath partialPath = partial.path();
    partial.close();
    if (!written || !renameFile(partialPath, target)) {
        removeFile(partialPath);
        return false;
    }
    return true;
}

}  // namespace veltrano

#include "support/diagnostic_log.h"

#include <algorithm>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/text.h"

namespace veltrano {

namespace {

// The support log is read on the system that wrote it, so its lines end as
// that system's text files do.
#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

// Below this the halving would leave too little to read.
constexpr std::size_t kSmallestSupportLog = 1024;

}  // namespace

// The support log's file, with a copy of what it holds, so that the older
// half can be left out without reading the file back.
class DiagnosticLog::SupportFile {
public:
    static std::unique_ptr<SupportFile> create(const FilePath& path, std::size_t maxBytes) {
        auto file = std::unique_ptr<SupportFile>(new SupportFile(std::max(maxBytes, kSmallestSupportLog)));
        return file->createAt(path) ? std::move(file) : nullptr;
    }

    ~SupportFile() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
#else
        if (fd_ >= 0) ::close(fd_);
#endif
    }

    void append(std::string_view text) {
        std::string line(text);
        // One line never takes more than a quarter of the file.
        if (const std::size_t longest = maxBytes_ / 4 - kLineEnd.size(); line.size() > longest) {
            line.resize(longest - 3);
            line += "...";
        }
        line += kLineEnd;
        if (kept_.size() + line.size() > maxBytes_) {
            // Keep the newer half, from the start of a line.
            std::size_t from = kept_.size() - maxBytes_ / 2;
            from = kept_.find('\n', from);
            from = from == std::string::npos ? kept_.size() : from + 1;
            kept_ = "(earlier lines left out: this log is kept under " + std::to_string(maxBytes_) +
                    " bytes)" + std::string(kLineEnd) + kept_.substr(from);
            startOver();
        }
        kept_ += line;
        writeAll(line);
    }

private:
    explicit SupportFile(std::size_t maxBytes) : maxBytes_(maxBytes) {}

#ifdef _WIN32
    bool createAt(const FilePath& path) {
        // The last run's file goes first (a link is removed, not followed);
        // then only a new file is made, never whatever appeared meanwhile.
        DeleteFileW(path.c_str());
        handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION info{};
        return GetFileInformationByHandle(handle_, &info) &&
               !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
               info.nNumberOfLinks == 1;
    }

    void writeAll(std::string_view data) {
        while (!data.empty()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
            if (!WriteFile(handle_, data.data(), chunk, &written, nullptr) || written == 0) return;
            data.remove_prefix(written);
        }
    }

    void startOver() {
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_)) return;
        writeAll(kept_);
    }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    bool createAt(const FilePath& path) {
        // The last run's file goes first (a link is removed, not followed; in
        // a sticky folder another user's file stays, and then so does the
        // log's closed state); then only a new file is made, never whatever
        // appeared at the name meanwhile.
        ::unlink(path.c_str());
        do {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) return false;
        struct stat status {};
        return ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
               status.st_nlink == 1;
    }

    void writeAll(std::string_view data) {
        while (!data.empty()) {
            const ssize_t written = ::write(fd_, data.data(), data.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    void startOver() {
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return;
        writeAll(kept_);
    }

    int fd_ = -1;
#endif

    std::size_t maxBytes_;
    std::string kept_;
};

DiagnosticLog::DiagnosticLog() = default;
DiagnosticLog::~DiagnosticLog() = default;

DiagnosticLog& DiagnosticLog::instance() {
    static DiagnosticLog log;
    return log;
}

void DiagnosticLog::open(const std::u16string& path) {
    if (path.empty()) return;
    StdioFile candidate;
    try {
        candidate = StdioFile(pathFromWide(path), StdioFile::Mode::Append);
    } catch (...) {
        return;
    }
    if (!candidate.isOpen()) return;
    std::lock_guard lock(mutex_);
    file_ = std::move(candidate);
    support_.reset();
}

bool DiagnosticLog::openForSupport(const std::u16string& path, std::size_t maxBytes) {
    if (path.empty()) return false;
    std::unique_ptr<SupportFile> candidate;
    try {
        candidate = SupportFile::create(pathFromWide(path), maxBytes);
    } catch (...) {
        return false;
    }
    if (!candidate) return false;
    std::lock_guard lock(mutex_);
    file_.close();
    support_ = std::move(candidate);
    return true;
}

void DiagnosticLog::writeLine(const char* text) {
    std::lock_guard lock(mutex_);
    if (!file_.isOpen() && !support_) return;
    const std::string line = withoutAddressCredentials(text ? text : "");
    if (support_) {
        support_->append(line);
        return;
    }
    // A write that failed (a full disk) does not stop later lines.
    file_.write(line);
    file_.write(kLineEnd);
    file_.flush();
}

bool DiagnosticLog::isOpen() const {
    std::lock_guard lock(mutex_);
    return file_.isOpen() || support_;
}

std::string withoutAddressCredentials(std::string_view text) {
    std::string result;
    std::size_t done = 0;
    for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos;
         scheme = text.find("://", done)) {
        const std::size_t start = scheme + 3;
        // A password may hold an unescaped "/": the credentials end at the
        // last "@" before the address ends, not at the first "/".
        std::size_t end = text.find_first_of(" \t\r\n\"'<>", start);
        if (end == std::string_view::npos) end = text.size();
        const std::size_t at = text.substr(start, end - start).rfind('@');
        result.append(text.substr(done, start - done));
        if (at != std::string_view::npos) {
            result += "***";
            done = start + at;
        } else {
            done = start;
        }
    }
    result.append(text.substr(done));
    return result;
}

LogArgument::LogArgument(double value) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%g", value);
    text = digits;
}

std::string composeLogLine(const char* format, const LogArgument* arguments, std::size_t count) {
    std::string line;
    std::size_t next = 0;
    for (const char* at = format ? format : ""; *at;) {
        if (*at != '%') {
            line += *at++;
            continue;
        }
        ++at;
        if (*at == '%') {
            line += *at++;
            continue;
        }
        bool left = false, zeros = false;
        for (; *at && std::string_view("-+ #0").find(*at) != std::string_view::npos; ++at) {
            left = left || *at == '-';
            zeros = zeros || *at == '0';
        }
        std::size_t width = 0;
        for (; *at >= '0' && *at <= '9'; ++at) width = std::min<std::size_t>(width * 10 + (*at - '0'), 64);
        if (*at == '.')
            for (++at; *at >= '0' && *at <= '9'; ++at) {
            }
        for (; *at && std::string_view("hlLqjzt").find(*at) != std::string_view::npos; ++at) {
        }
        const char conversion = *at;
        if (*at) ++at;
        if (next >= count) continue;
        const LogArgument& argument = arguments[next++];
        std::string text = argument.text;
        if ((conversion == 'x' || conversion == 'X') && argument.integer) {
            text.clear();
            const char* digits = conversion == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
            uint64_t bits = argument.bits;
            do {
                text.insert(text.begin(), digits[bits % 16]);
                bits /= 16;
            } while (bits != 0);
        }
        if (text.size() < width) {
            const std::size_t pad = width - text.size();
            if (left)
                text.append(pad, ' ');
            else if (zeros && argument.integer)
                text.insert(text[0] == '-' ? 1 : 0, pad, '0');
            else
                text.insert(0, pad, ' ');
        }
        line += text;
    }
    return line;
}

std::string describeError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an error that is no std::exception";
    }
}

}  // namespace veltrano

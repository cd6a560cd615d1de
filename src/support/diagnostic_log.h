#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/stdio_file.h"

namespace veltrano {

// The size a support log is kept under: small enough to send by mail.
inline constexpr std::size_t kSupportLogBytes = std::size_t{1} << 20;

// The process-wide diagnostic log: plain lines written to a file, closed
// unless a path is given. Lines written while it is closed are dropped.
// Two kinds of file:
// - the development log (open): a file of the developer's choosing that each
//   run appends to, as it stands;
// - the support log (openForSupport): a file in the shared temporary folder
//   that each run begins anew, kept under a size, for a user to send to
//   support.
class DiagnosticLog {
public:
    static DiagnosticLog& instance();

    // Opens the file for appending. An empty path, or one that cannot be
    // opened, leaves the log as it was; nothing is reported. A path that opens
    // while another file is open replaces it (a development convenience).
    void open(const std::u16string& path);
    // Opens the support log at `path`: the file an earlier run left there is
    // removed and a new one created, readable by the user alone. Others who
    // share the folder can foresee the name, so nothing that lies there is
    // written through: the file is created exclusively, never through a link
    // (on Windows a reparse point), and used only when it is a regular file of
    // the user's own with one name. When the lines would make it larger than
    // `maxBytes`, the older half of them is left out (a line at the top says
    // so). False, with the log as it was, when no such file can be made.
    bool openForSupport(const std::u16string& path, std::size_t maxBytes = kSupportLogBytes);
    // Writes the text and a newline and flushes, when a file is open. A user
    // name and password in an address ("scheme://user:password@host") are
    // written as "scheme://***@host".
    void writeLine(const char* text);
    bool isOpen() const;

    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    class SupportFile;

private:
    DiagnosticLog();
    ~DiagnosticLog();

    // Lines come from one thread in the downloader; the lock only keeps a
    // writer on another thread (or a test) from tearing a line.
    mutable std::mutex mutex_;
    StdioFile file_;
    std::unique_ptr<SupportFile> support_;
};

// The text with the user name and password of every address in it replaced
// by "***" ("http://user:secret@host/" -> "http://***@host/").
std::string withoutAddressCredentials(std::string_view text);

// What an error caught without its type being known was, for a log line:
// its what() text, or a note that it was no std::exception.
std::string describeError(std::exception_ptr error);

// One argument of a log line, as text (and, for an integer, its value, for
// the hexadecimal directives).
struct LogArgument {
    std::string text;
    bool integer = false;
    uint64_t bits = 0;

    LogArgument(const char* value) : text(value ? value : "") {}
    LogArgument(std::string_view value) : text(value) {}
    LogArgument(const std::string& value) : text(value) {}
    LogArgument(char value) : text(1, value) {}
    LogArgument(bool value) : text(value ? "1" : "0") {}
    template <class T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
    LogArgument(T value) : integer(true) {
        if constexpr (std::is_enum_v<T>) {
            setInteger(static_cast<std::underlying_type_t<T>>(value));
        } else {
            setInteger(value);
        }
    }
    LogArgument(double value);

private:
    template <class T>
    void setInteger(T value) {
        // As wide as the type: %x of a negative int gives 8 digits, as printf's.
        bits = static_cast<std::make_unsigned_t<T>>(value);
        text = std::is_signed_v<T> ? std::to_string(static_cast<long long>(value))
                                   : std::to_string(static_cast<unsigned long long>(value));
    }
};

// The line `format` gives with these arguments, printf-style: each directive
// (%d, %s, %u, %x, %08x, %lld, ...) takes the next argument, "%%" is a "%". An
// argument is written as it is whatever the directive says, except that %x
// and %X write an integer in hexadecimal; width, '0' and '-' pad it. A
// directive without an argument writes nothing; arguments left over are
// dropped.
std::string composeLogLine(const char* format, const LogArgument* arguments, std::size_t count);

// Composes a line printf-style (composeLogLine) and writes it. The line is
// composed even while the log is closed, so the caller behaves the same either
// way. A format that does not fit its arguments never throws: the log must not
// end a download.
template <class... A>
void logLine(const char* format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        DiagnosticLog::instance().writeLine(composeLogLine(format, nullptr, 0).c_str());
    } else {
        const LogArgument arguments[] = {LogArgument(args)...};
        DiagnosticLog::instance().writeLine(composeLogLine(format, arguments, sizeof...(A)).c_str());
    }
}

}  // namespace veltrano

#pragma once

#include <boost/format.hpp>
#include <cstddef>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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
    std::ofstream file_;
    std::unique_ptr<SupportFile> support_;
};

// The text with the user name and password of every address in it replaced
// by "***" ("http://user:secret@host/" -> "http://***@host/").
std::string withoutAddressCredentials(std::string_view text);

// What an error caught without its type being known was, for a log line:
// its what() text, or a note that it was no std::exception.
std::string describeError(std::exception_ptr error);

// Composes a line printf-style (%d decimal, %s text) and writes it. The line is
// composed even while the log is closed, so the caller behaves the same either
// way. A format that does not fit its arguments never throws: the log must not
// end a download.
template <class... A>
void logLine(const char* format, A&&... args) {
    boost::format line(format);
    line.exceptions(boost::io::no_error_bits);
    static_cast<void>((line % ... % std::forward<A>(args)));
    DiagnosticLog::instance().writeLine(line.str().c_str());
}

}  // namespace veltrano

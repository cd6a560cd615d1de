#pragma once

#include <boost/format.hpp>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>

namespace veltrano {

// The process-wide developer log: plain lines appended to a file, closed
// unless a path is given. Lines written while it is closed are dropped.
class DiagnosticLog {
public:
    static DiagnosticLog& instance();

    // Opens the file for appending. An empty path, or one that cannot be
    // opened, leaves the log as it was; nothing is reported. A path that opens
    // while another file is open replaces it (a development convenience).
    void open(const std::u16string& path);
    // Writes the text and a newline and flushes, when a file is open.
    void writeLine(const char* text);
    bool isOpen() const;

    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

private:
    DiagnosticLog() = default;

    // Lines come from one thread in the downloader; the lock only keeps a
    // writer on another thread (or a test) from tearing a line.
    mutable std::mutex mutex_;
    std::ofstream file_;
};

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

#pragma once

#include <string>

namespace veltrano {

// The process-wide developer log: plain lines appended to a file, closed
// unless a path is given. Lines written while it is closed are dropped.
class DiagnosticLog {
public:
    static DiagnosticLog& instance();

    // Opens the file for appending. An empty path, or one that cannot be
    // opened, leaves the log as it was; nothing is reported.
    void open(const std::u16string& path);
    // Writes the text and a newline and flushes, when a file is open.
    void writeLine(const char* text);
    bool isOpen() const;
};

}  // namespace veltrano

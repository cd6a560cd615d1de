#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::tools {

// Lines that could not be read, for the one warning that names them.
struct LineProblems {
    static constexpr size_t kNamed = 5;
    int64_t count = 0;
    std::vector<std::string> named;  // "FILE:LINE", the first kNamed

    void add(const std::string& file, int64_t line);
    // "veltrano-report: N lines could not be read (FILE:LINE, ...)"; empty when none.
    std::string warning() const;
};

// Longest line taken; a longer one counts as a line that cannot be read.
inline constexpr size_t kMaxLogLine = 64 * 1024;

// Reads each file's lines in turn, gzip-compressed or plain, in pieces of a
// fixed size: memory does not grow with the file. Each line (without its
// newline) goes to `line`, which says whether it could read it; lines it
// could not, lines above kMaxLogLine and a compressed file cut short go to
// `problems`. Throws std::runtime_error for a file that cannot be opened.
void readLogLines(const std::vector<std::string>& files, const std::function<bool(std::string_view)>& line,
                  LineProblems& problems);

}  // namespace veltrano::tools

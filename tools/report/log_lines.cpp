#include "report/log_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace veltrano::tools {

void LineProblems::add(const std::string& file, int64_t line) {
    ++count;
    if (named.size() < kNamed) named.push_back(file + ":" + std::to_string(line));
}

std::string LineProblems::warning() const {
    if (count == 0) return {};
    std::string text = "veltrano-report: " + std::to_string(count) + (count == 1 ? " line" : " lines") +
                       " could not be read and " + (count == 1 ? "is" : "are") + " not counted (";
    for (size_t i = 0; i < named.size(); ++i) text += (i ? ", " : "") + named[i];
    if (count > static_cast<int64_t>(named.size())) text += ", ...";
    return text + ")";
}

void readLogLines(const std::vector<std::string>& files, const std::function<bool(std::string_view)>& line,
                  LineProblems& problems) {
    constexpr size_t kPiece = 1 << 20;
    std::unique_ptr<char[]> piece(new char[kPiece]);
    std::string carried;
    for (const std::string& file : files) {
        // Opened here, not by zlib, so that only a regular file is read: a
        // FIFO or a device would never end.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot read " + file + (fd < 0 ? "" : ": not a regular file"));
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        gzFile in = gzdopen(fd, "rb");
        if (!in) {
            ::close(fd);
            throw std::runtime_error("cannot read " + file);
        }
        gzbuffer(in, 256 * 1024);
        int64_t number = 0;
        bool overlong = false;
        carried.clear();
        const auto deliver = [&](std::string_view text) {
            ++number;
            if (overlong || text.size() > kMaxLogLine) {
                problems.add(file, number);
            } else if (!text.empty() && !line(text)) {
                problems.add(file, number);
            }
            overlong = false;
        };
        for (;;) {
            const int got = gzread(in, piece.get(), static_cast<unsigned>(kPiece));
            if (got <= 0) {
                int error = Z_OK;
                gzerror(in, &error);
                // Z_BUF_ERROR: a compressed file cut short.
                if (got < 0 || error != Z_OK) problems.add(file, number + 1);
                break;
            }
            std::string_view data(piece.get(), static_cast<size_t>(got));
            for (;;) {
                const size_t newline = data.find('\n');
                if (newline == std::string_view::npos) {
                    // The line goes on in the next piece; past the limit only
                    // the fact is kept.
                    if (carried.size() + data.size() > kMaxLogLine) {
                        overlong = true;
                        carried.clear();
                    } else if (!overlong) {
                        carried.append(data);
                    }
                    break;
                }
                const std::string_view head = data.substr(0, newline);
                if (carried.empty()) {
                    deliver(head);
                } else {
                    if (!overlong && carried.size() + head.size() <= kMaxLogLine)
                        carried.append(head);
                    else
                        overlong = true;
                    deliver(carried);
                    carried.clear();
                }
                data.remove_prefix(newline + 1);
            }
        }
        // A last line without its newline.
        if (!carried.empty() || overlong) deliver(carried);
        gzclose(in);
    }
}

}  // namespace veltrano::tools

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltrano::tools {

// An open file descriptor, closed with the last answer that sends from it.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// One HTTP answer as veltrano-serve decides it. The server adds the status
// line, Date, Content-Length and Connection, and sends either `body` or
// `length` bytes of `file` from `first`.
struct HttpAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::shared_ptr<OpenFile> file;
    std::int64_t first = 0;
    std::int64_t length = 0;  // of the file part

    std::int64_t contentLength() const { return file ? length : static_cast<std::int64_t>(body.size()); }
};

// "OK", "Not Found", ... for the statuses veltrano-serve answers with.
const char* reasonPhrase(int status);

}  // namespace veltrano::tools

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace veltrano::test {

// One answer read off the wire. Header names lower-cased; a repeated name
// keeps its last value.
struct RawAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& name) const;
};

// A plain TCP connection to a loopback server, for what an HTTP client
// library will not send: pipelined requests, heads sent a byte at a time,
// floods of header lines. Every wait is bounded by the given time-out.
class RawHttpConnection {
public:
    // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
    explicit RawHttpConnection(uint16_t port);
    ~RawHttpConnection();
    RawHttpConnection(const RawHttpConnection&) = delete;
    RawHttpConnection& operator=(const RawHttpConnection&) = delete;

    // Sends all bytes; false when the server has closed or reset the connection.
    bool send(std::string_view bytes);
    // Sends `chunk` up to `times` times, stopping as soon as the server
    // answers or closes. Returns how many whole chunks went out.
    std::size_t sendUntilAnswered(std::string_view chunk, std::size_t times,
                                  std::chrono::milliseconds timeout);
    // The next answer: status line, header fields and a Content-Length body
    // (none for HEAD, 304 and `headOnly`). Nothing when the connection ends
    // or nothing complete comes in time.
    std::optional<RawAnswer> readAnswer(std::chrono::milliseconds timeout, bool headOnly = false);
    // Waits until the server closes the connection, dropping what it sends;
    // false when it is still open after `timeout`.
    bool waitForClose(std::chrono::milliseconds timeout);

private:
    // Reads what is there into pending_, waiting until `deadline`; false on
    // the end of the connection or the deadline.
    bool receive(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
};

}  // namespace veltrano::test

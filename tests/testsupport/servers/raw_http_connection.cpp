/*
 * Speaks HTTP/1.x over one loopback socket, so that a test controls the exact bytes. What arrives
 * gathers in pending_; readAnswer takes one answer off its front and leaves the rest, so pipelined
 * answers come out one per call. The timed methods turn their time-out into one fixed deadline and
 * poll for what is left of it, so a slow trickle of bytes cannot stretch the wait. waitForClose
 * reads the socket directly and discards the data, so an answer still wanted must be read before
 * it.
 */
#include "testsupport/servers/raw_http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace veltrano::test {

namespace {

// Never below zero, because poll takes a negative time-out as "wait for ever". A deadline 5 ms
// past gives 0, and so does one 0.9 ms ahead, as the cast truncates.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// The lookup is exact and the stored names are lower-cased, so ask for "content-length". A missing
// field and an empty one both give "".
std::string RawAnswer::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

RawHttpConnection::RawHttpConnection(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The destructor does not run for an object whose constructor throws, so the socket is
        // closed here.
        close(fd_);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
}

RawHttpConnection::~RawHttpConnection() { close(fd_); }

bool RawHttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error instead of a SIGPIPE that would end the test
        // program.
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::size_t RawHttpConnection::sendUntilAnswered(std::string_view chunk, std::size_t times,
                                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t whole = 0;
    std::string_view rest = chunk;
    while (whole < times) {
        pollfd ready{fd_, POLLIN | POLLOUT, 0};
        if (poll(&ready, 1, remainingMs(deadline)) <= 0) break;
        // An answer, or the end of the connection, comes in: stop sending.
        if (ready.revents & (POLLIN | POLLHUP | POLLERR)) break;
        // POLLOUT promises some room, not room for all of rest; MSG_DONTWAIT keeps a large chunk
        // from blocking past the deadline. A full buffer goes back to poll.
        ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
        // Only finished chunks count: a 10-byte chunk sent as 6 and then 4 bytes adds one, after
        // the second send.
        if (rest.empty()) {
            ++whole;
            rest = chunk;
        }
    }
    return whole;
}

bool RawHttpConnection::receive(std::chrono::steady_clock::time_point deadline) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, remainingMs(deadline)) <= 0) return false;
    char buffer[64 * 1024];
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

std::optional<RawAnswer> RawHttpConnection::readAnswer(std::chrono::milliseconds timeout, bool headOnly) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!receive(deadline)) return std::nullopt;
    }
    RawAnswer answer;
    std::string head = pending_.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) return std::nullopt;
    // "HTTP/1.1 200" is 12 characters long and its code starts at offset 9, which is why shorter
    // lines are turned down above.
    answer.status = std::stoi(statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::size_t valueStart = line.find_first_not_of(" \t", colon + 1);
        answer.headers[lowerCase(line.substr(0, colon))] =
            valueStart == std::string::npos ? "" : line.substr(valueStart);
    }
    pending_.erase(0, headEnd + 4);
    std::size_t length = 0;
    // An answer to HEAD or a 304 may state a length without sending a body, and waiting for one
    // would run into the deadline. Without a Content-Length the body stays empty and what follows
    // the head remains in pending_.
    if (!headOnly && answer.status != 304 && !answer.header("content-length").empty()) {
        length = std::stoull(answer.header("content-length"));
    }
    while (pending_.size() < length) {
        if (!receive(deadline)) return std::nullopt;
    }
    answer.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return answer;
}

bool RawHttpConnection::waitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, remainingMs(deadline)) <= 0) return false;
        char buffer[4096];
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) return true;
    }
}

}  // namespace veltrano::test

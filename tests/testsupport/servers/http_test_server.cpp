/*
 * Answers HTTP requests on a loopback port with a fixed or computed reply and records the requests
 * it could parse. The accept thread gives each connection a thread of its own, which reads one
 * request head, records it, wakes waiting tests, sends one reply and closes. Replies, handler,
 * silent flag and recorded requests are shared under mutex_. One byte in the stop pipe wakes the
 * polling threads for shutdown. The forwarding proxy is the same server with a handler that
 * fetches the target through httplib.
 */
#include "testsupport/servers/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "transport/http_library.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace veltrano::test {

namespace {

// Checked before each read, so a head can exceed this by almost one 4096-byte buffer. Without an
// end of head by then, the connection is closed unanswered.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // Sizes are compared first, so std::equal cannot run past b. The casts matter because tolower
    // is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Splits "Name: value" into its trimmed parts; false for a line without a colon.
bool splitHeader(std::string_view line, std::string_view& name, std::string_view& value) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    name = trim(line.substr(0, colon));
    value = trim(line.substr(colon + 1));
    return true;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 410:
            return "Gone";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            // A status not listed still makes a valid status line, such as "HTTP/1.1 418 Status".
            return "Status";
    }
}

// Waits until fd is ready for the given events or the stop pipe is readable.
// False when stopping or on error.
bool waitReady(int fd, short events, int stopFd) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The stop byte is never read out, so the pipe stays readable and one byte stops every
        // thread that polls it. Stopping wins even when fd is ready too.
        if (ready < 0 || (fds[1].revents & POLLIN)) return false;
        // poll also reports errors and hang-ups that were not asked for, so true can mean a dead
        // connection; the caller's next recv or send finds that out.
        if (fds[0].revents) return true;
    }
}

bool sendAll(int fd, std::string_view data, int stopFd) {
    while (!data.empty()) {
        if (!waitReady(fd, POLLOUT, stopFd)) return false;
        // Without MSG_NOSIGNAL, a client that has already left would raise SIGPIPE and end the
        // test program. send may take only part of the data, hence the loop.
        const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool parseRequest(const std::string& head, RecordedRequest& request) {
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < head.size()) {
        auto lineEnd = head.find("\r\n", lineStart);
        // The caller cuts the head before its blank line, so the last line has no line break.
        // lineStart then lands beyond the end and the loop finishes.
        if (lineEnd == std::string::npos) lineEnd = head.size();
        const std::string line = head.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            first = false;
            const auto sp1 = line.find(' ');
            const auto sp2 = line.rfind(' ');
            // The first and last space delimit the target. With a single space both positions are
            // equal, and the line is rejected for lacking a version.
            if (sp1 == std::string::npos || sp2 == sp1) return false;
            request.method = line.substr(0, sp1);
            request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            request.version = line.substr(sp2 + 1);
        } else if (!line.empty()) {
            request.headerLines.push_back(line);
        }
    }
    std::string_view path = request.target;
    if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
        path.remove_prefix(scheme + 3);
        const auto slash = path.find('/');
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    request.path = std::string(path.substr(0, path.find('?')));
    // An empty head leaves `first` set and counts as no request.
    return !first;
}

std::string renderReply(const HttpReply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    bool hasLength = false;
    for (const std::string& line : reply.headerLines) {
        std::string_view name, value;
        // A Content-Length given by the test wins, even if it differs from the body's size;
        // otherwise the real size is added below.
        if (splitHeader(line, name, value) && equalsIgnoreCase(name, "Content-Length")) hasLength = true;
        out += line + "\r\n";
    }
    if (!hasLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += reply.body;
    return out;
}

}  // namespace

void prepareHttpClientForLoopbackTests() {
    // This changes the environment of the whole process, so call it before other threads may read
    // these variables.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        unsetenv(name);
    }
    initHttpLibrary();
}

bool RecordedRequest::hasHeader(std::string_view wanted) const {
    for (const std::string& line : headerLines) {
        std::string_view name, value;
        if (splitHeader(line, name, value) && equalsIgnoreCase(name, wanted)) return true;
    }
    return false;
}

std::string RecordedRequest::header(std::string_view wanted) const {
    for (const std::string& line : headerLines) {
        std::string_view name, value;
        if (splitHeader(line, name, value) && equalsIgnoreCase(name, wanted)) return std::string(value);
    }
    // A missing header and an empty one look alike here; hasHeader tells them apart. Of repeated
    // headers the first one counts.
    return {};
}

HttpTestServer::HttpTestServer() {
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe failed");
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("test server: socket failed");
    const int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname reads it back into `address`.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listenFd_);
        close(stopPipe_[0]);
        close(stopPipe_[1]);
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the listening socket and the stop pipe at once.
    acceptThread_ = std::thread(&HttpTestServer::acceptLoop, this);
}

HttpTestServer::~HttpTestServer() {
    const char stop = 's';
    while (write(stopPipe_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    acceptThread_.join();
    // No new connection thread can appear once the accept loop has ended.
    for (std::thread& connection : connections_) connection.join();
    // Close only after all joins: until then the threads still poll these descriptors.
    close(listenFd_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

std::string HttpTestServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string HttpTestServer::url(std::string_view path) const {
    return "http://" + hostPort() + std::string(path);
}

void HttpTestServer::setReply(HttpReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    // replyFor prefers a handler, so an old one must go for the fixed reply to take effect.
    handler_ = nullptr;
}

void HttpTestServer::setReply(int status, std::string body, std::vector<std::string> headerLines) {
    setReply(HttpReply{status, std::move(body), std::move(headerLines)});
}

void HttpTestServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    // An empty handler brings the last fixed reply back.
    handler_ = std::move(handler);
}

void HttpTestServer::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    // Read once per request as it is recorded, so a connection already being held open stays held
    // after silence is turned off.
    silent_ = silent;
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts all requests since the server started, so it returns at once if enough have already
    // arrived, and false on time-out.
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpTestServer::acceptLoop() {
    while (waitReady(listenFd_, POLLIN, stopPipe_[0])) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Finished threads stay in the list too; the destructor joins them all.
        connections_.emplace_back(&HttpTestServer::serve, this, fd);
    }
}

HttpReply HttpTestServer::replyFor(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        if (!handler_) return reply_;
        // The handler is copied and called without the lock, so it may use this server's own
        // methods and does not hold up other connections. It can run on several connection threads
        // at the same time, so its own state needs protection.
        handler = handler_;
    }
    return handler(request);
}

void HttpTestServer::serve(int fd) {
    std::string head;
    char buffer[4096];
    std::size_t end = std::string::npos;
    while (end == std::string::npos && head.size() < kMaxRequestHead) {
        if (!waitReady(fd, POLLIN, stopPipe_[0])) break;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
        // Searches everything read so far, since the blank line can be split across two reads.
        end = head.find("\r\n\r\n");
    }
    RecordedRequest request;
    if (end != std::string::npos && parseRequest(head.substr(0, end), request)) {
        bool silent;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the reply goes out, so a client that has its answer will find its
            // request in requests().
            requests_.push_back(request);
            silent = silent_;
        }
        arrived_.notify_all();
        if (silent) {
            // Hold the connection open until the client leaves or the server stops.
            while (waitReady(fd, POLLIN, stopPipe_[0]) && recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        } else {
            sendAll(fd, renderReply(replyFor(request)), stopPipe_[0]);
            shutdown(fd, SHUT_WR);
        }
    }
    // A broken, oversized or cut-off head arrives here directly: it is neither recorded nor
    // answered.
    close(fd);
}

HttpTestProxy::HttpTestProxy() {
    server_.setHandler([](const RecordedRequest& request) {
        constexpr std::string_view kLoopback = "http://127.0.0.1:";
        std::string_view target = request.target;
        // Requests for other hosts, and CONNECT requests, which name just host and port, get a
        // 502.
        if (target.substr(0, kLoopback.size()) != kLoopback) {
            return HttpReply{502, "test proxy: only http://127.0.0.1:port/ targets are forwarded", {}};
        }
        target.remove_prefix(kLoopback.size());
        const auto slash = target.find('/');
        const int port = std::atoi(std::string(target.substr(0, slash)).c_str());
        const std::string pathAndQuery =
            slash == std::string_view::npos ? "/" : std::string(target.substr(slash));

        httplib::Headers headers;
        for (const std::string& line : request.headerLines) {
            std::string_view name, value;
            // These headers belong to the connection between client and proxy; httplib sets its
            // own Host for the target.
            if (!splitHeader(line, name, value) || equalsIgnoreCase(name, "Host") ||
                equalsIgnoreCase(name, "Proxy-Connection") || equalsIgnoreCase(name, "Connection")) {
                continue;
            }
            headers.emplace(std::string(name), std::string(value));
        }
        httplib::Client client("127.0.0.1", port);
        const auto result = client.Get(pathAndQuery, headers);
        if (!result) return HttpReply{502, "test proxy: the target did not answer", {}};
        HttpReply reply{result->status, result->body, {}};
        for (const auto& [name, value] : result->headers) {
            // httplib has already undone any chunked transfer, and renderReply writes the length
            // and Connection lines anew, so passing the target's on would contradict or repeat
            // them.
            if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
                equalsIgnoreCase(name, "Transfer-Encoding")) {
                continue;
            }
            reply.headerLines.push_back(name + ": " + value);
        }
        return reply;
    });
}

ProxySettings HttpTestProxy::settings() const {
    ProxySettings proxy;
    proxy.mode = 2;
    proxy.host = host();
    proxy.port = port();
    return proxy;
}

}  // namespace veltrano::test

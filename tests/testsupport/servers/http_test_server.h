#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transport/proxy_settings.h"

namespace veltrano::test {

// Clears the proxy variables that libcurl honours by default, so that a
// loopback test reaches exactly the server or proxy it names, and initialises
// libcurl. Call before a test's first request.
void prepareHttpClientForLoopbackTests();

// One request as it arrived on the wire.
struct RecordedRequest {
    std::string method;
    std::string target;                    // as on the request line, absolute for a proxy
    std::string path;                      // the target without scheme, authority and query
    std::string version;                   // "HTTP/1.1"
    std::vector<std::string> headerLines;  // raw "Name: value" lines, in order

    // The first header of that name (case-insensitive), value trimmed.
    bool hasHeader(std::string_view name) const;
    std::string header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::string body;
    std::vector<std::string> headerLines;  // extra "Name: value" lines
};

// A plain HTTP/1.1 server on 127.0.0.1 and an ephemeral port, served from its
// own threads. Each connection carries one request and is then closed. It
// reads the raw request so that tests see header lines in their wire order.
// Stopped and joined when the object goes away.
class HttpTestServer {
public:
    using Handler = std::function<HttpReply(const RecordedRequest&)>;

    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t port() const { return port_; }
    std::string hostPort() const;                  // "127.0.0.1:port"
    std::string url(std::string_view path) const;  // "http://127.0.0.1:port" + path

    // What every request is answered with (default: 200 with an empty body).
    void setReply(HttpReply reply);
    void setReply(int status, std::string body, std::vector<std::string> headerLines = {});
    // Computes the answer per request instead; runs on a connection thread.
    void setHandler(Handler handler);
    // Reads and records requests but never answers, until stopped or the
    // client goes away.
    void setSilent(bool silent);

    std::vector<RecordedRequest> requests() const;
    // Waits until at least count requests have arrived; false on time-out.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void acceptLoop();
    void serve(int fd);
    HttpReply replyFor(const RecordedRequest& request);

    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    HttpReply reply_;
    Handler handler_;
    bool silent_ = false;
    std::vector<RecordedRequest> requests_;
    std::list<std::thread> connections_;
    std::thread acceptThread_;
};

// A stand-in for an HTTP proxy on 127.0.0.1: records the absolute-URI requests
// it receives and forwards those for http://127.0.0.1:port/... to that port.
// Any other destination is answered 502 without leaving the machine.
class HttpTestProxy {
public:
    HttpTestProxy();

    std::string host() const { return "127.0.0.1"; }
    std::string port() const { return std::to_string(server_.port()); }
    // Manual-proxy settings that point at this proxy.
    ProxySettings settings() const;
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    HttpTestServer server_;
};

}  // namespace veltrano::test

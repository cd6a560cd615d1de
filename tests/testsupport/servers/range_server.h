#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltrano::test {

// What a fault rule makes the server do instead of a correct answer.
enum class FaultAction {
    None,                  // answer correctly (with bytesPerSecond: a slow answer)
    Status404,             // "404 Not Found" with a small body
    Status410,             // "410 Gone" with a small body
    Status503,             // "503 Service Unavailable" with a small body
    WholeFile200,          // "200 OK" with the whole file, as a server ignoring ranges does
    WrongContentLength,    // 206 whose Content-Length (and body) is the range length + lengthDelta
    NoReasonPhrase,        // status line "HTTP/1.1 206" without a reason phrase
    ContentLengthNoBlank,  // "Content-Length:4096", no blank after the colon
    CorruptBytes,          // correct headers, but some body bytes flipped
    TruncateClose,         // full Content-Length announced, bodyBytes sent, then a normal close
    ResetMidBody,          // as TruncateClose, but closed with a reset (SO_LINGER 0)
    Stall,                 // headers (unless stallBeforeHeaders) and bodyBytes sent, then silence until stop
    Redirect,              // "302 Found" with Location: location
    HtmlPage,              // "200 OK", Content-Type text/html, kSignInPage as the body (a sign-in page)
    HtmlBody206,           // 206 with the range's headers, but kSignInPage padded to the range as the body
};

// The page of HtmlPage and HtmlBody206: what a network's sign-in page sends.
inline constexpr char kSignInPage[] =
    "<!DOCTYPE html>\n<html><head><title>Sign in to the network</title></head>"
    "<body><form action=\"/login\"><input name=\"room\"></form></body></html>\n";

// One fault rule. A request matches when every matcher that is set matches; the
// first matching rule that has firings left applies. Rules are tried in the order added.
struct FaultRule {
    FaultAction action = FaultAction::None;

    // Matchers.
    std::optional<int> requestNumber;   // 1-based number of the request on this server
    std::optional<int64_t> rangeStart;  // exact first byte of the asked range
    // The asked range covers this block of blockSize bytes (a range of several
    // blocks included). The body faults (corrupt bytes, a cut, a stall, held
    // last bytes) then fall within that block's part of the body.
    std::optional<int> block;
    int64_t blockSize = 0;

    // How many times the rule fires; -1 without end.
    int times = -1;

    // Parameters.
    // TruncateClose, ResetMidBody, Stall: body bytes sent first (-1: half);
    // with a block matcher, bytes of that block's part, after what precedes it.
    int64_t bodyBytes = -1;
    bool stallBeforeHeaders = false;  // Stall: send nothing at all
    int64_t lengthDelta = -1;         // WrongContentLength: announced and sent = range length + lengthDelta
    int corruptCount = 1;             // CorruptBytes: bytes flipped, spread over the body
    std::string location;             // Redirect: the Location header
    int64_t bytesPerSecond = 0;       // body rate of the matched answer; 0 keeps the server's rate
    // Held answers, for a test that needs one answer to reach the client
    // after another: with heldUntilRelease n > 0 the answer goes out once
    // releaseHeld has been called n times, or with holdLastBytes only its last
    // holdLastBytes body bytes wait (a correct answer sends the rest at once;
    // with a block matcher, the last bytes of that block's part and what follows).
    int heldUntilRelease = 0;
    int64_t holdLastBytes = 0;

    // Shorthands for the usual matchers.
    static FaultRule onRequest(int number, FaultAction action);
    static FaultRule onBlock(int block, int64_t blockSize, FaultAction action);
    static FaultRule always(FaultAction action);
};

// One request as the server saw it.
struct RequestRecord {
    int number = 0;  // 1-based, in order of arrival
    std::string method;
    std::string target;
    std::vector<std::string> headerLines;  // raw lines as received, without CR LF
    bool hasRange = false;
    int64_t rangeFirst = -1;
    int64_t rangeLast = -1;  // inclusive; -1 for an open range "a-"
    int status = 0;          // status code answered (0 when none was sent)
    FaultAction action = FaultAction::None;
    int64_t bodyBytesSent = 0;

    // Value of the first header with this name (compared case-insensitively), if any.
    std::optional<std::string> header(const std::string& name) const;
    // True when a header line reads exactly `line` (byte for byte, as on the wire).
    bool hasHeaderLine(const std::string& line) const;
};

// An HTTP/1.1 server on 127.0.0.1 that serves one in-memory file with byte
// ranges and misbehaves on request, for testing the downloader against real
// sockets. Each connection has its own thread and is kept alive between
// requests. Stopping (or destroying) the server also ends stalled and
// rate-limited handlers. Every member is safe to call from any thread.
class RangeServer {
public:
    // Serves `content` at `path`, or at any path when `path` is empty.
    explicit RangeServer(std::string content, std::string path = {});
    ~RangeServer();
    RangeServer(const RangeServer&) = delete;
    RangeServer& operator=(const RangeServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>", without a trailing slash.
    std::string baseUrl() const;
    // baseUrl() followed by the served path ("/file" when any path is served).
    std::string url() const;

    void setContent(std::string content);
    std::shared_ptr<const std::string> content() const;

    void addRule(FaultRule rule);
    void clearRules();
    // Body bytes per second per connection; 0 for no limit.
    void setRateLimit(int64_t bytesPerSecond);
    // Time every answer waits before its first byte, as a round trip over a
    // real network takes; 0 for none.
    void setAnswerDelay(std::chrono::milliseconds delay);
    // Serves at most `connections` connections at once, as a server limiting
    // each client does: a connection is admitted at its first request and
    // holds its place until it closes; a request on a connection beyond the
    // limit is answered `status` (503 or 429), with a Retry-After header
    // when `retryAfter` is not empty. 0 lifts the limit.
    void setConnectionLimit(int connections, int status = 503, std::string retryAfter = {});
    // Lets the answers held until this release go on (FaultRule::heldUntilRelease).
    void releaseHeld();
    // Takes no further connection and gives up its port (another socket may
    // bind it), while the connections it has go on.
    void stopAccepting();

    int requestCount() const;
    // Body bytes handed to the kernel; a reset may still discard the last of them.
    int64_t bodyBytesSent() const;
    // The same, for the requests after the first `requests` only. Unlike a
    // difference of two bodyBytesSent readings, it leaves out what the
    // handlers of earlier requests still send after the reading.
    int64_t bodyBytesSentAfter(int requests) const;
    int connectionCount() const;
    std::vector<RequestRecord> requests() const;
    // Waits until at least `count` requests have arrived; false on time-out.
    bool waitForRequests(int count, std::chrono::milliseconds timeout) const;

    // Closes the listening socket and every connection, wakes stalled handlers
    // and joins all threads. Idempotent.
    void stop();

private:
    struct Connection;

    void acceptLoop();
    void serveConnection(Connection& connection);
    bool handleRequest(Connection& connection, const std::string& head);
    void countBodyBytes(int recordIndex, int64_t bytes);
    // Sends bytes at no more than `rate` bytes per second (0: at once); false
    // when the peer is gone or the server stops.
    bool sendAll(int fd, const char* data, size_t size, int64_t rate, int recordIndex);
    // Blocks until the server stops or `timeout` passes (negative: no end); true when stopping.
    bool waitForStop(int timeoutMs) const;
    // Blocks until releaseHeld has been called `release` times or the server
    // stops; true when released.
    bool waitForRelease(int release);
    FaultRule pickRule(int number, bool hasRange, int64_t rangeFirst, int64_t rangeLast);
    void reapFinished();

    std::string path_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};  // written once on stop: readable for every poller from then on

    mutable std::mutex mutex_;
    mutable std::condition_variable requestArrived_;
    std::condition_variable heldReleased_;
    int releases_ = 0;
    std::shared_ptr<const std::string> content_;
    std::vector<FaultRule> rules_;
    int64_t rateLimit_ = 0;
    std::chrono::milliseconds answerDelay_{0};
    int connectionLimit_ = 0;
    int connectionLimitStatus_ = 503;
    std::string connectionLimitRetryAfter_;
    int admittedConnections_ = 0;
    int requestCount_ = 0;
    int connectionCount_ = 0;
    int64_t bodyBytesSent_ = 0;
    std::vector<RequestRecord> log_;
    bool stopping_ = false;

    std::mutex connectionsMutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::thread acceptThread_;
};

}  // namespace veltrano::test

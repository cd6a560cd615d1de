/*
 * Serves one in-memory file over HTTP/1.1 on loopback, with byte ranges, and spoils chosen answers
 * on purpose. An accept thread gives each connection its own thread, which cuts request heads out
 * of the stream and passes them to handleRequest; that records the request, picks at most one rule
 * and sends the answer through sendAll. Settings, rules, counters and the log are shared under
 * mutex_, the list of threads under connectionsMutex_. Socket and timed waits also watch a wake
 * pipe, and waits for a release use a condition variable, so stop() can end both kinds and join
 * the threads.
 */
#include "testsupport/servers/range_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace veltrano::test {
namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
// The most handed to one send(); between pieces sendAll checks for a stop and updates the byte
// counts.
constexpr size_t kChunkBytes = 64 * 1024;

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Text of blanks only gives an empty string; without the early return, npos would be used as a
// start position.
std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Reads a decimal number filling the whole text; nothing for anything else.
std::optional<int64_t> parseNumber(const std::string& text) {
    // Eighteen digits at most: the largest such value, 999999999999999999, still fits in int64_t,
    // so the loop below cannot overflow.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 410:
            return "Gone";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

// Connections must not block in send() or recv(): a thread stuck there would not notice the wake
// pipe, and stop() would hang in its join.
bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// The number is the server-wide count starting at 1, across all connections, and requests refused
// by the connection limit count too.
FaultRule FaultRule::onRequest(int number, FaultAction action) {
    FaultRule rule;
    rule.action = action;
    rule.requestNumber = number;
    return rule;
}

// Blocks count from 0, so block 2 of size 100 is bytes 200 to 299. Such a rule matches only
// requests with a usable Range header that overlaps the block.
FaultRule FaultRule::onBlock(int block, int64_t blockSize, FaultAction action) {
    FaultRule rule;
    rule.action = action;
    rule.block = block;
    rule.blockSize = blockSize;
    return rule;
}

// Sets no condition, so pickRule takes it for whichever request reaches it. As the first match
// wins, rules added later get a turn only once its times has run down to 0.
FaultRule FaultRule::always(FaultAction action) {
    FaultRule rule;
    rule.action = action;
    return rule;
}

// Compares names without regard to case and returns the first match, trimmed. A header that is
// present but empty gives an empty string, not nullopt.
std::optional<std::string> RequestRecord::header(const std::string& name) const {
    const std::string wanted = lowerCase(name);
    for (const std::string& line : headerLines) {
        size_t colon = line.find(':');
        if (colon != std::string::npos && lowerCase(line.substr(0, colon)) == wanted) {
            return trim(line.substr(colon + 1));
        }
    }
    return std::nullopt;
}

// Matches the raw line exactly, including case and blanks, so tests can check how a header was
// written and not just its value.
bool RequestRecord::hasHeaderLine(const std::string& line) const {
    return std::find(headerLines.begin(), headerLines.end(), line) != headerLines.end();
}

// Lives behind a unique_ptr so that the reference its thread works through stays valid while the
// entry moves between lists. The flag done is atomic because the connection's thread sets it and
// the accept thread reads it.
struct RangeServer::Connection {
    int fd = -1;            // owned by the connection's thread, which closes it
    bool admitted = false;  // holds a place under the connection limit
    std::atomic<bool> done{false};
    std::thread thread;
};

RangeServer::RangeServer(std::string content, std::string path)
    : path_(std::move(path)), content_(std::make_shared<const std::string>(std::move(content))) {
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("RangeServer: pipe failed");
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("RangeServer: socket failed");
    int yes = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 128) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listenFd_);
        close(wakePipe_[0]);
        close(wakePipe_[1]);
        throw std::runtime_error(std::string("RangeServer: cannot listen: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    // Started last, since the loop uses the listening socket and the wake pipe at once.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The descriptors are closed only after stop() has joined the threads that poll them; a number
// closed earlier could be reused under a running poll.
RangeServer::~RangeServer() {
    stop();
    close(listenFd_);
    close(wakePipe_[0]);
    close(wakePipe_[1]);
}

std::string RangeServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// With an empty path_ the server answers any target, so "/file" is merely a placeholder here.
std::string RangeServer::url() const { return baseUrl() + (path_.empty() ? "/file" : path_); }

// Replaces the pointer, not the string: answers under way hold the old content through their own
// shared_ptr and finish with it.
void RangeServer::setContent(std::string content) {
    auto shared = std::make_shared<const std::string>(std::move(content));
    std::lock_guard lock(mutex_);
    content_ = std::move(shared);
}

std::shared_ptr<const std::string> RangeServer::content() const {
    std::lock_guard lock(mutex_);
    return content_;
}

void RangeServer::addRule(FaultRule rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(rule));
}

void RangeServer::clearRules() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

// Zero or less means no limit. The rate applies to each answer separately, not to the sum over
// connections, and a rule's own bytesPerSecond takes precedence.
void RangeServer::setRateLimit(int64_t bytesPerSecond) {
    std::lock_guard lock(mutex_);
    rateLimit_ = std::max<int64_t>(0, bytesPerSecond);
}

// A limit of 0 turns the check off. A connection takes its place with its first request, not when
// it connects, and keeps it until it closes.
void RangeServer::setConnectionLimit(int connections, int status, std::string retryAfter) {
    std::lock_guard lock(mutex_);
    connectionLimit_ = std::max(0, connections);
    connectionLimitStatus_ = status;
    connectionLimitRetryAfter_ = std::move(retryAfter);
}

void RangeServer::releaseHeld() {
    {
        std::lock_guard lock(mutex_);
        ++releases_;
    }
    heldReleased_.notify_all();
}

// Releases are counted, not consumed: a rule with heldUntilRelease 2 waits for the second
// releaseHeld() call, and does not wait at all if two have already happened. False means the
// server is stopping and the caller must give up its connection.
bool RangeServer::waitForRelease(int release) {
    std::unique_lock lock(mutex_);
    heldReleased_.wait(lock, [&] { return releases_ >= release || stopping_; });
    return !stopping_;
}

void RangeServer::setAnswerDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    answerDelay_ = std::max(delay, std::chrono::milliseconds(0));
}

int RangeServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requestCount_;
}

int RangeServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connectionCount_;
}

int64_t RangeServer::bodyBytesSent() const {
    std::lock_guard lock(mutex_);
    return bodyBytesSent_;
}

// Lets a test measure from a point in time: with 3 taken from requestCount() earlier, only the
// bodies of requests 4 and up are added.
int64_t RangeServer::bodyBytesSentAfter(int requests) const {
    std::lock_guard lock(mutex_);
    int64_t total = 0;
    for (const RequestRecord& record : log_) {
        if (record.number > requests) total += record.bodyBytesSent;
    }
    return total;
}

std::vector<RequestRecord> RangeServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

bool RangeServer::waitForRequests(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return requestArrived_.wait_for(lock, timeout, [&] { return requestCount_ >= count; });
}

// A second call returns at once, so the destructor may follow an explicit stop(). The flag is set
// under mutex_ so that a thread about to wait in waitForRelease cannot miss the notification.
void RangeServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    // No connection is taken from here on. A client that reconnects once its
    // held or stalled answer ends is refused at once, rather than completing
    // a handshake in the queue of a listener nobody accepts from any more.
    stopAccepting();
    heldReleased_.notify_all();
    // One byte that nobody reads keeps the pipe readable, so every poll in
    // every handler returns from now on.
    const char byte = 1;
    (void)!write(wakePipe_[1], &byte, 1);
    // The accept thread goes first: once it has ended no connection can be added, so the list
    // taken below is complete.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(connectionsMutex_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) connection->thread.join();
}

// Only shuts the socket down and leaves the descriptor open, as the accept thread may still be
// polling it. That thread then sees accept4 fail with EINVAL and ends.
void RangeServer::stopAccepting() { shutdown(listenFd_, SHUT_RDWR); }

// Doubles as an interruptible sleep: true as soon as the server stops, false when the time runs
// out. A timeout of -1 waits for the stop alone.
bool RangeServer::waitForStop(int timeoutMs) const {
    pollfd wake{wakePipe_[0], POLLIN, 0};
    int ready;
    do {
        ready = poll(&wake, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void RangeServer::reapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            // Taken before the splice, which moves the node into the other list; stepping on from
            // it afterwards would walk the wrong list.
            auto next = std::next(it);
            if ((*it)->done) finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    // Joined outside the lock. These threads have set done as their last step, so the joins are
    // short.
    for (auto& connection : finished) connection->thread.join();
}

void RangeServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINVAL) return;  // no longer listening (stopAccepting)
        if (fd < 0) continue;
        if (!setNonBlocking(fd)) {
            close(fd);
            continue;
        }
        // Headers and small bodies go out at once, not after a delayed ACK.
        const int noDelay = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        // Done at each new connection, so threads of closed ones do not pile up while the server
        // runs.
        reapFinished();
        {
            std::lock_guard lock(mutex_);
            ++connectionCount_;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection& ref = *connection;
        std::lock_guard lock(connectionsMutex_);
        connections_.push_back(std::move(connection));
        ref.thread = std::thread([this, &ref] {
            serveConnection(ref);
            ref.done = true;
        });
    }
}

// Bytes past the end of a head stay in buffer, so requests sent back to back are answered in order
// before more is read. The loop ends when the client closes, the server stops, a head grows too
// long or handleRequest returns false.
void RangeServer::serveConnection(Connection& connection) {
    std::string buffer;
    char chunk[16 * 1024];
    for (;;) {
        size_t headEnd = buffer.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            std::string head = buffer.substr(0, headEnd);
            buffer.erase(0, headEnd + 4);
            if (!handleRequest(connection, head)) break;
            continue;
        }
        if (buffer.size() > kMaxHeadBytes) break;
        pollfd fds[2] = {{connection.fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        ssize_t got = recv(connection.fd, chunk, sizeof chunk, 0);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        buffer.append(chunk, static_cast<size_t>(got));
    }
    // The descriptor is already -1 when handleRequest closed it itself to force a reset.
    if (connection.fd >= 0) close(connection.fd);
    connection.fd = -1;
    // The place is given back here and nowhere else, so each way out of the loop above must lead
    // through this point.
    if (connection.admitted) {
        std::lock_guard lock(mutex_);
        --admittedConnections_;
    }
}

// The caller must hold mutex_. The first rule whose conditions all match wins and loses one use;
// times 0 is spent, and a negative times is never counted down. Without a match, a default
// FaultRule is returned.
FaultRule RangeServer::pickRule(int number, bool hasRange, int64_t rangeFirst, int64_t rangeLast) {
    for (FaultRule& rule : rules_) {
        if (rule.times == 0) continue;
        if (rule.requestNumber && *rule.requestNumber != number) continue;
        if (rule.rangeStart && (!hasRange || *rule.rangeStart != rangeFirst)) continue;
        if (rule.block) {
            if (!hasRange || rule.blockSize <= 0) continue;
            const int64_t blockFirst = *rule.block * rule.blockSize;
            const int64_t blockLast = blockFirst + rule.blockSize - 1;
            // A negative rangeLast means an open end. For the block 200 to 299, a request for 250-
            // overlaps, while 0-199 does not because 199 lies before 200.
            if (rangeFirst > blockLast || (rangeLast >= 0 && rangeLast < blockFirst)) continue;
        }
        if (rule.times > 0) --rule.times;
        return rule;
    }
    return FaultRule{};
}

// Takes an index instead of a reference because log_ may move its records when another connection
// appends. Index -1 marks bytes that are not body, such as headers; bytes may be negative for a
// correction.
void RangeServer::countBodyBytes(int recordIndex, int64_t bytes) {
    if (recordIndex < 0 || bytes == 0) return;
    std::lock_guard lock(mutex_);
    log_[static_cast<size_t>(recordIndex)].bodyBytesSent += bytes;
    bodyBytesSent_ += bytes;
}

// Returns false when the connection is of no more use: the peer is gone, sending failed or the
// server is stopping. A rate of 0 sends without pacing.
bool RangeServer::sendAll(int fd, const char* data, size_t size, int64_t rate, int recordIndex) {
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    while (sent < size) {
        size_t piece = std::min(size - sent, kChunkBytes);
        if (rate > 0) {
            // Pieces of about 1/50 s keep the flow smooth; the schedule is
            // measured from the start so sleeps do not add up to drift.
            piece = std::min<size_t>(piece, std::max<int64_t>(1024, rate / 50));
            // At 1000000 bytes per second a piece is 20000 bytes, and after 500000 bytes the next
            // one is due half a second after the start. The first piece is due at once.
            auto due = start + std::chrono::microseconds(static_cast<int64_t>(sent) * 1000000 / rate);
            auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            if (wait.count() > 0 && waitForStop(static_cast<int>(wait.count()))) return false;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakePipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents) return false;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        // Counted before the send and corrected after it, so a client that
        // has received bytes never sees a count that lacks them.
        countBodyBytes(recordIndex, static_cast<int64_t>(piece));
        ssize_t written = send(fd, data + sent, piece, MSG_NOSIGNAL);
        // If 65536 bytes were announced and 40000 written, this adds -25536; a failed send takes
        // back the whole piece.
        countBodyBytes(recordIndex, -static_cast<int64_t>(piece) + std::max<ssize_t>(written, 0));
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        sent += static_cast<size_t>(written);
    }
    return true;
}

// Returns true when the connection can carry another request, false when serveConnection must
// close it. Checks run in a fixed order: method, connection limit, path, whole-answer faults,
// range, then faults in the body.
bool RangeServer::handleRequest(Connection& connection, const std::string& head) {
    const int fd = connection.fd;
    std::vector<std::string> lines;
    // The <= makes even an empty head yield one empty line, so lines.front() below is valid.
    for (size_t pos = 0; pos <= head.size();) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        lines.push_back(head.substr(pos, end - pos));
        pos = end + 2;
    }

    RequestRecord record;
    {
        const std::string& requestLine = lines.front();
        size_t first = requestLine.find(' ');
        size_t second = first == std::string::npos ? first : requestLine.find(' ', first + 1);
        // A request line without two blanks leaves method empty, and the method check further down
        // answers it with 400.
        if (second != std::string::npos) {
            record.method = requestLine.substr(0, first);
            record.target = requestLine.substr(first + 1, second - first - 1);
        }
    }
    record.headerLines.assign(lines.begin() + 1, lines.end());
    const bool keepAlive = lowerCase(record.header("Connection").value_or("")) != "close";

    // Understands a single range with a start, such as 200-299 or 200-. Suffix ranges like -500,
    // lists of ranges and reversed ones like 5-2 leave hasRange false, and the request is answered
    // as if it had no range.
    if (auto range = record.header("Range"); range && range->rfind("bytes=", 0) == 0) {
        std::string spec = range->substr(6);
        size_t dash = spec.find('-');
        if (dash != std::string::npos) {
            auto firstByte = parseNumber(trim(spec.substr(0, dash)));
            std::string lastText = trim(spec.substr(dash + 1));
            auto lastByte = lastText.empty() ? std::optional<int64_t>(-1) : parseNumber(lastText);
            if (firstByte && lastByte && (*lastByte < 0 || *lastByte >= *firstByte)) {
                record.hasRange = true;
                record.rangeFirst = *firstByte;
                record.rangeLast = *lastByte;
            }
        }
    }

    std::shared_ptr<const std::string> content;
    FaultRule rule;
    int recordIndex;
    int64_t rate;
    int refusedStatus = 0;
    std::string refusedHeaders;
    std::chrono::milliseconds delay;
    {
        // Number, content, admission, rule and log entry are settled under one lock, so concurrent
        // requests cannot share a number or both spend the last use of a rule.
        std::lock_guard lock(mutex_);
        record.number = ++requestCount_;
        content = content_;
        // A refused connection that stays open tries again with its next request and gets in if a
        // place has become free.
        if (connectionLimit_ > 0 && !connection.admitted) {
            if (admittedConnections_ < connectionLimit_) {
                connection.admitted = true;
                ++admittedConnections_;
            } else {
                refusedStatus = connectionLimitStatus_;
                if (!connectionLimitRetryAfter_.empty())
                    refusedHeaders = "Retry-After: " + connectionLimitRetryAfter_ + "\r\n";
            }
        }
        // A refused request does not use up a rule, which stays ready for the next one that is
        // served.
        if (refusedStatus == 0)
            rule = pickRule(record.number, record.hasRange, record.rangeFirst, record.rangeLast);
        rate = rule.bytesPerSecond > 0 ? rule.bytesPerSecond : rateLimit_;
        delay = answerDelay_;
        record.action = rule.action;
        log_.push_back(record);
        recordIndex = static_cast<int>(log_.size()) - 1;
    }
    // Announced before any delay or hold, so a test can wait for a request whose answer is still
    // being held back.
    requestArrived_.notify_all();
    if (delay.count() > 0 && waitForStop(static_cast<int>(delay.count()))) return false;
    // Holds the whole answer, headers included. With holdLastBytes set, the hold comes later,
    // inside the body.
    if (rule.heldUntilRelease > 0 && rule.holdLastBytes <= 0 && !waitForRelease(rule.heldUntilRelease))
        return false;

    auto setStatus = [&](int status) {
        std::lock_guard lock(mutex_);
        log_[static_cast<size_t>(recordIndex)].status = status;
    };
    // Headers go out unpaced and uncounted (rate 0, index -1), so the byte counts cover bodies
    // only.
    auto sendHead = [&](int status, const std::string& headers, bool withReason = true) {
        setStatus(status);
        std::string text = "HTTP/1.1 " + std::to_string(status);
        if (withReason) text += std::string(" ") + reasonPhrase(status);
        text += "\r\nServer: veltrano-test\r\n" + headers;
        if (!keepAlive) text += "Connection: close\r\n";
        text += "\r\n";
        return sendAll(fd, text.data(), text.size(), 0, -1);
    };
    auto sendSmall = [&](int status, const std::string& body, const std::string& extra = {}) {
        std::string headers =
            extra + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        if (!sendHead(status, headers)) return false;
        return record.method == "HEAD" || sendAll(fd, body.data(), body.size(), 0, recordIndex);
    };

    // Request bodies are not read; the connection closes here because a body would otherwise be
    // taken for the next head.
    if (record.method != "GET" && record.method != "HEAD") {
        sendSmall(400, "bad request\n");
        return false;
    }
    if (refusedStatus != 0)
        return sendSmall(refusedStatus, "too many connections\n", refusedHeaders) && keepAlive;
    // The query is cut off before comparing, so "/a?x=1" matches a path_ of "/a".
    std::string target = record.target.substr(0, record.target.find('?'));
    if (!path_.empty() && target != path_) return sendSmall(404, "no such file\n") && keepAlive;

    switch (rule.action) {
        case FaultAction::Status404:
            return sendSmall(404, "not found\n") && keepAlive;
        case FaultAction::Status410:
            return sendSmall(410, "gone\n") && keepAlive;
        case FaultAction::Status503:
            return sendSmall(503, "try later\n") && keepAlive;
        case FaultAction::Redirect:
            return sendSmall(302, "", "Location: " + rule.location + "\r\n") && keepAlive;
        case FaultAction::HtmlPage: {
            const std::string page = kSignInPage;
            if (!sendHead(200, "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(page.size()) + "\r\n"))
                return false;
            return (record.method == "HEAD" || sendAll(fd, page.data(), page.size(), 0, recordIndex)) &&
                   keepAlive;
        }
        // The other actions alter an ordinary file answer and are applied below.
        default:
            break;
    }

    const int64_t fileSize = static_cast<int64_t>(content->size());
    bool partial = record.hasRange && rule.action != FaultAction::WholeFile200;
    // An empty file has no valid first byte, so any ranged request for it ends here with 416
    // unless WholeFile200 applies.
    if (partial && record.rangeFirst >= fileSize) {
        return sendSmall(416, "", "Content-Range: bytes */" + std::to_string(fileSize) + "\r\n") && keepAlive;
    }
    int64_t bodyFirst = partial ? record.rangeFirst : 0;
    // With a file of 1000 bytes, a range of 900-1999 is cut to 900-999, so bodyLength is 100.
    int64_t bodyLast =
        partial && record.rangeLast >= 0 ? std::min(record.rangeLast, fileSize - 1) : fileSize - 1;
    int64_t bodyLength = bodyLast - bodyFirst + 1;
    const int status = partial ? 206 : 200;

    // A wrong length copies no more of the file than it sends.
    const int64_t sentLength = rule.action == FaultAction::WrongContentLength
                                   ? std::max<int64_t>(0, bodyLength + rule.lengthDelta)
                                   : bodyLength;
    // The file's bytes are sent from where they lie, as a file server sends
    // them: a copy (and its first-touch cost, which grows with the range)
    // is made only for an answer whose bytes differ from the file.
    std::string changed;
    std::string_view body = std::string_view(*content).substr(
        static_cast<size_t>(bodyFirst), static_cast<size_t>(std::min(bodyLength, sentLength)));
    // With 100 bytes due, a lengthDelta of 5 sends 105 with five 'x' at the end, and -5 sends 95.
    // Content-Length follows the sent size, while Content-Range still describes the 100. body is a
    // view into changed, which must not be resized after this.
    if (rule.action == FaultAction::WrongContentLength || rule.action == FaultAction::CorruptBytes) {
        changed.assign(body);
        changed.resize(static_cast<size_t>(sentLength), 'x');
        body = changed;
    }
    if (rule.action == FaultAction::HtmlBody206) {
        // The page is cut or padded with blanks to the expected length, so the length gives
        // nothing away and only the content is wrong.
        changed = std::string(kSignInPage).substr(0, static_cast<size_t>(sentLength));
        changed.resize(static_cast<size_t>(sentLength), ' ');
        body = changed;
    }
    // The part of the body a body fault falls in: the matched block's part,
    // or the whole body.
    size_t focusFirst = 0;
    size_t focusEnd = body.size();
    if (rule.block && rule.blockSize > 0) {
        // For block 2 of size 100 and a request for 150-349, the focus is 50 to 150 within the
        // body. Clamping covers blocks that stick out of the range at either end.
        const int64_t blockFirst = *rule.block * rule.blockSize;
        focusFirst = static_cast<size_t>(std::clamp<int64_t>(blockFirst - bodyFirst, 0, sentLength));
        focusEnd =
            static_cast<size_t>(std::clamp<int64_t>(blockFirst + rule.blockSize - bodyFirst, 0, sentLength));
    }
    const size_t focusLength = focusEnd - focusFirst;
    if (rule.action == FaultAction::CorruptBytes && focusLength > 0) {
        const int count = std::max(1, rule.corruptCount);
        for (int k = 1; k <= count; ++k) {
            // Spreads the flipped bytes evenly: a focus of 100 bytes and a count of 3 hit offsets
            // 25, 50 and 75 from its start.
            size_t at = focusFirst + static_cast<size_t>(static_cast<int64_t>(focusLength) * k / (count + 1));
            changed[std::min(at, focusEnd - 1)] ^= static_cast<char>(0xFF);
        }
    }

    std::string headers = "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
    if (partial) {
        headers += "Content-Range: bytes " + std::to_string(bodyFirst) + "-" + std::to_string(bodyLast) +
                   "/" + std::to_string(fileSize) + "\r\n";
    }
    headers += rule.action == FaultAction::ContentLengthNoBlank ? "Content-Length:" : "Content-Length: ";
    headers += std::to_string(body.size()) + "\r\n";

    const bool cutShort = rule.action == FaultAction::TruncateClose ||
                          rule.action == FaultAction::ResetMidBody || rule.action == FaultAction::Stall;
    // Nothing is sent at all; the client sees an open connection without an answer until the
    // server stops.
    if (rule.action == FaultAction::Stall && rule.stallBeforeHeaders) {
        waitForStop(-1);
        return false;
    }
    if (!sendHead(status, headers, rule.action != FaultAction::NoReasonPhrase)) return false;
    if (record.method == "HEAD") return keepAlive;

    if (!cutShort && rule.heldUntilRelease > 0 && rule.holdLastBytes > 0) {
        // With the focus at 50 to 150 and holdLastBytes 30, 120 bytes go out first; the rest,
        // including what lies after the focus, follows the release.
        const size_t before =
            focusEnd - static_cast<size_t>(std::min<int64_t>(rule.holdLastBytes, focusLength));
        if (!sendAll(fd, body.data(), before, rate, recordIndex) || !waitForRelease(rule.heldUntilRelease))
            return false;
        return sendAll(fd, body.data() + before, body.size() - before, rate, recordIndex) && keepAlive;
    }
    if (!cutShort) return sendAll(fd, body.data(), body.size(), rate, recordIndex) && keepAlive;

    // The headers have promised the full body, but only this much is sent. For a focus of 50 to
    // 150, a negative bodyBytes stops at 100, the middle, and a bodyBytes of 10 stops at 60.
    size_t part = focusFirst + (rule.bodyBytes < 0
                                    ? focusLength / 2
                                    : static_cast<size_t>(std::min<int64_t>(rule.bodyBytes, focusLength)));
    if (!sendAll(fd, body.data(), part, rate, recordIndex)) return false;
    if (rule.action == FaultAction::ResetMidBody) {
        // A zero linger time makes close() send a reset instead of an orderly end.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
        // Tells serveConnection not to close again, since the number may by then belong to another
        // connection.
        connection.fd = -1;
    } else if (rule.action == FaultAction::Stall) {
        waitForStop(-1);
    }
    // For TruncateClose this alone makes the fault: serveConnection closes the socket in the
    // ordinary way, short of the announced length.
    return false;
}

}  // namespace veltrano::test

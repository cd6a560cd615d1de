#include "serve/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "serve/http_validators.h"

namespace veltrano::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// File bytes are read and sent in pieces of this size.
constexpr std::size_t kPieceBytes = 64 * 1024;
// After an answer that closes the connection, what the client still sends is
// read and dropped for a while, so that closing does not reset the
// connection before the client has read the answer.
constexpr std::size_t kLingerBytes = 16 << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);

}  // namespace

class HttpServer::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::string address, std::weak_ptr<HttpServer> server,
               const HttpServerSettings& settings, std::shared_ptr<const Handler> handler)
        : stream_(std::move(socket)),
          server_(std::move(server)),
          settings_(settings),
          handler_(std::move(handler)),
          peer_(std::move(address)),
          // Room for a whole head and one more read behind it, so a head
          // that is too long fails on the head limit, not on the buffer.
          buffer_(settings.limits.headBytes + 64 * 1024) {}

    ~Connection() { giveBack(); }

    void start() { readRequest(); }

    // Ends the connection at once to make room for another client's.
    void closeForRoom() {
        if (settings_.log) {
            std::fprintf(stderr, "%s - - -> closed: the client holding the most connections makes room\n",
                         peer_.c_str());
        }
        giveBack();
        close();
    }

private:
    // Hands the connection's place back to the server, once.
    void giveBack() {
        if (!counted_) return;
        counted_ = false;
        const auto server = server_.lock();
        if (!server) return;
        notWaitingForRequest();
        server->release(peer_);
    }

    void waitingForRequest() {
        if (!counted_ || idleEntry_) return;
        if (const auto server = server_.lock()) idleEntry_ = server->markIdle(shared_from_this(), peer_);
    }

    void notWaitingForRequest() {
        if (!idleEntry_) return;
        if (const auto server = server_.lock()) server->markBusy(*idleEntry_, peer_);
        idleEntry_.reset();
    }

    void readRequest() {
        // An idle connection keeps no buffers.
        if (buffer_.size() == 0) buffer_.shrink_to_fit();
        piece_.clear();
        piece_.shrink_to_fit();
        parser_.emplace(settings_.limits);
        stream_.expires_after(settings_.timeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
        waitingForRequest();
    }

    void onRequest(beast::error_code ec) {
        notWaitingForRequest();
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse(431);
        if (ec == http::error::body_limit) return refuse(413);
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == http::error::partial_message || ec == asio::error::operation_aborted) {
            return close();
        }
        if (ec) {
            // A malformed request; a connection that broke says nothing more.
            if (ec.category() == http::make_error_code(http::error::bad_method).category())
                return refuse(400);
            return close();
        }
        const RequestHead& head = parser_->head();
        keepAlive_ = parser_->keep_alive();
        http10_ = head.version == 10;
        headOnly_ = head.method == "HEAD";
        try {
            answer_ = (*handler_)(head);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "veltrano-serve: %s\n", e.what());
            answer_ = HttpAnswer{};
            answer_.status = 500;
            keepAlive_ = false;
        }
        log(head.method, head.target, head.range ? *head.range : "");
        logAccess(&head);
        sendAnswer();
    }

    // Answers a request that could not be read and closes.
    void refuse(int status) {
        keepAlive_ = false;
        headOnly_ = false;
        answer_ = HttpAnswer{};
        answer_.status = status;
        answer_.headers.emplace_back("Content-Type", "text/plain");
        answer_.body = std::to_string(status) + " " + reasonPhrase(status) + "\n";
        log("-", "-", "");
        logAccess(nullptr);
        sendAnswer();
    }

    void sendAnswer() {
        const bool bodyless = headOnly_ || answer_.status == 304;
        head_ = "HTTP/1.1 " + std::to_string(answer_.status) + " " + reasonPhrase(answer_.status) + "\r\n";
        head_ += "Date: " + httpDate(std::time(nullptr)) + "\r\n";
        for (const auto& [name, value] : answer_.headers) head_ += name + ": " + value + "\r\n";
        if (answer_.status != 304 && answer_.status != 204)
            head_ += "Content-Length: " + std::to_string(answer_.contentLength()) + "\r\n";
        if (!keepAlive_) {
            head_ += "Connection: close\r\n";
        } else if (http10_) {
            head_ += "Connection: keep-alive\r\n";
        }
        head_ += "\r\n";
        if (!bodyless && !answer_.file) head_ += answer_.body;
        sent_ = 0;
        if (bodyless) answer_.file.reset();
        stream_.expires_after(settings_.timeout);
        asio::async_write(stream_, asio::buffer(head_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->sendFilePiece();
                          });
    }

    void sendFilePiece() {
        if (!answer_.file || sent_ == answer_.length) return answered();
        piece_.resize(static_cast<std::size_t>(std::min<int64_t>(kPieceBytes, answer_.length - sent_)));
        ssize_t got = pread(answer_.file->fd(), piece_.data(), piece_.size(), answer_.first + sent_);
        // A file cut short under the server ends the connection rather
        // than sending bytes that are not the file's.
        if (got <= 0) return close();
        stream_.expires_after(settings_.timeout);
        asio::async_write(stream_, asio::buffer(piece_.data(), static_cast<std::size_t>(got)),
                          [self = shared_from_this()](beast::error_code ec, std::size_t written) {
                              if (ec) return self->close();
                              self->sent_ += static_cast<int64_t>(written);
                              self->sendFilePiece();
                          });
    }

    void answered() {
        answer_ = HttpAnswer{};
        head_.clear();
        head_.shrink_to_fit();
        if (keepAlive_) return readRequest();
        lingerThenClose();
    }

    void lingerThenClose() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerTime);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(discard_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t got) {
                                    self->drained_ += got;
                                    if (ec || self->drained_ > kLingerBytes) return self->close();
                                    self->drain();
                                });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    void log(const std::string& method, const std::string& target, const std::string& range) const {
        if (!settings_.log) return;
        std::fprintf(stderr, "%s %s %s%s%s -> %d\n", peer_.c_str(), method.c_str(), target.c_str(),
                     range.empty() ? "" : " ", range.c_str(), answer_.status);
    }

    void logAccess(const RequestHead* head) const {
        if (!settings_.accessLog) return;
        AccessRecord record;
        record.client = peer_;
        record.method = head ? head->method : "-";
        record.target = head ? head->target : "-";
        record.status = answer_.status;
        const bool bodyless = headOnly_ || answer_.status == 304 || answer_.status == 204;
        record.bytes = bodyless ? 0 : answer_.contentLength();
        if (head) {
            record.partnerId = head->partnerId;
            record.product = head->product;
            record.userAgent = head->userAgent;
        }
        try {
            settings_.accessLog(record);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "veltrano-serve: access log: %s\n", e.what());
        }
    }

    beast::tcp_stream stream_;
    std::weak_ptr<HttpServer> server_;
    const HttpServerSettings settings_;
    const std::shared_ptr<const Handler> handler_;
    const std::string peer_;
    // Counted among the server's connections until it ends or makes room.
    bool counted_ = true;
    // Its entry among its client's connections that wait for a request.
    std::optional<std::list<std::weak_ptr<Connection>>::iterator> idleEntry_;
    beast::flat_buffer buffer_;
    std::optional<RequestHeadParser> parser_;
    HttpAnswer answer_;
    std::string head_;
    std::vector<char> piece_;
    int64_t sent_ = 0;
    bool keepAlive_ = false;
    bool http10_ = false;
    bool headOnly_ = false;
    std::array<char, 4096> discard_{};
    std::size_t drained_ = 0;
};

HttpServer::HttpServer(asio::io_context& io, const tcp::endpoint& where, Handler handler,
                       HttpServerSettings settings)
    : io_(io),
      acceptor_(io),
      retry_(io),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      settings_(settings) {
    acceptor_.open(where.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(where);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

unsigned short HttpServer::port() const { return acceptor_.local_endpoint().port(); }

void HttpServer::start() { acceptNext(); }

void HttpServer::stop() {
    stopped_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    if (waiting_) waiting_->close(ignored);
    waiting_.reset();
}

void HttpServer::acceptNext() {
    // Accepting goes on at the limit, so that a client the limit keeps out is
    // seen and room made for it; it stops while a connection waits for room,
    // and further clients wait in the listen queue.
    if (stopped_ || accepting_ || waiting_) return;
    accepting_ = true;
    acceptor_.async_accept(io_, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        self->accepting_ = false;
        if (self->stopped_ || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or memory for the moment: try again shortly
            // rather than spinning on the same error.
            self->retry_.expires_after(std::chrono::milliseconds(100));
            self->retry_.async_wait([self](beast::error_code waitError) {
                if (!waitError) self->acceptNext();
            });
            return;
        }
        self->place(std::move(socket));
        self->acceptNext();
    });
}

void HttpServer::place(tcp::socket socket) {
    beast::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    const std::string address = ec ? std::string("?") : peer.address().to_string();
    if (active_ < settings_.maxConnections || makeRoomFor(address)) return admit(std::move(socket), address);
    waiting_.emplace(std::move(socket));
    waitingAddress_ = address;
}

void HttpServer::admit(tcp::socket socket, const std::string& address) {
    ++active_;
    ++clients_[address].connections;
    std::make_shared<Connection>(std::move(socket), address, weak_from_this(), settings_, handler_)->start();
}

bool HttpServer::makeRoomFor(const std::string& address) {
    const auto own = clients_.find(address);
    const std::size_t ownConnections = own == clients_.end() ? 0 : own->second.connections;
    // The client holding the most connections gives way, with the one that
    // has waited longest for a request; another client only when it holds
    // more than this one, this one's own client always (its newest
    // connection takes the place of its oldest idle one).
    Client* heaviest = nullptr;
    for (auto& [other, client] : clients_) {
        if (client.idle.empty() || (other != address && client.connections <= ownConnections)) continue;
        if (!heaviest || client.connections > heaviest->connections) heaviest = &client;
    }
    if (!heaviest) return false;
    // A connection removes its entry before it goes, so every entry is live.
    const std::shared_ptr<Connection> oldest = heaviest->idle.front().lock();
    if (!oldest) return false;
    oldest->closeForRoom();
    return true;
}

void HttpServer::serveWaiting() {
    if (stopped_ || !waiting_) return;
    if (active_ >= settings_.maxConnections && !makeRoomFor(waitingAddress_)) return;
    tcp::socket socket = std::move(*waiting_);
    waiting_.reset();
    admit(std::move(socket), waitingAddress_);
    acceptNext();
}

std::list<std::weak_ptr<HttpServer::Connection>>::iterator HttpServer::markIdle(
    const std::shared_ptr<Connection>& connection, const std::string& address) {
    auto& idle = clients_[address].idle;
    const auto entry = idle.insert(idle.end(), connection);
    // A connection waiting for room may take this one's place now.
    if (waiting_) asio::post(io_, [self = shared_from_this()] { self->serveWaiting(); });
    return entry;
}

void HttpServer::markBusy(std::list<std::weak_ptr<Connection>>::iterator entry, const std::string& address) {
    const auto client = clients_.find(address);
    if (client != clients_.end()) client->second.idle.erase(entry);
}

void HttpServer::release(const std::string& address) {
    --active_;
    const auto client = clients_.find(address);
    if (client != clients_.end() && --client->second.connections == 0) clients_.erase(client);
    if (waiting_) {
        asio::post(io_, [self = shared_from_this()] { self->serveWaiting(); });
    } else {
        acceptNext();
    }
}

}  // namespace veltrano::tools

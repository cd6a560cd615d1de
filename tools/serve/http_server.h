#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "serve/access_log.h"
#include "serve/http_answer.h"
#include "serve/http_request_head.h"

namespace veltrano::tools {

struct HttpServerSettings {
    RequestLimits limits;
    // A client must send each request head, and take each piece of an
    // answer, within this time; an idle kept-alive connection is closed
    // after it too.
    std::chrono::milliseconds timeout = std::chrono::seconds(15);
    // Connections served at once. At the limit a new connection takes the
    // place of the connection that has waited longest for a request among
    // those of the client holding the most connections (its own client's
    // included), so that one client's idle connections never keep another
    // client out; when no connection is waiting for a request, it waits
    // until one is or until a connection ends.
    std::size_t maxConnections = 512;
    // One line per answer on standard error.
    bool log = true;
    // Told of every answer, when set (veltrano-serve --access-log).
    std::function<void(const AccessRecord&)> accessLog;
};

// An HTTP/1.1 server on one thread: every connection is driven by
// completions on the caller's io_context, so slow or stuck clients hold a
// little memory and a descriptor each but never hold up the others.
// Requests on a kept-alive connection, pipelined ones included, are answered
// in order. A head that breaks the limits gets 431 (400 when malformed) and
// the connection is closed.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    using Handler = std::function<HttpAnswer(const RequestHead&)>;

    // Listens at once; throws boost::system::system_error when it cannot.
    HttpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& where, Handler handler,
               HttpServerSettings settings);

    unsigned short port() const;
    // Starts accepting; the io_context's run() serves.
    void start();
    // Stops accepting; open connections end when the io_context stops.
    void stop();

private:
    class Connection;

    // A client's share of the connections, by its address.
    struct Client {
        std::size_t connections = 0;
        // Its connections that wait for a request, the longest waiting first.
        std::list<std::weak_ptr<Connection>> idle;
    };

    void acceptNext();
    // Serves a new connection, at the limit in the place of another one.
    void place(boost::asio::ip::tcp::socket socket);
    void admit(boost::asio::ip::tcp::socket socket, const std::string& address);
    // Closes a waiting connection of the heaviest client; false when none
    // can give way to a connection of `address`.
    bool makeRoomFor(const std::string& address);
    // A connection that waited for room, served once there is some.
    void serveWaiting();
    // Bookkeeping of a connection: it waits for a request, or no longer does;
    // it has ended (or has been closed to make room).
    std::list<std::weak_ptr<Connection>>::iterator markIdle(const std::shared_ptr<Connection>& connection,
                                                            const std::string& address);
    void markBusy(std::list<std::weak_ptr<Connection>>::iterator entry, const std::string& address);
    void release(const std::string& address);

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::shared_ptr<const Handler> handler_;
    HttpServerSettings settings_;
    std::size_t active_ = 0;
    std::map<std::string, Client> clients_;
    std::optional<boost::asio::ip::tcp::socket> waiting_;
    std::string waitingAddress_;
    bool accepting_ = false;
    bool stopped_ = false;
};

}  // namespace veltrano::tools

#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "serve/http_answer.h"
#include "serve/http_request_head.h"

namespace veltrano::tools {

struct HttpServerSettings {
    RequestLimits limits;
    // A client must send each request head, and take each piece of an
    // answer, within this time; an idle kept-alive connection is closed
    // after it too.
    std::chrono::milliseconds timeout = std::chrono::seconds(15);
    // Further clients wait in the listen queue until a connection ends.
    std::size_t maxConnections = 512;
    // One line per answer on standard error.
    bool log = true;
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

    void acceptNext();
    void connectionEnded();

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::shared_ptr<const Handler> handler_;
    HttpServerSettings settings_;
    std::size_t active_ = 0;
    bool accepting_ = false;
    bool stopped_ = false;
};

}  // namespace veltrano::tools

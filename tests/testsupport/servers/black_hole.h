#pragma once

#include <cstdint>
#include <string>

namespace veltrano::test {

// A loopback address whose connection attempts are never answered, as a
// firewalled or dead mirror swallows them: a listening socket whose backlog
// is full (filled by a connection of its own that is never accepted), so the
// kernel drops every further SYN and a client's connect waits until its own
// time-out. Nothing is ever read or sent. Closed when the object goes away.
class BlackHole {
public:
    BlackHole();
    // On a given port, as a server that was there a moment ago goes dark
    // (bound with SO_REUSEADDR, so its closed connections do not stand in the way).
    explicit BlackHole(uint16_t port);
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>", without a trailing slash.
    std::string baseUrl() const;

private:
    int listenFd_ = -1;
    int fillerFd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace veltrano::test

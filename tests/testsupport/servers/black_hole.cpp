#include "testsupport/servers/black_hole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace veltrano::test {

BlackHole::BlackHole() : BlackHole(0) {}

BlackHole::BlackHole(uint16_t port) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fillerFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int reuse = 1;
    if (listenFd_ >= 0) setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // A backlog of 0 holds one finished connection; the filler takes that
    // place and, never accepted, keeps it. Linux then drops every further SYN
    // (also with SYN cookies: those do not help a full accept queue).
    const bool ready = listenFd_ >= 0 && fillerFd_ >= 0 &&
                       bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                       listen(listenFd_, 0) == 0 &&
                       connect(fillerFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!ready) {
        if (listenFd_ >= 0) close(listenFd_);
        if (fillerFd_ >= 0) close(fillerFd_);
        throw std::runtime_error("black hole: no listening socket with a full backlog on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
}

BlackHole::~BlackHole() {
    close(fillerFd_);
    close(listenFd_);
}

std::string BlackHole::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace veltrano::test

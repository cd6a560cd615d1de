/*
 * Finds loopback ports and starts servers on them. unusedLoopbackPort proposes a port, the
 * caller's start function runs the program on it, and acceptsOnLoopback tests whether something
 * answers there; a program that exits or does not answer in time is given up for another try.
 */
#include "testsupport/servers/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace veltrano::test {

using namespace std::chrono_literals;

uint16_t unusedLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // The port is free again from here on, so another process can take it before the caller does.
    close(fd);
    if (!bound) throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
}

bool acceptsOnLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The probe is a real connection, closed without sending a byte, and the server under test
    // sees it as such.
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

std::unique_ptr<RunningProgram> startOnLoopbackPort(
    int& port, const std::function<std::unique_ptr<RunningProgram>(int port, int attempt)>& start,
    const std::function<std::string(const RunningProgram& program, int attempt)>& diagnostics) {
    // A server like nginx cannot report an ephemeral port; a port that was
    // free a moment ago may be taken meanwhile, so a few tries.
    std::string log;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Written to the caller's variable each time, so on return it holds the port of the
        // returned program.
        port = unusedLoopbackPort();
        std::unique_ptr<RunningProgram> program = start(port, attempt);
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
            // A program that could not bind its port ends early; this saves the rest of its 30
            // seconds.
            if (!program->running()) break;
            if (acceptsOnLoopback(port)) return program;
        }
        // Asked while the program object still exists; it goes away at the end of this round.
        log = diagnostics(*program, attempt);
    }
    throw std::runtime_error(log);
}

}  // namespace veltrano::test

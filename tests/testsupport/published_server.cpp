#include "testsupport/published_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testsupport/loopback_port.h"
#include "testsupport/temp_dir.h"

namespace veltrano::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool accepting(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

}  // namespace

std::string serverKindName(ServerKind kind) { return kind == ServerKind::Serve ? "veltrano_serve" : "nginx"; }

void PrintTo(ServerKind kind, std::ostream* out) { *out << serverKindName(kind); }

PublishedServer::PublishedServer(ServerKind kind, const fs::path& published, const fs::path& scratch) {
    if (kind == ServerKind::Serve) {
        startServe(published, scratch);
    } else {
        startNginx(published, scratch);
    }
}

PublishedServer::~PublishedServer() = default;

std::string PublishedServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string PublishedServer::url(const std::string& path) const { return "http://" + hostPort() + path; }

void PublishedServer::startServe(const fs::path& published, const fs::path& scratch) {
    const fs::path errors = scratch / "serve.err";
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{toolPath("veltrano-serve"), "--root", published.string(), "--port", "0", "--quiet"},
        errors.string());
    std::optional<std::string> line = process_->readLine(30s);
    if (!line) throw std::runtime_error("veltrano-serve printed no port: " + readFile(errors));
    port_ = std::stoi(*line);
}

void PublishedServer::startNginx(const fs::path& published, const fs::path& scratch) {
    // nginx cannot report an ephemeral port; a port that was free a moment
    // ago may be taken meanwhile, so a few tries.
    const fs::path errors = scratch / "nginx.err";
    std::string log;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = unusedLoopbackPort();
        fs::path runDir = scratch / ("nginx-" + std::to_string(attempt));
        process_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{std::string(VELTRANO_SOURCE_DIR) + "/tools/nginx/run-nginx", published.string(),
                                     "--listen", hostPort(), "--run-dir", runDir.string()},
            errors.string());
        for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(50ms)) {
            if (!process_->running()) break;
            if (accepting(port_)) return;
        }
        log = readFile(errors) + readFile(runDir / "error.log");
        process_.reset();
    }
    throw std::runtime_error("nginx did not start: " + log);
}

}  // namespace veltrano::test

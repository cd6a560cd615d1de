/*
 * Starts one of two real servers over a folder and keeps it running as a child program held by
 * server_. The constructor picks the start path, and each path fills port_ and accessLog_, from
 * which hostPort() and url() then answer. One server chooses its own port and prints it; nginx has
 * to be told a port, so it goes through a retry over several. TlsNginx instead builds a
 * configuration text and hands it to CustomNginx.
 */
#include "testsupport/servers/published_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/servers/loopback_port.h"
#include "testsupport/servers/test_authority.h"

namespace veltrano::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The underscore matters: GoogleTest accepts only letters, digits and underscores in parameter
// names.
std::string serverKindName(ServerKind kind) { return kind == ServerKind::Serve ? "veltrano_serve" : "nginx"; }

void PrintTo(ServerKind kind, std::ostream* out) { *out << serverKindName(kind); }

PublishedServer::PublishedServer(ServerKind kind, const fs::path& published, const fs::path& scratch,
                                 const TestAuthority* tls) {
    if (kind == ServerKind::Serve) {
        if (tls) throw std::invalid_argument("veltrano-serve speaks plain http only");
        startServe(published, scratch);
    } else {
        startNginx(published, scratch, tls);
    }
}

PublishedServer::~PublishedServer() = default;

std::string PublishedServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string PublishedServer::url(const std::string& path) const {
    return scheme_ + "://" + hostPort() + path;
}

void PublishedServer::startServe(const fs::path& published, const fs::path& scratch) {
    accessLog_ = scratch / "veltrano-serve-access.log";
    server_ = std::make_unique<RunningProgram>(
        toolPath("veltrano-serve"),
        ProgramOptions{.arguments = {"--root", published.string(), "--port", "0", "--quiet", "--access-log",
                                     accessLog_.string()}});
    // With --port 0 the port is known only once the program prints it, so this line also tells
    // that the server is up. No line within 30 seconds is a failure, reported with the program's
    // error output.
    std::optional<std::string> line = server_->readLine(30s);
    if (!line) throw std::runtime_error("veltrano-serve printed no port: " + server_->err());
    port_ = std::stoi(*line);
}

void PublishedServer::startNginx(const fs::path& published, const fs::path& scratch,
                                 const TestAuthority* tls) {
    std::vector<std::string> tlsOptions;
    if (tls) {
        tlsOptions = {"--tls-certificate", tls->certificateFile().string(), "--tls-key",
                      tls->keyFile().string()};
        scheme_ = "https";
    }
    // Each attempt gets its own folder, so the error log quoted on failure comes from that attempt
    // alone.
    const auto runDir = [&](int attempt) { return scratch / ("nginx-" + std::to_string(attempt)); };
    server_ = startOnLoopbackPort(
        port_,
        [&](int port, int attempt) {
            ProgramOptions options{.arguments = {published.string(), "--listen",
                                                 "127.0.0.1:" + std::to_string(port), "--run-dir",
                                                 runDir(attempt).string()}};
            options.arguments.insert(options.arguments.end(), tlsOptions.begin(), tlsOptions.end());
            // Set again on each attempt, so it ends up naming the log of the attempt that came up.
            accessLog_ = runDir(attempt) / "access.log";
            return std::make_unique<RunningProgram>(
                std::string(VELTRANO_SOURCE_DIR) + "/tools/nginx/run-nginx", options);
        },
        [&](const RunningProgram& nginx, int attempt) {
            return "nginx did not start: " + nginx.err() + readFile(runDir(attempt) / "error.log");
        });
}

// The locations go inside the server block; of the two closing braces, the first ends that block
// and the second ends one opened in kCustomNginxHead. The file paths are quoted so that blanks in
// them do not split the directive.
TlsNginx::TlsNginx(const TestAuthority& authority, const std::string& locations, const fs::path& runFolder)
    : nginx_(std::string(kCustomNginxHead) + R"(
    server {
        listen @LISTEN@ ssl;
        ssl_certificate ")" +
                 authority.certificateFile().string() + R"(";
        ssl_certificate_key ")" +
                 authority.keyFile().string() + R"(";
        # As publishers' servers are set up: sessions can be resumed.
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_cache shared:tls:1m;
)" + locations + R"(
    }
}
)",
             runFolder, runFolder) {}

}  // namespace veltrano::test

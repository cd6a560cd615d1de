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
#include "testsupport/test_authority.h"

namespace veltrano::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again: X to XX turns aXb into aXXb and goes on at index 3. `from` must not be empty.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Template for TlsNginx; each @NAME@ is replaced before nginx sees it. "daemon off" keeps nginx in
// the foreground, so the process started is the one that running() watches. The pid file and
// temporary paths lie in the run folder, away from the system's defaults.
const char kTlsNginxConfiguration[] = R"(@USER_LINE@
worker_processes 1;
daemon off;
pid "@RUN_DIR@/nginx.pid";
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path "@RUN_DIR@/client_body";
    proxy_temp_path "@RUN_DIR@/proxy";
    fastcgi_temp_path "@RUN_DIR@/fastcgi";
    uwsgi_temp_path "@RUN_DIR@/uwsgi";
    scgi_temp_path "@RUN_DIR@/scgi";
    server {
        listen 127.0.0.1:@PORT@ ssl;
        ssl_certificate "@CERTIFICATE@";
        ssl_certificate_key "@KEY@";
@LOCATIONS@
    }
}
)";

}  // namespace

// An underscore rather than the program's hyphen, because GoogleTest allows only letters, digits
// and underscores in test names.
std::string serverKindName(ServerKind kind) { return kind == ServerKind::Serve ? "veltrano_serve" : "nginx"; }

void PrintTo(ServerKind kind, std::ostream* out) { *out << serverKindName(kind); }

PublishedServer::PublishedServer(ServerKind kind, const fs::path& published, const fs::path& scratch,
                                 const TestAuthority* tls) {
    if (kind == ServerKind::Serve) {
        // Refused before any process is started.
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
    const fs::path errors = scratch / "serve.err";
    // Port 0 lets the system choose a free port, so no retry is needed as with nginx. The first
    // line of standard output must be that port's number.
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{toolPath("veltrano-serve"), "--root", published.string(), "--port", "0",
                                 "--quiet"},
        errors.string());
    std::optional<std::string> line = process_->readLine(30s);
    if (!line) throw std::runtime_error("veltrano-serve printed no port: " + readFile(errors));
    // Throws when the line does not start with a number.
    port_ = std::stoi(*line);
}

void PublishedServer::startNginx(const fs::path& published, const fs::path& scratch,
                                 const TestAuthority* tls) {
    const fs::path errors = scratch / "nginx.err";
    std::vector<std::string> tlsOptions;
    // Without an authority tlsOptions stays empty and adds nothing to the command line.
    if (tls) {
        tlsOptions = {"--tls-certificate", tls->certificateFile().string(), "--tls-key",
                      tls->keyFile().string()};
        scheme_ = "https";
    }
    // A run folder for each attempt, nginx-0, nginx-1 and so on, so the error log shown for a
    // failed attempt is its own.
    const auto runDir = [&](int attempt) { return scratch / ("nginx-" + std::to_string(attempt)); };
    process_ = startOnLoopbackPort(
        port_,
        [&](int port, int attempt) {
            std::vector<std::string> argv{std::string(VELTRANO_SOURCE_DIR) + "/tools/nginx/run-nginx",
                                          published.string(),
                                          "--listen",
                                          "127.0.0.1:" + std::to_string(port),
                                          "--run-dir",
                                          runDir(attempt).string()};
            argv.insert(argv.end(), tlsOptions.begin(), tlsOptions.end());
            return std::make_unique<BackgroundProcess>(argv, errors.string());
        },
        [&](int attempt) {
            return "nginx did not start: " + readFile(errors) + readFile(runDir(attempt) / "error.log");
        });
}

std::unique_ptr<BackgroundProcess> startOnLoopbackPort(
    int& port, const std::function<std::unique_ptr<BackgroundProcess>(int port, int attempt)>& start,
    const std::function<std::string(int attempt)>& diagnostics) {
    // A server like nginx cannot report an ephemeral port; a port that was
    // free a moment ago may be taken meanwhile, so a few tries.
    std::string log;
    // Up to five attempts of at most about 30 seconds of polling each. `port` is overwritten every
    // time and holds the server's port on success.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = unusedLoopbackPort();
        std::unique_ptr<BackgroundProcess> process = start(port, attempt);
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
            // Checked before the connection: when the server has ended because its port was taken,
            // whoever took it might answer there. The break leaves only the polling loop, and the
            // next attempt follows.
            if (!process->running()) break;
            if (acceptsOnLoopback(port)) return process;
        }
        // Fetched while the process object still exists; it is destroyed at the end of this round.
        // A later failure replaces the text, so the exception carries the last attempt's.
        log = diagnostics(attempt);
    }
    throw std::runtime_error(log);
}

TlsNginx::TlsNginx(const TestAuthority& authority, const std::string& locations, const fs::path& runFolder) {
    fs::create_directories(runFolder);
    const fs::path errors = runFolder / "nginx.err";
    // All attempts share runFolder, and each writes nginx.conf anew with its port.
    process_ = startOnLoopbackPort(
        port_,
        [&](int port, int) {
            std::string configuration = kTlsNginxConfiguration;
            // Filled in first, so the locations may themselves use the placeholders replaced
            // below, such as @RUN_DIR@.
            replaceAll(configuration, "@LOCATIONS@", locations);
            replaceAll(configuration, "@PORT@", std::to_string(port));
            replaceAll(configuration, "@RUN_DIR@", runFolder.string());
            replaceAll(configuration, "@CERTIFICATE@", authority.certificateFile().string());
            replaceAll(configuration, "@KEY@", authority.keyFile().string());
            // A root master's workers would otherwise drop to an account that
            // cannot read the test's private folders.
            replaceAll(configuration, "@USER_LINE@", getuid() == 0 ? "user root root;" : "");
            writeFile(runFolder / "nginx.conf", configuration);
            const std::string run = runFolder.string();
            // -e names the error log nginx uses from its very start, so even a rejected
            // configuration leaves its message where the diagnostics look.
            return std::make_unique<BackgroundProcess>(
                std::vector<std::string>{"/usr/sbin/nginx", "-p", run, "-e", run + "/error.log", "-c",
                                         run + "/nginx.conf"},
                errors.string());
        },
        [&](int) { return "nginx did not start: " + readFile(errors) + readFile(runFolder / "error.log"); });
}

std::string TlsNginx::baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace veltrano::test

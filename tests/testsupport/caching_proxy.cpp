/*
 * Runs nginx as a caching reverse proxy on a loopback port, in front of the upstream the caller
 * names. The constructor writes a configuration into a run directory, starts nginx as a background
 * process and returns once the port accepts a connection; if that fails, it keeps the logs and
 * tries again with a new port. The addresses handed out are built from the port of the try that
 * succeeded. The process lives as long as the object, whose BackgroundProcess member stops it on
 * destruction.
 */
#include "testsupport/caching_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testsupport/loopback_port.h"
#include "testsupport/temp_dir.h"

namespace veltrano::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string configuration(const fs::path& runDir, int port, const std::string& upstream,
                          CachingProxy::Policy policy) {
    const std::string run = runDir.string();
    // Workers of a root master would drop to "nobody", who cannot write here.
    std::string config = geteuid() == 0 ? "user root root;\n" : "";
    // With "daemon off" nginx stays in the foreground, so the process that was started is the one
    // BackgroundProcess watches and stops. A daemon's first process exits at once, which would
    // look like a failed start.
    config += "worker_processes 1;\ndaemon off;\npid \"" + run + "/nginx.pid\";\n";
    config += "events { worker_connections 256; }\n";
    config += "http {\n";
    config += "    access_log \"" + run + "/access.log\";\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        config += std::string("    ") + temp + "_temp_path \"" + run + "/" + temp + "\";\n";
    }
    config += "    proxy_cache_path \"" + run +
              "/cache\" levels=1:2 keys_zone=shared:1m max_size=256m inactive=1h use_temp_path=off;\n";
    config += "    server {\n";
    config += "        listen 127.0.0.1:" + std::to_string(port) + ";\n";
    config += "        location / {\n";
    config += "            proxy_pass http://" + upstream + ";\n";
    config += "            proxy_http_version 1.1;\n";
    config += "            proxy_set_header Connection \"\";\n";
    config += "            proxy_cache shared;\n";
    config += "            proxy_cache_valid 200 206 404 10m;\n";
    config += "            proxy_cache_revalidate on;\n";
    // nginx ranks the upstream's Cache-Control and Expires above proxy_cache_valid. With both
    // ignored, the ten minutes above apply even to a reply marked no-store.
    if (policy == CachingProxy::Policy::IgnoresCacheControl) {
        config += "            proxy_ignore_headers Cache-Control Expires;\n";
    }
    // "always" adds the header to error replies too, so a cached 404 also shows whether it was a
    // hit.
    config += "            add_header X-Cache-Status $upstream_cache_status always;\n";
    config += "        }\n    }\n}\n";
    return config;
}

}  // namespace

CachingProxy::CachingProxy(const std::string& upstream, const fs::path& scratch, Policy policy) {
    const std::string nginx = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    std::string log;
    // nginx cannot report an ephemeral port; a port that was free a moment
    // ago may be taken meanwhile, so a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = unusedLoopbackPort();
        const fs::path runDir = scratch / ("proxy-" + std::to_string(port_));
        fs::create_directories(runDir);
        writeFile(runDir / "nginx.conf", configuration(runDir, port_, upstream, policy));
        process_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{nginx, "-p", runDir.string(), "-e", (runDir / "error.log").string(),
                                     "-c", (runDir / "nginx.conf").string()},
            (runDir / "nginx.err").string());
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
            // An nginx that gives up on its port exits, so the next try need not wait out the 30
            // seconds.
            if (!process_->running()) break;
            if (acceptsOnLoopback(port_)) return;
        }
        // Each failed try overwrites the text of the one before, so the exception carries the last
        // try's logs.
        log = readFile(runDir / "nginx.err") + readFile(runDir / "error.log");
        process_.reset();
    }
    throw std::runtime_error("the caching proxy did not start: " + log);
}

CachingProxy::~CachingProxy() = default;

std::string CachingProxy::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string CachingProxy::url(const std::string& path) const { return "http://" + hostPort() + path; }

}  // namespace veltrano::test

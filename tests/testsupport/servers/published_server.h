#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "testsupport/process/program.h"
#include "testsupport/servers/custom_nginx.h"

namespace veltrano::test {

// The two ways we ship to serve a published folder.
enum class ServerKind { Serve, Nginx };

// "veltrano_serve" or "nginx": usable in test names.
std::string serverKindName(ServerKind kind);
// Lets GoogleTest print a parameter by its name.
void PrintTo(ServerKind kind, std::ostream* out);

class TestAuthority;

// veltrano-serve or nginx with tools/nginx/veltrano.conf.template serving
// `published` on a loopback port until the object goes away. nginx's run
// folders go into `scratch`. With `tls` (nginx only),
// it serves https with that authority's server certificate. Throws when the
// server does not come up.
class PublishedServer {
public:
    PublishedServer(ServerKind kind, const std::filesystem::path& published,
                    const std::filesystem::path& scratch, const TestAuthority* tls = nullptr);
    ~PublishedServer();
    PublishedServer(const PublishedServer&) = delete;
    PublishedServer& operator=(const PublishedServer&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:PORT"
    std::string hostPort() const;
    // "http://127.0.0.1:PORT" (https with TLS) followed by `path`.
    std::string url(const std::string& path = "") const;
    // Its access log: one JSON object per request (veltrano-serve
    // --access-log, or the nginx template's).
    const std::filesystem::path& accessLog() const { return accessLog_; }

private:
    void startServe(const std::filesystem::path& published, const std::filesystem::path& scratch);
    void startNginx(const std::filesystem::path& published, const std::filesystem::path& scratch,
                    const TestAuthority* tls);

    std::unique_ptr<RunningProgram> server_;
    int port_ = 0;
    std::string scheme_ = "http";
    std::filesystem::path accessLog_;
};

// nginx serving https on a loopback port with `authority`'s server
// certificate, configured by `locations`: the inside of its server block
// (location blocks), where @PORT@ stands for its own port. Runs until the
// object goes away; its configuration and logs go into `runFolder`.
class TlsNginx {
public:
    TlsNginx(const TestAuthority& authority, const std::string& locations,
             const std::filesystem::path& runFolder);

    int port() const { return nginx_.port(); }
    // "https://127.0.0.1:PORT"
    std::string baseUrl() const { return nginx_.baseUrl("https"); }

private:
    CustomNginx nginx_;
};

}  // namespace veltrano::test

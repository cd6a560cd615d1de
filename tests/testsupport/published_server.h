#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "testsupport/child_process.h"

namespace veltrano::test {

// The two ways we ship to serve a published folder.
enum class ServerKind { Serve, Nginx };

// "veltrano_serve" or "nginx": usable in test names.
std::string serverKindName(ServerKind kind);
// Lets GoogleTest print a parameter by its name.
void PrintTo(ServerKind kind, std::ostream* out);

// veltrano-serve or nginx with tools/nginx/veltrano.conf.template serving
// `published` on a loopback port until the object goes away. Their own error
// output and nginx's run folders go into `scratch`. Throws when the server
// does not come up.
class PublishedServer {
public:
    PublishedServer(ServerKind kind, const std::filesystem::path& published, const std::filesystem::path& scratch);
    ~PublishedServer();
    PublishedServer(const PublishedServer&) = delete;
    PublishedServer& operator=(const PublishedServer&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:PORT"
    std::string hostPort() const;
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path = "") const;
    BackgroundProcess& process() { return *process_; }

private:
    void startServe(const std::filesystem::path& published, const std::filesystem::path& scratch);
    void startNginx(const std::filesystem::path& published, const std::filesystem::path& scratch);

    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
};

}  // namespace veltrano::test

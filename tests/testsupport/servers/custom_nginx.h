#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "testsupport/process/program.h"

namespace veltrano::test {

// nginx with a configuration of the test's own, serving `files` on a free
// loopback port until the object goes away. In the configuration, @LISTEN@
// becomes the address and port (@PORT@ the port alone), @FILES@ the folder, @RUN_DIR@ the folder for
// nginx's own files (pid, logs, temporary files) and @USER_LINE@ what lets a
// root master's workers read the test's private folders. Throws when nginx
// does not come up.
class CustomNginx {
public:
    CustomNginx(const std::string& configuration, const std::filesystem::path& files,
                const std::filesystem::path& runDir);
    ~CustomNginx();
    CustomNginx(const CustomNginx&) = delete;
    CustomNginx& operator=(const CustomNginx&) = delete;

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string baseUrl(const std::string& scheme = "http") const { return scheme + "://" + hostPort(); }
    int port() const { return port_; }

private:
    int port_ = 0;
    std::unique_ptr<RunningProgram> nginx_;
};

// The head of an nginx configuration for CustomNginx, up to and including
// the opening of its http block: one worker, no access log, every file of
// nginx's own in @RUN_DIR@.
extern const char kCustomNginxHead[];

}  // namespace veltrano::test

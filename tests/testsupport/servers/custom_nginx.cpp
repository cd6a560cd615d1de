/*
 * Runs a private nginx for a test from a configuration template. For the port it is handed, the
 * start callback fills in the placeholders, writes the result to the run folder and launches nginx
 * on it. The second callback turns a failed start into a message that carries nginx's own output.
 */
#include "testsupport/servers/custom_nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/servers/loopback_port.h"

namespace veltrano::test {

namespace {

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. `from` must not be empty, or the loop would never end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// The http block is left open: whoever appends server blocks must also close it. With "daemon off"
// nginx stays in the foreground, so the started process is the master itself.
const char kCustomNginxHead[] = R"(@USER_LINE@
worker_processes 1;
daemon off;
pid "@RUN_DIR@/nginx.pid";
error_log "@RUN_DIR@/error.log" warn;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path "@RUN_DIR@/client_body";
    proxy_temp_path "@RUN_DIR@/proxy";
    fastcgi_temp_path "@RUN_DIR@/fastcgi";
    uwsgi_temp_path "@RUN_DIR@/uwsgi";
    scgi_temp_path "@RUN_DIR@/scgi";
)";

CustomNginx::CustomNginx(const std::string& configuration, const std::filesystem::path& files,
                         const std::filesystem::path& runDir) {
    std::filesystem::create_directories(runDir);
    nginx_ = startOnLoopbackPort(
        port_,
        [&](int port, int) {
            // Work on a copy, so that another call with a different port still finds the
            // placeholders.
            std::string text = configuration;
            replaceAll(text, "@LISTEN@", "127.0.0.1:" + std::to_string(port));
            replaceAll(text, "@PORT@", std::to_string(port));
            replaceAll(text, "@FILES@", files.string());
            replaceAll(text, "@RUN_DIR@", runDir.string());
            // A root master's workers would otherwise drop to an account that
            // cannot read the test's private folders.
            replaceAll(text, "@USER_LINE@", getuid() == 0 ? "user root root;" : "");
            writeFile(runDir / "nginx.conf", text);
            // -e names the log on the command line too, because nginx can fail before it has read
            // error_log from the configuration.
            return std::make_unique<RunningProgram>(
                "/usr/sbin/nginx",
                ProgramOptions{.arguments = {"-p", runDir.string(), "-e", (runDir / "error.log").string(),
                                             "-c", (runDir / "nginx.conf").string()}});
        },
        [&](const RunningProgram& nginx, int) {
            return "nginx did not start: " + nginx.err() + readFile(runDir / "error.log");
        });
}

CustomNginx::~CustomNginx() = default;

}  // namespace veltrano::test

#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"

namespace veltrano::test {

// One line of squid's access log.
struct SquidRequest {
    std::string method;  // "GET", "CONNECT"
    std::string url;     // absolute for a forwarded request, host:port for a tunnel
    std::string status;  // "206", "407", ...
    std::string user;    // "-" when none signed in
    std::string range;   // the Range header, "-" when none
};

// squid from Debian as the proxy a user's network puts in front of the
// servers: started on a free loopback port with a configuration of its own
// (tests/testsupport/servers/squid.conf.in) in a folder of its own, no cache
// and no system service; stopped when the object goes away. With an
// authentication scheme it admits only requests that sign in with the
// account (NTLM through squid's test helper, which takes any account).
class SquidProxy {
public:
    enum class Authentication { None, Basic, Digest, Ntlm };
    static constexpr const char* kUser = "installer";
    static constexpr const char* kPassword = "s3cret@pr0xy/%";

    // Throws when squid does not come up.
    explicit SquidProxy(Authentication authentication = Authentication::None);
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    // Whether this machine has squid (scripts/install-deps installs it).
    static bool available();

    std::string host() const { return "127.0.0.1"; }
    std::string port() const { return std::to_string(port_); }
    // "http://127.0.0.1:PORT", with "user:password@" when given (encoded).
    std::string url(const std::string& user = "", const std::string& password = "") const;

    // The access log so far.
    std::vector<SquidRequest> requests() const;
    // Waits until the access log satisfies `condition` (squid logs a tunnel
    // once it is closed); false on time-out.
    bool waitForRequests(const std::function<bool(const std::vector<SquidRequest>&)>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    TempDir folder_;
    int port_ = 0;
    std::unique_ptr<RunningProgram> squid_;
};

}  // namespace veltrano::test

#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace veltrano::test {

// An RFC 3161 time-stamping authority on 127.0.0.1 and an ephemeral port, as
// a code signer asks one (osslsigncode -ts URL): each POSTed time-stamp
// query is answered with a token signed by a throwaway self-signed
// certificate for time stamping, made with openssl in `folder`. Served from
// its own thread until the object goes away. Throws when openssl fails.
class TimestampAuthority {
public:
    explicit TimestampAuthority(const std::filesystem::path& folder);
    ~TimestampAuthority();
    TimestampAuthority(const TimestampAuthority&) = delete;
    TimestampAuthority& operator=(const TimestampAuthority&) = delete;

    std::string url() const;
    // The authority's certificate, PEM: what a verifier is told to trust for time stamps.
    std::filesystem::path certificateFile() const { return folder_ / "tsa.pem"; }
    // How many queries it has answered with a token.
    int stamped() const { return stamped_; }

private:
    std::filesystem::path folder_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> stamped_{0};
};

}  // namespace veltrano::test

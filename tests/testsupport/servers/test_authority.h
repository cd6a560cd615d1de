#pragma once

#include <filesystem>
#include <string>

namespace veltrano::test {

// A throwaway certificate authority and one server certificate it signs,
// made with openssl by tests/tls/make-test-authority in `folder`. Nothing
// of it outlives the test's folder; the authority's key is gone once it has
// signed. Throws when openssl fails.
class TestAuthority {
public:
    // The server certificate names `subjectAltName` (openssl's syntax).
    explicit TestAuthority(const std::filesystem::path& folder,
                           const std::string& subjectAltName = "IP:127.0.0.1,DNS:localhost");

    // The authority's certificate, PEM: what a client is told to trust.
    std::filesystem::path caFile() const { return folder_ / "ca.pem"; }
    // The server's certificate and key, PEM.
    std::filesystem::path certificateFile() const { return folder_ / "server.pem"; }
    std::filesystem::path keyFile() const { return folder_ / "server.key"; }

private:
    std::filesystem::path folder_;
};

}  // namespace veltrano::test

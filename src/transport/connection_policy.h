#pragma once

#include <curl/curl.h>

#include <string>

namespace veltrano {

// The only schemes a request of the installer speaks: the proxy probe, the
// distribution request and every download.
inline constexpr char kAllowedProtocols[] = "http,https";

// Whether `url` names a scheme other than http and https: file:, ftp: and
// every other one, as libcurl reads the address for a transfer, also as it
// guesses the scheme of a text without one (ftp for a host beginning with
// "ftp."). A text libcurl cannot read as an address names the scheme it
// begins with, if any. Requests refuse every other scheme anyway; this lets
// a caller refuse such an address before anything is asked.
bool namesOtherProtocol(const std::string& url);

// What a request that a redirect from https to http ended says of itself,
// in the log and in veltrano-check.
inline constexpr char kDowngradeRefused[] = "redirect from https to http refused";

// Keeps a transfer that has reached https on https: a redirect from https to
// http is refused before its request is sent (the line kDowngradeRefused goes
// to the log), and the transfer ends with CURLE_ABORTED_BY_CALLBACK. One per
// easy handle, alive as long as the handle is used.
class RedirectGuard {
public:
    RedirectGuard() = default;
    RedirectGuard(const RedirectGuard&) = delete;
    RedirectGuard& operator=(const RedirectGuard&) = delete;

    void attach(CURL* handle);
    // The handle's current or last transfer was ended by such a refusal.
    bool refusedDowngrade() const { return refused_; }

private:
    static int onRequest(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);

    CURL* handle_ = nullptr;
    bool secure_ = false;
    bool refused_ = false;
};

// What every request of the installer keeps to, set on a handle about to
// fetch: http and https only; never a step from https down to http, from the
// first address or later in the chain (the `guard` refuses it and names it); certificate and host-name
// verification on (libcurl's default; nothing turns it off). Linux trusts the system's certificate
// authorities (OpenSSL); Windows the Windows certificate store (Schannel), with revocation checked where the
// revocation server answers, so that an unreachable one does not stop an installation; a build with
// authorities of its own trusts only those (trustOnlyCompiledAuthorities).
void applyConnectionPolicy(CURL* handle, RedirectGuard& guard);

// The certificate authorities (PEM text) a build compiles in: every request
// then trusts them instead of the system's, on Linux and on Windows (libcurl
// takes them from memory on both back ends). Empty: the system's store. Set
// it before requests start.
void trustOnlyCompiledAuthorities(std::string pem);

// The installer's own requests, right after applyConnectionPolicy: the trust
// it set is loaded once per run and shared by every connection
// (shareTrustOfRun). Not for a handle whose trust is set otherwise afterwards
// (an authorities file or blob of its own): that trust would be replaced.
// With compiled-in authorities it leaves the handle as the policy set it.
void useTrustOfRun(CURL* handle);

// Development copies and tests only: trust the certificate authorities in
// this PEM file instead of the system's (an empty path returns to the
// system's). Release programs never call it. Set it before requests start.
void trustOnlyTestAuthorities(const std::string& pemFile);

}  // namespace veltrano

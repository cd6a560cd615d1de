#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <string>

namespace veltrano {

// The proxy a request goes through: none (direct), or the proxy host:port.
struct ProxySettings {
    static constexpr int32_t kDirect = 0;
    // Through the proxy named by host and port, whether the user named it or
    // the automatic configuration did.
    static constexpr int32_t kManual = 2;

    int32_t mode = kDirect;
    std::string host;
    std::string port;
    // Credentials the proxy is offered, in whatever scheme it asks for
    // (Basic, Digest, NTLM, ...). Never written to a log.
    std::string userName;
    std::string password;
    // How the proxy is spoken to: empty for the classic host:port form (plain
    // HTTP), else "http", "https", "socks4", "socks4a", "socks5" or "socks5h".
    std::string scheme;
    // A proxy that asks for credentials (407) gets the user's own logon
    // instead: Negotiate or NTLM through Windows' SSPI, nothing asked,
    // nothing stored. For HTTP proxies of the Windows settings only.
    bool logonCredentials = false;

    bool operator==(const ProxySettings&) const = default;
};

// The proxy of each address a download asks, for a download whose addresses
// do not all go the same way.
using ProxyForUrl = std::function<ProxySettings(const std::string& url)>;

// The text libcurl is given as the proxy: host:port as they stand (an empty
// port leaves the bare colon), behind "scheme://" when there is a scheme.
// Empty when there is no host.
std::string proxyText(const ProxySettings& proxy);

// Sets the proxy options of a handle. With a host: the proxy and its
// credentials (offered in any scheme libcurl and the proxy agree on), or the
// user's logon (Negotiate or NTLM only, with an empty user name and
// password, which Windows' SSPI takes as the logged-on user). Without a host:
// no proxy at all, the environment's proxy variables included.
void applyProxySettings(CURL* handle, const ProxySettings& proxy);

// Whether a finished transfer ended at a proxy's 407: the proxy wanted
// credentials it did not get or did not accept, on the request itself or on
// the tunnel of an https address. Asked only of transfers sent through a
// proxy (an origin server has no business answering 407).
bool endedAtProxyRefusal(CURL* handle);

}  // namespace veltrano

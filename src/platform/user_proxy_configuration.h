#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The user's proxy configuration, as the system keeps it. Read here, unread:
// what its texts mean is decided above this layer.
namespace veltrano::platform {

struct UserProxyConfiguration {
    enum class Source {
        None,              // nothing could be read: no proxy
        InternetSettings,  // Windows: the current user's IE/WinINet settings
        Environment,       // elsewhere: the proxy environment variables
    };
    Source source = Source::None;

    // InternetSettings, as WinHttpGetIEProxyConfigForCurrentUser reports
    // them (UTF-8): automatic detection (WPAD), the automatic configuration
    // (PAC) address, the manual proxy text and the bypass list.
    bool autoDetect = false;
    std::string autoConfigUrl;
    std::string manualProxy;
    std::string bypassList;

    // Environment: each variable's value, the lower-case name's when it is
    // set and not empty, else the upper-case name's (http_proxy, HTTP_PROXY).
    std::string httpProxy;
    std::string httpsProxy;
    std::string allProxy;
    std::string noProxy;
};

UserProxyConfiguration userProxyConfiguration();

// The automatic proxy configuration's answer for an address: on Windows
// WinHTTP's resolver (WinHttpGetProxyForUrl), which finds the configuration
// by WPAD when autoDetect is set and then, or otherwise, fetches the PAC file
// at autoConfigUrl, and evaluates it. One resolver serves a run, so that the
// file is fetched and a failed detection tried once. Elsewhere there is no
// such resolver and every answer is a failure.
class AutomaticProxyResolver {
public:
    AutomaticProxyResolver(bool autoDetect, std::string autoConfigUrl);
    ~AutomaticProxyResolver();
    AutomaticProxyResolver(const AutomaticProxyResolver&) = delete;
    AutomaticProxyResolver& operator=(const AutomaticProxyResolver&) = delete;

    // The proxies for `url` in WinHTTP's list form ("host:port;host:port"),
    // empty for a direct connection ("DIRECT"); nothing when no
    // configuration was found or it could not be fetched or evaluated.
    std::optional<std::string> proxiesFor(const std::string& url);

private:
    // Used on Windows only.
    [[maybe_unused]] bool autoDetect_;
    [[maybe_unused]] std::string autoConfigUrl_;
    // The WinHTTP session, 0 until the first question.
    [[maybe_unused]] intptr_t session_ = 0;
};

}  // namespace veltrano::platform

#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano {

// The user's proxy configuration as this system reads it, and the manual
// proxy it gives each address. Two sources, each read as its own world reads
// it: the Windows Internet settings (the IE/WinINet configuration) and the
// proxy environment variables of Unix programs. Which proxy a run finally
// uses, after probing, is ProxyChoice's business (proxy_choice.h).

// One proxy server as a configuration names it. Credentials are never
// written to a log.
struct ProxyServer {
    // How it is spoken to: empty for the classic host:port form (plain HTTP),
    // else as written or implied ("http", "https", "socks4", "socks5", ...).
    std::string scheme;
    std::string host;  // an IPv6 address keeps its brackets
    std::string port;  // text; empty when the configuration gave none
    std::string userName;
    std::string password;

    bool operator==(const ProxyServer&) const = default;
};

// The parts of an address a proxy decision depends on.
struct RequestAddress {
    std::string scheme;  // lower case
    std::string host;    // lower case; an IPv6 address in brackets
    long port = 0;       // the scheme's default when the address names none
};
// Reads an address as libcurl does; nothing when it cannot.
std::optional<RequestAddress> requestAddress(const std::string& url);

// One entry of a bypass list: the addresses it names are asked directly.
struct BypassRule {
    enum class Kind {
        Everything,   // "*" of no_proxy
        PlainNames,   // "<local>": host names without a dot
        HostPattern,  // a host with "*" wildcards, maybe with a scheme and a port
        Domain,       // no_proxy: the name and every name under it
        Network,      // no_proxy: an IP address or a range of them (CIDR)
    };
    Kind kind = Kind::HostPattern;
    std::string scheme;  // HostPattern: empty for any
    std::string host;    // HostPattern: the pattern; Domain: the name; lower case
    long port = 0;       // HostPattern: 0 for any
    // Network: the address (IPv4 in the first four bytes) and prefix length.
    bool ipv6 = false;
    std::array<uint8_t, 16> address{};
    int prefixLength = 0;

    bool matches(const RequestAddress& request) const;
};

// The Windows form: entries separated by ";", "," or blanks. "<local>" names
// every host without a dot; any other entry is a host pattern where "*"
// stands for any text ("*.corp.example", "10.*"), optionally behind a scheme
// ("https://") and before a port (":8080"); a leading "." reads as "*.".
// Patterns are compared with the address's host as written, never resolved.
std::vector<BypassRule> parseBypassList(std::string_view list);

// The no_proxy form, as libcurl reads it: entries separated by "," or blanks.
// "*" names everything; an IP address names itself and an address with a
// prefix length ("10.0.0.0/8") its range; any other entry a domain with every
// name under it (a leading "." or "*." is dropped).
std::vector<BypassRule> parseNoProxy(std::string_view list);

// The proxies WinHTTP's resolver names for an address, in its list form
// ("host:port;host:port", entries maybe tagged "scheme=", blanks allowed),
// those that serve an address of `scheme`, in order: an entry tagged with the
// scheme or untagged, then a "socks=" entry. A port missing from an entry is
// 80 (1080 for SOCKS). Empty for an empty list or "DIRECT".
std::vector<ProxyServer> proxiesFromList(std::string_view list, std::string_view scheme);

class ProxyConfiguration {
public:
    // No proxy at all: everything goes direct.
    ProxyConfiguration() = default;

    // The Windows Internet settings (UTF-8 texts of the current user's
    // IE/WinINet configuration):
    // - manualProxy: a plain "host:port" is read as the classic form, split at
    //   its first colon (host before it, port after it as it stands; without
    //   a colon the whole text is the host and the port is empty) and serves
    //   every address. A per-scheme text ("http=proxy1:8080;https=proxy2:8443",
    //   entries separated by ";" or blanks, maybe with "socks=proxy3:1080")
    //   gives each scheme its entry; a scheme without one goes through the
    //   SOCKS entry (SOCKS4, as Windows speaks it) when there is one, else
    //   direct. An entry may name the proxy's own scheme ("https://p:443");
    //   a missing port is 80 (443 for an https proxy, 1080 for SOCKS).
    // - bypassList: parseBypassList, for every address.
    // - autoDetect, autoConfigUrl: kept for the automatic configuration.
    // Its HTTP proxies answer a 407 with the user's own logon.
    static ProxyConfiguration fromInternetSettings(std::string_view manualProxy, std::string_view bypassList,
                                                   bool autoDetect, std::string_view autoConfigUrl);

    // The proxy environment of Unix programs: http_proxy for http addresses,
    // https_proxy for https ones, all_proxy for both when their own is empty,
    // no_proxy (parseNoProxy) for the addresses that go direct. A value is a
    // proxy URL, "[scheme://][user[:password]@]host[:port][/]", its scheme
    // (http, https, socks4, socks5, ...) kept; without one it is the classic
    // host:port form. Percent-encoded credentials are decoded.
    static ProxyConfiguration fromEnvironment(std::string_view httpProxy, std::string_view httpsProxy,
                                              std::string_view allProxy, std::string_view noProxy);

    // The manual proxy for an address; nothing when it is asked directly (it
    // is bypassed, or no proxy serves its scheme) or cannot be read.
    std::optional<ProxyServer> manualProxyFor(const std::string& url) const;
    // Whether the bypass list names the address.
    bool bypasses(const std::string& url) const;
    // Every distinct manual proxy server that serves http or https addresses.
    std::vector<ProxyServer> manualServers() const;

    bool autoDetect() const { return autoDetect_; }
    const std::string& autoConfigUrl() const { return autoConfigUrl_; }
    // Whether an automatic configuration (detected or at an address) is set.
    bool hasAutomaticConfiguration() const { return autoDetect_ || !autoConfigUrl_.empty(); }
    // Whether its proxies answer a 407 with the user's own logon.
    bool usesLogonCredentials() const { return logonCredentials_; }

private:
    // The server an address of that scheme goes through, bypass aside.
    std::optional<ProxyServer> serverForScheme(const std::string& scheme) const;

    std::map<std::string, ProxyServer> perScheme_;  // "http", "https"
    std::optional<ProxyServer> everyScheme_;        // plain text, untagged entry, all_proxy
    std::optional<ProxyServer> socks_;              // "socks=": schemes without their own
    std::vector<BypassRule> bypass_;
    bool autoDetect_ = false;
    std::string autoConfigUrl_;
    bool logonCredentials_ = false;
};

}  // namespace veltrano

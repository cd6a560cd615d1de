#include "exchange/proxy_configuration.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "transport/curl_handles.h"

namespace veltrano {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    // A text of blanks gives an empty view. Without this check substr would throw, as its start
    // would be npos.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The non-empty pieces of a text between any of the separators.
std::vector<std::string_view> tokens(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    size_t at = 0;
    while (at < text.size()) {
        // After the last separator the search gives npos, which min turns into the end of the
        // text. For "a;;b" the pieces end at 1, 2 and 4; the middle one is empty and is skipped.
        const size_t end = std::min(text.find_first_of(separators, at), text.size());
        if (end > at) pieces.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return pieces;
}

bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

long portNumber(std::string_view digits) {
    long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size() && value > 0 && value < 65536 ? value
                                                                                                      : -1;
}

// Splits "host[:port]" ("[v6]:port" too): the host, and the port text when
// one follows (digits only, else the whole text is the host).
std::pair<std::string_view, std::string_view> hostAndPort(std::string_view text) {
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close != std::string_view::npos) {
            const std::string_view rest = text.substr(close + 1);
            if (rest.starts_with(':') && isDigits(rest.substr(1)))
                return {text.substr(0, close + 1), rest.substr(1)};
            return {text.substr(0, close + 1), {}};
        }
    }
    const size_t colon = text.rfind(':');
    // A bare IPv6 address has several colons and no port.
    if (colon == std::string_view::npos || text.find(':') != colon || !isDigits(text.substr(colon + 1)))
        return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// "scheme://rest": the scheme in lower case and the rest; no scheme: empty.
std::pair<std::string, std::string_view> schemeAndRest(std::string_view text) {
    const size_t separator = text.find("://");
    if (separator == std::string_view::npos) return {{}, text};
    // The rest is still a view into the caller's text and must not outlive it; the scheme is a
    // string of its own because its case changes.
    return {lowerCase(text.substr(0, separator)), text.substr(separator + 3)};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX sequences as bytes; anything else, a stray "%" included, as it stands.
std::string percentDecoded(std::string_view text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "%4" at the end stays as it is. "%2F" gives 2
        // * 16 + 15 = 47, which is "/".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

// Any scheme other than https and the socks family, an unknown one included, gets 80.
std::string defaultPortOf(const std::string& scheme) {
    if (scheme.starts_with("socks")) return "1080";
    if (scheme == "https") return "443";
    return "80";
}

// One entry of the Windows forms: "[scheme://]host[:port]", a missing port
// filled in as WinHTTP does. `impliedScheme` when the entry names none.
std::optional<ProxyServer> serverEntry(std::string_view entry, const std::string& impliedScheme) {
    auto [scheme, rest] = schemeAndRest(entry);
    if (scheme.empty()) scheme = impliedScheme;
    // Windows' "socks" is SOCKS version 4.
    if (scheme == "socks") scheme = "socks4";
    // The path has to go before the split: hostAndPort accepts only digits as a port and would
    // take "proxy:8080/" as a host.
    rest = rest.substr(0, rest.find('/'));
    const auto [host, port] = hostAndPort(rest);
    if (host.empty()) return std::nullopt;
    ProxyServer server;
    server.scheme = scheme;
    server.host = std::string(host);
    server.port = port.empty() ? defaultPortOf(scheme) : std::string(port);
    return server;
}

// A proxy URL of the environment: "[scheme://][user[:password]@]host[:port][/...]".
std::optional<ProxyServer> proxyUrl(std::string_view value) {
    value = trimmed(value);
    if (value.empty()) return std::nullopt;
    auto [scheme, rest] = schemeAndRest(value);
    ProxyServer server;
    server.scheme = scheme;
    // The last "@" ends the credentials, even when a password holds an
    // unescaped "/" or "@".
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = rest.substr(0, at);
        // The first colon ends the user name, so a password may hold further ones. Decoding comes
        // after the split, which keeps an escaped colon or "@" inside its field:
        // "user:p%40ss@proxy:3128" gives "user", "p@ss", "proxy" and "3128".
        const size_t colon = credentials.find(':');
        server.userName = percentDecoded(credentials.substr(0, colon));
        if (colon != std::string_view::npos) server.password = percentDecoded(credentials.substr(colon + 1));
        rest.remove_prefix(at + 1);
    }
    // Only now does a "/" surely start a path; before the credentials were removed it could have
    // belonged to the password.
    rest = rest.substr(0, rest.find('/'));
    const auto [host, port] = hostAndPort(rest);
    if (host.empty()) return std::nullopt;
    server.host = std::string(host);
    // A missing port stays empty here, as does a missing scheme, whereas serverEntry fills in
    // both.
    server.port = std::string(port);
    return server;
}

// "a.b.c.d" or an IPv6 address (brackets allowed) as bytes.
bool parseAddress(std::string_view text, bool& ipv6, std::array<uint8_t, 16>& bytes) {
    if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
    bytes.fill(0);
    if (text.find(':') == std::string_view::npos) {
        const std::vector<std::string_view> parts = tokens(text, ".");
        if (parts.size() != 4 || text.front() == '.' || text.back() == '.' ||
            text.find("..") != std::string_view::npos)
            return false;
        for (size_t i = 0; i < 4; ++i) {
            unsigned value = 0;
            const auto [end, error] =
                std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), value);
            if (error != std::errc() || end != parts[i].data() + parts[i].size() || value > 255) return false;
            bytes[i] = static_cast<uint8_t>(value);
        }
        ipv6 = false;
        return true;
    }
    // IPv6: groups of up to four hex digits, one "::" for the zeros left out.
    const size_t gap = text.find("::");
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return false;
    const auto readGroups = [](std::string_view part, std::vector<uint16_t>& groups) {
        if (part.empty()) return true;
        for (const std::string_view group : tokens(part, ":")) {
            if (group.size() > 4) return false;
            unsigned value = 0;
            const auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
            if (error != std::errc() || end != group.data() + group.size()) return false;
            groups.push_back(static_cast<uint16_t>(value));
        }
        return part.front() != ':' && part.back() != ':' && part.find("::") == std::string_view::npos;
    };
    std::vector<uint16_t> head, tail;
    if (gap == std::string_view::npos) {
        if (!readGroups(text, head) || head.size() != 8) return false;
    } else {
        if (!readGroups(text.substr(0, gap), head) || !readGroups(text.substr(gap + 2), tail) ||
            head.size() + tail.size() > 7)
            return false;
    }
    for (size_t i = 0; i < head.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(head[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(head[i]);
    }
    for (size_t i = 0; i < tail.size(); ++i) {
        const size_t at = 16 - 2 * (tail.size() - i);
        bytes[at] = static_cast<uint8_t>(tail[i] >> 8);
        bytes[at + 1] = static_cast<uint8_t>(tail[i]);
    }
    ipv6 = true;
    return true;
}

// "*" stands for any text, everything else for itself.
bool globMatches(std::string_view pattern, std::string_view text) {
    // star is the position of the latest "*" and resume the place in the text where the pattern
    // after it was last tried.
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lets the latest "*" take one more character and tries again. With "*ab" on "aab",
            // the "b" meets the second "a", so p and t both go back to 1 and the match then
            // succeeds. Earlier stars need no second try.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern characters left over mean no match: the pattern has to cover the whole text, not a
    // part of it.
    return p == pattern.size();
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    // libcurl allocated this text; the owner frees it even when building the string throws.
    const std::unique_ptr<char, CurlTextFree> owned(text);
    return std::string(owned.get());
}

void addDistinct(std::vector<ProxyServer>& servers, const std::optional<ProxyServer>& server) {
    if (server && std::find(servers.begin(), servers.end(), *server) == servers.end())
        servers.push_back(*server);
}

}  // namespace

std::optional<RequestAddress> requestAddress(const std::string& url) {
    const std::unique_ptr<CURLU, CurlUrlCleanup> parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    const std::optional<std::string> scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
    const std::optional<std::string> host = urlPart(parsed.get(), CURLUPART_HOST);
    const std::optional<std::string> port = urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host) return std::nullopt;
    RequestAddress address;
    address.scheme = lowerCase(*scheme);
    address.host = lowerCase(*host);
    address.port = port ? std::max(0L, portNumber(*port)) : 0;
    return address;
}

bool BypassRule::matches(const RequestAddress& request) const {
    switch (kind) {
        case Kind::Everything:
            return true;
        case Kind::PlainNames:
            return !request.host.empty() && request.host.find('.') == std::string::npos &&
                   !request.host.starts_with('[');
        case Kind::HostPattern:
            if (!scheme.empty() && scheme != request.scheme) return false;
            if (port != 0 && port != request.port) return false;
            return globMatches(host, request.host);
        case Kind::Domain:
            return request.host == host ||
                   (request.host.size() > host.size() && request.host.ends_with(host) &&
                    request.host[request.host.size() - host.size() - 1] == '.');
        case Kind::Network: {
            bool requestIpv6 = false;
            std::array<uint8_t, 16> bytes{};
            if (!parseAddress(request.host, requestIpv6, bytes) || requestIpv6 != ipv6) return false;
            for (int bit = 0; bit < prefixLength; ++bit) {
                const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
                if ((bytes[static_cast<size_t>(bit / 8)] & mask) !=
                    (address[static_cast<size_t>(bit / 8)] & mask))
                    return false;
            }
            return true;
        }
    }
    return false;
}

std::vector<BypassRule> parseBypassList(std::string_view list) {
    std::vector<BypassRule> rules;
    for (const std::string_view entry : tokens(list, ";, \t\r\n")) {
        BypassRule rule;
        if (lowerCase(entry) == "<local>") {
            rule.kind = BypassRule::Kind::PlainNames;
            rules.push_back(rule);
            continue;
        }
        if (entry.starts_with('<')) continue;  // other browsers' own keywords
        auto [scheme, rest] = schemeAndRest(entry);
        rest = rest.substr(0, rest.find('/'));
        const auto [host, port] = hostAndPort(rest);
        if (host.empty()) continue;
        rule.kind = BypassRule::Kind::HostPattern;
        rule.scheme = scheme;
        rule.host = lowerCase(host);
        if (rule.host.starts_with('.')) rule.host.insert(0, "*");
        if (!port.empty()) {
            rule.port = portNumber(port);
            // A port out of range drops the entry. So does port 0, which would otherwise read as
            // any port and widen the rule.
            if (rule.port < 0) continue;
        }
        rules.push_back(rule);
    }
    return rules;
}

std::vector<BypassRule> parseNoProxy(std::string_view list) {
    std::vector<BypassRule> rules;
    for (std::string_view entry : tokens(list, ", \t\r\n")) {
        BypassRule rule;
        if (entry == "*") {
            rule.kind = BypassRule::Kind::Everything;
            rules.push_back(rule);
            continue;
        }
        const size_t slash = entry.find('/');
        const std::string_view address = entry.substr(0, slash);
        if (parseAddress(address, rule.ipv6, rule.address)) {
            const int bits = rule.ipv6 ? 128 : 32;
            rule.kind = BypassRule::Kind::Network;
            rule.prefixLength = bits;
            if (slash != std::string_view::npos) {
                const std::string_view length = entry.substr(slash + 1);
                const auto [end, error] =
                    std::from_chars(length.data(), length.data() + length.size(), rule.prefixLength);
                if (error != std::errc() || end != length.data() + length.size() || rule.prefixLength < 0 ||
                    rule.prefixLength > bits)
                    continue;
            }
            rules.push_back(rule);
            continue;
        }
        // "*.example.com", ".example.com" and "example.com" all end up as the same rule, which
        // unlike a bypass list pattern includes the domain itself.
        if (entry.starts_with("*.")) entry.remove_prefix(1);
        while (entry.starts_with('.')) entry.remove_prefix(1);
        if (entry.empty()) continue;
        rule.kind = BypassRule::Kind::Domain;
        rule.host = lowerCase(entry);
        rules.push_back(rule);
    }
    return rules;
}

std::vector<ProxyServer> proxiesFromList(std::string_view list, std::string_view scheme) {
    std::vector<ProxyServer> own;
    std::vector<ProxyServer> socks;
    for (const std::string_view entry : tokens(list, "; \t\r\n")) {
        if (lowerCase(entry) == "direct") break;
        const size_t equals = entry.find('=');
        const std::string tag =
            equals == std::string_view::npos ? std::string() : lowerCase(entry.substr(0, equals));
        const std::string_view value = equals == std::string_view::npos ? entry : entry.substr(equals + 1);
        if (tag == "socks") {
            if (const auto server = serverEntry(value, "socks4")) socks.push_back(*server);
        } else if (tag.empty() || tag == scheme) {
            if (const auto server = serverEntry(value, "http")) own.push_back(*server);
        }
    }
    own.insert(own.end(), socks.begin(), socks.end());
    return own;
}

ProxyConfiguration ProxyConfiguration::fromInternetSettings(std::string_view manualProxy,
                                                            std::string_view bypassList, bool autoDetect,
                                                            std::string_view autoConfigUrl) {
    ProxyConfiguration configuration;
    configuration.logonCredentials_ = true;
    configuration.autoDetect_ = autoDetect;
    configuration.autoConfigUrl_ = std::string(trimmed(autoConfigUrl));
    configuration.bypass_ = parseBypassList(bypassList);

    const std::string_view manual = trimmed(manualProxy);
    if (manual.find('=') == std::string_view::npos) {
        // This is intended: the classic reading of a plain text, split at its
        // first colon, whatever follows it.
        if (!manual.empty()) {
            const size_t colon = manual.find(':');
            ProxyServer server;
            server.host = std::string(manual.substr(0, colon));
            if (colon != std::string_view::npos) server.port = std::string(manual.substr(colon + 1));
            configuration.everyScheme_ = server;
        }
        return configuration;
    }
    for (const std::string_view entry : tokens(manual, "; \t\r\n")) {
        const size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (!configuration.everyScheme_) configuration.everyScheme_ = serverEntry(entry, "http");
            continue;
        }
        const std::string tag = lowerCase(entry.substr(0, equals));
        const std::string_view value = entry.substr(equals + 1);
        if (tag == "http" || tag == "https") {
            if (const auto server = serverEntry(value, "http"))
                configuration.perScheme_.emplace(tag, *server);
        } else if (tag == "socks") {
            if (!configuration.socks_) configuration.socks_ = serverEntry(value, "socks4");
        }
        // Other schemes (ftp=, gopher=) are no concern of the installer.
    }
    return configuration;
}

ProxyConfiguration ProxyConfiguration::fromEnvironment(std::string_view httpProxy,
                                                       std::string_view httpsProxy, std::string_view allProxy,
                                                       std::string_view noProxy) {
    ProxyConfiguration configuration;
    if (const auto server = proxyUrl(httpProxy)) configuration.perScheme_.emplace("http", *server);
    if (const auto server = proxyUrl(httpsProxy)) configuration.perScheme_.emplace("https", *server);
    configuration.everyScheme_ = proxyUrl(allProxy);
    configuration.bypass_ = parseNoProxy(noProxy);
    return configuration;
}

bool ProxyConfiguration::bypasses(const std::string& url) const {
    const std::optional<RequestAddress> address = requestAddress(url);
    if (!address) return false;
    return std::any_of(bypass_.begin(), bypass_.end(),
                       [&](const BypassRule& rule) { return rule.matches(*address); });
}

std::optional<ProxyServer> ProxyConfiguration::manualProxyFor(const std::string& url) const {
    const std::optional<RequestAddress> address = requestAddress(url);
    if (!address) return std::nullopt;
    // The rules are tested here too, so a caller that has not asked bypasses still gets no server
    // for a bypassed URL.
    for (const BypassRule& rule : bypass_)
        if (rule.matches(*address)) return std::nullopt;
    return serverForScheme(address->scheme);
}

std::optional<ProxyServer> ProxyConfiguration::serverForScheme(const std::string& scheme) const {
    // A scheme's own server comes first, then the one for every scheme, then SOCKS. With
    // "https=b:81;socks=c", https goes to b and http to c.
    if (const auto own = perScheme_.find(scheme); own != perScheme_.end()) return own->second;
    if (everyScheme_) return everyScheme_;
    return socks_;
}

std::vector<ProxyServer> ProxyConfiguration::manualServers() const {
    // The installer asks http and https addresses only.
    std::vector<ProxyServer> servers;
    // A server that both schemes share is listed once.
    for (const char* scheme : {"http", "https"}) addDistinct(servers, serverForScheme(scheme));
    return servers;
}

}  // namespace veltrano

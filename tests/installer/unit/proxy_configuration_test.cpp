#include "exchange/proxy_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/proxy_settings.h"

namespace veltrano {
namespace {

// A route as the tables write it: "direct", or "scheme|host|port" with
// "|user|password" when there are credentials.
std::string route(const std::optional<ProxyServer>& server) {
    if (!server) return "direct";
    std::string text = server->scheme + "|" + server->host + "|" + server->port;
    if (!server->userName.empty() || !server->password.empty())
        text += "|" + server->userName + "|" + server->password;
    return text;
}

// The Windows Internet settings: the manual text per scheme and the bypass
// list, each address asked as the installer asks it.
TEST(ProxyConfiguration, InternetSettingsPerSchemeAndBypassList) {
    struct Case {
        const char* manual;
        const char* bypass;
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        // The classic text serves every scheme, split at its first colon.
        {"proxy:8080", "", "http://a.example/", "|proxy|8080"},
        {"proxy:8080", "", "https://a.example/", "|proxy|8080"},
        {" proxy:8080 ", "", "http://a.example/", "|proxy|8080"},
        {"proxy", "", "http://a.example/", "|proxy|"},
        {"http://proxy:8080", "", "http://a.example/", "|http|//proxy:8080"},
        {"", "", "http://a.example/", "direct"},
        // Per scheme, separated by ";" or blanks, tags in any case.
        {"http=proxy1:8080;https=proxy2:8443", "", "http://a.example/", "http|proxy1|8080"},
        {"http=proxy1:8080;https=proxy2:8443", "", "https://a.example/", "http|proxy2|8443"},
        {"http=proxy1:8080; https=proxy2:8443 ", "", "https://a.example/", "http|proxy2|8443"},
        {"http=proxy1:8080 https=proxy2:8443", "", "https://a.example/", "http|proxy2|8443"},
        {"HTTP=proxy1:8080", "", "http://a.example/", "http|proxy1|8080"},
        {"http=proxy1:8080", "", "https://a.example/", "direct"},
        {"http=;https=proxy2:8443", "", "http://a.example/", "direct"},
        {"ftp=ftp1:21;http=proxy1:8080", "", "http://a.example/", "http|proxy1|8080"},
        {"ftp=ftp1:21", "", "http://a.example/", "direct"},
        // A missing port is the proxy scheme's own; a scheme may be named.
        {"http=proxy1", "", "http://a.example/", "http|proxy1|80"},
        {"https=https://secure", "", "https://a.example/", "https|secure|443"},
        {"http=http://proxy1:3128/", "", "http://a.example/", "http|proxy1|3128"},
        {"http=[::1]:3128", "", "http://a.example/", "http|[::1]|3128"},
        // SOCKS serves the schemes without an entry of their own.
        {"http=proxy1:8080;socks=socks1:1080", "", "https://a.example/", "socks4|socks1|1080"},
        {"http=proxy1:8080;socks=socks1:1080", "", "http://a.example/", "http|proxy1|8080"},
        {"socks=socks1", "", "http://a.example/", "socks4|socks1|1080"},
        {"socks=socks5://socks1:9050", "", "https://a.example/", "socks5|socks1|9050"},
        // An untagged entry among tagged ones serves the other schemes.
        {"proxy0:3128;https=proxy2:8443", "", "http://a.example/", "http|proxy0|3128"},
        {"proxy0:3128;https=proxy2:8443", "", "https://a.example/", "http|proxy2|8443"},

        // Bypass lists, separated by ";", "," or blanks.
        {"proxy:8080", "<local>", "http://intranet/", "direct"},
        {"proxy:8080", "<LOCAL>", "http://intranet:8080/x", "direct"},
        {"proxy:8080", "<local>", "http://a.example/", "|proxy|8080"},
        {"proxy:8080", "<local>", "http://[::1]:8080/", "|proxy|8080"},
        {"proxy:8080", "*.corp.example", "http://build.corp.example/", "direct"},
        {"proxy:8080", "*.corp.example", "http://a.b.corp.example/f", "direct"},
        {"proxy:8080", "*.corp.example", "http://corp.example/", "|proxy|8080"},
        {"proxy:8080", "*.corp.example", "http://a.corp.example.evil/", "|proxy|8080"},
        {"proxy:8080", "*.CORP.example", "http://Build.Corp.Example/", "direct"},
        {"proxy:8080", ".corp.example", "http://a.corp.example/", "direct"},
        {"proxy:8080", "10.*", "http://10.1.2.3:8080/", "direct"},
        {"proxy:8080", "10.*", "http://110.1.2.3/", "|proxy|8080"},
        {"proxy:8080", "127.0.0.1", "http://127.0.0.1:1234/files/a", "direct"},
        {"proxy:8080", "<local>; *.corp.example 10.*", "http://intranet/", "direct"},
        {"proxy:8080", "<local>; *.corp.example 10.*", "https://x.corp.example/", "direct"},
        {"proxy:8080", "<local>; *.corp.example 10.*", "http://10.0.0.7/", "direct"},
        {"proxy:8080", "<local>;*.corp.example,10.*", "http://a.example/", "|proxy|8080"},
        {"proxy:8080", "a.example", "http://a.example/", "direct"},
        {"proxy:8080", "a.example", "http://b.a.example/", "|proxy|8080"},
        // A scheme or a port narrows an entry.
        {"proxy:8080", "https://*.corp.example", "https://a.corp.example/", "direct"},
        {"proxy:8080", "https://*.corp.example", "http://a.corp.example/", "|proxy|8080"},
        {"proxy:8080", "*.corp.example:8080", "http://a.corp.example:8080/", "direct"},
        {"proxy:8080", "*.corp.example:8080", "http://a.corp.example/", "|proxy|8080"},
        // The list holds for every route: per scheme and SOCKS alike.
        {"http=proxy1:8080;socks=socks1:1080", "*.corp.example", "https://a.corp.example/", "direct"},
    };
    for (const Case& c : cases) {
        const ProxyConfiguration configuration =
            ProxyConfiguration::fromInternetSettings(c.manual, c.bypass, false, "");
        EXPECT_EQ(route(configuration.manualProxyFor(c.url)), c.expected)
            << "proxy \"" << c.manual << "\", bypass \"" << c.bypass << "\", " << c.url;
    }
}

// The environment of Unix programs, read as libcurl reads it.
TEST(ProxyConfiguration, EnvironmentVariablesAndNoProxy) {
    struct Case {
        const char* httpProxy;
        const char* httpsProxy;
        const char* allProxy;
        const char* noProxy;
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"http://proxy:3128", "", "", "", "http://a.example/", "http|proxy|3128"},
        {"http://proxy:3128", "", "", "", "https://a.example/", "direct"},
        {"", "http://sproxy:3129", "", "", "https://a.example/", "http|sproxy|3129"},
        {"", "http://sproxy:3129", "", "", "http://a.example/", "direct"},
        {"", "", "socks5h://s:1080", "", "http://a.example/", "socks5h|s|1080"},
        {"", "", "socks5h://s:1080", "", "https://a.example/", "socks5h|s|1080"},
        {"http://proxy:3128", "", "socks5://s:1080", "", "http://a.example/", "http|proxy|3128"},
        {"http://proxy:3128", "", "socks5://s:1080", "", "https://a.example/", "socks5|s|1080"},
        {"https://proxy:443", "", "", "", "http://a.example/", "https|proxy|443"},
        // Without a scheme, the classic form; without a port, libcurl's.
        {"proxy.local:8080", "", "", "", "http://a.example/", "|proxy.local|8080"},
        {"proxy.local", "", "", "", "http://a.example/", "|proxy.local|"},
        {"http://proxy.local:8080/some/path", "", "", "", "http://a.example/", "http|proxy.local|8080"},
        {"http://[::1]:3128", "", "", "", "http://a.example/", "http|[::1]|3128"},
        {" ", "", "", "", "http://a.example/", "direct"},
        // Credentials, decoded; the last "@" ends them.
        {"http://user:secret@proxy.local:8080/", "", "", "", "http://a.example/",
         "http|proxy.local|8080|user|secret"},
        {"http://us%40er:p%3As%25s@proxy:8080", "", "", "", "http://a.example/",
         "http|proxy|8080|us@er|p:s%s"},
        {"user:se/cr@et@proxy.local:8080", "", "", "", "http://a.example/",
         "|proxy.local|8080|user|se/cr@et"},
        {"http://user@proxy:8080", "", "", "", "http://a.example/", "http|proxy|8080|user|"},
        {"http://bad%zzname:pw@proxy:8080", "", "", "", "http://a.example/", "http|proxy|8080|bad%zzname|pw"},
        // no_proxy: domains with every name under them, addresses, ranges.
        {"http://p:1", "", "", "example.com", "http://example.com/", "direct"},
        {"http://p:1", "", "", "example.com", "http://www.example.com:8080/", "direct"},
        {"http://p:1", "", "", "example.com", "http://notexample.com/", "http|p|1"},
        {"http://p:1", "", "", ".example.com", "http://www.example.com/", "direct"},
        {"http://p:1", "", "", "*.example.com", "http://www.example.com/", "direct"},
        {"http://p:1", "", "", "EXAMPLE.com", "http://Www.Example.COM/", "direct"},
        {"http://p:1", "", "", "a.example, b.example", "http://b.example/", "direct"},
        {"http://p:1", "", "", "a.example b.example", "http://c.example/", "http|p|1"},
        {"http://p:1", "", "", "*", "http://anything.example/", "direct"},
        {"http://p:1", "", "", "10.0.0.0/8", "http://10.2.3.4:8080/", "direct"},
        {"http://p:1", "", "", "10.0.0.0/8", "http://11.0.0.1/", "http|p|1"},
        {"http://p:1", "", "", "192.168.1.5", "http://192.168.1.5/", "direct"},
        {"http://p:1", "", "", "192.168.1.5", "http://192.168.1.50/", "http|p|1"},
        {"http://p:1", "", "", "192.168.1.0/33", "http://192.168.1.5/", "http|p|1"},
        {"http://p:1", "", "", "::1", "http://[::1]:8080/", "direct"},
        {"http://p:1", "", "", "[::1]", "http://[::1]/", "direct"},
        {"http://p:1", "", "", "fd00::/8", "http://[fd12:3456::1]/", "direct"},
        {"http://p:1", "", "", "fd00::/8", "http://[fe80::1]/", "http|p|1"},
        {"", "https://s:443", "", "127.0.0.1", "https://127.0.0.1:4443/", "direct"},
    };
    for (const Case& c : cases) {
        const ProxyConfiguration configuration =
            ProxyConfiguration::fromEnvironment(c.httpProxy, c.httpsProxy, c.allProxy, c.noProxy);
        EXPECT_EQ(route(configuration.manualProxyFor(c.url)), c.expected)
            << "http_proxy \"" << c.httpProxy << "\", https_proxy \"" << c.httpsProxy << "\", all_proxy \""
            << c.allProxy << "\", no_proxy \"" << c.noProxy << "\", " << c.url;
        EXPECT_FALSE(configuration.usesLogonCredentials());
        EXPECT_FALSE(configuration.hasAutomaticConfiguration());
    }
}

// What WinHTTP's resolver answers for an address of a scheme.
TEST(ProxyConfiguration, ResolverListsInOrder) {
    struct Case {
        const char* list;
        const char* scheme;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"127.0.0.1:3128", "http", {"http|127.0.0.1|3128"}},
        {"p1:8080;p2:8081", "https", {"http|p1|8080", "http|p2|8081"}},
        {"p1:8080 p2:8081", "http", {"http|p1|8080", "http|p2|8081"}},
        {"p1", "http", {"http|p1|80"}},
        {"http=p1:8080;https=p2:8443", "https", {"http|p2|8443"}},
        {"socks=s1:1080;http=p1:8080", "http", {"http|p1|8080", "socks4|s1|1080"}},
        {"socks=s1", "https", {"socks4|s1|1080"}},
        {"", "http", {}},
        {"DIRECT", "http", {}},
        {"p1:8080;DIRECT", "http", {"http|p1|8080"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> routes;
        for (const ProxyServer& server : proxiesFromList(c.list, c.scheme)) routes.push_back(route(server));
        EXPECT_EQ(routes, c.expected) << "\"" << c.list << "\" for " << c.scheme;
    }
}

TEST(ProxyConfiguration, ManualServersAreTheDistinctOnesInUse) {
    const auto servers = [](const ProxyConfiguration& configuration) {
        std::vector<std::string> routes;
        for (const ProxyServer& server : configuration.manualServers()) routes.push_back(route(server));
        return routes;
    };
    EXPECT_THAT(servers(ProxyConfiguration::fromInternetSettings("proxy:8080", "", false, "")),
                ::testing::ElementsAre("|proxy|8080"));
    EXPECT_THAT(servers(ProxyConfiguration::fromInternetSettings("http=p:1;https=p:1", "", false, "")),
                ::testing::ElementsAre("http|p|1"));
    // SOCKS is no one's here: both schemes have their own.
    EXPECT_THAT(
        servers(ProxyConfiguration::fromInternetSettings("http=p:1;https=q:2;socks=s:3", "", false, "")),
        ::testing::ElementsAre("http|p|1", "http|q|2"));
    EXPECT_THAT(servers(ProxyConfiguration::fromEnvironment("http://p:1", "", "socks5://s:3", "")),
                ::testing::ElementsAre("http|p|1", "socks5|s|3"));
    EXPECT_THAT(servers(ProxyConfiguration::fromInternetSettings("", "<local>", true, "http://pac/")),
                ::testing::IsEmpty());

    const ProxyConfiguration automatic =
        ProxyConfiguration::fromInternetSettings("", "", false, " http://127.0.0.1:8/proxy.pac ");
    EXPECT_TRUE(automatic.hasAutomaticConfiguration());
    EXPECT_FALSE(automatic.autoDetect());
    EXPECT_EQ(automatic.autoConfigUrl(), "http://127.0.0.1:8/proxy.pac");
    EXPECT_TRUE(automatic.usesLogonCredentials());
    EXPECT_TRUE(ProxyConfiguration::fromInternetSettings("", "", true, "").hasAutomaticConfiguration());
}

TEST(ProxyConfiguration, AddressesAsLibcurlReadsThem) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        long port;
    };
    const Case cases[] = {
        {"http://Example.COM/a", "http", "example.com", 80},
        {"https://example.com/a", "https", "example.com", 443},
        {"HTTP://127.0.0.1:8080/files/x.exe", "http", "127.0.0.1", 8080},
        {"http://[::1]:3128/", "http", "[::1]", 3128},
    };
    for (const Case& c : cases) {
        const std::optional<RequestAddress> address = requestAddress(c.url);
        ASSERT_TRUE(address) << c.url;
        EXPECT_EQ(address->scheme, c.scheme) << c.url;
        EXPECT_EQ(address->host, c.host) << c.url;
        EXPECT_EQ(address->port, c.port) << c.url;
    }
    EXPECT_FALSE(requestAddress("http://"));
    // An address that cannot be read goes direct: its request fails anyway.
    EXPECT_EQ(
        route(ProxyConfiguration::fromInternetSettings("proxy:8080", "", false, "").manualProxyFor("::")),
        "direct");
}

// What libcurl is told: the classic host:port as the texts stand, a scheme in
// front when there is one.
TEST(ProxySettings, ProxyText) {
    struct Case {
        const char* scheme;
        const char* host;
        const char* port;
        const char* expected;
    };
    const Case cases[] = {
        {"", "10.0.0.1", "3128", "10.0.0.1:3128"},
        {"", "proxy", "", "proxy:"},
        {"", "", "8080", ""},
        {"socks5", "s", "1080", "socks5://s:1080"},
        {"http", "[::1]", "3128", "http://[::1]:3128"},
    };
    for (const Case& c : cases) {
        ProxySettings proxy;
        proxy.scheme = c.scheme;
        proxy.host = c.host;
        proxy.port = c.port;
        proxy.userName = "never";
        proxy.password = "shown";
        EXPECT_EQ(proxyText(proxy), c.expected);
    }
}

}  // namespace
}  // namespace veltrano

// The user's Internet settings as the installer reads them on Windows, and
// WinHTTP's resolver for their automatic configuration (a PAC file served on
// loopback), under Wine.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <windows.h>

#include <optional>
#include <string>
#include <thread>

#include "internet_settings.h"
#include "platform/user_proxy_configuration.h"

namespace veltrano::platform {
namespace {

using test::InternetSettings;
using test::ScopedInternetSettings;

TEST(ProxyWin32, InternetSettingsAsWinHttpReportsThem) {
    struct Case {
        InternetSettings settings;
        std::string manualProxy;
        std::string bypassList;
        std::string autoConfigUrl;
        bool autoDetect;
    };
    const Case cases[] = {
        {{"127.0.0.1:3128", "", "", false}, "127.0.0.1:3128", "", "", false},
        {{"http=127.0.0.1:3128;https=127.0.0.1:3129;socks=127.0.0.1:1080", "<local>;*.corp.example;10.*", "",
          false},
         "http=127.0.0.1:3128;https=127.0.0.1:3129;socks=127.0.0.1:1080",
         "<local>;*.corp.example;10.*",
         "",
         false},
        {{"", "", "http://127.0.0.1:8/proxy.pac", true}, "", "", "http://127.0.0.1:8/proxy.pac", true},
        {{"", "", "", false}, "", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.proxyServer + " | " + c.settings.proxyOverride + " | " +
                     c.settings.autoConfigUrl);
        const ScopedInternetSettings scoped(c.settings);
        const UserProxyConfiguration configuration = userProxyConfiguration();
        EXPECT_EQ(configuration.source, UserProxyConfiguration::Source::InternetSettings);
        EXPECT_EQ(configuration.manualProxy, c.manualProxy);
        EXPECT_EQ(configuration.bypassList, c.bypassList);
        EXPECT_EQ(configuration.autoConfigUrl, c.autoConfigUrl);
        EXPECT_EQ(configuration.autoDetect, c.autoDetect);
    }
}

// A PAC file on loopback, evaluated by WinHTTP. Every address is an IP
// literal: nothing is looked up on any network.
TEST(ProxyWin32, AutomaticConfigurationThroughWinHttp) {
    httplib::Server server;
    server.Get("/proxy.pac", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"(function FindProxyForURL(url, host) {
    if (host == "127.0.0.2") return "DIRECT";
    if (url.substring(0, 6) == "https:") return "PROXY 127.0.0.1:3129";
    return "PROXY 127.0.0.1:3128; DIRECT";
})",
                             "application/x-ns-proxy-autoconfig");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string pac = "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac";

    AutomaticProxyResolver resolver(false, pac);
    EXPECT_EQ(resolver.proxiesFor("http://127.0.0.3:8080/files/a.exe"),
              std::optional<std::string>("127.0.0.1:3128"));
    EXPECT_EQ(resolver.proxiesFor("https://127.0.0.3/files/a.exe"),
              std::optional<std::string>("127.0.0.1:3129"));
    EXPECT_EQ(resolver.proxiesFor("http://127.0.0.2/"), std::optional<std::string>(""));

    // A configuration that cannot be fetched is a failure, which means direct.
    AutomaticProxyResolver missing(false, "http://127.0.0.1:" + std::to_string(port) + "/missing.pac");
    EXPECT_EQ(missing.proxiesFor("http://127.0.0.3/"), std::nullopt);
    AutomaticProxyResolver none(false, "");
    EXPECT_EQ(none.proxiesFor("http://127.0.0.3/"), std::nullopt);

    server.stop();
    serving.join();
}

// What answers a proxy's 407 with the user's own logon: libcurl signs in
// through Windows' SSPI, with Negotiate and NTLM.
TEST(ProxyWin32, LibcurlSignsInWithTheLogonThroughSspi) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    EXPECT_TRUE(info->features & CURL_VERSION_SSPI);
    EXPECT_TRUE(info->features & CURL_VERSION_SPNEGO);
    EXPECT_TRUE(info->features & CURL_VERSION_NTLM);
    // Nothing but HTTP and HTTPS.
    std::string protocols;
    for (const char* const* protocol = info->protocols; *protocol; ++protocol)
        protocols += std::string(*protocol) + " ";
    EXPECT_EQ(protocols, "http https ");
}

}  // namespace
}  // namespace veltrano::platform

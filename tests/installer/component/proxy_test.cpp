// Proxies between the installer and its servers, all real and on loopback:
// squid with and without signing in, a proxy that is not there, the probe
// server. What a request offers a proxy, what it reports of a refusal, which
// way the proxy decision sends each address, and the ranged transfers of a
// download that go through a proxy per address.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloader/downloader.h"
#include "exchange/http_request.h"
#include "exchange/proxy_choice.h"
#include "support/diagnostic_log.h"
#include "support/text.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/loopback_port.h"
#include "testsupport/servers/published_server.h"
#include "testsupport/servers/range_server.h"
#include "testsupport/servers/squid_proxy.h"
#include "testsupport/servers/test_authority.h"
#include "transport/connection_policy.h"
#include "transport/proxy_scheme_memory.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpTestServer;
using test::RangeServer;
using test::SquidProxy;
using test::SquidRequest;
using test::TempDir;
using test::TestAuthority;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Authentication = SquidProxy::Authentication;

// The settings a user's configuration gives for squid, signed in or not.
ProxySettings through(const SquidProxy& squid, const std::string& user = "",
                      const std::string& password = "") {
    ProxySettings proxy;
    proxy.mode = ProxySettings::kManual;
    proxy.host = squid.host();
    proxy.port = squid.port();
    proxy.userName = user;
    proxy.password = password;
    return proxy;
}

// A loopback address where nothing listens, in the host:port form the proxy configurations take. A
// test asks once and keeps the string, since a second call may give another port.
std::string deadProxy() { return "127.0.0.1:" + std::to_string(test::unusedLoopbackPort()); }

// GoogleTest builds a new fixture for each test, so both servers start with no requests counted
// and the directory is empty. Within one test the counts add up over its cases.
class ProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::prepareHttpClientForLoopbackTests(); }
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test has to ask for squid
        // again.
        if (!SquidProxy::available()) GTEST_SKIP() << "needs squid (scripts/install-deps)";
        // The two servers answer with different text, so a body that reads "from the target" can't
        // have come from the probe server.
        target.setReply(200, "from the target");
        probe.setReply(200, "probe");
    }

    TempDir dir;
    HttpTestServer target;
    HttpTestServer probe;
};

// A request offers the proxy its credentials in whatever scheme the proxy
// asks for, and says when the proxy refused it, for a plain request (the 407
// is the answer) and for a tunnel to an https address alike.
TEST_F(ProxyTest, RequestsSignInAsTheProxyAsksAndReportARefusal) {
    TestAuthority authority(dir / "authority");
    test::TlsNginx tls(authority, R"(location = /reply { default_type text/plain; return 200 "over tls"; })",
                       dir / "nginx");
    trustOnlyTestAuthorities(authority.caFile().string());
    struct Case {
        Authentication authentication;
        const char* user;
        const char* password;
        bool logonCredentials;
        bool https;
        int result;
        bool refused;
    };
    const char* kUser = SquidProxy::kUser;
    const char* kPassword = SquidProxy::kPassword;
    const Case cases[] = {
        {Authentication::None, "", "", false, false, CURLE_OK, false},
        {Authentication::None, "", "", false, true, CURLE_OK, false},
        {Authentication::Basic, kUser, kPassword, false, false, CURLE_OK, false},
        {Authentication::Basic, kUser, kPassword, false, true, CURLE_OK, false},
        {Authentication::Digest, kUser, kPassword, false, false, CURLE_OK, false},
        {Authentication::Digest, kUser, kPassword, false, true, CURLE_OK, false},
        {Authentication::Ntlm, kUser, kPassword, false, false, CURLE_OK, false},
        {Authentication::Ntlm, kUser, kPassword, false, true, CURLE_OK, false},
        // Refused: the 407 is the answer of a plain request ...
        {Authentication::Basic, "", "", false, false, CURLE_OK, true},
        {Authentication::Basic, kUser, "wrong", false, false, CURLE_OK, true},
        {Authentication::Digest, kUser, "wrong", false, false, CURLE_OK, true},
        // ... and a failure of a tunnel.
        {Authentication::Basic, kUser, "wrong", false, true, -1, true},
        {Authentication::Digest, "", "", false, true, -1, true},
        // The user's logon is offered as Negotiate or NTLM only, never as Basic.
        {Authentication::Basic, "", "", true, false, CURLE_OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << static_cast<int>(c.authentication) << " as \"" << c.user << ":" << c.password << "\""
                     << (c.logonCredentials ? " with the logon" : "") << (c.https ? " over https" : ""));
        const SquidProxy squid(c.authentication);
        ProxySettings proxy = through(squid, c.user, c.password);
        proxy.logonCredentials = c.logonCredentials;
        const std::string url = c.https ? tls.baseUrl() + "/reply" : target.url("/reply");
        ResponseBody body;
        std::string errorText;
        HttpRequestReport report;
        report.proxyRefused = !c.refused;
        const int result = httpRequest(url, {}, proxy, body, errorText, {}, {}, &report);
        if (c.result == -1) {
            EXPECT_NE(result, CURLE_OK);
        } else {
            EXPECT_EQ(result, c.result) << errorText;
        }
        EXPECT_EQ(report.proxyRefused, c.refused);
        if (!c.refused) {
            EXPECT_EQ(body.text, c.https ? "over tls" : "from the target");
        }
        // squid logs a tunnel once it is closed.
        const std::string method = c.https ? "CONNECT" : "GET", status = c.refused ? "407" : "200";
        EXPECT_TRUE(squid.waitForRequests([&](const std::vector<SquidRequest>& requests) {
            return !requests.empty() && requests.back().method == method && requests.back().status == status;
        })) << (squid.requests().empty()
                    ? "nothing logged"
                    : squid.requests().back().method + " " + squid.requests().back().status);
        // Offered as Basic, an empty logon would show as a second attempt.
        if (c.logonCredentials) {
            EXPECT_EQ(squid.requests().size(), 1u);
        }
    }
    trustOnlyTestAuthorities("");
}

// Once a proxy has asked for credentials, every later request of the run
// offers them at once: a download's ranges are asked once each, not once
// without credentials and once with them. A download through a proxy not yet
// heard from pays the 407 once per connection at most.
TEST_F(ProxyTest, AfterTheFirst407EveryRequestSignsInAtOnce) {
    constexpr int32_t kBlock = 4096;
    constexpr int32_t kWorkers = 4;
    const std::string content = test::pseudoRandomBytes(40 * kBlock + 5);
    RangeServer mirror(content, "/file");
    const SquidProxy squid(Authentication::Basic);
    const ProxySettings proxy = through(squid, SquidProxy::kUser, SquidProxy::kPassword);
    forgetProxySchemes();
    const auto refusals = [&] {
        int count = 0;
        for (const SquidRequest& request : squid.requests()) count += request.status == "407";
        return count;
    };
    const auto download = [&] {
        fs::remove(dir / "installer.exe");
        fs::remove(dir / "state.txt");
        Downloader downloader;
        downloader.reset();
        downloader.setJob(test::downloadJob(content, kBlock,
                                            {.fileUrl = "/file",
                                             .servers = {mirror.baseUrl()},
                                             .destination = dir / "installer.exe",
                                             .workers = kWorkers}));
        downloader.setStateFilePath(utf8ToUtf16((dir / "state.txt").string()));
        downloader.setProxySettings(proxy);
        downloader.beginDownload();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (downloader.isDownloading()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download did not end";
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(downloader.job().isComplete());
        EXPECT_EQ(test::readFile(dir / "installer.exe"), content);
    };
    const auto served = [&](int count) {
        return squid.waitForRequests([&](const std::vector<SquidRequest>& requests) {
            int done = 0;
            for (const SquidRequest& request : requests) done += request.status != "407";
            return done >= count;
        });
    };

    // A proxy not yet heard from: each connection learns on its first request.
    download();
    const int firstRanges = mirror.requestCount();
    ASSERT_TRUE(served(firstRanges));
    EXPECT_GE(refusals(), 1);
    EXPECT_LE(refusals(), kWorkers);

    // Afterwards: no 407 at all, for a download and a plain request alike.
    const int refusalsBefore = refusals();
    download();
    ResponseBody body;
    std::string errorText;
    EXPECT_EQ(httpRequest(target.url("/reply"), {}, proxy, body, errorText, {}, {}, nullptr), CURLE_OK)
        << errorText;
    EXPECT_EQ(body.text, "from the target");
    ASSERT_TRUE(served(mirror.requestCount() + 1));
    EXPECT_EQ(refusals(), refusalsBefore);
    forgetProxySchemes();
}

// Which way each address goes, and how often each proxy is probed.
TEST_F(ProxyTest, TheDecisionProbesEachProxyOnceAndLeavesAsideThoseThatDoNotAnswer) {
    const SquidProxy squid;
    const std::string live = squid.host() + ":" + squid.port();
    const std::string dead = deadProxy();
    const std::string http = target.url("/a"), https = "https://127.0.0.1:1/b";
    struct Case {
        const char* name;
        ProxyConfiguration configuration;
        std::optional<std::string> automatic;  // what the resolver says for every address
        std::string expectedHttp;              // proxy host:port, or "direct"
        std::string expectedHttps;
        int probesThroughSquid;
        size_t probesDirect;
    };
    const Case cases[] = {
        {"classic proxy that answers", ProxyConfiguration::fromInternetSettings(live, "", false, ""),
         std::nullopt, live, live, 1, 0},
        {"classic proxy that does not answer", ProxyConfiguration::fromInternetSettings(dead, "", false, ""),
         std::nullopt, "direct", "direct", 0, 0},
        {"no proxy: nothing is probed", ProxyConfiguration::fromInternetSettings("", "", false, ""),
         std::nullopt, "direct", "direct", 0, 0},
        {"per scheme, the https one not answering",
         ProxyConfiguration::fromInternetSettings("http=" + live + ";https=" + dead, "", false, ""),
         std::nullopt, live, "direct", 1, 0},
        {"bypassed by port",
         ProxyConfiguration::fromInternetSettings(live, "127.0.0.1:" + std::to_string(target.port()), false,
                                                  ""),
         std::nullopt, "direct", live, 1, 0},
        {"no_proxy", ProxyConfiguration::fromEnvironment("http://" + live, "", "", "127.0.0.1"), std::nullopt,
         "direct", "direct", 1, 0},
        {"automatic, first proxy dead",
         ProxyConfiguration::fromInternetSettings("", "", false, "http://pac/"), dead + ";" + live, live,
         live, 1, 0},
        {"automatic says DIRECT", ProxyConfiguration::fromInternetSettings("", "", true, ""), "", "direct",
         "direct", 0, 0},
        {"automatic configuration fails", ProxyConfiguration::fromInternetSettings("", "", true, ""),
         std::nullopt, "direct", "direct", 0, 0},
        {"manual proxy dead, automatic one answers",
         ProxyConfiguration::fromInternetSettings(dead, "", false, "http://pac/"), live, live, live, 1, 0},
        {"bypass holds for the automatic proxies too",
         ProxyConfiguration::fromInternetSettings("", "127.0.0.1:" + std::to_string(target.port()), false,
                                                  "http://pac/"),
         live, "direct", live, 1, 0},
    };
    int squidProbesBefore = 0;
    size_t directProbesBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int resolverQuestions = 0;
        ProxyChoice choice(c.configuration, probeAt(probe.url("/"), {}, {}), [&](const std::string&) {
            ++resolverQuestions;
            return c.automatic;
        });
        choice.probeManualProxies();
        const auto shown = [](const ProxySettings& proxy) {
            return proxy.host.empty() ? std::string("direct") : proxy.host + ":" + proxy.port;
        };
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(shown(choice.proxyFor(http)), c.expectedHttp);
            EXPECT_EQ(shown(choice.proxyFor(https)), c.expectedHttps);
        }
        EXPECT_LE(resolverQuestions, 2) << "each address is decided once";
        const auto probesThroughSquid = [&](const std::vector<SquidRequest>& requests) {
            int count = 0;
            for (const SquidRequest& request : requests) count += request.url == probe.url("/");
            return count;
        };
        // squid writes its line once the exchange is over, a moment later.
        squid.waitForRequests([&](const std::vector<SquidRequest>& requests) {
            return probesThroughSquid(requests) >= squidProbesBefore + c.probesThroughSquid;
        });
        const int squidProbes = probesThroughSquid(squid.requests());
        EXPECT_EQ(squidProbes - squidProbesBefore, c.probesThroughSquid);
        size_t directProbes = 0;
        for (const auto& request : probe.requests()) directProbes += request.header("Via").empty();
        EXPECT_EQ(directProbes - directProbesBefore, c.probesDirect);
        squidProbesBefore = squidProbes;
        directProbesBefore = directProbes;
    }
}

// What the decision writes to the diagnostic log names the proxies, never
// the credentials they were given.
TEST_F(ProxyTest, TheLogNamesProxiesWithoutTheirCredentials) {
    const SquidProxy squid(Authentication::Basic);
    const fs::path log = dir / "installer.log";
    DiagnosticLog::instance().open(utf8ToUtf16(log.string()));
    const std::string dead = deadProxy();
    ProxyChoice choice(ProxyConfiguration::fromEnvironment(
                           squid.url(SquidProxy::kUser, SquidProxy::kPassword),
                           "http://" + std::string(SquidProxy::kUser) + ":secret2@" + dead, "", ""),
                       probeAt(probe.url("/"), {}, {}));
    choice.probeManualProxies();
    EXPECT_EQ(choice.proxyFor(target.url("/")).userName, SquidProxy::kUser);
    DiagnosticLog::instance().open(utf8ToUtf16((dir / "other.log").string()));
    const std::string text = test::readFile(log);
    EXPECT_THAT(text, HasSubstr("proxy http://127.0.0.1:" + squid.port() + " answers the probe"));
    EXPECT_THAT(text, HasSubstr("proxy http://" + dead + " does not answer the probe"));
    EXPECT_THAT(text, Not(HasSubstr("s3cret")));
    EXPECT_THAT(text, Not(HasSubstr("secret2")));
    EXPECT_THAT(text, Not(HasSubstr(SquidProxy::kUser)));
}

// A download whose mirrors go different ways: the first through a proxy that
// refuses the installer, the second directly. The download moves on to the
// second mirror and completes; the refusal is known when it was the last
// attempt's cause, which is what the user is told of a failed download.
TEST_F(ProxyTest, EachMirrorGoesItsOwnWayAndARefusalIsKnown) {
    constexpr int32_t kBlock = 4096;
    const std::string content = test::pseudoRandomBytes(16 * kBlock + 5);
    RangeServer refused(content, "/file");
    RangeServer direct(content, "/file");
    RangeServer missing(content, "/file");
    missing.addRule(test::FaultRule::always(test::FaultAction::Status404));
    const SquidProxy squid(Authentication::Basic);
    struct Case {
        const char* name;
        std::vector<std::string> servers;
        bool complete;
        bool proxyRefused;
        std::vector<std::string> asked;  // the mirrors asked for their way, in order
    };
    const std::string missingServer = missing.baseUrl();
    const Case cases[] = {
        {"the proxy's mirror, then a direct one",
         {refused.baseUrl(), direct.baseUrl()},
         true,
         false,
         {refused.baseUrl(), direct.baseUrl()}},
        {"the proxy's mirror only", {refused.baseUrl()}, false, true, {refused.baseUrl()}},
        // Both fail, twice over: the last attempt's 404 is the cause.
        {"the proxy's mirror, then a direct one without the file",
         {refused.baseUrl(), missingServer},
         false,
         false,
         {refused.baseUrl(), missingServer, refused.baseUrl(), missingServer}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "installer.exe");
        fs::remove(dir / "state.txt");
        Downloader downloader;
        downloader.reset();
        downloader.setJob(test::downloadJob(
            content, kBlock,
            {.fileUrl = "/file", .servers = c.servers, .destination = dir / "installer.exe", .workers = 4}));
        downloader.setStateFilePath(utf8ToUtf16((dir / "state.txt").string()));
        const std::string refusedUrl = refused.baseUrl() + "/file";
        std::vector<std::string> asked;
        downloader.setProxySettings([&](const std::string& url) {
            asked.push_back(url);
            return url == refusedUrl ? through(squid) : ProxySettings{};
        });
        downloader.beginDownload();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (downloader.isDownloading()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download did not end";
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(downloader.job().isComplete(), c.complete);
        EXPECT_EQ(downloader.proxyRefused(), c.proxyRefused);
        std::vector<std::string> expectedAsked;
        for (const std::string& server : c.asked) expectedAsked.push_back(server + "/file");
        EXPECT_EQ(asked, expectedAsked);
    }
    EXPECT_EQ(refused.requestCount(), 0);
    EXPECT_GT(direct.requestCount(), 0);
    for (const SquidRequest& request : squid.requests()) EXPECT_EQ(request.status, "407");

    // The next download through a proxy that takes the installer knows of no refusal.
    const SquidProxy open;
    Downloader downloader;
    fs::remove(dir / "installer.exe");
    fs::remove(dir / "state.txt");
    downloader.reset();
    downloader.setJob(test::downloadJob(content, kBlock,
                                        {.fileUrl = "/file",
                                         .servers = {direct.baseUrl()},
                                         .destination = dir / "installer.exe",
                                         .workers = 4}));
    downloader.setStateFilePath(utf8ToUtf16((dir / "state.txt").string()));
    downloader.setProxySettings(through(open));
    downloader.beginDownload();
    while (downloader.isDownloading()) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(downloader.job().isComplete());
    EXPECT_FALSE(downloader.proxyRefused());
    EXPECT_FALSE(open.requests().empty());
}

}  // namespace
}  // namespace veltrano

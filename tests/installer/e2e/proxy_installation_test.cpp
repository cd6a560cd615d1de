// The installer behind a real proxy: squid on loopback, configured as a
// user's network has it (with and without signing in), named by the proxy
// environment variables. A tagged copy of the development installer runs on
// the console and installs through it, or says that the proxy refused it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/localised_texts.h"
#include "support/text.h"
#include "testsupport/fixtures/installer_fixture.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/range_server.h"
#include "testsupport/servers/squid_proxy.h"

namespace veltrano {
namespace {

using test::HttpTestServer;
using test::ProgramOptions;
using test::ProgramResult;
using test::RangeServer;
using test::SquidProxy;
using test::SquidRequest;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Authentication = SquidProxy::Authentication;

constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr int32_t kBlockSize = 16 * 1024;

const char* nameOf(Authentication authentication) {
    switch (authentication) {
        case Authentication::None:
            return "no sign-in";
        case Authentication::Basic:
            return "Basic";
        case Authentication::Digest:
            return "Digest";
        case Authentication::Ntlm:
            return "NTLM";
    }
    return "?";
}

// The notice a refusing proxy ends a run with.
std::string proxyNotice() {
    const LocalisedTexts english(0x0409);
    return "Error!\n" + utf16ToUtf8(english.text(kTextProxyRefused) + english.text(kTextWillClose)) + "\n";
}

class ProxyInstallationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(test::kDevInstaller))
            GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
        if (!SquidProxy::available()) GTEST_SKIP() << "needs squid (scripts/install-deps)";
        probe.setReply(200, "probe");
        record = work / "launch-record.txt";
        content = test::standInInstaller(record, 180 * 1024);
        installer = work / "setup.exe";
        test::writeTaggedCopy(installer, test::readFile(test::kDevInstaller), "partnerId=p7;programId=vs;");
        chmod(installer.c_str(), 0755);
    }

    // The console installer with these proxy variables (and no others), from
    // the start: nothing of an earlier run is left to resume.
    ProgramResult install(const std::map<std::string, std::string>& proxyVariables) {
        std::filesystem::remove(record);
        for (const auto& entry : std::filesystem::directory_iterator(tempFolder.path()))
            std::filesystem::remove_all(entry.path());
        ProgramOptions options =
            test::consoleInstallerOptions(tempFolder.path(), catalogue.hostPort(), probe.url("/"));
        for (const char* name : {"HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
            options.environment[name] = std::nullopt;
        for (const auto& [name, value] : proxyVariables) options.environment[name] = value;
        return test::runProgram(installer.string(), options, kRunLimit);
    }

    void serve(const std::string& mirrorUrl) {
        catalogue.setReply(200, test::distributionReply(content, kBlockSize, {mirrorUrl}));
    }

    bool launchedWhole() {
        const auto launch = test::waitForLaunch(record, std::chrono::seconds(20));
        return launch && launch->sha1 == test::sha1Text(content);
    }

    TempDir tempFolder;
    TempDir work;
    HttpTestServer probe;
    HttpTestServer catalogue;
    std::filesystem::path record;
    std::filesystem::path installer;
    std::string content;
};

// Every request of the run goes through the proxy, signed in as the proxy
// asks: squid's log shows the probe, the distribution request and a ranged
// transfer for every block, each with the account when it asked for one.
TEST_F(ProxyInstallationTest, InstallsThroughSquidSignedInAsItAsks) {
    RangeServer mirror(content, "/files/setup.exe");
    serve(mirror.baseUrl());
    const int blocks = static_cast<int>((content.size() + kBlockSize - 1) / kBlockSize);
    for (const Authentication authentication :
         {Authentication::None, Authentication::Basic, Authentication::Digest, Authentication::Ntlm}) {
        SCOPED_TRACE(nameOf(authentication));
        const SquidProxy squid(authentication);
        const bool signsIn = authentication != Authentication::None;
        const std::string proxyUrl =
            signsIn ? squid.url(SquidProxy::kUser, SquidProxy::kPassword) : squid.url();
        const int mirrorBefore = mirror.requestCount();
        const ProgramResult run = install({{"http_proxy", proxyUrl}});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(launchedWhole());
        // squid writes a line once its exchange is over: one for every range the mirror served.
        const int served = mirror.requestCount() - mirrorBefore;
        EXPECT_TRUE(squid.waitForRequests([&](const std::vector<SquidRequest>& requests) {
            return std::count_if(requests.begin(), requests.end(), [&](const SquidRequest& request) {
                       return request.url == mirror.baseUrl() + "/files/setup.exe";
                   }) >= served;
        }));

        const std::string expectedUser = signsIn ? SquidProxy::kUser : "-";
        int distributionRequests = 0, probes = 0, ranges = 0;
        for (const SquidRequest& request : squid.requests()) {
            // Refusals that ask for the sign-in come first; what passes is signed in.
            if (request.status == "407") continue;
            if (authentication == Authentication::Ntlm) {
                // squid's NTLM test helper names the account in its own way.
                EXPECT_THAT(request.user, HasSubstr(SquidProxy::kUser)) << request.url;
            } else {
                EXPECT_EQ(request.user, expectedUser) << request.url;
            }
            if (request.url == "http://" + catalogue.hostPort() + "/program_downloader.php") {
                EXPECT_EQ(request.status, "200");
                ++distributionRequests;
            } else if (request.url == probe.url("/")) {
                ++probes;
            } else if (request.url == mirror.baseUrl() + "/files/setup.exe") {
                EXPECT_EQ(request.status, "206");
                EXPECT_THAT(request.range, ::testing::StartsWith("bytes="));
                ++ranges;
            } else {
                ADD_FAILURE() << "unexpected request " << request.method << " " << request.url;
            }
        }
        EXPECT_EQ(probes, 1);
        EXPECT_EQ(distributionRequests, 1);
        EXPECT_GE(ranges, blocks);
    }
}

// A proxy that wants a sign-in the installer cannot give ends the run with
// the proxy's own notice, not a download error; nothing reaches the server.
TEST_F(ProxyInstallationTest, ARefusingProxyEndsTheRunWithItsNotice) {
    RangeServer mirror(content, "/files/setup.exe");
    serve(mirror.baseUrl());
    struct Case {
        Authentication authentication;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {Authentication::Basic, "", ""},
        {Authentication::Basic, SquidProxy::kUser, "wrong"},
        {Authentication::Basic, "stranger", SquidProxy::kPassword},
        {Authentication::Digest, "", ""},
        {Authentication::Digest, SquidProxy::kUser, "wrong"},
        {Authentication::Ntlm, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.authentication)) + " as \"" + c.user + "\"");
        const SquidProxy squid(c.authentication);
        const ProgramResult run = install({{"http_proxy", squid.url(c.user, c.password)}});
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_THAT(run.err, HasSubstr(proxyNotice()));
        EXPECT_FALSE(test::waitForLaunch(record, std::chrono::milliseconds(0)));
        EXPECT_TRUE(squid.waitForRequests([](const std::vector<SquidRequest>& requests) {
            return !requests.empty() && requests.back().url.ends_with("/program_downloader.php") &&
                   requests.back().status == "407";
        }));
    }
    EXPECT_THAT(catalogue.requests(), IsEmpty());
    EXPECT_EQ(mirror.requestCount(), 0);
}

// The distribution server is asked directly (no_proxy names it) and the
// mirror through a proxy that refuses the installer: the download fails, and
// the notice says why.
TEST_F(ProxyInstallationTest, ARefusingProxyOnTheMirrorEndsTheDownloadWithItsNotice) {
    RangeServer mirror(content, "/files/setup.exe");
    // The same loopback server under another name, which no_proxy does not name.
    serve("http://localhost:" + std::to_string(mirror.port()));
    const SquidProxy squid(Authentication::Basic);
    const ProgramResult run = install({{"http_proxy", squid.url()}, {"no_proxy", "127.0.0.1"}});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(proxyNotice()));
    EXPECT_EQ(catalogue.requests().size(), 1u);
    EXPECT_EQ(mirror.requestCount(), 0);
    EXPECT_TRUE(squid.waitForRequests([](const std::vector<SquidRequest>& requests) {
        return std::any_of(requests.begin(), requests.end(), [](const SquidRequest& request) {
            return request.url.ends_with("/files/setup.exe") && request.status == "407";
        });
    }));
}

// Which variables send the run through the proxy, and which let it go direct.
TEST_F(ProxyInstallationTest, TheProxyVariablesDecideTheRoute) {
    RangeServer mirror(content, "/files/setup.exe");
    serve(mirror.baseUrl());
    const SquidProxy squid;
    struct Case {
        std::map<std::string, std::string> variables;
        bool throughProxy;
    };
    const Case cases[] = {
        {{{"http_proxy", squid.url()}}, true},
        {{{"HTTP_PROXY", squid.url()}}, true},
        {{{"all_proxy", squid.url()}}, true},
        {{{"ALL_PROXY", squid.url()}}, true},
        {{{"http_proxy", "127.0.0.1:" + squid.port()}}, true},
        // The addresses asked are http ones: https_proxy is not theirs.
        {{{"https_proxy", squid.url()}}, false},
        {{{"http_proxy", squid.url()}, {"no_proxy", "127.0.0.1"}}, false},
        {{{"http_proxy", squid.url()}, {"NO_PROXY", "127.0.0.0/8"}}, false},
        {{{"http_proxy", squid.url()}, {"no_proxy", "*"}}, false},
        {{{"http_proxy", squid.url()}, {"no_proxy", "localhost, 127.0.0.2"}}, true},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        std::string description;
        for (const auto& [name, value] : c.variables) description += name + "=" + value + " ";
        SCOPED_TRACE(description);
        const int mirrorBefore = mirror.requestCount();
        const ProgramResult run = install(c.variables);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(launchedWhole());
        const int served = mirror.requestCount() - mirrorBefore;
        const auto carried = [&](const std::vector<SquidRequest>& requests, const std::string& url) {
            return static_cast<int>(
                std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(seen), requests.end(),
                              [&](const SquidRequest& request) { return request.url == url; }));
        };
        const std::string distributionUrl = "http://" + catalogue.hostPort() + "/program_downloader.php";
        const std::string mirrorUrl = mirror.baseUrl() + "/files/setup.exe";
        if (c.throughProxy) {
            // Every line of this run is in before the next run starts.
            EXPECT_TRUE(squid.waitForRequests([&](const std::vector<SquidRequest>& requests) {
                return carried(requests, distributionUrl) == 1 && carried(requests, mirrorUrl) == served;
            }));
        }
        const std::vector<SquidRequest> requests = squid.requests();
        EXPECT_EQ(carried(requests, distributionUrl) > 0, c.throughProxy);
        EXPECT_EQ(carried(requests, mirrorUrl) > 0, c.throughProxy);
        seen = requests.size();
    }
}

}  // namespace
}  // namespace veltrano

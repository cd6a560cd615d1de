// Requests and downloads over https against nginx on loopback, with a
// throwaway certificate authority made for the test: certificates and host
// names are verified, and a transfer that has reached https never steps back
// to plain http, however the redirects are chained.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "downloader/downloader.h"
#include "exchange/http_request.h"
#include "support/diagnostic_log.h"
#include "support/text.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/published_server.h"
#include "testsupport/servers/range_server.h"
#include "testsupport/servers/test_authority.h"
#include "transport/connection_policy.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultAction;
using test::FaultRule;
using test::RangeServer;
using test::TempDir;
using test::TestAuthority;
using test::TlsNginx;

constexpr int32_t kBlockSize = 8 * 1024;

// Trusts `caFile` for as long as it lives, then the system's authorities again.
class TrustedForTest {
public:
    explicit TrustedForTest(const fs::path& caFile) { trustOnlyTestAuthorities(caFile.string()); }
    ~TrustedForTest() { trustOnlyTestAuthorities(""); }
    TrustedForTest(const TrustedForTest&) = delete;
    TrustedForTest& operator=(const TrustedForTest&) = delete;
};

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::prepareHttpClientForLoopbackTests(); }

    TlsTest() {
        fs::create_directories(dir / "files");
        test::writeFile(dir / "files" / "file", content);
    }

    // A plain-http server that answers every request with a redirect.
    static std::unique_ptr<RangeServer> redirectingTo(const std::string& location) {
        auto server = std::make_unique<RangeServer>("", "");
        FaultRule redirect = FaultRule::always(FaultAction::Redirect);
        redirect.location = location;
        server->addRule(redirect);
        return server;
    }

    // Downloads `content` as fileUrl "/file" from `server` with twelve workers
    // and waits for the end; true when the job completed.
    bool download(const std::string& server) {
        const DownloadJob job = test::downloadJob(
            content, kBlockSize,
            {.fileUrl = "/file", .servers = {server}, .destination = dir / "installer.exe"});

        Downloader downloader;
        downloader.reset();
        downloader.setJob(job);
        downloader.setStateFilePath(utf8ToUtf16((dir / "state.txt").string()));
        downloader.beginDownload();
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (downloader.isDownloading()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the download did not end";
                downloader.stop();
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return downloader.job().isComplete();
    }

    int get(const std::string& url, std::string& body) {
        ResponseBody out;
        std::string errorText;
        const int result = httpRequest(url, {}, {}, out, errorText);
        body = out.text;
        return result;
    }

    TempDir dir;
    const std::string content = test::pseudoRandomBytes(20 * kBlockSize + 123);
    // Where a refused step down to http would have led.
    RangeServer plainMirror{content, "/file"};
    TestAuthority authority{dir / "authority"};
    TlsNginx nginx{authority,
                   R"(
        location = /reply { default_type text/plain; return 200 "over tls"; }
        location = /reused { default_type text/plain; return 200 "$ssl_session_reused"; }
        location = /file { root ")" +
                       (dir / "files").string() + R"("; max_ranges 1; }
        location = /down/file { return 302 )" +
                       plainMirror.url() + R"(; }
        location = /hop/file { return 302 https://127.0.0.1:@PORT@/file; }
)",
                   dir / "nginx"};
};

TEST_F(TlsTest, RequestsVerifyTheCertificateAndTheHostName) {
    // The same authority signs a certificate for a name the server is not reached by.
    TestAuthority otherName(dir / "other-name", "DNS:other.test");
    TlsNginx misnamed(otherName, "location / { return 200 \"misnamed\"; }", dir / "nginx-misnamed");
    TestAuthority stranger(dir / "stranger");
    struct Case {
        const char* name;
        std::string url;
        fs::path trusted;  // empty: the system's authorities only
        int result;
    };
    const Case cases[] = {
        {"our authority", nginx.baseUrl() + "/reply", authority.caFile(), CURLE_OK},
        {"the system's authorities", nginx.baseUrl() + "/reply", {}, CURLE_PEER_FAILED_VERIFICATION},
        {"another authority", nginx.baseUrl() + "/reply", stranger.caFile(), CURLE_PEER_FAILED_VERIFICATION},
        {"a certificate for another name", misnamed.baseUrl() + "/", otherName.caFile(),
         CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrustedForTest trust(c.trusted);
        std::string body;
        EXPECT_EQ(get(c.url, body), c.result);
        EXPECT_EQ(body, c.result == CURLE_OK ? "over tls" : "");
    }
}

TEST_F(TlsTest, DownloadsOverHttpsWithATrustedCertificateOnly) {
    {
        TrustedForTest trust(authority.caFile());
        ASSERT_TRUE(download(nginx.baseUrl()));
        EXPECT_TRUE(test::readFile(dir / "installer.exe") == content);
    }
    fs::remove(dir / "installer.exe");
    fs::remove(dir / "state.txt");
    TestAuthority stranger(dir / "stranger");
    TrustedForTest trust(stranger.caFile());
    EXPECT_FALSE(download(nginx.baseUrl()));
}

// Authorities compiled into a build (VELTRANO_CA_FILE) are the only ones its
// requests and downloads trust: a bundle holding ours passes, one holding
// only another's fails as the system's store does.
TEST_F(TlsTest, CompiledAuthoritiesReplaceTheSystemsForEveryRequest) {
    struct CompiledForTest {
        explicit CompiledForTest(std::string pem) { trustOnlyCompiledAuthorities(std::move(pem)); }
        ~CompiledForTest() { trustOnlyCompiledAuthorities(""); }
    };
    TestAuthority stranger(dir / "stranger");
    const std::string ours = test::readFile(authority.caFile());
    const std::string theirs = test::readFile(stranger.caFile());
    struct Case {
        const char* name;
        std::string pem;
        int result;
    };
    const Case cases[] = {
        {"ours alone", ours, CURLE_OK},
        {"a bundle holding ours after another", "# a comment line\n" + theirs + ours, CURLE_OK},
        {"another's alone", theirs, CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompiledForTest compiled(c.pem);
        std::string body;
        EXPECT_EQ(get(nginx.baseUrl() + "/reply", body), c.result);
        fs::remove(dir / "installer.exe");
        fs::remove(dir / "state.txt");
        EXPECT_EQ(download(nginx.baseUrl()), c.result == CURLE_OK);
    }
}

// A run's later connections to a server it has verified resume the TLS
// session instead of a full handshake, whichever way the trust was given;
// a session is never resumed under another trust.
TEST_F(TlsTest, LaterConnectionsOfARunResumeTheSession) {
    const std::string ours = test::readFile(authority.caFile());
    std::string body;
    {
        TrustedForTest trust(authority.caFile());
        ASSERT_EQ(get(nginx.baseUrl() + "/reused", body), CURLE_OK);
        EXPECT_EQ(get(nginx.baseUrl() + "/reused", body), CURLE_OK);
        EXPECT_EQ(body, "r") << "an authorities file";
    }
    trustOnlyCompiledAuthorities(ours);
    EXPECT_EQ(get(nginx.baseUrl() + "/reused", body), CURLE_OK);
    EXPECT_EQ(body, ".") << "a session of the file's trust was resumed under the compiled one";
    EXPECT_EQ(get(nginx.baseUrl() + "/reused", body), CURLE_OK);
    EXPECT_EQ(body, "r") << "compiled-in authorities";
    trustOnlyCompiledAuthorities("");
}

TEST_F(TlsTest, RedirectsNeverStepFromHttpsBackToHttp) {
    TrustedForTest trust(authority.caFile());
    const auto toHttpsThenHttp = redirectingTo(nginx.baseUrl() + "/down/file");
    const auto toHttps = redirectingTo(nginx.baseUrl() + "/file");
    struct Case {
        const char* name;
        std::string server;
        bool complete;
    };
    const Case cases[] = {
        {"https to http", nginx.baseUrl() + "/down", false},
        {"http to https, then to http", toHttpsThenHttp->baseUrl(), false},
        {"http to https", toHttps->baseUrl(), true},
        {"https to https", nginx.baseUrl() + "/hop", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "installer.exe");
        fs::remove(dir / "state.txt");
        const fs::path log = dir / (std::string(c.name) + ".log");
        DiagnosticLog::instance().open(utf8ToUtf16(log.string()));
        EXPECT_EQ(download(c.server), c.complete);
        DiagnosticLog::instance().open(utf8ToUtf16((dir / "other.log").string()));
        if (c.complete) {
            EXPECT_TRUE(test::readFile(dir / "installer.exe") == content);
        }
        // The log names the refusal.
        EXPECT_EQ(test::readFile(log).find("\nredirect from https to http refused\n") != std::string::npos,
                  !c.complete);
    }
    // Nothing ever went out to the plain server the refused steps led to.
    EXPECT_EQ(plainMirror.requestCount(), 0);
    EXPECT_GT(toHttpsThenHttp->requestCount(), 0);
}

}  // namespace
}  // namespace veltrano

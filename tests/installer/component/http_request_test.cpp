#include "exchange/http_request.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "testsupport/fixtures/download_content.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/loopback_port.h"
#include "testsupport/servers/range_server.h"

namespace veltrano {
namespace {

using test::FaultAction;
using test::FaultRule;
using test::HttpTestProxy;
using test::HttpTestServer;
using test::RangeServer;
using test::RecordedRequest;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

class HttpRequestTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the preparation is in place before a
    // request is made.
    static void SetUpTestSuite() { test::prepareHttpClientForLoopbackTests(); }

    int get(const std::string& url, const std::vector<std::string>& lines = {}, ProxySettings proxy = {}) {
        body = {};
        errorText = "left over";
        return httpRequest(url, lines, proxy, body, errorText);
    }

    // The lines the caller controls: libcurl adds Host and Accept on its own.
    static std::vector<std::string> callerLines(const RecordedRequest& request) {
        std::vector<std::string> lines;
        for (const std::string& line : request.headerLines) {
            // rfind with position 0 can match only at the start, so this is a prefix test. It is
            // case-sensitive, and the lines that remain keep the order in which they were sent.
            if (line.rfind("Host:", 0) != 0 && line.rfind("Accept:", 0) != 0) lines.push_back(line);
        }
        return lines;
    }

    HttpTestServer server;
    ResponseBody body;
    std::string errorText;
};

TEST_F(HttpRequestTest, HttpErrorStatusIsACompletedExchange) {
    const std::string page = "<html><body>Not here</body></html>";
    server.setReply(404, page, {"Content-Type: text/html"});

    EXPECT_EQ(get(server.url("/missing")), 0);
    EXPECT_EQ(body.text, page);
    EXPECT_EQ(errorText, "");
}

TEST_F(HttpRequestTest, BodyArrivesByteForByte) {
    const std::string bytes = test::pseudoRandomBytes(300000);
    server.setReply(200, bytes);

    EXPECT_EQ(get(server.url("/file")), 0);
    EXPECT_EQ(body.text, bytes);
}

TEST_F(HttpRequestTest, UnreachablePortFailsWithLibcurlMessage) {
    const int result = get("http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/");
    EXPECT_EQ(result, CURLE_COULDNT_CONNECT);
    // libcurl's generic text for this code names no address, so finding one shows that the
    // detailed message was passed on.
    EXPECT_THAT(errorText, ::testing::HasSubstr("127.0.0.1"));
}

TEST_F(HttpRequestTest, RedirectIsNotFollowed) {
    server.setReply(302, "moved", {"Location: /elsewhere"});

    EXPECT_EQ(get(server.url("/here")), 0);
    EXPECT_EQ(body.text, "moved");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/here");
}

TEST_F(HttpRequestTest, ProxyOnlyForManualModeWithHost) {
    struct Case {
        int32_t mode;
        bool withHost;
        bool throughProxy;
    };
    for (const Case c : {Case{2, true, true}, Case{2, false, false}, Case{0, true, false}}) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << c.mode << (c.withHost ? " with host" : " without host"));
        HttpTestServer target;
        HttpTestProxy proxy;
        target.setReply(200, "from the target");
        ProxySettings settings = proxy.settings();
        settings.mode = c.mode;
        if (!c.withHost) settings.host.clear();

        EXPECT_EQ(get(target.url("/probe"), {"product:vs"}, settings), 0);
        EXPECT_EQ(body.text, "from the target");
        ASSERT_EQ(target.requests().size(), 1u);
        EXPECT_EQ(target.requests()[0].path, "/probe");
        if (c.throughProxy) {
            ASSERT_EQ(proxy.requests().size(), 1u);
            const RecordedRequest seen = proxy.requests()[0];
            EXPECT_EQ(seen.method, "GET");
            EXPECT_EQ(seen.target, target.url("/probe"));
            EXPECT_EQ(seen.header("product"), "vs");
            EXPECT_EQ(seen.header("User-Agent"), "Veltrano Downloader");
        } else {
            EXPECT_TRUE(proxy.requests().empty());
            EXPECT_EQ(target.requests()[0].target, "/probe");
        }
    }
}

TEST_F(HttpRequestTest, HeaderLinesGoOutInOrderBeforeUserAgent) {
    ASSERT_EQ(get(server.url("/"), {"partnerId:p-17", "product:vs"}), 0);
    ASSERT_EQ(server.requests().size(), 1u);
    // Nothing else of ours: in particular no "Expect: 100-continue".
    EXPECT_THAT(callerLines(server.requests()[0]),
                ElementsAre("partnerId:p-17", "product:vs", "User-Agent: Veltrano Downloader"));
}

TEST_F(HttpRequestTest, LineWithEmptyValueIsLeftOut) {
    ASSERT_EQ(get(server.url("/"), {"partnerId:", "product:vs"}), 0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_THAT(callerLines(server.requests()[0]),
                ElementsAre("product:vs", "User-Agent: Veltrano Downloader"));
}

TEST_F(HttpRequestTest, BodyRefusingBytesEndsTransferAsFailure) {
    server.setReply(200, "payload");
    body.limit = 3;

    EXPECT_EQ(httpRequest(server.url("/"), {}, {}, body, errorText), CURLE_WRITE_ERROR);
    EXPECT_NE(errorText, "");
    EXPECT_TRUE(body.overflowed);
    EXPECT_EQ(body.text, "");
}

TEST_F(HttpRequestTest, CancelFlagEndsRequestToSilentServer) {
    server.setSilent(true);
    std::stop_source cancel;
    std::string cancelledError;
    auto request = std::async(std::launch::async, [&] {
        ResponseBody sink;
        return httpRequest(server.url("/never"), {}, {}, sink, cancelledError, cancel.get_token());
    });
    ASSERT_TRUE(server.waitForRequests(1, 30s));
    // The request is on the wire and would wait for ever without the flag.
    EXPECT_EQ(request.wait_for(200ms), std::future_status::timeout);

    cancel.request_stop();
    ASSERT_EQ(request.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(request.get(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_NE(cancelledError, "");
}

TEST_F(HttpRequestTest, UnsetCancelFlagChangesNothing) {
    server.setReply(404, "page");
    std::stop_source cancel;

    EXPECT_EQ(httpRequest(server.url("/"), {}, {}, body, errorText, cancel.get_token()), 0);
    EXPECT_EQ(body.text, "page");
}

// Once connected, a server cannot hold a request longer than its bounds:
// whatever it does, the request ends with libcurl's time-out code.
TEST_F(HttpRequestTest, HostileServersAreCutOffAtTheirBound) {
    const RequestLimits limits{5s, 1s, 3s};
    FaultRule silentBeforeHeaders = FaultRule::always(FaultAction::Stall);
    silentBeforeHeaders.stallBeforeHeaders = true;
    FaultRule headersThenSilence = FaultRule::always(FaultAction::Stall);
    headersThenSilence.bodyBytes = 0;
    // Above one byte a second, so never a stall; a megabyte at 20 KB/s takes
    // far longer than the whole request may.
    FaultRule endlessBody = FaultRule::always(FaultAction::None);
    endlessBody.bytesPerSecond = 20000;
    struct Case {
        const char* name;
        FaultRule rule;
        std::chrono::seconds bound;
    };
    const Case cases[] = {
        {"silent before the headers", silentBeforeHeaders, limits.stall},
        {"headers, then silence", headersThenSilence, limits.stall},
        {"a body that never ends", endlessBody, limits.whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RangeServer hostile(std::string(1 << 20, 'x'), "/program_downloader.php");
        hostile.addRule(c.rule);
        ResponseBody sink;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(httpRequest(hostile.url(), {}, {}, sink, errorText, {}, limits), CURLE_OPERATION_TIMEDOUT);
        const auto took = std::chrono::steady_clock::now() - start;
        // Cut off by this bound, not an earlier one (libcurl's clock may run a
        // hair ahead of ours).
        EXPECT_GE(took, c.bound - 500ms);
        // Far above the bound: only a request that was not cut off gets here.
        EXPECT_LT(took, c.bound + 20s);
        EXPECT_NE(errorText, "");
    }
}

TEST_F(HttpRequestTest, SpeaksNoSchemeButHttpAndHttps) {
    RangeServer listening("anything");
    const std::string port = std::to_string(listening.port());
    for (const std::string& url : std::vector<std::string>{
             "file:///etc/passwd", "FILE:///etc/hostname", "ftp://127.0.0.1:" + port + "/",
             "dict://127.0.0.1:" + port + "/d:x", "gopher://127.0.0.1:" + port + "/",
             // libcurl takes a scheme-less host beginning with "ftp." for ftp.
             "ftp.localhost:" + port + "/"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(get(url), CURLE_UNSUPPORTED_PROTOCOL);
        EXPECT_EQ(body.text, "");
    }
    // Refused before any connection was made.
    EXPECT_EQ(listening.connectionCount(), 0);
}

}  // namespace
}  // namespace veltrano

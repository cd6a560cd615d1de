// The loopback range server that the downloader tests rely on, checked with
// plain libcurl so that a fault in the server cannot hide behind one in the
// downloader.
#include "testsupport/servers/range_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "testsupport/fixtures/download_content.h"
#include "testsupport/servers/black_hole.h"

namespace veltrano::test {
namespace {

// Each fetch performs one blocking GET whose callbacks gather body and header lines into a Reply,
// which the tests compare with slices of a known file and with the server's own request log. The
// fixture builds a new server for each test, so fault rules, request numbers and counters start
// afresh. A test adds its rules before the request they should affect. The black hole test stands
// outside the fixture, sets libcurl up for itself and looks only at the result code of a
// connection attempt.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::string> headerLines;
};

// libcurl may call this many times per transfer with data that has no terminating zero, hence the
// explicit length and the append. Returning anything but the full byte count would make libcurl
// abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Reply*>(user)->body.append(data, size * count);
    return size * count;
}

// libcurl hands over one complete header line per call, the status line first and the blank line
// that ends the headers last. After a redirect the lines of both answers follow each other here.
size_t appendHeader(char* data, size_t size, size_t count, void* user) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    static_cast<Reply*>(user)->headerLines.push_back(line);
    // Must be the size received, not that of the trimmed line: a smaller number counts as a write
    // error.
    return size * count;
}

// One GET; `handle` may be reused to test keep-alive.
Reply fetch(CURL* handle, const std::string& url, const std::string& range) {
    Reply reply;
    // Sent exactly as written, without a blank after the colon, which the request log check relies
    // on.
    curl_slist* headers = curl_slist_append(nullptr, "User-Agent:Veltrano Downloader");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // A reused handle keeps its options, so a request without a range must clear the one set
    // before it.
    curl_easy_setopt(handle, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
    // The handle stores only this address, so each call has to point it at its own Reply before
    // performing.
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply);
    reply.code = curl_easy_perform(handle);
    // Gives the status of the last answer: after a followed redirect that is 206, not 302.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    // libcurl does not copy the list, so it can be freed only once the transfer is over.
    curl_slist_free_all(headers);
    return reply;
}

// A handle of its own means a connection of its own, so nothing is kept alive between two such
// calls.
Reply fetch(const std::string& url, const std::string& range) {
    CURL* handle = curl_easy_init();
    Reply reply = fetch(handle, url, range);
    curl_easy_cleanup(handle);
    return reply;
}

class RangeServerTest : public ::testing::Test {
protected:
    // Done once, before a test starts threads that use libcurl.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    // Declared before the server because members are initialised in order and the server is built
    // from it. 40000 bytes are nine blocks of 4096 (36864 bytes) and a short last one of 3136.
    const std::string file = pseudoRandomBytes(40000);
    RangeServer server{file, "/files/setup.exe"};
};

// Both requests share one handle, which lets libcurl reuse the connection; the connection count of
// 1 proves that the server kept it open.
TEST_F(RangeServerTest, RangeRequestsGetExactBytesOverOneKeptConnection) {
    CURL* handle = curl_easy_init();
    Reply first = fetch(handle, server.url(), "4096-8191");
    Reply last = fetch(handle, server.url(), "36864-39999");
    curl_easy_cleanup(handle);

    EXPECT_EQ(first.code, CURLE_OK);
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.headerLines.front(), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(first.body, file.substr(4096, 4096));
    EXPECT_EQ(last.body, file.substr(36864));
    EXPECT_EQ(server.connectionCount(), 1);

    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/files/setup.exe");
    EXPECT_EQ(log[0].rangeFirst, 4096);
    EXPECT_EQ(log[0].rangeLast, 8191);
    EXPECT_TRUE(log[0].hasHeaderLine("User-Agent:Veltrano Downloader"));
    EXPECT_EQ(log[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(log[0].bodyBytesSent, 4096);
    EXPECT_EQ(log[1].bodyBytesSent, 40000 - 36864);
    EXPECT_EQ(server.bodyBytesSent(), 4096 + 40000 - 36864);
}

// The last valid offset is 39999, so a range starting at 40000 is the first that cannot be
// satisfied.
TEST_F(RangeServerTest, OtherPathsAndRangesPastTheEndAreRefused) {
    EXPECT_EQ(fetch(server.baseUrl() + "/other.exe", "0-9").status, 404);
    EXPECT_EQ(fetch(server.url(), "40000-40009").status, 416);
    Reply whole = fetch(server.url(), "");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, file);
}

// One fault and what the client must see of it; `body` turns the correct bytes of the range into
// the expected ones.
struct FaultCase {
    const char* name;
    FaultAction action;
    CURLcode code;
    long status;
    // Expected body, from the asked range 8192-12287 (4096 bytes) of the file.
    std::function<std::string(const std::string& range)> body;
    // Compared with whole lines, so "Content-Length:4096" does not match the usual spelling with a
    // blank.
    const char* headerLine;  // a header line that must be present, or nullptr
};

TEST_F(RangeServerTest, FaultActionsBehaveAsNamed) {
    // A short body is an error only when it contradicts the announced length: 4095 bytes announced
    // as 4095 end with CURLE_OK, while 2048 of the announced length end with CURLE_PARTIAL_FILE.
    const std::vector<FaultCase> cases = {
        {"404", FaultAction::Status404, CURLE_OK, 404, [](auto&) { return std::string("not found\n"); },
         nullptr},
        {"410", FaultAction::Status410, CURLE_OK, 410, [](auto&) { return std::string("gone\n"); }, nullptr},
        {"503", FaultAction::Status503, CURLE_OK, 503, [](auto&) { return std::string("try later\n"); },
         nullptr},
        {"whole file", FaultAction::WholeFile200, CURLE_OK, 200, [&](auto&) { return file; },
         "HTTP/1.1 200 OK"},
        {"wrong length", FaultAction::WrongContentLength, CURLE_OK, 206,
         [](const std::string& r) { return r.substr(0, 4095); }, "Content-Length: 4095"},
        {"no reason", FaultAction::NoReasonPhrase, CURLE_OK, 206, [](const std::string& r) { return r; },
         "HTTP/1.1 206"},
        {"no blank", FaultAction::ContentLengthNoBlank, CURLE_OK, 206, [](const std::string& r) { return r; },
         "Content-Length:4096"},
        {"corrupt", FaultAction::CorruptBytes, CURLE_OK, 206,
         [](const std::string& r) {
             std::string bad = r;
             // Inverts one byte in the middle; the length stays right, so only comparing contents
             // reveals it.
             bad[2048] ^= static_cast<char>(0xFF);
             return bad;
         },
         nullptr},
        {"truncated", FaultAction::TruncateClose, CURLE_PARTIAL_FILE, 206,
         [](const std::string& r) { return r.substr(0, 2048); }, nullptr},
        {"sign-in page", FaultAction::HtmlPage, CURLE_OK, 200, [](auto&) { return std::string(kSignInPage); },
         "Content-Type: text/html; charset=utf-8"},
        {"sign-in page as the range", FaultAction::HtmlBody206, CURLE_OK, 206,
         [](const std::string& r) {
             std::string page = kSignInPage;
             // Pads the page with blanks to 4096 bytes, so status and length look like a proper
             // answer to the range.
             page.resize(r.size(), ' ');
             return page;
         },
         "Content-Length: 4096"},
    };
    const std::string range = file.substr(8192, 4096);
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by all cases, and an earlier rule that always applies would
        // otherwise remain in force.
        server.clearRules();
        server.addRule(FaultRule::always(c.action));
        Reply reply = fetch(server.url(), "8192-12287");
        EXPECT_EQ(reply.code, c.code);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.body == c.body(range)) << "body of " << reply.body.size() << " bytes differs";
        if (c.headerLine) {
            EXPECT_NE(std::find(reply.headerLines.begin(), reply.headerLines.end(), c.headerLine),
                      reply.headerLines.end());
        }
    }
}

// The exact error code and the number of bytes that arrive before the reset are left open; only
// failure and an incomplete body are required.
TEST_F(RangeServerTest, ResetMidBodyFailsTheTransfer) {
    server.addRule(FaultRule::always(FaultAction::ResetMidBody));
    Reply reply = fetch(server.url(), "0-39999");
    EXPECT_NE(reply.code, CURLE_OK);
    EXPECT_LT(reply.body.size(), file.size());
}

TEST_F(RangeServerTest, RulesMatchByRequestNumberAndBlockAndRunOut) {
    // Block 2 of 4096 bytes covers 8192 to 12287, so a range starting at 9000 matches although it
    // does not start on the block's edge.
    FaultRule onceOnBlock2 = FaultRule::onBlock(2, 4096, FaultAction::Status503);
    onceOnBlock2.times = 1;
    server.addRule(onceOnBlock2);
    // Requests count from 1 across connections and include those another rule answered: the 503
    // below is request 1, and the second fetch of 4096-8191 is request 4.
    server.addRule(FaultRule::onRequest(4, FaultAction::Status410));

    EXPECT_EQ(fetch(server.url(), "9000-12287").status, 503);  // inside block 2
    EXPECT_EQ(fetch(server.url(), "8192-12287").status, 206);  // the rule has run out
    EXPECT_EQ(fetch(server.url(), "4096-8191").status, 206);
    EXPECT_EQ(fetch(server.url(), "4096-8191").status, 410);  // request 4
    EXPECT_EQ(fetch(server.url(), "4096-8191").status, 206);
    EXPECT_EQ(server.requests()[0].action, FaultAction::Status503);
}

TEST_F(RangeServerTest, RedirectLeadsToAnotherServer) {
    RangeServer mirror(file);
    FaultRule redirect = FaultRule::always(FaultAction::Redirect);
    redirect.location = mirror.url();
    server.addRule(redirect);

    Reply reply = fetch(server.url(), "100-199");
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, file.substr(100, 100));
    EXPECT_EQ(server.requests().at(0).status, 302);
    // libcurl repeats the Range header at the new location, so the mirror sees the same first
    // byte, 100.
    ASSERT_EQ(mirror.requestCount(), 1);
    EXPECT_EQ(mirror.requests()[0].rangeFirst, 100);
}

TEST_F(RangeServerTest, StopEndsStalledHandlers) {
    // The two rules stall at different points: request 1 after the headers and 100 body bytes,
    // request 2 before any header.
    FaultRule silentAfterHeaders = FaultRule::onRequest(1, FaultAction::Stall);
    silentAfterHeaders.bodyBytes = 100;
    server.addRule(silentAfterHeaders);
    FaultRule silentAtOnce = FaultRule::onRequest(2, FaultAction::Stall);
    silentAtOnce.stallBeforeHeaders = true;
    server.addRule(silentAtOnce);

    auto first = std::async(std::launch::async, [&] { return fetch(server.url(), "0-4095"); });
    // The second client starts only after the first request has been seen, which fixes which of
    // them gets which rule.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
    auto second = std::async(std::launch::async, [&] { return fetch(server.url(), "0-4095"); });
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(30)));
    // Still unfinished after 200 ms: the client really is stalled.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    server.stop();  // must return although both clients are still waiting
    // Fetched only after the stop, since get() blocks until the transfer ends. The 100 bytes sent
    // before the stall are still delivered.
    Reply stalled = first.get();
    EXPECT_NE(stalled.code, CURLE_OK);
    EXPECT_EQ(stalled.body, file.substr(0, 100));
    EXPECT_NE(second.get().code, CURLE_OK);
}

TEST_F(RangeServerTest, RateLimitsSlowTheBody) {
    // A rule's own rate slows only the answers it matches.
    FaultRule slowBlock = FaultRule::onBlock(1, 20000, FaultAction::None);
    slowBlock.bytesPerSecond = 50 * 1024;
    server.addRule(slowBlock);
    auto timed = [&](const std::string& range) {
        const auto start = std::chrono::steady_clock::now();
        Reply reply = fetch(server.url(), range);
        EXPECT_EQ(reply.status, 206);
        return std::make_pair(reply.body, std::chrono::steady_clock::now() - start);
    };
    // 20000 bytes at 50 KiB/s take at least about 0.39 s; only lower bounds are safe to check.
    auto [slowBody, slowTime] = timed("20000-39999");
    EXPECT_EQ(slowBody, file.substr(20000));
    EXPECT_GE(slowTime, std::chrono::milliseconds(300));

    // Applies to the server as a whole: 40000 bytes at 102400 bytes per second again take about
    // 0.39 s.
    server.setRateLimit(100 * 1024);
    auto [body, time] = timed("0-39999");
    EXPECT_EQ(body, file);
    EXPECT_GE(time, std::chrono::milliseconds(300));
}

// The black hole swallows connection attempts: libcurl's connect runs into
// its own time-out, unlike a closed port, which refuses at once.
TEST(BlackHoleTest, ConnectionAttemptsTimeOutWhileAClosedPortRefuses) {
    curl_global_init(CURL_GLOBAL_ALL);
    BlackHole hole;
    const auto attempt = [](const std::string& url) {
        CURL* handle = curl_easy_init();
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        // Limits the connection phase only, to 700 ms.
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 700L);
        const CURLcode code = curl_easy_perform(handle);
        curl_easy_cleanup(handle);
        return code;
    };
    EXPECT_EQ(attempt(hole.baseUrl() + "/file"), CURLE_OPERATION_TIMEDOUT);
    // A second attempt shows that the hole still swallows connections after one has been given up.
    EXPECT_EQ(attempt(hole.baseUrl() + "/file"), CURLE_OPERATION_TIMEDOUT);
    std::string closed;
    {
        // Leaving the scope destroys this hole, and its address then serves as the closed port.
        BlackHole gone;
        closed = gone.baseUrl();
    }
    EXPECT_EQ(attempt(closed + "/file"), CURLE_COULDNT_CONNECT);
    curl_global_cleanup();
}

}  // namespace
}  // namespace veltrano::test

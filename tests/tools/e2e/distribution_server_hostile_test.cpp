// Hostile clients against the two servers we ship, veltrano-serve and nginx
// with our configuration: heads sent a byte at a time, floods of header
// lines, pipelined requests. Neither may stop serving others, hold memory
// for a flood, or drop a request.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/curl_get.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/published_server.h"
#include "testsupport/servers/raw_http_connection.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PublishedServer;
using test::RawAnswer;
using test::RawHttpConnection;
using test::ServerKind;
using test::TempDir;

const char kReply[] = "{\"version\": \"2.0\"}\n";
const char kFileUrl[] = "/vs/2.0/setup.exe";

std::string fileBytes() { return test::pseudoRandomBytes(100000); }

// A published folder as the servers read it: one reply and one file.
void publishInto(const fs::path& published) {
    fs::create_directories(published / "replies");
    fs::create_directories(published / "files" / "vs" / "2.0");
    test::writeFile(published / "replies" / "vs.json", kReply);
    test::writeFile(published / "files" / "vs" / "2.0" / "setup.exe", fileBytes());
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& extraLines = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraLines + "\r\n";
}

// Sends one byte of an endless request head to each connection in turn, a
// few times a second, as a slow-loris client does, until stopped.
class Trickler {
public:
    explicit Trickler(std::vector<std::unique_ptr<RawHttpConnection>>& connections)
        : thread_([this, &connections] {
              std::string head = request("GET", "/distr/info", "X-Slow: ");
              for (std::size_t i = 0; !stop_; ++i) {
                  for (auto& connection : connections)
                      connection->send(std::string(1, i < head.size() ? head[i] : 's'));
                  std::this_thread::sleep_for(200ms);
              }
          }) {}
    ~Trickler() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class HostileClients : public ::testing::TestWithParam<ServerKind> {
protected:
    static void SetUpTestSuite() { test::prepareHttpClientForLoopbackTests(); }

    void SetUp() override {
        publishInto(dir / "published");
        server = std::make_unique<PublishedServer>(GetParam(), dir / "published", dir.path());
    }

    std::unique_ptr<RawHttpConnection> connect() const {
        return std::make_unique<RawHttpConnection>(static_cast<uint16_t>(server->port()));
    }

    void expectStillServing() const {
        test::CurlAnswer answer = test::curlGet(server->url("/distr/info"), {"product:vs"});
        EXPECT_EQ(answer.result, CURLE_OK);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, kReply);
    }

    TempDir dir;
    std::unique_ptr<PublishedServer> server;
};

TEST_P(HostileClients, SlowHeadsDoNotHoldUpOtherClients) {
    // More slow clients than a thread per connection would have threads.
    std::vector<std::unique_ptr<RawHttpConnection>> slow;
    for (int i = 0; i < 64; ++i) slow.push_back(connect());
    Trickler trickler(slow);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expectStillServing();
        test::CurlAnswer file = test::curlGet(server->url(kFileUrl), {}, "0-99");
        EXPECT_EQ(file.status, 206);
        EXPECT_EQ(file.body, fileBytes().substr(0, 100));
    }
}

struct FloodCase {
    const char* label;
    std::string line;  // one header line, repeated
    std::size_t lines;
    int serveStatus;
    int nginxStatus;
};

TEST_P(HostileClients, FloodsOfHeaderLinesAreRefusedAndOthersStillServed) {
    const std::vector<FloodCase> cases = {
        {"long_lines", "X-Pad: " + std::string(8000, 'a') + "\r\n", 6000, 431, 400},
        {"many_short_lines", "X-A: 1\r\n", 1000, 431, 400},
        {"one_overlong_line", "X-Pad: " + std::string(64 * 1024, 'a') + "\r\n", 1, 431, 400},
    };
    for (const FloodCase& c : cases) {
        SCOPED_TRACE(c.label);
        const int expected = GetParam() == ServerKind::Serve ? c.serveStatus : c.nginxStatus;
        // Eight floods at once, each on its own connection.
        std::vector<std::unique_ptr<RawHttpConnection>> floods;
        for (int i = 0; i < 8; ++i) {
            floods.push_back(connect());
            ASSERT_TRUE(
                floods.back()->send("GET /distr/info HTTP/1.1\r\nHost: 127.0.0.1\r\nproduct: vs\r\n"));
        }
        for (auto& flood : floods) {
            // The server may answer before the flood is through; then the
            // rest is not sent.
            if (flood->sendUntilAnswered(c.line, c.lines, 60s) == c.lines) flood->send("\r\n");
            std::optional<RawAnswer> answer = flood->readAnswer(30s);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->status, expected);
            EXPECT_TRUE(flood->waitForClose(30s)) << "a refused head ends the connection";
        }
        expectStillServing();
    }
}

TEST_P(HostileClients, PipelinedRequestsAreAnsweredInOrder) {
    std::unique_ptr<RawHttpConnection> connection = connect();
    // Four requests in one write; the last one asks to close.
    ASSERT_TRUE(connection->send(
        request("GET", kFileUrl, "Range: bytes=0-9\r\n") + request("GET", "/distr/info", "product: vs\r\n") +
        request("HEAD", kFileUrl) + request("GET", kFileUrl, "Range: bytes=10-19\r\nConnection: close\r\n")));
    const std::string bytes = fileBytes();
    std::optional<RawAnswer> first = connection->readAnswer(30s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 206);
    EXPECT_EQ(first->body, bytes.substr(0, 10));
    std::optional<RawAnswer> reply = connection->readAnswer(30s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, kReply);
    std::optional<RawAnswer> head = connection->readAnswer(30s, true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), std::to_string(bytes.size()));
    std::optional<RawAnswer> last = connection->readAnswer(30s);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->status, 206);
    EXPECT_EQ(last->body, bytes.substr(10, 10));
    EXPECT_TRUE(connection->waitForClose(30s));
}

const auto kBothServers = ::testing::Values(ServerKind::Serve, ServerKind::Nginx);
INSTANTIATE_TEST_SUITE_P(Servers, HostileClients, kBothServers,
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                             return test::serverKindName(info.param);
                         });

// veltrano-serve with a short time-out, so that waiting for it stays short.
class ServeTimeout : public ::testing::Test {
protected:
    void SetUp() override {
        publishInto(dir / "published");
        serve = std::make_unique<test::RunningProgram>(
            test::toolPath("veltrano-serve"),
            test::ProgramOptions{.arguments = {"--root", (dir / "published").string(), "--port", "0",
                                               "--timeout", "1", "--quiet"}});
        std::optional<std::string> line = serve->readLine(30s);
        ASSERT_TRUE(line.has_value()) << serve->err();
        port = static_cast<uint16_t>(std::stoi(*line));
    }

    TempDir dir;
    std::unique_ptr<test::RunningProgram> serve;
    uint16_t port = 0;
};

TEST_F(ServeTimeout, ClosesAHeadThatKeepsTricklingIn) {
    std::vector<std::unique_ptr<RawHttpConnection>> slow;
    slow.push_back(std::make_unique<RawHttpConnection>(port));
    Trickler trickler(slow);
    // A byte every 200 ms never lets a per-read time-out expire; the head as
    // a whole must still come within the time-out.
    EXPECT_TRUE(slow.front()->waitForClose(30s));
}

TEST_F(ServeTimeout, ClosesAnIdleKeptAliveConnection) {
    RawHttpConnection connection(port);
    ASSERT_TRUE(connection.send(request("GET", "/distr/info", "product: vs\r\n")));
    std::optional<RawAnswer> answer = connection.readAnswer(30s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(connection.waitForClose(30s));
}

// Connections that connect and then say nothing, all from one client.
// They come from 127.0.0.2 (still the loopback interface, to the server's
// 127.0.0.1), so that the server tells them from the test's other requests.
class IdleClient {
public:
    IdleClient(uint16_t port, int count) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) throw std::runtime_error("no socket for an idle connection");
            fds_.push_back(fd);
            if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
                connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                throw std::runtime_error("an idle connection could not connect");
            }
        }
    }
    ~IdleClient() {
        for (const int fd : fds_) close(fd);
    }
    IdleClient(const IdleClient&) = delete;
    IdleClient& operator=(const IdleClient&) = delete;

    // Whether the server has closed connection `index` within `timeout`.
    bool closedByServer(std::size_t index, std::chrono::milliseconds timeout) const {
        pollfd waiting{fds_.at(index), POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char byte = 0;
        return recv(fds_[index], &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

private:
    std::vector<int> fds_;
};

TEST(ServeConnectionShare, OneClientsIdleConnectionsDoNotKeepAnotherClientWaiting) {
    test::prepareHttpClientForLoopbackTests();
    // The idle client needs a descriptor per connection.
    constexpr int kIdleConnections = 1200;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kIdleConnections + 200) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kIdleConnections + 200);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < kIdleConnections + 200)
        GTEST_SKIP() << "too few file descriptors for the idle client";

    TempDir dir;
    publishInto(dir / "published");
    const PublishedServer server(ServerKind::Serve, dir / "published", dir.path());
    // More than the server serves at once (512), every one left idle, as a
    // client that opens connections and never sends a request.
    IdleClient idle(static_cast<uint16_t>(server.port()), kIdleConnections);

    const auto started = std::chrono::steady_clock::now();
    const test::CurlAnswer answer = test::curlGet(server.url("/distr/info"), {"product:vs"});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer.result, CURLE_OK);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kReply);
    EXPECT_LT(waited, 2s) << "the other client was kept waiting";

    // The idle client keeps its newest connections; its oldest made room.
    EXPECT_TRUE(idle.closedByServer(0, 2s));
    EXPECT_FALSE(idle.closedByServer(kIdleConnections - 1, 0ms));
}

}  // namespace
}  // namespace veltrano

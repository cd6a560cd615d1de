// A shared cache between the distribution servers and the installer (a
// company's proxy, a CDN): nginx with proxy_cache in front of veltrano-serve
// and of nginx with our configuration. The reply is chosen by the
// "product:" header on one address, so the cache must keep one per product,
// and a reply published anew must reach the next installer; the installer
// files, whose address names their version, may be kept.

#include "testsupport/servers/caching_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "testsupport/fixtures/installer_fixture.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/curl_get.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/published_server.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using test::CachingProxy;
using test::kDevInstaller;
using test::PublishedServer;
using test::ServerKind;
using test::TempDir;
using ::testing::HasSubstr;

constexpr auto kRunLimit = std::chrono::seconds(120);
constexpr int kBlockSize = 64 * 1024;

// An origin server, a caching proxy in front of it, and a published folder
// whose replies name the proxy as the download server.
class BehindACache : public ::testing::Test {
protected:
    void start(ServerKind origin, CachingProxy::Policy policy) {
        test::prepareHttpClientForLoopbackTests();
        fs::create_directories(published / "replies");
        fs::create_directories(published / "files");
        server = std::make_unique<PublishedServer>(origin, published, work.path());
        proxy = std::make_unique<CachingProxy>(server->hostPort(), work.path(), policy);
    }

    // Publishes a stand-in installer of `size` bytes for a product; returns
    // its bytes. The stand-in records its start in `record`.
    std::string publish(const std::string& product, const std::string& version, const fs::path& record,
                        std::size_t size) {
        const fs::path setup = work / (product + "-" + version + ".exe");
        test::writeFile(setup, test::standInInstaller(record, size));
        const std::string fileUrl = "/" + product + "/" + version + "/Setup.exe";
        const test::ProgramResult result = test::runProgram(
            test::toolPath("veltrano-publish"),
            {.arguments = {"--installer", setup.string(), "--version", version, "--server", proxy->url(),
                           "--file-url", fileUrl, "--block-size", std::to_string(kBlockSize), "--published",
                           published.string(), "--product", product}});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return test::readFile(setup);
    }

    std::string reply(const std::string& product) const {
        return test::readFile(published / "replies" / (product + ".json"));
    }

    TempDir work;
    fs::path published = work / "published";
    std::unique_ptr<PublishedServer> server;
    std::unique_ptr<CachingProxy> proxy;
};

class RepliesThroughACache
    : public BehindACache,
      public ::testing::WithParamInterface<std::tuple<ServerKind, CachingProxy::Policy>> {
protected:
    void SetUp() override { start(std::get<0>(GetParam()), std::get<1>(GetParam())); }
};

TEST_P(RepliesThroughACache, EachProductGetsItsOwnReply) {
    publish("vs", "2.0", work / "vs.txt", 100000);
    publish("dm", "1.0", work / "dm.txt", 120000);
    // Twice round: the second time, whatever the cache kept is answered.
    for (int round = 0; round < 2; ++round) {
        for (const char* path : {"/program_downloader.php", "/distr/info"}) {
            for (const char* product : {"vs", "dm", "nope"}) {
                SCOPED_TRACE(std::string(path) + " " + product + " round " + std::to_string(round));
                test::CurlAnswer answer =
                    test::curlGet(proxy->url(path), {"partnerId:p100", std::string("product:") + product});
                ASSERT_EQ(answer.result, CURLE_OK);
                if (std::string(product) == "nope") {
                    EXPECT_EQ(answer.status, 404);
                    EXPECT_EQ(answer.body, "{\"X-Message-Error\": 404}\n");
                } else {
                    EXPECT_EQ(answer.status, 200);
                    EXPECT_EQ(answer.body, reply(product));
                }
            }
        }
    }
}

std::string policyName(CachingProxy::Policy policy) {
    return policy == CachingProxy::Policy::HonoursCacheControl ? "honours_cache_control"
                                                               : "ignores_cache_control";
}

INSTANTIATE_TEST_SUITE_P(Caches, RepliesThroughACache,
                         ::testing::Combine(::testing::Values(ServerKind::Serve, ServerKind::Nginx),
                                            ::testing::Values(CachingProxy::Policy::HonoursCacheControl,
                                                              CachingProxy::Policy::IgnoresCacheControl)),
                         [](const auto& info) {
                             return test::serverKindName(std::get<0>(info.param)) + "_" +
                                    policyName(std::get<1>(info.param));
                         });

class RevalidatedReplies : public BehindACache, public ::testing::WithParamInterface<ServerKind> {
protected:
    void SetUp() override { start(GetParam(), CachingProxy::Policy::HonoursCacheControl); }
};

// What a cache that keeps replies and revalidates them (as HTTP allows for
// no-cache) sends: the tag it holds. A reply published anew, even of the
// same size within the same second, must not be answered 304.
TEST_P(RevalidatedReplies, AReplyPublishedAnewIsNotTakenForTheOldOne) {
    publish("vs", "2.0", work / "vs.txt", 100000);
    test::CurlAnswer first = test::curlGet(server->url("/distr/info"), {"product:vs"});
    ASSERT_EQ(first.status, 200);
    ASSERT_FALSE(first.header("etag").empty());
    // Another version, as long as the first: the reply keeps its size.
    publish("vs", "2.1", work / "vs.txt", 100000);
    ASSERT_EQ(reply("vs").size(), first.body.size());
    test::CurlAnswer again =
        test::curlGet(server->url("/distr/info"), {"product:vs", "If-None-Match: " + first.header("etag")});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, reply("vs"));
    EXPECT_NE(again.header("etag"), first.header("etag"));
}

INSTANTIATE_TEST_SUITE_P(Origins, RevalidatedReplies, ::testing::Values(ServerKind::Serve, ServerKind::Nginx),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                             return test::serverKindName(info.param);
                         });

// The whole installer, its hosts pointing at the cache.
class InstallerThroughACache : public BehindACache, public ::testing::WithParamInterface<ServerKind> {
protected:
    void SetUp() override {
        if (!fs::exists(kDevInstaller)) GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
        start(GetParam(), CachingProxy::Policy::HonoursCacheControl);
    }

    struct Run {
        test::ProgramResult result;
        std::optional<test::LaunchRecord> launch;
    };

    // A tagged copy for `product`, run in a temporary folder of its own, so
    // that nothing of an earlier run's download is reused.
    Run install(const std::string& product, const fs::path& record) {
        const fs::path copy = work / ("VeltranoInstaller-" + product + ".exe");
        test::writeTaggedCopy(copy, test::readFile(kDevInstaller),
                              "partnerId=p100;programId=" + product + ";vid=7;");
        chmod(copy.c_str(), 0755);
        TempDir temp;
        Run run;
        run.result = test::runProgram(
            copy.string(), test::consoleInstallerOptions(temp.path(), proxy->hostPort(), proxy->url("/")),
            kRunLimit);
        if (run.result.exitCode == 0) run.launch = test::waitForLaunch(record, std::chrono::seconds(20));
        return run;
    }
};

TEST_P(InstallerThroughACache, EachProductAndEachNewVersionReachesTheNextInstaller) {
    const std::string sweeper = publish("vs", "2.0", work / "vs-2.0.txt", 4 * kBlockSize + 1000);
    const std::string manager = publish("dm", "1.0", work / "dm-1.0.txt", 3 * kBlockSize + 2000);

    Run first = install("vs", work / "vs-2.0.txt");
    ASSERT_FALSE(first.result.timedOut);
    EXPECT_EQ(first.result.exitCode, 0) << first.result.out << first.result.err;
    EXPECT_THAT(first.result.out, HasSubstr("Version: 2.0."));
    ASSERT_TRUE(first.launch.has_value()) << first.result.out << first.result.err;
    EXPECT_EQ(first.launch->sha1, test::sha1Text(sweeper));

    // Another product through the same cache, right after.
    Run other = install("dm", work / "dm-1.0.txt");
    EXPECT_EQ(other.result.exitCode, 0) << other.result.out << other.result.err;
    EXPECT_THAT(other.result.out, HasSubstr("Version: 1.0."));
    ASSERT_TRUE(other.launch.has_value()) << other.result.out << other.result.err;
    EXPECT_EQ(other.launch->sha1, test::sha1Text(manager));

    // A new version is published: the next installer gets it, not the
    // reply the cache saw before.
    const std::string newer = publish("vs", "2.1", work / "vs-2.1.txt", 5 * kBlockSize + 3000);
    Run next = install("vs", work / "vs-2.1.txt");
    EXPECT_EQ(next.result.exitCode, 0) << next.result.out << next.result.err;
    EXPECT_THAT(next.result.out, HasSubstr("Version: 2.1."));
    ASSERT_TRUE(next.launch.has_value()) << next.result.out << next.result.err;
    EXPECT_EQ(next.launch->sha1, test::sha1Text(newer));
}

TEST_P(InstallerThroughACache, InstallerFilesAreKeptByTheCache) {
    const std::string bytes = publish("vs", "2.0", work / "vs-2.0.txt", 4 * kBlockSize + 1000);
    const std::string url = proxy->url("/vs/2.0/Setup.exe");
    test::CurlAnswer first = test::curlGet(url, {}, "65536-131071");
    ASSERT_EQ(first.status, 206);
    // nginx answers the first range while it still stores the whole file
    // it asked the origin for; the entry is kept once that has arrived.
    test::CurlAnswer again;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
        again = test::curlGet(url, {}, "0-65535");
        if (again.header("x-cache-status") == "HIT" || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(again.status, 206);
    EXPECT_EQ(again.header("x-cache-status"), "HIT");
    EXPECT_EQ(again.body, bytes.substr(0, 65536));
    EXPECT_EQ(first.body, bytes.substr(65536, 65536));
}

INSTANTIATE_TEST_SUITE_P(Origins, InstallerThroughACache,
                         ::testing::Values(ServerKind::Serve, ServerKind::Nginx),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                             return test::serverKindName(info.param);
                         });

}  // namespace
}  // namespace veltrano

// veltrano-check as monitoring runs it: several products in one run, through
// the proxy the environment names, with its outcome in the Prometheus text
// format beside the report.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/published_server.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class CheckMonitoring : public ::testing::Test {
protected:
    CheckMonitoring() {
        // vs is published on this server; dm lists a mirror that has no file.
        publishProduct("vs", server.url());
        publishProduct("dm", server.url() + "/missing");
    }

    void publishProduct(const std::string& product, const std::string& mirror) {
        writeFile(dir / "setup.exe", test::pseudoRandomBytes(90000, static_cast<uint32_t>(product[0])));
        const test::ProgramResult result =
            test::runProgram(test::toolPath("veltrano-publish"),
                             {.arguments = {"--installer", (dir / "setup.exe").string(), "--version", "1",
                                            "--server", server.url(), "--server", mirror, "--file-url",
                                            "/" + product + "/setup.exe", "--block-size", "32768",
                                            "--published", published.string(), "--product", product}});
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    test::ProgramResult check(std::vector<std::string> args,
                              std::map<std::string, std::optional<std::string>> environment = {}) {
        args.insert(args.begin(), {"--host", server.hostPort()});
        // No proxy of the machine running the test, unless the test names one.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            environment.emplace(name, std::nullopt);
        }
        return test::runProgram(test::toolPath("veltrano-check"),
                                {.arguments = args, .environment = environment});
    }

    TempDir dir;
    const fs::path published = dir / "published";
    const bool made = fs::create_directories(published / "files");
    test::PublishedServer server{test::ServerKind::Serve, published, dir.path()};
};

TEST_F(CheckMonitoring, SeveralProductsInOneRunWithTheWorstStatus) {
    const test::ProgramResult table = check({"--product", "vs", "--product", "dm"});
    EXPECT_EQ(table.exitCode, 1) << table.out << table.err;
    EXPECT_THAT(table.out, StartsWith("Product vs:\n"));
    EXPECT_THAT(table.out, HasSubstr("\nProduct dm:\n"));
    EXPECT_THAT(table.out, HasSubstr("Every mirror would serve an installer (2 checked)."));
    EXPECT_THAT(table.out, HasSubstr("1 of 2 mirrors would fail an installer: " + server.url() + "/missing"));

    const test::ProgramResult json = check({"--product", "vs", "--product", "dm", "--json"});
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_THAT(json.out, StartsWith("[\n{"));
    EXPECT_THAT(json.out, HasSubstr("},\n{"));
    EXPECT_THAT(json.out, ::testing::EndsWith("}\n]\n"));

    // Every product of the build: those without a reply are unusable (2).
    const test::ProgramResult all = check({"--all-products", "--sample", "1"});
    EXPECT_EQ(all.exitCode, 2);
    EXPECT_THAT(all.out, AllOf(HasSubstr("Product vs:\n"), HasSubstr("Product orveknavigator:\n")));
    EXPECT_THAT(all.err, HasSubstr("no usable reply for arp"));
}

TEST_F(CheckMonitoring, WritesThePrometheusTextFormat) {
    const fs::path metrics = dir / "veltrano.prom";
    const test::ProgramResult run =
        check({"--product", "vs", "--product", "dm", "--product", "sv", "--prometheus", metrics.string()});
    EXPECT_EQ(run.exitCode, 2);
    const std::string text = readFile(metrics);
    const std::string mirror = server.url();
    EXPECT_THAT(
        text,
        AllOf(HasSubstr("# TYPE veltrano_check_status gauge\n"),
              HasSubstr("veltrano_check_status{product=\"vs\"} 0\n"),
              HasSubstr("veltrano_check_status{product=\"dm\"} 1\n"),
              HasSubstr("veltrano_check_status{product=\"sv\"} 2\n"),
              HasSubstr("veltrano_check_reply_usable{product=\"sv\"} 0\n"),
              HasSubstr("veltrano_check_mirrors_failing{product=\"dm\"} 1\n"),
              HasSubstr("veltrano_check_mirror_ok{product=\"dm\",server=\"" + mirror + "\"} 1\n"),
              HasSubstr("veltrano_check_mirror_ok{product=\"dm\",server=\"" + mirror + "/missing\"} 0\n"),
              HasSubstr("veltrano_check_mirror_throughput_bytes_per_second{product=\"vs\",server=\"" +
                        mirror + "\"} "),
              HasSubstr("\nveltrano_check_last_run_timestamp_seconds ")));
    // Unsigned replies have no expiry to report.
    EXPECT_THAT(text, Not(HasSubstr("veltrano_check_reply_expires_in_days{")));
    // Every line is a comment or NAME{LABELS} VALUE, as the collector reads them.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find('\n', begin);
        ASSERT_NE(end, std::string::npos) << "the last line has no line end";
        const std::string line = text.substr(begin, end - begin);
        EXPECT_TRUE(line.starts_with("# HELP ") || line.starts_with("# TYPE ") ||
                    std::regex_match(
                        line, std::regex(R"([a-z_]+(\{[a-z]+="[^"]*"(,[a-z]+="[^"]*")*\})? -?[0-9.e+]+)")))
            << line;
        begin = end + 1;
    }
}

TEST_F(CheckMonitoring, ThroughTheProxyTheEnvironmentNamesOnlyWhenAsked) {
    test::HttpTestProxy proxy;
    const std::map<std::string, std::optional<std::string>> environment{
        {"http_proxy", "http://" + proxy.host() + ":" + proxy.port()}};

    const test::ProgramResult direct = check({"--product", "vs"}, environment);
    EXPECT_EQ(direct.exitCode, 0) << direct.out << direct.err;
    EXPECT_TRUE(proxy.requests().empty());

    const test::ProgramResult proxied = check({"--product", "vs", "--proxy-from-environment"}, environment);
    EXPECT_EQ(proxied.exitCode, 0) << proxied.out << proxied.err;
    std::vector<std::string> targets;
    for (const auto& request : proxy.requests()) targets.push_back(request.target);
    EXPECT_THAT(targets, ::testing::Contains(server.url("/program_downloader.php")));
    EXPECT_THAT(targets, ::testing::Contains(server.url("/vs/setup.exe")));

    // no_proxy as the installer reads it: the loopback address goes direct.
    const std::size_t before = proxy.requests().size();
    auto bypassing = environment;
    bypassing.emplace("no_proxy", "127.0.0.1");
    const test::ProgramResult bypassed = check({"--product", "vs", "--proxy-from-environment"}, bypassing);
    EXPECT_EQ(bypassed.exitCode, 0) << bypassed.out << bypassed.err;
    EXPECT_EQ(proxy.requests().size(), before);
}

}  // namespace
}  // namespace veltrano

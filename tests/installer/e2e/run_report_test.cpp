// Each run's report of how it ended, end to end: a copy built with the
// report path tells its distribution host (veltrano-serve, or nginx with our
// configuration) how it ended, each server logs it as a JSON line, and
// veltrano-report counts the runs per partner from that log. And the
// report's timing: a report server that never answers holds up nothing, and
// the report it did not take is sent by the next run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "testsupport/fixtures/installer_fixture.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/published_server.h"
#include "testsupport/servers/range_server.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using test::kDevInstaller;
using test::ProgramOptions;
using test::ProgramResult;
using test::PublishedServer;
using test::ServerKind;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

constexpr auto kRunLimit = std::chrono::seconds(60);
const char kFileUrl[] = "/vs/2.0/VeltranoSweeperSetup.exe";
constexpr int kBlockSize = 64 * 1024;
constexpr size_t kInstallerSize = 3 * kBlockSize + 1000;
const char kReportPath[] = "/report";

std::string tagged(const fs::path& folder, const std::string& entries) {
    const fs::path path =
        folder / ("VeltranoInstaller-" + std::to_string(std::hash<std::string>{}(entries)) + ".exe");
    if (!fs::exists(path)) {
        test::writeTaggedCopy(path, test::readFile(kDevInstaller), entries);
        chmod(path.c_str(), 0755);
    }
    return path.string();
}

std::vector<fs::path> keptReports(const fs::path& folder) {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find("_report_") != std::string::npos)
            kept.push_back(entry.path());
    return kept;
}

// The access log's report lines, once `count` of them are there: the
// server writes each as it answers, which may come just after the run ends.
std::vector<pt::ptree> reportLines(const fs::path& log, size_t count) {
    std::vector<pt::ptree> reports;
    for (int attempt = 0; attempt < 200; ++attempt) {
        reports.clear();
        std::istringstream lines(fs::exists(log) ? test::readFile(log) : "");
        for (std::string line; std::getline(lines, line);) {
            std::istringstream in(line);
            pt::ptree object;
            pt::read_json(in, object);
            if (object.get<std::string>("path") == kReportPath) reports.push_back(object);
        }
        if (reports.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return reports;
}

class RunReports : public ::testing::TestWithParam<ServerKind> {
protected:
    void SetUp() override {
        if (!fs::exists(kDevInstaller)) GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
        fs::create_directories(published / "replies");
        fs::create_directories(published / "files");
        server = std::make_unique<PublishedServer>(GetParam(), published, work.path());
        record = work / "launch-record.txt";
        test::writeFile(work / "setup.exe", test::standInInstaller(record, kInstallerSize));
        const ProgramResult publish = test::runProgram(
            test::toolPath("veltrano-publish"),
            {.arguments = {"--installer", (work / "setup.exe").string(), "--version", "2.0", "--server",
                           server->url(), "--file-url", kFileUrl, "--block-size", std::to_string(kBlockSize),
                           "--published", published.string(), "--product", "vs"}});
        ASSERT_EQ(publish.exitCode, 0) << publish.err;
    }

    // A run in a temporary folder of its own, so that no run resumes another's.
    ProgramResult runCopy(const std::string& entries, const TempDir& tempFolder) {
        ProgramOptions options =
            test::consoleInstallerOptions(tempFolder.path(), server->hostPort(), server->url("/"));
        options.environment["VELTRANO_DEV_REPORT_PATH"] = kReportPath;
        return test::runProgram(tagged(work.path(), entries), options, kRunLimit);
    }

    TempDir work;
    fs::path published = work / "published";
    std::unique_ptr<PublishedServer> server;
    fs::path record;
};

TEST_P(RunReports, EachOutcomeIsReportedLoggedAndCounted) {
    TempDir launchedFolder, serverErrorFolder, failedFolder;
    const ProgramResult launched = runCopy("partnerId=p100;programId=vs;vid=7;", launchedFolder);
    EXPECT_EQ(launched.exitCode, 0) << launched.out << launched.err;
    ASSERT_TRUE(test::waitForLaunch(record, std::chrono::seconds(20)));
    // No reply is published for this product.
    const ProgramResult serverError = runCopy("partnerId=p100;programId=dm;vid=7;", serverErrorFolder);
    EXPECT_EQ(serverError.exitCode, 1) << serverError.out << serverError.err;
    // The reply is there, the file is not: every transfer fails.
    fs::rename(published / "files" / "vs", work / "withdrawn");
    const ProgramResult failed = runCopy("partnerId=p200;programId=vs;vid=8;", failedFolder);
    EXPECT_EQ(failed.exitCode, 1) << failed.out << failed.err;
    EXPECT_THAT(failed.err, HasSubstr("Internal Error."));

    const std::vector<pt::ptree> reports = reportLines(server->accessLog(), 3);
    ASSERT_THAT(reports, SizeIs(3)) << test::readFile(server->accessLog());
    std::map<std::string, pt::ptree> byOutcome;
    for (const pt::ptree& report : reports) {
        EXPECT_EQ(report.get<int>("status"), 204);
        byOutcome[report.get<std::string>("query.outcome")] = report.get_child("query");
    }
    ASSERT_EQ(byOutcome.count("launched"), 1u);
    ASSERT_EQ(byOutcome.count("server-error"), 1u);
    ASSERT_EQ(byOutcome.count("download-failed"), 1u);
    const pt::ptree& ok = byOutcome["launched"];
    EXPECT_EQ(ok.get<std::string>("partner"), "p100");
    EXPECT_EQ(ok.get<std::string>("product"), "vs");
    EXPECT_EQ(ok.get<std::string>("vid"), "7");
    EXPECT_EQ(ok.get<std::string>("version"), "2.0");
    EXPECT_EQ(ok.get<std::string>("code"), "0");
    EXPECT_EQ(ok.get<size_t>("bytes"), kInstallerSize);
    EXPECT_EQ(ok.get<std::string>("mirror"), "1");
    EXPECT_EQ(ok.get<std::string>("resumed"), "0");
    EXPECT_EQ(ok.get<std::string>("proxy"), "0");
    EXPECT_GT(ok.get<long>("ms"), 0);
    EXPECT_GE(ok.get<long>("ms"), ok.get<long>("ms_download"));
    const pt::ptree& refused = byOutcome["server-error"];
    EXPECT_EQ(refused.get<std::string>("product"), "dm");
    EXPECT_EQ(refused.get<std::string>("code"), "404");
    EXPECT_EQ(refused.get<std::string>("version"), "");
    EXPECT_EQ(refused.get<std::string>("bytes"), "0");
    EXPECT_EQ(refused.get<std::string>("mirror"), "0");
    EXPECT_EQ(byOutcome["download-failed"].get<std::string>("partner"), "p200");
    EXPECT_EQ(byOutcome["download-failed"].get<std::string>("bytes"), "0");
    std::set<std::string> runs;
    for (const auto& [outcome, query] : byOutcome) runs.insert(query.get<std::string>("run"));
    EXPECT_THAT(runs, SizeIs(3));
    // Every report went out: none is kept.
    for (const TempDir* folder : {&launchedFolder, &serverErrorFolder, &failedFolder})
        EXPECT_THAT(keptReports(folder->path()), SizeIs(0));

    const ProgramResult counted = test::runProgram(test::toolPath("veltrano-report"),
                                                   {.arguments = {"--json", server->accessLog().string()}});
    ASSERT_EQ(counted.exitCode, 0) << counted.err;
    EXPECT_EQ(counted.err, "");
    std::istringstream json("{\"rows\":" + counted.out + "}");
    pt::ptree rows;
    pt::read_json(json, rows);
    std::map<std::string, pt::ptree> byPartnerProduct;
    for (const auto& [unused, row] : rows.get_child("rows"))
        byPartnerProduct[row.get<std::string>("partner") + "/" + row.get<std::string>("product")] = row;
    ASSERT_THAT(byPartnerProduct, SizeIs(3)) << counted.out;
    const auto expectRow = [&](const std::string& key, int started, int launchedRuns, int failedRuns) {
        SCOPED_TRACE(key);
        const pt::ptree& row = byPartnerProduct[key];
        EXPECT_EQ(row.get<int>("started"), started);
        EXPECT_EQ(row.get<int>("launched"), launchedRuns);
        EXPECT_EQ(row.get<int>("failed"), failedRuns);
        EXPECT_EQ(row.get<int>("stopped"), 0);
        EXPECT_EQ(row.get<int>("unreported"), 0);
    };
    expectRow("p100/vs", 1, 1, 0);
    expectRow("p100/dm", 1, 0, 1);
    expectRow("p200/vs", 1, 0, 1);
    EXPECT_EQ(byPartnerProduct["p100/dm"].get<int>("failures.server-error"), 1);
    EXPECT_EQ(byPartnerProduct["p200/vs"].get<int>("failures.download-failed"), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, RunReports, ::testing::Values(ServerKind::Serve, ServerKind::Nginx),
                         [](const auto& info) { return test::serverKindName(info.param); });

// A distribution host that answers the distribution request at once and holds
// every report until the test lets it go.
class HoldingReportServer {
public:
    HoldingReportServer() {
        server_.setHandler([this](const test::RecordedRequest& request) {
            if (request.path != kReportPath) return test::HttpReply{200, R"({"X-Message-Error": 5})", {}};
            std::unique_lock<std::mutex> lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holding_; });
            --held_;
            return test::HttpReply{204, "", {}};
        });
    }
    ~HoldingReportServer() { release(); }

    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    int held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    std::vector<std::string> reportQueries() const {
        std::vector<std::string> queries;
        for (const test::RecordedRequest& request : server_.requests())
            if (request.path == kReportPath)
                queries.push_back(request.target.substr(request.target.find('?') + 1));
        return queries;
    }
    const test::HttpTestServer& server() const { return server_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = true;
    int held_ = 0;
    test::HttpTestServer server_;
};

TEST(RunReportTiming, AReportServerThatNeverAnswersDelaysNothingAndTheNextRunSendsTheReport) {
    if (!fs::exists(kDevInstaller)) GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
    TempDir work, tempFolder;
    HoldingReportServer host;
    ProgramOptions options =
        test::consoleInstallerOptions(tempFolder.path(), host.server().hostPort(), host.server().url("/"));
    options.environment["VELTRANO_DEV_REPORT_PATH"] = kReportPath;
    const std::string copy = tagged(work.path(), "partnerId=p100;programId=vs;vid=7;");

    const ProgramResult first = test::runProgram(copy, options, kRunLimit);
    EXPECT_EQ(first.exitCode, 1) << first.out << first.err;
    EXPECT_THAT(first.err,
                HasSubstr("Server Error (system code: 5). The program will be automatically closed!"));
    // The run has ended, its notice shown, while its report is still unanswered.
    EXPECT_EQ(host.held(), 1);
    const std::vector<std::string> sent = host.reportQueries();
    ASSERT_THAT(sent, SizeIs(1));
    const std::vector<fs::path> kept = keptReports(tempFolder.path());
    ASSERT_THAT(kept, SizeIs(1));
    EXPECT_EQ(test::readFile(kept[0]), sent[0]);
    struct stat info {};
    ASSERT_EQ(::stat(kept[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    host.release();

    const ProgramResult second = test::runProgram(copy, options, kRunLimit);
    EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
    std::vector<std::string> all;
    for (int attempt = 0; attempt < 200 && (all = host.reportQueries()).size() < 3; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_THAT(all, SizeIs(3));
    // Its own report first, then the one the first run kept, word for word.
    EXPECT_NE(all[1], sent[0]);
    EXPECT_EQ(all[2], sent[0]);
    EXPECT_THAT(keptReports(tempFolder.path()), SizeIs(0));
}

TEST(RunReportTiming, ACopyWithoutAValidTagReportsAndKeepsNothing) {
    if (!fs::exists(kDevInstaller)) GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
    TempDir work, tempFolder;
    HoldingReportServer host;
    host.release();
    ProgramOptions options =
        test::consoleInstallerOptions(tempFolder.path(), host.server().hostPort(), host.server().url("/"));
    options.environment["VELTRANO_DEV_REPORT_PATH"] = kReportPath;
    const ProgramResult run =
        test::runProgram(tagged(work.path(), "partnerId=p100;programId=nosuch;vid=7;"), options, kRunLimit);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_THAT(host.server().requests(), SizeIs(0));
    EXPECT_THAT(keptReports(tempFolder.path()), SizeIs(0));
}

// A run the user stops, and a second copy started while it downloads: each
// tells how it ended, the second without touching what the first keeps.
TEST(RunReportOutcomes, AStoppedRunAndASecondCopyEachReport) {
    if (!fs::exists(kDevInstaller)) GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
    TempDir work, tempFolder;
    const std::string content = test::standInInstaller(work / "record.txt", 600 * 1024);
    test::RangeServer mirror(content, "/files/setup.exe");
    // Slow enough that the run is still downloading when it is stopped.
    mirror.setRateLimit(20 * 1024);
    const std::string reply = test::distributionReply(content, 8 * 1024, {mirror.baseUrl()});
    test::HttpTestServer host;
    host.setHandler([&](const test::RecordedRequest& request) {
        if (request.path == kReportPath) return test::HttpReply{204, "", {}};
        return test::HttpReply{200, reply, {}};
    });
    ProgramOptions options = test::consoleInstallerOptions(tempFolder.path(), host.hostPort(), host.url("/"));
    options.environment["VELTRANO_DEV_REPORT_PATH"] = kReportPath;
    const std::string copy = tagged(work.path(), "partnerId=p300;programId=vs;vid=9;");

    test::RunningProgram first(copy, options);
    ASSERT_TRUE(mirror.waitForRequests(1, std::chrono::seconds(30)));
    const ProgramResult second = test::runProgram(copy, options, kRunLimit);
    EXPECT_EQ(second.exitCode, 4) << second.err;
    // Some of the file has come when the user stops.
    for (int attempt = 0; attempt < 600 && mirror.bodyBytesSent() < 64 * 1024; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(first.pid(), SIGINT);
    const ProgramResult stopped = first.wait(kRunLimit);
    EXPECT_EQ(stopped.exitCode, 3) << stopped.out << stopped.err;

    std::map<std::string, std::string> byOutcome;
    for (int attempt = 0; attempt < 200 && byOutcome.size() < 2; ++attempt) {
        byOutcome.clear();
        for (const test::RecordedRequest& request : host.requests()) {
            if (request.path != kReportPath) continue;
            const std::string query = request.target.substr(request.target.find('?') + 1);
            const size_t at = query.find("&outcome=") + 9;
            byOutcome[query.substr(at, query.find('&', at) - at)] = query;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(byOutcome.count("another-run"), 1u);
    ASSERT_EQ(byOutcome.count("stopped"), 1u);
    EXPECT_THAT(byOutcome["another-run"], HasSubstr("&partner=p300&product=vs&vid=9&version=&"));
    EXPECT_THAT(byOutcome["another-run"], HasSubstr("&bytes=0&"));
    EXPECT_THAT(byOutcome["stopped"], HasSubstr("&partner=p300&product=vs&vid=9&version=1.2&"));
    EXPECT_THAT(byOutcome["stopped"], Not(HasSubstr("&bytes=0&")));
    EXPECT_THAT(byOutcome["stopped"], Not(HasSubstr("&ms_download=0")));
    EXPECT_THAT(keptReports(tempFolder.path()), SizeIs(0));
}

}  // namespace
}  // namespace veltrano

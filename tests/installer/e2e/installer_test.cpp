// The installer executable end to end: a tagged copy of the development build
// (whose distribution hosts and probe address come from the environment) runs
// with the console front end against loopback servers and launches a
// stand-in installer that records what it was started with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "downloader/download_job.h"
#include "testsupport/fixtures/installer_fixture.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/black_hole.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/loopback_port.h"
#include "testsupport/servers/range_server.h"

namespace veltrano {
namespace {

using test::FaultAction;
using test::FaultRule;
using test::HttpTestServer;
using test::kDevInstaller;
using test::kReleaseInstaller;
using test::ProgramOptions;
using test::ProgramResult;
using test::RangeServer;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto kRunLimit = std::chrono::seconds(60);

// Reads the terminal until the mirror has sent every connection about two
// blocks of `blockSize` bytes (it paces each connection alike): each of them
// has then handed at least one whole verified block to the file. (The
// progress percentage counts bytes still in flight, so no percentage promises
// a finished block, and one request may span many blocks.)
bool waitForAFinishedBlock(test::TerminalProgram& terminal, const RangeServer& mirror, int64_t blockSize) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mirror.bodyBytesSent() < 2 * blockSize * DownloadJob::kPreparedWorkerCount) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        terminal.waitForOutput("\n", std::chrono::milliseconds(50), terminal.output().size());
    }
    return true;
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kDevInstaller))
            GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
        probe.setReply(200, "probe");
        record = work / "launch-record.txt";
        content = test::standInInstaller(record, 180 * 1024);
    }

    // A tagged copy of the development installer, as a publisher makes one.
    std::string tagged(const std::string& fileName, const std::string& entries) {
        const auto path = work / fileName;
        test::writeTaggedCopy(path, test::readFile(kDevInstaller), entries);
        chmod(path.c_str(), 0755);
        return path.string();
    }

    ProgramOptions options(const std::string& host) const {
        return test::consoleInstallerOptions(tempFolder.path(), host, probe.url("/"));
    }

    void serve(RangeServer& mirror) {
        catalogue.setReply(200, test::distributionReply(content, 16 * 1024, {mirror.baseUrl()}));
    }

    std::optional<test::LaunchRecord> launched(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return test::waitForLaunch(record, timeout);
    }

    TempDir tempFolder;
    TempDir work;
    HttpTestServer probe;
    HttpTestServer catalogue;
    std::filesystem::path record;
    std::string content;
};

TEST_F(InstallerTest, DownloadsFromTwoMirrorsVerifiesAndLaunches) {
    RangeServer first(content, "/files/setup.exe");
    RangeServer second(content, "/files/setup.exe");
    // The first mirror serves four damaged blocks, more than an attempt
    // forgives; the second one finishes.
    for (int block = 3; block < 7; ++block)
        first.addRule(FaultRule::onBlock(block, 16 * 1024, FaultAction::CorruptBytes));
    catalogue.setReply(200, test::distributionReply(content, 16 * 1024, {first.baseUrl(), second.baseUrl()}));

    const ProgramResult run = test::runProgram(tagged("setup+af7.exe", "partnerId=p100;programId=vs;vid=7;"),
                                               options(catalogue.hostPort()), kRunLimit);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Veltrano Sweeper installation\n"));
    EXPECT_THAT(run.out, HasSubstr("Preparing to Install...\n"));
    EXPECT_THAT(run.out, HasSubstr("Version: 1.2. Preparing to Install...\n"));
    EXPECT_THAT(run.err, IsEmpty());
    const auto launch = launched();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->sha1, test::sha1Text(content));
    EXPECT_THAT(launch->arguments, ElementsAre("/partnerId=p100", "/vid=7", "/subalias=af7"));
    EXPECT_GT(first.requestCount(), 1);
    EXPECT_GT(second.requestCount(), 0);
    ASSERT_EQ(catalogue.requests().size(), 1u);
    EXPECT_EQ(catalogue.requests().front().header("partnerId"), "p100");
}

// The reply's first mirror is unhealthy in one of the ways mirrors really
// are, the second has the file: every run installs from the second, and the
// support log names why the first was left. The trickling mirror is left
// after a shortened bound (the product's 30 s is a unit test's).
TEST_F(InstallerTest, AnUnhealthyFirstMirrorNeverBlocksTheInstall) {
    enum class Kind { Serves, Refuses, BlackHole };
    struct Case {
        const char* name;
        Kind kind;
        FaultRule rule;
        const char* reason;  // the end of "server 1 of 2 left: ..."
    };
    FaultRule trickle = FaultRule::always(FaultAction::None);
    trickle.bytesPerSecond = 2;
    const Case cases[] = {
        {"404", Kind::Serves, FaultRule::always(FaultAction::Status404),
         "answers 404: the file is not there"},
        {"410", Kind::Serves, FaultRule::always(FaultAction::Status410), "answers 410: the file is gone"},
        {"200 with the whole file", Kind::Serves, FaultRule::always(FaultAction::WholeFile200),
         "ignores ranges: answers 200 with the whole file"},
        {"HTML page", Kind::Serves, FaultRule::always(FaultAction::HtmlPage),
         "sends an HTML page instead of the file (a parking, sign-in or error page)"},
        {"trickle", Kind::Serves, trickle, "it answers but delivers no verified block"},
        {"garbage bytes", Kind::Serves, FaultRule::always(FaultAction::CorruptBytes),
         "does not match its block digest: a stale or damaged file"},
        {"503", Kind::Serves, FaultRule::always(FaultAction::Status503), "answers 503 (unavailable)"},
        {"refused", Kind::Refuses, {}, "the request fails"},
        {"black hole", Kind::BlackHole, {}, "makes no connection in time"},
    };
    const std::string installer = tagged("setup.exe", "programId=vs;");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        std::filesystem::remove(record);
        std::optional<RangeServer> serving;
        std::optional<test::BlackHole> hole;
        std::string first;
        if (c.kind == Kind::Serves) {
            serving.emplace(content, "/files/setup.exe");
            serving->addRule(c.rule);
            first = serving->baseUrl();
        } else if (c.kind == Kind::Refuses) {
            first = "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
        } else {
            hole.emplace();
            first = hole->baseUrl();
        }
        RangeServer second(content, "/files/setup.exe");
        catalogue.setReply(200, test::distributionReply(content, 16 * 1024, {first, second.baseUrl()}));
        ProgramOptions run =
            test::consoleInstallerOptions(folder.path(), catalogue.hostPort(), probe.url("/"));
        // The product's bounds but for the trickle's.
        if (c.rule.bytesPerSecond > 0) run.environment["VELTRANO_DEV_MIRROR_BOUND_MS"] = "2000";

        const auto start = std::chrono::steady_clock::now();
        const ProgramResult result = test::runProgram(installer, run, kRunLimit);
        const auto took = std::chrono::steady_clock::now() - start;

        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        const auto launch = launched();
        ASSERT_TRUE(launch);
        EXPECT_EQ(launch->sha1, test::sha1Text(content));
        EXPECT_GT(second.requestCount(), 0);
        EXPECT_LT(took, std::chrono::seconds(60));
        const std::string log = test::readFile(test::supportLogFile(folder.path(), "veltrano_sweeper"));
        // One line names the mirror left and why (for too many failed blocks, the last one's cause).
        const size_t left = log.find("\nserver 1 of 2 left: ");
        ASSERT_NE(left, std::string::npos) << log;
        const std::string line = log.substr(left + 1, log.find('\n', left + 1) - left - 1);
        EXPECT_THAT(line, ::testing::EndsWith(c.reason));
        EXPECT_THAT(log, Not(HasSubstr("server 2 of 2 left:")));
    }
}

TEST_F(InstallerTest, LaunchParametersFollowTheTag) {
    RangeServer mirror(content, "/files/setup.exe");
    serve(mirror);
    struct Case {
        std::string fileName;
        std::string entries;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"setup.exe", "partnerId=12;programId=vs;", {"/partnerId=12"}},
        {"setup+ab.exe", "partnerId=12;programId=vs;vid=7;", {"/partnerId=12", "/vid=7", "/subalias=ab"}},
        {"setup.exe", "programId=vs;vid=7;", {"/vid=7", "/subalias="}},
        {"setup+ab.exe", "programId=vs;", {}},
        // Values reach the installer whole: blanks and shell characters included.
        {"setup+my alias.exe",
         "partnerId=p 1;programId=vs;vid=$(touch x) 'q';",
         {"/partnerId=p 1", "/vid=$(touch x) 'q'", "/subalias=my alias"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName + " " + c.entries);
        std::filesystem::remove(record);
        const ProgramResult run =
            test::runProgram(tagged(c.fileName, c.entries), options(catalogue.hostPort()), kRunLimit);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        const auto launch = launched();
        ASSERT_TRUE(launch);
        EXPECT_THAT(launch->arguments, ElementsAreArray(c.arguments));
    }
    EXPECT_FALSE(std::filesystem::exists(work / "x"));
}

TEST_F(InstallerTest, ErrorsEndWithTheirNoticeAndStatusOne) {
    RangeServer missing(content, "/files/setup.exe");
    RangeServer alsoMissing(content, "/files/setup.exe");
    for (RangeServer* mirror : {&missing, &alsoMissing})
        mirror->addRule(FaultRule::always(FaultAction::Status404));
    struct Case {
        const char* name;
        std::string host;
        std::string reply;
        std::string notice;
    };
    const Case cases[] = {
        {"server error", catalogue.hostPort(), R"({"X-Message-Error": 5})",
         "Server Error (system code: 5). The program will be automatically closed!"},
        {"unreachable server", "127.0.0.1:" + std::to_string(test::unusedLoopbackPort()), "",
         "Download Error (system code: 7). The program will be automatically closed!"},
        {"unreadable reply", catalogue.hostPort(),
         "{\"version\":", "Internal Error.The program will be automatically closed!"},
        // Every mirror tried, twice: the last attempt's cause is a failed
        // download like any other.
        {"404 from every mirror", catalogue.hostPort(),
         test::distributionReply(content, 16 * 1024, {missing.baseUrl(), alsoMissing.baseUrl()}),
         "Internal Error.The program will be automatically closed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        catalogue.setReply(200, c.reply);
        const ProgramResult run =
            test::runProgram(tagged("setup.exe", "programId=vs;"), options(c.host), kRunLimit);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_THAT(run.err, HasSubstr("Error!\n" + c.notice + "\n"));
    }
    EXPECT_FALSE(launched(std::chrono::milliseconds(0)));
    EXPECT_THAT(test::readFile(test::supportLogFile(tempFolder.path(), "veltrano_sweeper")),
                HasSubstr("\nevery server failed: one more round over the 2 servers\n"));
}

// A network that answers with its sign-in page: the user is told to sign in,
// nothing is downloaded, and what an earlier run left is kept as it was.
TEST_F(InstallerTest, SignInPageIsToldAndLeavesAnEarlierRunAlone) {
    const auto earlierFile = test::destinationFile(tempFolder.path(), "veltrano_sweeper", content);
    const auto earlierState = test::stateFile(tempFolder.path(), content);
    test::writeFile(earlierFile, content.substr(0, 40000) + std::string(content.size() - 40000, '\0'));
    test::writeFile(earlierState, "an earlier run's state");
    const auto earlierTime = std::filesystem::last_write_time(earlierFile);
    const std::string page = test::kSignInPage;
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::vector<std::string> headerLines;
        const char* language;
        std::string notice;
    };
    const std::string english =
        "This network asks you to sign in before you can download. Sign in (for example in your web browser) "
        "and "
        "start the installer again. The program will be automatically closed!";
    const Case cases[] = {
        {"page", 200, page, {"Content-Type: text/html"}, "en_US.UTF-8", english},
        {"redirect to the portal", 302, "", {"Location: http://portal.test/login"}, "en_US.UTF-8", english},
        {"page in Russian",
         200,
         page,
         {},
         "ru_RU.UTF-8",
         "Эта сеть требует входа перед загрузкой. Войдите в сеть (например, в браузере) и запустите "
         "установщик "
         "снова. Программа будет автоматически закрыта!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        catalogue.setReply(c.status, c.body, c.headerLines);
        ProgramOptions run = options(catalogue.hostPort());
        run.environment["LANG"] = c.language;
        const auto start = std::chrono::steady_clock::now();
        const ProgramResult result = test::runProgram(tagged("setup.exe", "programId=vs;"), run, kRunLimit);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.notice + "\n"));
        std::cout << "sign-in page (" << c.name << "): notice after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    }
    EXPECT_EQ(test::readFile(earlierState), "an earlier run's state");
    EXPECT_TRUE(test::readFile(earlierFile).substr(0, 40000) == content.substr(0, 40000));
    EXPECT_EQ(std::filesystem::last_write_time(earlierFile), earlierTime);
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(tempFolder.path()))
        left.push_back(entry.path());
    std::sort(left.begin(), left.end());
    // Beside them only the run's support log.
    std::vector<std::filesystem::path> expected = {
        earlierFile, earlierState, test::supportLogFile(tempFolder.path(), "veltrano_sweeper")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected) << "nothing downloaded, nothing else written";
    EXPECT_FALSE(launched(std::chrono::milliseconds(0)));
}

TEST_F(InstallerTest, ReleaseBuildWithoutTagIsAnInvalidInstaller) {
    ASSERT_TRUE(std::filesystem::exists(kReleaseInstaller));
    // Nothing is asked of the network before the tag has been read.
    const ProgramResult run = test::runProgram(kReleaseInstaller, options("127.0.0.1:1"), kRunLimit);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "Error!\nInvalid installer!\n");
    EXPECT_THAT(run.out, IsEmpty());

    ProgramOptions usage = options("127.0.0.1:1");
    usage.arguments = {"--verbose"};
    EXPECT_EQ(test::runProgram(kReleaseInstaller, usage, kRunLimit).exitCode, 64);
    // Without a product there is no support log either.
    EXPECT_TRUE(std::filesystem::is_empty(tempFolder.path()));
}

// A release build keeps the run's lines for support in the temporary folder,
// beginning the file anew each run. Its hosts are compiled in, so every
// request goes through the user's proxy, a server on 127.0.0.1 that answers
// each one itself (the probe too): nothing leaves the machine.
TEST_F(InstallerTest, ReleaseBuildKeepsASupportLogOfEachRun) {
    ASSERT_TRUE(std::filesystem::exists(kReleaseInstaller));
    HttpTestServer proxy;
    proxy.setReply(200, R"({"version":)");
    ProgramOptions run = options("127.0.0.1:1");
    run.environment["http_proxy"] = "http://support:hunter2@" + proxy.hostPort() + "/";
    const auto copy = work / "setup.exe";
    test::writeTaggedCopy(copy, test::readFile(kReleaseInstaller), "partnerId=p100;programId=vs;");
    chmod(copy.c_str(), 0755);
    const auto log = test::supportLogFile(tempFolder.path(), "veltrano_sweeper");
    test::writeFile(log, "the last run's lines\n");

    const ProgramResult result = test::runProgram(copy.string(), run, kRunLimit);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_THAT(result.err, HasSubstr("Error!\nInternal Error.The program will be automatically closed!\n"));
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_THAT(proxy.requests().back().target, ::testing::EndsWith("/program_downloader.php"));

    const std::string text = test::readFile(log);
    EXPECT_THAT(text, ::testing::MatchesRegex("installation of product \"vs\" started at "
                                              "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\n"
                                              "proxy http://127\\.0\\.0\\.1:[0-9]+ answers the probe\n"
                                              "distribution reply: not valid JSON: [^\n]*\n"
                                              "workflow: internal error: distribution reply: [^\n]*\n"));
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    struct stat status {};
    ASSERT_EQ(stat(log.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// One case per language the installer speaks besides English; the
// workflow's own message stays English in each.
TEST_F(InstallerTest, UsersOfEachLanguageGetItsTexts) {
    struct Case {
        const char* lang;
        const char* title;
        const char* firstLine;
        const char* notice;
    };
    const Case cases[] = {
        {"ru_RU.UTF-8", "Установка Veltrano Device Mender\n", "Подготовка к установке...\n",
         "Ошибка!\nDownload Error (system code: 7). Программа будет автоматически закрыта!\n"},
        {"uk_UA.UTF-8", "Встановлення Veltrano Device Mender\n", "Підготовка до встановлення...\n",
         "Помилка!\nDownload Error (system code: 7). Програму буде автоматично закрито!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        ProgramOptions user = options("127.0.0.1:" + std::to_string(test::unusedLoopbackPort()));
        user.environment["LANG"] = c.lang;
        const ProgramResult run = test::runProgram(tagged("setup.exe", "programId=dm;"), user, kRunLimit);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_THAT(run.out, HasSubstr(c.title));
        EXPECT_THAT(run.out, HasSubstr(c.firstLine));
        EXPECT_THAT(run.err, HasSubstr(c.notice));
    }
}

TEST_F(InstallerTest, CtrlCAnsweredYesStopsAndTheNextRunResumes) {
    content = test::standInInstaller(record, 600 * 1024);
    RangeServer mirror(content, "/files/setup.exe");
    // A block takes a connection two seconds, the whole file over twelve:
    // the questions below are answered well before the end.
    mirror.setRateLimit(4 * 1024);
    catalogue.setReply(200, test::distributionReply(content, 8 * 1024, {mirror.baseUrl()}));
    const std::string installer = tagged("setup.exe", "partnerId=p;programId=vs;");
    {
        test::TerminalProgram terminal(installer, options(catalogue.hostPort()));
        // Late enough that a whole block is on disk, not only partial ones.
        ASSERT_TRUE(waitForAFinishedBlock(terminal, mirror, 8 * 1024)) << terminal.output();
        // Ctrl-C first answered "No": the download goes on.
        terminal.type("\x03");
        ASSERT_TRUE(terminal.waitForOutput("1) Yes  2) No, continue", std::chrono::seconds(30)))
            << terminal.output();
        EXPECT_THAT(terminal.output(), HasSubstr("Closing of downloader"));
        EXPECT_THAT(terminal.output(), HasSubstr("Do you want to stop download process?"));
        const size_t firstQuestion = terminal.output().size();
        terminal.type("2\n");
        ASSERT_TRUE(terminal.waitForOutput("Progress: ", std::chrono::seconds(30), firstQuestion));
        terminal.type("\x03");
        ASSERT_TRUE(
            terminal.waitForOutput("1) Yes  2) No, continue", std::chrono::seconds(30), firstQuestion))
            << terminal.output();
        terminal.type("1\n");
        EXPECT_EQ(terminal.wait(std::chrono::seconds(60)).exitCode, 3) << terminal.output();
    }
    EXPECT_FALSE(launched(std::chrono::milliseconds(0)));
    ASSERT_TRUE(std::filesystem::exists(test::stateFile(tempFolder.path(), content)));
    const int firstRunRequests = mirror.requestCount();
    ASSERT_LT(mirror.bodyBytesSent(), static_cast<int64_t>(content.size()));

    mirror.setRateLimit(0);
    const ProgramResult resumed = test::runProgram(installer, options(catalogue.hostPort()), kRunLimit);
    EXPECT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
    const auto launch = launched();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->sha1, test::sha1Text(content));
    EXPECT_LT(mirror.bodyBytesSentAfter(firstRunRequests), static_cast<int64_t>(content.size()));
}

TEST_F(InstallerTest, SigintWithoutATerminalStopsTheRun) {
    content = test::standInInstaller(record, 600 * 1024);
    RangeServer mirror(content, "/files/setup.exe");
    mirror.setRateLimit(20 * 1024);
    catalogue.setReply(200, test::distributionReply(content, 8 * 1024, {mirror.baseUrl()}));
    const std::string installer = tagged("setup.exe", "programId=vs;");
    test::RunningProgram installerRun(installer, options(catalogue.hostPort()));
    // The handler is in place before the workflow asks for anything.
    ASSERT_TRUE(mirror.waitForRequests(1, std::chrono::seconds(30)));
    kill(installerRun.pid(), SIGINT);
    const ProgramResult run = installerRun.wait(kRunLimit);
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("Closing of downloader\nDo you want to stop download process?\n"));
    EXPECT_FALSE(launched(std::chrono::milliseconds(0)));
}

TEST_F(InstallerTest, AFileCorruptedBetweenRunsIsFetchedAgainBeforeLaunch) {
    RangeServer mirror(content, "/files/setup.exe");
    serve(mirror);
    const std::string installer = tagged("setup.exe", "programId=vs;vid=1;");
    ASSERT_EQ(test::runProgram(installer, options(catalogue.hostPort()), kRunLimit).exitCode, 0);
    ASSERT_TRUE(launched());
    std::filesystem::remove(record);
    // A run that verified every block itself starts the file it held without hashing it again.
    const auto log = test::supportLogFile(tempFolder.path(), "veltrano_sweeper");
    EXPECT_THAT(test::readFile(log), HasSubstr("\ncheck before launch: 0 of 12 blocks hashed\n"));

    const auto destination = test::destinationFile(tempFolder.path(), "veltrano_sweeper", content);
    {
        std::fstream file(destination, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(3 * 16 * 1024 + 7);
        file.put('\x01');
    }
    const int before = mirror.requestCount();
    const ProgramResult run = test::runProgram(installer, options(catalogue.hostPort()), kRunLimit);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto launch = launched();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->sha1, test::sha1Text(content));
    EXPECT_GT(mirror.requestCount(), before);
    EXPECT_EQ(test::readFile(destination), content);
    // The earlier run's blocks are hashed again before this launch.
    EXPECT_THAT(test::readFile(log),
                ::testing::ContainsRegex("\ncheck before launch: ([1-9]|1[0-2]) of 12 blocks hashed\n"));
}

TEST_F(InstallerTest, ManualProxyThatAnswersCarriesEveryRequest) {
    test::HttpTestProxy proxy;
    RangeServer mirror(content, "/files/setup.exe");
    serve(mirror);
    ProgramOptions viaProxy = options(catalogue.hostPort());
    viaProxy.environment["http_proxy"] = "http://127.0.0.1:" + proxy.port() + "/";
    const ProgramResult run = test::runProgram(tagged("setup.exe", "programId=vs;"), viaProxy, kRunLimit);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_TRUE(launched());
    std::vector<std::string> targets;
    for (const auto& request : proxy.requests()) targets.push_back(request.path);
    EXPECT_THAT(targets, ::testing::Contains("/program_downloader.php"));
    EXPECT_THAT(targets, ::testing::Contains("/files/setup.exe"));
    // The probe went through the proxy as well.
    EXPECT_EQ(probe.requests().size(), 1u);
}

TEST_F(InstallerTest, ManualProxyThatDoesNotAnswerIsLeftAside) {
    RangeServer mirror(content, "/files/setup.exe");
    serve(mirror);
    ProgramOptions deadProxy = options(catalogue.hostPort());
    deadProxy.environment["http_proxy"] = "127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    const ProgramResult run = test::runProgram(tagged("setup.exe", "programId=vs;"), deadProxy, kRunLimit);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(run.err, IsEmpty());
    EXPECT_TRUE(launched());
    EXPECT_THAT(probe.requests(), IsEmpty());
    EXPECT_EQ(catalogue.requests().size(), 1u);
}

TEST_F(InstallerTest, OneRunPerProductAndAKilledRunBlocksNothing) {
    RangeServer mirror(content, "/files/setup.exe");
    const std::string installer = tagged("setup+af7.exe", "partnerId=p100;programId=vs;vid=7;");
    // The first run waits for the distribution server's answer, holding the
    // product's lock from before its window showed.
    catalogue.setSilent(true);
    test::RunningProgram first(installer, options(catalogue.hostPort()));
    ASSERT_TRUE(catalogue.waitForRequests(1, std::chrono::seconds(60)));

    // A double click: the second run says so and ends at once, asking no one.
    const ProgramResult second = test::runProgram(installer, options(catalogue.hostPort()), kRunLimit);
    EXPECT_EQ(second.exitCode, 4);
    EXPECT_EQ(second.err,
              "Veltrano Sweeper installation\nAn installation of Veltrano Sweeper is already running.\n");
    EXPECT_THAT(second.out, IsEmpty());
    EXPECT_EQ(catalogue.requests().size(), 1u);
    // Without a proxy nothing is probed.
    EXPECT_THAT(probe.requests(), IsEmpty());

    // Killed, the first run leaves its lock file; the next run takes it over.
    ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
    EXPECT_EQ(first.wait(std::chrono::seconds(30)).exitCode, 128 + SIGKILL);
    // The lock file bears the user's number: another user's run never stands in the way.
    const std::string lockFile = "veltrano_sweeper." + std::to_string(geteuid()) + ".lock";
    ASSERT_TRUE(std::filesystem::exists(tempFolder / lockFile));
    catalogue.setSilent(false);
    serve(mirror);
    const ProgramResult next = test::runProgram(installer, options(catalogue.hostPort()), kRunLimit);
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    const auto launch = launched();
    ASSERT_TRUE(launch);
    EXPECT_THAT(launch->arguments, ElementsAre("/partnerId=p100", "/vid=7", "/subalias=af7"));
    EXPECT_FALSE(std::filesystem::exists(tempFolder / lockFile));
}

TEST_F(InstallerTest, NoRoomForTheFileAndItsMarginIsToldAndLeavesNothing) {
    if (test::runProgram("/usr/bin/unshare", {.arguments = {"-Urm", "true"}}).exitCode != 0)
        GTEST_SKIP() << "this system lets no user make a mount namespace";
    RangeServer mirror(content, "/files/setup.exe");
    serve(mirror);
    // The temporary folder becomes a 32 MiB file system of the run's own:
    // room for the 180 KiB file, not for the 64 MiB margin beside it. What
    // is left in it when the run has ended is listed in "left: [...]".
    ProgramOptions small = options(catalogue.hostPort());
    small.arguments = {
        "-Urm",
        "sh",
        "-c",
        "mount -t tmpfs -o size=32m veltrano \"$TMPDIR\" || exit 99; \"$0\" \"$@\"; status=$?; "
        "echo \"left: [$(ls -A \"$TMPDIR\")]\"; exit $status",
        tagged("setup.exe", "programId=vs;"),
        "--console"};
    const ProgramResult run = test::runProgram("/usr/bin/unshare", small, kRunLimit);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // The support log takes a page of the 32 MiB.
    EXPECT_THAT(run.err,
                HasSubstr("Error!\nNot enough free disk space: 65 MB needed, 31 MB free in " +
                          tempFolder.path().string() + "/. The program will be automatically closed!\n"));
    EXPECT_THAT(run.out, HasSubstr("Version: 1.2. Preparing to Install...\n"));
    // Nothing but the support log.
    EXPECT_THAT(
        run.out,
        HasSubstr("left: [" +
                  test::supportLogFile(tempFolder.path(), "veltrano_sweeper").filename().string() + "]\n"));
    EXPECT_EQ(mirror.requestCount(), 0);
    EXPECT_FALSE(launched(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace veltrano

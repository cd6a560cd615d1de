// The GTK front end under a virtual X server: the progress window with its
// title and texts, the stop question behind the close box, and the start-up
// error. Screenshots land in the build directory (tests/artifacts/), also one
// of the screen at the moment a test fails or hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "testsupport/fixtures/installer_fixture.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/hang_watchdog.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/range_server.h"

#ifdef VELTRANO_TEST_X11
#include "testsupport/fixtures/virtual_display.h"
#endif

namespace veltrano {
namespace {

#ifdef VELTRANO_TEST_X11

using test::kDevInstaller;
using test::kReleaseInstaller;
using test::ProgramOptions;
using test::RangeServer;
using test::TempDir;
using test::X11Client;

const std::filesystem::path kArtifacts = VELTRANO_BINARY_DIR "/tests/artifacts";
// Lets the window draw what it was just sent before a picture is taken; the
// pictures are for people, no check depends on this pause.
constexpr auto kDrawingPause = std::chrono::milliseconds(300);

// Waits until the server has sent at least `bytes` of the file.
bool waitForBodyBytes(const RangeServer& server, int64_t bytes, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (server.bodyBytesSent() < bytes) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class InstallerGtkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::findSystemProgram("Xvfb").empty() || test::findSystemProgram("import").empty()) {
            GTEST_SKIP() << "Xvfb or import missing";
        }
        if (!std::filesystem::exists(kDevInstaller))
            GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
        ASSERT_FALSE(display.name().empty()) << "Xvfb did not start: " << display.log();
        std::filesystem::create_directories(kArtifacts);
        probe.setReply(200, "probe");
        record = work / "launch-record.txt";
    }

    ProgramOptions options(const std::string& host) const {
        ProgramOptions o;
        o.environment = {
            {"DISPLAY", display.name()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XAUTHORITY", std::nullopt},
            {"TMPDIR", tempFolder.path().string()},
            {"VELTRANO_DEV_CATALOGUE_HOST", host},
            {"VELTRANO_DEV_BROWSER_HOST", host},
            {"VELTRANO_DEV_PROBE_URL", probe.url("/")},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", std::nullopt},
            {"http_proxy", std::nullopt},
            {"HTTP_PROXY", std::nullopt},
            {"NO_AT_BRIDGE", "1"},
        };
        return o;
    }

    // Takes a picture of the whole screen; true when the file was written.
    bool screenshot(const std::string& name) const { return display.screenshot(kArtifacts / name); }

    test::VirtualDisplay display;
    // The screen as it is when a check fails or the test hangs.
    const std::string testName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    test::FailureEvidence failureScreenshot{[this] {
        const std::string name = "failure-" + testName + ".png";
        std::fprintf(stderr, "screenshot at failure: %s\n",
                     screenshot(name) ? (kArtifacts / name).c_str() : "could not be taken");
    }};
    TempDir tempFolder;
    TempDir work;
    test::HttpTestServer probe;
    test::HttpTestServer catalogue;
    std::filesystem::path record;
};

TEST_F(InstallerGtkTest, ProgressWindowAndItsCloseBoxQuestion) {
    const std::string content = test::standInInstaller(record, 600 * 1024);
    RangeServer mirror(content, "/files/setup.exe");
    mirror.setRateLimit(2 * 1024);
    catalogue.setReply(
        200, test::distributionReply(content, 8 * 1024, {mirror.baseUrl()}, "/files/setup.exe", "3.1"));
    const auto installer = work / "setup+af7.exe";
    test::writeTaggedCopy(installer, test::readFile(kDevInstaller), "partnerId=p7;programId=vs;vid=9;");
    chmod(installer.c_str(), 0755);

    test::RunningProgram run(installer.string(), options(catalogue.hostPort()));
    X11Client x(display.name());
    ASSERT_TRUE(x.connected());
    const ::Window window = x.waitFor("Veltrano Sweeper installation", std::chrono::seconds(30));
    ASSERT_NE(window, 0u);
    // A few blocks in, the status line and the bar show progress.
    ASSERT_TRUE(waitForBodyBytes(mirror, 4 * 1024, std::chrono::seconds(30)));
    std::this_thread::sleep_for(kDrawingPause);
    EXPECT_TRUE(screenshot("gtk-progress-window.png"));

    x.pressCloseBox(window);
    const ::Window question = x.waitFor("Closing of downloader", std::chrono::seconds(30));
    ASSERT_NE(question, 0u);
    std::this_thread::sleep_for(kDrawingPause);
    EXPECT_TRUE(screenshot("gtk-stop-question.png"));

    // Closing the question is "No, continue": the window stays and the run goes on.
    x.pressCloseBox(question);
    EXPECT_TRUE(x.waitGone("Closing of downloader", std::chrono::seconds(30)));
    EXPECT_NE(x.find("Veltrano Sweeper installation"), 0u);
    mirror.setRateLimit(0);

    const test::ProgramResult result = run.wait(std::chrono::seconds(60));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto launch = test::waitForLaunch(record, std::chrono::seconds(20));
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->sha1, test::sha1Text(content));
    EXPECT_THAT(launch->arguments, ::testing::ElementsAre("/partnerId=p7", "/vid=9", "/subalias=af7"));
}

TEST_F(InstallerGtkTest, InvalidInstallerShowsOneErrorBox) {
    test::RunningProgram run(kReleaseInstaller, options("127.0.0.1:1"));
    X11Client x(display.name());
    ASSERT_TRUE(x.connected());
    const ::Window box = x.waitFor("Error!", std::chrono::seconds(30));
    ASSERT_NE(box, 0u);
    std::this_thread::sleep_for(kDrawingPause);
    EXPECT_TRUE(screenshot("gtk-invalid-installer.png"));
    EXPECT_EQ(x.find("caption"), 0u);  // the progress window never showed
    x.pressCloseBox(box);
    EXPECT_EQ(run.wait(std::chrono::seconds(30)).exitCode, 2);
}

TEST_F(InstallerGtkTest, ASecondRunSaysTheFirstOneIsRunning) {
    const auto installer = work / "setup.exe";
    test::writeTaggedCopy(installer, test::readFile(kDevInstaller), "programId=vs;");
    chmod(installer.c_str(), 0755);
    // The first run, on the console, waits for the distribution server.
    catalogue.setSilent(true);
    ProgramOptions console = options(catalogue.hostPort());
    console.arguments = {"--console"};
    test::RunningProgram first(installer.string(), console);
    ASSERT_TRUE(catalogue.waitForRequests(1, std::chrono::seconds(60)));

    test::RunningProgram second(installer.string(), options(catalogue.hostPort()));
    X11Client x(display.name());
    ASSERT_TRUE(x.connected());
    // A box with the window's title and one button; no progress window.
    const ::Window box = x.waitFor("Veltrano Sweeper installation", std::chrono::seconds(60));
    ASSERT_NE(box, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(screenshot("gtk-already-running.png"));
    x.pressCloseBox(box);
    EXPECT_EQ(second.wait(std::chrono::seconds(60)).exitCode, 4);
    EXPECT_EQ(catalogue.requests().size(), 1u);
}

#else

TEST(InstallerGtkTest, NeedsX11) { GTEST_SKIP() << "built without X11"; }

#endif

}  // namespace
}  // namespace veltrano

// The test helpers that keep a test's programs from outliving it: guarded
// children end with their guard or with a crashed test, detached descendants
// included, and nothing keeps the test's output pipe open; the hang watchdog
// fails a test that runs too long and shows what its programs printed.
//
// The crash and hang cases run this program again with one helper test
// selected (the DISABLED_ ones below), as ctest would run a test that goes
// wrong.
#include "testsupport/process/child_guard.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/fixtures/temp_dir.h"

extern char** environ;

namespace veltrano::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kHelperDir[] = "VELTRANO_GUARD_HELPER_DIR";

// Whether the process runs: gone, or a zombie nobody has reaped yet, is not.
bool alive(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A killed process takes a moment to die.
bool goneWithin(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Waits for a file holding a pid, as the shell scripts below write them.
pid_t waitForPid(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        std::ifstream in(file);
        pid_t pid = 0;
        if ((in >> pid) || std::chrono::steady_clock::now() > deadline) return pid;
        std::this_thread::sleep_for(10ms);
    }
}

// True when every writer of the pipe is gone: reading gives end-of-file.
bool pipeClosedWithin(int readFd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{readFd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[256];
        const ssize_t got = read(readFd, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0 && errno != EINTR) return false;
    }
}

struct Pipe {
    Pipe() {
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    void closeWriteEnd() {
        close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// This program again, running one helper test with `settings` ("NAME=value")
// in place of the variables of those names.
ChildStart helperRun(const std::string& test, const std::vector<std::string>& settings, int output) {
    ChildStart start;
    start.argv = {selfPath(), "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
    start.environment = settings;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('=') + 1);
        const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const std::string& setting) {
            return setting.starts_with(name);
        });
        if (!replaced) start.environment->push_back(text);
    }
    start.output = output;
    start.errors = output;
    return start;
}

TEST(GuardedChild, EndingItEndsItsGroupAndWhatLeftTheGroupAndClosesTheOutputPipe) {
    TempDir dir;
    Pipe output;
    pid_t shell = 0, inGroup = 0, detached = 0;
    {
        // One descendant stays in the group; one leaves it for a session of
        // its own and outlives its parent, as the installer's product
        // installer does. Both hold the output pipe. Each writes its pid once
        // it is where it should be.
        ChildStart start;
        start.argv = {"/bin/sh", "-c",
                      "sleep 300 & echo $! > \"$0/in-group\"; "
                      "(setsid sh -c 'echo $$ > \"$0/detached\"; exec sleep 300' \"$0\" &); "
                      "echo $$ > \"$0/shell\"; wait",
                      dir.path().string()};
        start.output = output.fds[1];
        GuardedChild child(start);
        output.closeWriteEnd();
        shell = waitForPid(dir / "shell");
        inGroup = waitForPid(dir / "in-group");
        detached = waitForPid(dir / "detached");
        ASSERT_EQ(shell, child.pid());
        for (pid_t pid : {inGroup, detached}) ASSERT_TRUE(pid > 0 && alive(pid)) << pid;
        EXPECT_FALSE(child.poll());
    }
    // The group goes with the guard; the detached one stays until the sweep
    // that follows every test.
    EXPECT_FALSE(alive(shell));
    EXPECT_FALSE(alive(inGroup));
    EXPECT_TRUE(alive(detached));
    sweepEndedChildren();
    EXPECT_FALSE(alive(detached));
    EXPECT_TRUE(pipeClosedWithin(output.fds[0], 10s));
}

TEST(GuardedChild, ReportsTheExitStatusAndGetsNoneOfOurDescriptors) {
    // A descriptor of ours without close-on-exec must not reach the child.
    Pipe leak;
    const int inherited = fcntl(leak.fds[1], F_DUPFD, 100);
    ASSERT_GE(inherited, 100);
    ChildStart start;
    start.argv = {"/bin/sh", "-c", "ls /proc/self/fd; exit 7"};
    Pipe output;
    start.output = output.fds[1];
    GuardedChild child(start);
    output.closeWriteEnd();
    const std::optional<ChildEnd> end = child.wait(30s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 7);
    std::string listed;
    char buffer[256];
    for (ssize_t got; (got = read(output.fds[0], buffer, sizeof buffer)) > 0;) {
        listed.append(buffer, static_cast<size_t>(got));
    }
    close(inherited);
    EXPECT_THAT(listed, HasSubstr("1\n"));
    EXPECT_THAT(listed, Not(HasSubstr(std::to_string(inherited) + "\n"))) << listed;
}

TEST(GuardedChild, SignalledChildReportsTheSignal) {
    ChildStart start;
    start.argv = {"/bin/sleep", "300"};
    GuardedChild child(start);
    child.signal(SIGTERM);
    const std::optional<ChildEnd> end = child.wait(30s);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->exited);
    EXPECT_EQ(end->code, SIGTERM);
    EXPECT_EQ(end->shellCode(), 128 + SIGTERM);
}

// Helper of ACrashedTestLeavesNothingRunning: starts a child that holds our
// output and starts a detached program of its own, notes the child's pid,
// and dies the hardest way.
TEST(GuardedChildHelper, DISABLED_StartsAChildAndIsKilled) {
    const char* dir = std::getenv(kHelperDir);
    if (!dir) GTEST_SKIP() << "run only by GuardedChild.ACrashedTestLeavesNothingRunning";
    ChildStart start;
    start.argv = {"/bin/sh", "-c",
                  "(setsid sh -c 'echo $$ > \"$0/detached\"; exec sleep 300' \"$0\" &); exec sleep 300", dir};
    start.output = 1;
    GuardedChild child(start);
    writeFile(std::filesystem::path(dir) / "child", std::to_string(child.pid()) + "\n");
    waitForPid(std::filesystem::path(dir) / "detached");
    kill(getpid(), SIGKILL);
}

TEST(GuardedChild, ACrashedTestLeavesNothingRunning) {
    TempDir dir;
    Pipe output;
    GuardedChild helper(helperRun("GuardedChildHelper.DISABLED_StartsAChildAndIsKilled",
                                  {std::string(kHelperDir) + "=" + dir.path().string()}, output.fds[1]));
    output.closeWriteEnd();
    const std::optional<ChildEnd> end = helper.wait(60s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->shellCode(), 128 + SIGKILL);
    const pid_t child = waitForPid(dir / "child");
    const pid_t detached = waitForPid(dir / "detached");
    ASSERT_GT(child, 0);
    ASSERT_GT(detached, 0);
    // No guard ended the child: the death signal did.
    EXPECT_TRUE(goneWithin(child, 10s));
    // What it had started detached is cleared away by the next test program,
    // once the crashed one has been reaped, as ctest does.
    EXPECT_TRUE(alive(detached));
    helper.end();
    endLeftoversOfEndedTestPrograms();
    EXPECT_FALSE(alive(detached));
    EXPECT_TRUE(pipeClosedWithin(output.fds[0], 10s));
}

// Helpers of HungTestsFail: one waits for a child that never ends, one is
// stuck without any child to end.
TEST(GuardedChildHelper, DISABLED_WaitsForAChildThatNeverEnds) {
    if (!std::getenv(kHelperDir)) GTEST_SKIP() << "run only by GuardedChild.HungTestsFail";
    ChildStart start;
    start.argv = {"/bin/sh", "-c", "echo child is waiting; sleep 300"};
    Pipe output;
    start.output = output.fds[1];
    GuardedChild child(start);
    output.closeWriteEnd();
    // The hang report shows what the child printed.
    char buffer[256];
    const ssize_t got = read(output.fds[0], buffer, sizeof buffer);
    child.setReport(
        [printed = std::string(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0)))] { return printed; });
    child.wait(std::chrono::hours(1));
    EXPECT_FALSE(child.poll()->exited) << "ended by the watchdog";
}

TEST(GuardedChildHelper, DISABLED_IsStuck) {
    if (!std::getenv(kHelperDir)) GTEST_SKIP() << "run only by GuardedChild.HungTestsFail";
    for (;;) pause();
}

TEST(GuardedChild, HungTestsFail) {
    struct Case {
        const char* helper;
        const char* expected;  // what the report shows beyond the verdict
    };
    const Case cases[] = {
        {"GuardedChildHelper.DISABLED_WaitsForAChildThatNeverEnds", "child is waiting"},
        {"GuardedChildHelper.DISABLED_IsStuck", "did not end after its programs were ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.helper);
        TempDir dir;
        const auto log = dir / "log";
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        const auto started = std::chrono::steady_clock::now();
        GuardedChild helper(
            helperRun(c.helper, {std::string(kHelperDir) + "=1", "VELTRANO_TEST_TIME_LIMIT=2"}, out));
        close(out);
        const std::optional<ChildEnd> end = helper.wait(60s);
        ASSERT_TRUE(end) << readFile(log);
        EXPECT_EQ(end->shellCode(), 1) << readFile(log);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        const std::string report = readFile(log);
        EXPECT_THAT(report, HasSubstr("[  HANG  ] " + std::string(c.helper) + " is still running after 2 s"));
        EXPECT_THAT(report, HasSubstr(c.expected));
    }
}

}  // namespace
}  // namespace veltrano::test

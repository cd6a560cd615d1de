// The installer end to end in a temporary folder it shares with another
// local user, who plants things at the names the installer will use (they
// follow from the product and the file's public digest) before the run: the
// user's own files are never written, nothing the other user put there is
// started, no FIFO hangs the run, and the other user's runs do not block
// this user's. The tests run as root and hand the other user's steps to a
// shell that runs as that user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testsupport/fixtures/installer_fixture.h"
#include "testsupport/fixtures/other_user.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/range_server.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::kDevInstaller;
using test::ProgramOptions;
using test::ProgramResult;
using test::RangeServer;
using test::TempDir;
using ::testing::HasSubstr;

constexpr auto kRunLimit = std::chrono::seconds(20);
const char kSlug[] = "veltrano_sweeper";

class SharedTemporaryFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kDevInstaller))
            GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
        if (const std::string why = test::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(test::shareWithOtherUser(tempFolder.path()));
        probe.setReply(200, "probe");
        record = work / "launch-record.txt";
        content = test::standInInstaller(record, 180 * 1024);
        mirror.setContent(content);
        catalogue.setReply(200, test::distributionReply(content, 16 * 1024, {mirror.baseUrl()}));
        // A file of the user's own elsewhere, the size of the download.
        test::writeFile(victim, std::string(content.size(), 'v'));
        chmod(victim.c_str(), 0600);
    }

    ProgramResult runInstaller(const std::map<std::string, std::optional<std::string>>& environment = {}) {
        const auto copy = work / "setup.exe";
        if (!std::filesystem::exists(copy)) {
            test::writeTaggedCopy(copy, test::readFile(kDevInstaller), "partnerId=p1;programId=vs;");
            chmod(copy.c_str(), 0755);
        }
        ProgramOptions options =
            test::consoleInstallerOptions(tempFolder.path(), catalogue.hostPort(), probe.url("/"));
        for (const auto& [name, value] : environment) options.environment[name] = value;
        return test::runProgram(copy.string(), options, kRunLimit);
    }

    // Runs a shell command as the other user, in the shared folder.
    void asOtherUser(const std::string& command) {
        const ProgramResult done =
            test::runAsOtherUser("cd '" + tempFolder.path().string() + "' && " + command);
        ASSERT_EQ(done.exitCode, 0) << done.err;
    }

    std::string destinationName() const {
        return test::destinationFile(".", kSlug, content).filename().string();
    }
    std::string stateName() const { return test::stateFile(".", content).filename().string(); }

    bool victimUntouched() const {
        return test::readFile(victim) == std::string(content.size(), 'v') &&
               (std::filesystem::status(victim).permissions() & std::filesystem::perms::owner_exec) ==
                   std::filesystem::perms::none;
    }

    TempDir tempFolder;
    TempDir work;
    std::filesystem::path victim = work / "victim-profile";
    HttpTestServer probe;
    HttpTestServer catalogue;
    std::filesystem::path record;
    std::string content;
    RangeServer mirror{std::string(), "/files/setup.exe"};
};

TEST_F(SharedTemporaryFolder, ALinkAtTheInstallerFilesNameIsNeitherWrittenNorStarted) {
    asOtherUser("ln -s '" + victim.string() + "' " + destinationName());

    const ProgramResult run = runInstaller();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("Internal Error."));
    EXPECT_TRUE(victimUntouched()) << "the user's file was overwritten or made executable";
    EXPECT_FALSE(test::waitForLaunch(record, 1s)) << "something was started";
    EXPECT_TRUE(std::filesystem::is_symlink(tempFolder / destinationName()))
        << "the other user's link is left alone";
}

TEST_F(SharedTemporaryFolder, ALinkBesideTheStateFileIsNeverWrittenThrough) {
    asOtherUser("ln -s '" + victim.string() + "' " + stateName() + ".part");

    const ProgramResult run = runInstaller();
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(test::waitForLaunch(record, 20s));
    EXPECT_TRUE(victimUntouched()) << "the user's file was overwritten";
}

TEST_F(SharedTemporaryFolder, AFifoAtTheLocksNameNeverHangsTheRun) {
    // At this user's lock name and at the one all users shared before.
    asOtherUser(std::string("mkfifo ") + kSlug + "." + std::to_string(geteuid()) + ".lock " + kSlug +
                ".lock");

    // Without a private folder to lock in, the run says what is in the way.
    const ProgramResult refused = runInstaller();
    EXPECT_FALSE(refused.timedOut) << "hung on the FIFO";
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr(" is a FIFO, not a file of yours."));
    EXPECT_EQ(mirror.requestCount(), 0);

    // With one, the lock goes there and the run installs.
    TempDir runtime;
    const ProgramResult run = runInstaller({{"XDG_RUNTIME_DIR", runtime.path().string()}});
    EXPECT_FALSE(run.timedOut) << "hung on the FIFO";
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(test::waitForLaunch(record, 20s));
}

TEST_F(SharedTemporaryFolder, AnotherUsersRunDoesNotBlockThisUsersRun) {
    // The other user's run holds its lock, whichever name its version of
    // the installer gives it.
    test::RunningProgram other(
        "/bin/sh", test::otherUserShell("cd '" + tempFolder.path().string() + "' && flock -n " + kSlug +
                                        ".lock flock -n " + kSlug + "." + std::to_string(test::kOtherUser) +
                                        ".lock sh -c 'echo held; sleep 60'"));
    ASSERT_EQ(other.readLine(10s), "held") << other.err();

    const ProgramResult run = runInstaller();
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(test::waitForLaunch(record, 20s));
}

}  // namespace
}  // namespace veltrano

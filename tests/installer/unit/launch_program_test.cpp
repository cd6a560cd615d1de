#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "support/text.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

using test::TempDir;

std::string waitForFile(const std::filesystem::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return test::readFile(path);
}

TEST(LaunchProgram, HandsEveryArgumentOverWholeWithoutAShell) {
    TempDir folder;
    const auto program = folder / "installer.exe";
    const auto record = folder / "record";
    // Records its arguments and its session.
    test::writeFile(program, "#!/bin/sh\n{ for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done;"
                             " ps -o sid= -p $$ | tr -d ' '; } > '" + record.string() + ".part'\n"
                             "mv '" + record.string() + ".part' '" + record.string() + "'\n");
    chmod(program.c_str(), 0600);  // as downloaded: not executable yet

    ASSERT_TRUE(platform::launchProgram(utf8ToUtf16(program.string()),
                                        {u"/partnerId=p 1", u"/vid=$(touch x);`id`", u"/subalias=", u"Ünï"}));
    const std::string text = waitForFile(record);
    EXPECT_THAT(text, ::testing::StartsWith("</partnerId=p 1>\n</vid=$(touch x);`id`>\n</subalias=>\n<Ünï>\n"));
    EXPECT_FALSE(std::filesystem::exists(folder / "x"));
    EXPECT_NE(std::filesystem::status(program).permissions() & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
    // Detached: the started program runs in a session other than ours.
    std::istringstream lines(text.substr(text.rfind('>') + 2));
    pid_t sid = 0;
    lines >> sid;
    EXPECT_GT(sid, 0);
    EXPECT_NE(sid, getsid(0));
}

TEST(LaunchProgram, ReportsAFileThatCannotBeStarted) {
    TempDir folder;
    const auto garbage = folder / "garbage.exe";
    test::writeFile(garbage, std::string("\x7f" "ELF broken", 10));
    EXPECT_FALSE(platform::launchProgram(utf8ToUtf16(garbage.string()), {}));
    EXPECT_FALSE(platform::launchProgram(utf8ToUtf16((folder / "missing.exe").string()), {}));
    EXPECT_FALSE(platform::launchProgram(u"", {}));
}

}  // namespace
}  // namespace veltrano

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "support/text.h"
#include "testsupport/fixtures/other_user.h"
#include "testsupport/fixtures/planted_names.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Looks every 20 ms for at most 20 seconds, since the started program runs on its own and gives
// the test nothing to wait on. After the deadline the path is read anyway.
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
    test::writeFile(program,
                    "#!/bin/sh\n{ for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done;"
                    " ps -o sid= -p $$ | tr -d ' '; } > '" +
                        record.string() +
                        ".part'\n"
                        "mv '" +
                        record.string() + ".part' '" + record.string() + "'\n");
    chmod(program.c_str(), 0600);  // as downloaded: not executable yet

    ASSERT_TRUE(platform::launchProgram(utf8ToUtf16(program.string()),
                                        {u"/partnerId=p 1", u"/vid=$(touch x);`id`", u"/subalias=", u"Ünï"}));
    const std::string text = waitForFile(record);
    EXPECT_THAT(text,
                ::testing::StartsWith("</partnerId=p 1>\n</vid=$(touch x);`id`>\n</subalias=>\n<Ünï>\n"));
    EXPECT_FALSE(std::filesystem::exists(folder / "x"));
    EXPECT_NE(std::filesystem::status(program).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
    // Detached: the started program runs in a session other than ours.
    std::istringstream lines(text.substr(text.rfind('>') + 2));
    pid_t sid = 0;
    lines >> sid;
    EXPECT_GT(sid, 0);
    EXPECT_NE(sid, getsid(0));
}

// A script that writes `mark` to `record` when it runs.
std::string markingScript(const std::filesystem::path& record, const std::string& mark) {
    // The mark serves as printf's format inside single quotes, so it must hold no percent sign,
    // backslash or single quote, and the path no single quote.
    return "#!/bin/sh\nprintf '" + mark + "' > '" + record.string() + ".part' && mv '" + record.string() +
           ".part' '" + record.string() + "'\n";
}

TEST(LaunchProgram, AProgramKeepsItsPathAsItsFirstArgument) {
    TempDir folder;
    const auto program = folder / "installer.exe";
    const auto record = folder / "record";
    // A real binary is needed here: for a script the kernel starts the interpreter and puts that
    // into the first argument, which would hide what launchProgram passed.
    std::filesystem::copy_file("/bin/sh", program);
    chmod(program.c_str(), 0600);
    ASSERT_TRUE(platform::launchProgram(
        utf8ToUtf16(program.string()),
        {u"-c", utf8ToUtf16("tr '\\0' '\\n' < /proc/$$/cmdline > '" + record.string() + ".part' && mv '" +
                            record.string() + ".part' '" + record.string() + "'")}));
    // /proc/$$/cmdline holds the shell's own arguments, each ended by a zero byte, which tr turns
    // into a newline.
    EXPECT_THAT(waitForFile(record), ::testing::StartsWith(program.string() + "\n-c\n"));
}

TEST(LaunchProgram, StartsTheFileThatWasCheckedWhateverTakesItsNameMeanwhile) {
    TempDir folder;
    const auto program = folder / "installer.exe";
    const auto record = folder / "record";
    const std::string checked = markingScript(record, "checked");
    test::writeFile(program, checked);
    test::writeFile(folder / "swapped", markingScript(record, "swapped"));
    chmod(program.c_str(), 0600);

    const auto check = [&](int64_t size, const platform::ReadFileRange& read) {
        std::string content(static_cast<size_t>(size), '\0');
        if (!read(0, content.data(), content.size()) || content != checked) return false;
        // Between the check and the start, another file takes the name.
        std::filesystem::rename(folder / "swapped", program);
        return true;
    };
    ASSERT_TRUE(platform::launchProgram(utf8ToUtf16(program.string()), {}, check));
    // The name leads to the other script by now, so "checked" is recorded only if the file that
    // was read is the one started.
    EXPECT_EQ(waitForFile(record), "checked");
}

// The run checks on its own thread and the window's thread starts: the file
// held between the two is what starts, and a start happens once.
TEST(ProgramFile, IsCheckedOnOneThreadAndStartedOnAnother) {
    TempDir folder;
    const auto program = folder / "installer.exe";
    const auto record = folder / "record";
    const std::string checked = markingScript(record, "checked");
    test::writeFile(program, checked);
    test::writeFile(folder / "swapped", markingScript(record, "swapped"));
    chmod(program.c_str(), 0600);

    std::unique_ptr<platform::ProgramFile> held;
    std::string seen;
    std::thread([&] {
        held = std::make_unique<platform::ProgramFile>(utf8ToUtf16(program.string()));
        if (!held->isOpen()) return;
        seen.resize(static_cast<size_t>(held->size()));
        if (!held->reader()(0, seen.data(), seen.size())) seen.clear();
    }).join();
    ASSERT_TRUE(held->isOpen());
    EXPECT_EQ(seen, checked);
    std::filesystem::rename(folder / "swapped", program);
    ASSERT_TRUE(held->start({}));
    EXPECT_EQ(waitForFile(record), "checked");
    EXPECT_FALSE(held->start({}));
    // Nothing to hold: no file, a folder.
    EXPECT_FALSE(platform::ProgramFile(utf8ToUtf16((folder / "missing.exe").string())).isOpen());
    EXPECT_FALSE(platform::ProgramFile(utf8ToUtf16(folder.path().string())).isOpen());
}

TEST(LaunchProgram, StartsOnlyARegularFileOfTheUsersOwn) {
    TempDir folder;
    const auto victim = folder / "victim";
    const auto record = folder / "record";
    test::writeFile(victim, markingScript(record, "victim"));
    chmod(victim.c_str(), 0600);
    for (const test::Planted planted :
         {test::Planted::LinkToVictim, test::Planted::HardLinkToVictim, test::Planted::OtherUsersFile,
          test::Planted::Folder, test::Planted::Fifo}) {
        SCOPED_TRACE(test::nameOf(planted));
        const auto program = folder / ("installer-" + std::to_string(static_cast<int>(planted)) + ".exe");
        if (!test::plant(planted, program, victim, markingScript(record, "planted"))) {
            continue;
        }
        std::optional<test::FifoRescue> rescue;
        if (planted == test::Planted::Fifo) rescue.emplace(program);
        if (planted == test::Planted::OtherUsersFile) chmod(program.c_str(), 0755);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(platform::launchProgram(utf8ToUtf16(program.string()), {}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "waited on a FIFO";
    }
    // Nothing started, and the user's file was not made executable.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(std::filesystem::status(victim).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
}

TEST(LaunchProgram, ReportsAFileThatCannotBeStarted) {
    TempDir folder;
    const auto garbage = folder / "garbage.exe";
    test::writeFile(garbage, std::string("\x7f"
                                         "ELF broken",
                                         10));
    EXPECT_FALSE(platform::launchProgram(utf8ToUtf16(garbage.string()), {}));
    EXPECT_FALSE(platform::launchProgram(utf8ToUtf16((folder / "missing.exe").string()), {}));
    EXPECT_FALSE(platform::launchProgram(u"", {}));
}

}  // namespace
}  // namespace veltrano

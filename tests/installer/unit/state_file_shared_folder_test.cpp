// The state file and the file it continues sit in the shared temporary
// folder under names anyone can foresee. Whatever another user put there
// beforehand is neither written through, nor read, nor trusted, and the
// diagnostic log says what was found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "downloader/download_job.h"
#include "support/diagnostic_log.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/other_user.h"
#include "testsupport/fixtures/planted_names.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using test::Planted;
using ::testing::HasSubstr;

class StateFileInSharedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        DiagnosticLog::instance().open(logFile.u16string());
        content = test::pseudoRandomBytes(4000);
        job = test::downloadJob(
            content, 1000,
            {.servers = {"http://127.0.0.1:9"}, .destination = dir / "installer.exe", .workers = 2});
    }

    // The job with every block verified and written.
    DownloadJob completed() const {
        DownloadJob done = job;
        while (!done.isComplete()) {
            for (int32_t i = 0; i < done.activeWorkerCount(); ++i) {
                if (!done.isWorkerFinished(i)) done.assignNextBlock(i);
            }
        }
        return done;
    }

    // Plants and reports whether it could; one it could not is skipped.
    bool plant(Planted planted, const std::filesystem::path& name, const std::string& bytes) {
        return test::plant(planted, name, victim, bytes);
    }

    std::string log() const { return test::readFile(logFile); }

    test::TempDir dir;
    std::filesystem::path victim = dir / "victim";  // a file of the user's own elsewhere
    std::filesystem::path logFile = dir / "log";
    std::string content;
    DownloadJob job;
};

TEST_F(StateFileInSharedFolder, IsNeverWrittenThroughANamePlantedBesideIt) {
    // A save is written beside the state file and renamed over it; the name
    // it is written under must not be one that others can foresee.
    const std::string victimBytes = "the user's own file, which nothing may change";
    test::writeFile(victim, victimBytes);
    const auto state = dir / "state.txt";
    for (const Planted planted : {Planted::LinkToVictim, Planted::HardLinkToVictim}) {
        SCOPED_TRACE(test::nameOf(planted));
        const auto beside = dir / "state.txt.part";
        ASSERT_TRUE(plant(planted, beside, ""));
        EXPECT_TRUE(job.saveState(state.u16string()));
        EXPECT_EQ(test::readFile(victim), victimBytes);
        DownloadJob loaded;
        EXPECT_TRUE(loaded.loadState(state.u16string()));
        EXPECT_TRUE(loaded.sameDownload(job));
        std::filesystem::remove(beside);
    }
}

TEST_F(StateFileInSharedFolder, ANameThatIsNotAFileOfTheUsersOwnIsNeitherReadNorReplaced) {
    // The user's file holds a good state for this very download, so that only
    // the refusal keeps it from being loaded.
    ASSERT_TRUE(job.saveState(victim.u16string()));
    const std::string victimState = test::readFile(victim);
    for (const Planted planted : {Planted::LinkToVictim, Planted::HardLinkToVictim, Planted::Folder,
                                  Planted::Fifo, Planted::OtherUsersFile}) {
        SCOPED_TRACE(test::nameOf(planted));
        const auto state = dir / ("state-" + std::to_string(static_cast<int>(planted)) + ".txt");
        if (!plant(planted, state, victimState)) continue;
        std::optional<test::FifoRescue> rescue;
        if (planted == Planted::Fifo) rescue.emplace(state);
        const auto started = std::chrono::steady_clock::now();
        DownloadJob loaded;
        EXPECT_FALSE(loaded.loadState(state.u16string())) << "a state another user could have written";
        EXPECT_FALSE(job.saveState(state.u16string()));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "waited on a FIFO";
        EXPECT_EQ(test::readFile(victim), victimState);
        EXPECT_THAT(log(), HasSubstr("state file refused: " + state.string() + " is "));
    }
}

TEST_F(StateFileInSharedFolder, AnEarlierDownloadIsContinuedOnlyFromAFileOfTheUsersOwn) {
    const DownloadJob done = completed();
    // The user's file holds the whole download, so that only the refusal
    // keeps it from being trusted.
    test::writeFile(victim, content);
    for (const Planted planted : {Planted::OwnFile, Planted::LinkToVictim, Planted::HardLinkToVictim,
                                  Planted::Folder, Planted::Fifo, Planted::OtherUsersFile}) {
        SCOPED_TRACE(test::nameOf(planted));
        const auto destination = dir / ("installer-" + std::to_string(static_cast<int>(planted)) + ".exe");
        if (!plant(planted, destination, content)) continue;
        std::optional<test::FifoRescue> rescue;
        if (planted == Planted::Fifo) rescue.emplace(destination);
        DownloadJob earlier = done;
        earlier.setDestinationPath(destination.u16string());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(earlier.verifyExistingFile(), planted == Planted::OwnFile);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "waited on a FIFO";
        if (planted != Planted::OwnFile) {
            EXPECT_THAT(log(), HasSubstr("dest file refused: " + destination.string() + " is "));
        }
    }
    EXPECT_EQ(test::readFile(victim), content);
}

}  // namespace
}  // namespace veltrano

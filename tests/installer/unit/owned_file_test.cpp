// Files at names others can foresee: only a regular file of the user's own
// with one name is opened, nothing is created over anything else, and what
// was judged stays what is used.
#include "support/owned_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "testsupport/fixtures/other_user.h"
#include "testsupport/fixtures/planted_names.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using Outcome = OwnedFile::Outcome;
using test::Planted;

constexpr const char* kVictimBytes = "the user's own file, which nothing may change";

class OwnedFileTest : public ::testing::Test {
protected:
    void SetUp() override { test::writeFile(victim, kVictimBytes); }

    void expectVictimUntouched() const {
        EXPECT_EQ(test::readFile(victim), kVictimBytes);
        EXPECT_FALSE(std::filesystem::exists(dir / "not-yet"));
    }

    test::TempDir dir;
    std::filesystem::path victim = dir / "victim";
};

TEST_F(OwnedFileTest, OnlyAFileOfTheUsersOwnIsOpenedAndNothingIsCreatedOverAnother) {
    struct Case {
        Planted planted;
        Outcome existing;  // openExisting, for reading and for writing alike
        Outcome created;   // createNew
        const char* refusal;
    };
    const Case cases[] = {
        {Planted::Nothing, Outcome::Missing, Outcome::Opened, ""},
        {Planted::OwnFile, Outcome::Opened, Outcome::Refused, "a file made meanwhile"},
        {Planted::LinkToVictim, Outcome::Refused, Outcome::Refused, "a symbolic link"},
        {Planted::DanglingLink, Outcome::Refused, Outcome::Refused, "a symbolic link"},
        {Planted::HardLinkToVictim, Outcome::Refused, Outcome::Refused, "a file with 2 names (hard links)"},
        {Planted::Folder, Outcome::Refused, Outcome::Refused, "a folder"},
        {Planted::Fifo, Outcome::Refused, Outcome::Refused, "a FIFO"},
        {Planted::OtherUsersFile, Outcome::Refused, Outcome::Refused, "a file of another user (uid 54321)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(test::nameOf(c.planted));
        const auto name = dir / ("name-" + std::to_string(static_cast<int>(c.planted)));
        if (!test::plant(c.planted, name, victim, "earlier bytes")) {
            continue;
        }
        std::optional<test::FifoRescue> rescue;
        if (c.planted == Planted::Fifo) rescue.emplace(name);
        const auto started = std::chrono::steady_clock::now();
        for (const auto access : {OwnedFile::Access::Read, OwnedFile::Access::ReadWrite}) {
            const OwnedFile opened = OwnedFile::openExisting(name, access);
            EXPECT_EQ(opened.outcome(), c.existing);
            EXPECT_EQ(opened.isOpen(), c.existing == Outcome::Opened);
            if (c.existing == Outcome::Refused) {
                EXPECT_EQ(opened.refusal(), c.refusal);
            }
        }
        std::string refusal;
        const bool replaceable = c.planted == Planted::Nothing || c.planted == Planted::OwnFile;
        EXPECT_EQ(mayReplaceOwnedFile(name, refusal), replaceable);
        if (!replaceable) {
            EXPECT_EQ(refusal, c.refusal);
        }

        const OwnedFile created = OwnedFile::createNew(name);
        EXPECT_EQ(created.outcome(), c.created);
        if (c.created == Outcome::Refused) {
            EXPECT_EQ(created.refusal(), c.refusal);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "waited on a FIFO";

        removeOwnedFile(name);
        EXPECT_EQ(std::filesystem::symlink_status(name).type() == std::filesystem::file_type::not_found,
                  replaceable)
            << "only a name of the user's own is removed";
        expectVictimUntouched();
    }
}

TEST_F(OwnedFileTest, AnOpenFileStaysTheFileThatWasJudged) {
    const auto name = dir / "installer.exe";
    OwnedFile file = OwnedFile::createNew(name);
    ASSERT_TRUE(file.isOpen());
    ASSERT_TRUE(file.reserve(1000));
    EXPECT_EQ(file.size(), 1000);
    EXPECT_EQ(test::readFile(name), std::string(1000, '\0'));

    // Once the file is judged, its name is swapped for a link to the user's
    // file: what is written through the stream still lands in the judged file.
    std::filesystem::rename(name, dir / "moved.exe");
    std::filesystem::create_symlink(victim, name);
    {
        std::fstream stream(file.streamPath(), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(stream.is_open());
        stream.write("written", 7);
    }
    EXPECT_EQ(test::readFile(dir / "moved.exe").substr(0, 7), "written");
    // So does a positioned write through the handle itself, and a read at
    // the end gets only what is there.
    ASSERT_TRUE(file.writeAt(996, "tail", 4));
    char tail[8] = {};
    EXPECT_EQ(file.readAt(996, tail, sizeof tail), 4);
    EXPECT_EQ(std::string(tail, 4), "tail");
    EXPECT_EQ(file.readAt(1000, tail, sizeof tail), 0);
    EXPECT_EQ(test::readFile(dir / "moved.exe").substr(996), "tail");
    // Its name no longer names it: removing leaves the link alone.
    file.remove();
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(std::filesystem::is_symlink(name));
    EXPECT_TRUE(std::filesystem::exists(dir / "moved.exe"));
    expectVictimUntouched();

    // While it still names the file, it goes.
    OwnedFile again = OwnedFile::openExisting(dir / "moved.exe", OwnedFile::Access::Read);
    ASSERT_TRUE(again.isOpen());
    again.remove();
    EXPECT_FALSE(std::filesystem::exists(dir / "moved.exe"));
}

TEST_F(OwnedFileTest, AUniqueFileHasANameNobodyForesawAndIsTheUsersAlone) {
    const OwnedFile first = OwnedFile::createUnique(dir / "state.txt.");
    const OwnedFile second = OwnedFile::createUnique(dir / "state.txt.");
    ASSERT_TRUE(first.isOpen());
    ASSERT_TRUE(second.isOpen());
    EXPECT_NE(first.path(), second.path());
    EXPECT_THAT(first.path().filename().string(), ::testing::StartsWith("state.txt."));
    EXPECT_GT(first.path().filename().string().size(), std::string("state.txt.").size());
    EXPECT_EQ(std::filesystem::status(first.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace veltrano

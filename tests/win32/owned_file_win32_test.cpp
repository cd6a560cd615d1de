// Files at names others could foresee, on Windows: the name itself is
// opened, never what a reparse point (a symbolic link, a junction) there
// leads to; only a plain file with one name is used; a new file is created
// exclusively; and what was judged stays held, so its name keeps naming it.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "downloader/download_job.h"
#include "platform/platform.h"
#include "support/owned_file.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using Outcome = OwnedFile::Outcome;

constexpr const char* kVictimBytes = "the user's own file, which nothing may change";

bool isReparsePoint(const fs::path& name) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A symbolic link at `name` to `target`; false where the system makes none
// (no privilege for it and no developer mode on Windows; Wine 8 answers
// success and makes nothing, hence the look at what is there).
bool makeSymbolicLink(const fs::path& target, const fs::path& name, DWORD flags) {
    CreateSymbolicLinkW(name.c_str(), target.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    if (isReparsePoint(name)) return true;
    RemoveDirectoryW(name.c_str());
    DeleteFileW(name.c_str());
    return false;
}

struct Planted {
    const char* what;
    Outcome existing;  // what opening the name finds
    Outcome created;   // what creating a new file there gives
};

class OwnedFileWin32 : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeFile(victim, kVictimBytes);
        fs::create_directory(victimFolder);
    }
    void TearDown() override {
        // A link to a folder goes before the folder is emptied, which would
        // otherwise reach through it.
        for (const fs::path& link : folderLinks) RemoveDirectoryW(link.c_str());
    }

    // Everything the installer does with a file at a foreseeable name, done
    // to `name`, where `planted` lies: only a plain file of the user's own
    // with one name is read, written, replaced or started, and the user's
    // file the thing may lead to stays as it was.
    void expectUsedOnlyWhenOwned(const fs::path& name, const Planted& planted) {
        SCOPED_TRACE(planted.what);
        for (const auto access : {OwnedFile::Access::Read, OwnedFile::Access::ReadWrite}) {
            const OwnedFile opened = OwnedFile::openExisting(name, access);
            EXPECT_EQ(opened.outcome(), planted.existing);
            if (planted.existing == Outcome::Refused) EXPECT_FALSE(opened.refusal().empty());
        }
        EXPECT_EQ(OwnedFile::createNew(name).outcome(), planted.created);
        std::string refusal;
        EXPECT_EQ(mayReplaceOwnedFile(name, refusal), planted.existing != Outcome::Refused) << refusal;
        if (planted.existing == Outcome::Refused) {
            // A state file is neither read from nor saved over it, nor
            // removed; the installer file there is never started.
            DownloadJob job =
                test::downloadJob("0123456789", 4, {.servers = {"http://127.0.0.1:9"}, .destination = name});
            EXPECT_FALSE(job.saveState(name.u16string()));
            EXPECT_FALSE(job.loadState(name.u16string()));
            EXPECT_FALSE(platform::launchProgram(name.u16string(), {}));
            removeOwnedFile(name);
            EXPECT_TRUE(fs::exists(fs::symlink_status(name)) || isReparsePoint(name)) << "removed";
        }
        EXPECT_EQ(test::readFile(victim), kVictimBytes);
        EXPECT_TRUE(fs::is_directory(victimFolder));
        EXPECT_TRUE(fs::is_empty(victimFolder));
    }

    test::TempDir dir;
    fs::path victim = dir / "victim";
    fs::path victimFolder = dir / "victim-folder";
    std::vector<fs::path> folderLinks;
};

TEST_F(OwnedFileWin32, OnlyAPlainFileWithOneNameIsUsed) {
    struct Case {
        Planted planted;
        bool (*plant)(const fs::path& victim, const fs::path& name);
    };
    const Case cases[] = {
        {{"nothing", Outcome::Missing, Outcome::Opened},
         [](const fs::path&, const fs::path&) { return true; }},
        {{"a file of the user's own", Outcome::Opened, Outcome::Refused},
         [](const fs::path&, const fs::path& name) {
             test::writeFile(name, "earlier");
             return true;
         }},
        {{"a folder", Outcome::Refused, Outcome::Refused},
         [](const fs::path&, const fs::path& name) { return fs::create_directory(name); }},
        {{"a second name (hard link) of the user's file", Outcome::Refused, Outcome::Refused},
         [](const fs::path& victim, const fs::path& name) {
             return CreateHardLinkW(name.c_str(), victim.c_str(), nullptr) != 0;
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path name = dir / ("name-" + std::to_string(index++));
        ASSERT_TRUE(c.plant(victim, name)) << c.planted.what;
        expectUsedOnlyWhenOwned(name, c.planted);
    }
}

// Wine 8 makes no symbolic links (CreateSymbolicLinkW answers success and
// does nothing) and opens a Unix link at a name as its target: these cases
// run where the system makes links, on Windows with developer mode or as an
// administrator.
TEST_F(OwnedFileWin32, ReparsePointsAreNeverFollowed) {
    struct Case {
        Planted planted;
        fs::path target;
        DWORD flags;
    };
    const Case cases[] = {
        {{"a symbolic link to the user's file", Outcome::Refused, Outcome::Refused}, victim, 0},
        {{"a symbolic link to nothing", Outcome::Refused, Outcome::Refused}, dir / "nothing", 0},
        {{"a symbolic link to a folder", Outcome::Refused, Outcome::Refused},
         victimFolder,
         SYMBOLIC_LINK_FLAG_DIRECTORY},
    };
    int index = 0;
    std::string missing;
    for (const Case& c : cases) {
        const fs::path name = dir / ("link-" + std::to_string(index++));
        if (!makeSymbolicLink(c.target, name, c.flags)) {
            missing += std::string(missing.empty() ? "" : "; ") + c.planted.what;
            continue;
        }
        if (c.flags & SYMBOLIC_LINK_FLAG_DIRECTORY) folderLinks.push_back(name);
        expectUsedOnlyWhenOwned(name, c.planted);
    }
    if (!missing.empty()) GTEST_SKIP() << "this system makes no symbolic links, not checked: " << missing;
}

TEST_F(OwnedFileWin32, AHeldFileCannotBeRenamedOrRemovedAndIsWrittenThroughItsPath) {
    const fs::path name = dir / "installer.exe";
    OwnedFile file = OwnedFile::createNew(name);
    ASSERT_TRUE(file.isOpen());
    ASSERT_TRUE(file.reserve(1000));
    EXPECT_EQ(file.size(), 1000);
    std::error_code error;
    fs::rename(name, dir / "moved.exe", error);
    EXPECT_TRUE(error) << "renamed while held";
    EXPECT_FALSE(DeleteFileW(name.c_str())) << "removed while held";
    {
        std::fstream stream(fs::path(file.streamPath()), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(stream.is_open());
        stream.write("written", 7);
    }
    EXPECT_EQ(test::readFile(name).substr(0, 7), "written");
    file.remove();
    EXPECT_FALSE(fs::exists(name));

    const OwnedFile unique = OwnedFile::createUnique(dir / "state.txt.");
    ASSERT_TRUE(unique.isOpen());
    EXPECT_NE(fs::path(unique.path()).filename(), "state.txt.");
    EXPECT_EQ(fs::path(unique.path()).parent_path(), dir.path());
}

// Whether another program could open the file at `name` for writing now.
bool anotherCanWrite(const fs::path& name) {
    const HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
}

// The download file: written through its own handle alone, which nobody may
// write beside; then a read-only hold that shares reads only, which can be
// had only while nobody writes and keeps every writer out while it is held.
TEST_F(OwnedFileWin32, ASoleWriterAndTheHoldAfterItKeepEveryOtherWriterOut) {
    const fs::path name = dir / "installer.exe";
    OwnedFile file = OwnedFile::createNew(name, OwnedFile::Sharing::SoleWriter);
    ASSERT_TRUE(file.isOpen());
    EXPECT_TRUE(file.isPrivate());
    ASSERT_TRUE(file.reserve(1000));
    ASSERT_TRUE(file.writeAt(996, "tail", 4));
    char read[8] = {};
    EXPECT_EQ(file.readAt(996, read, sizeof read), 4) << "only what is there, at the end";
    EXPECT_EQ(std::string(read, 4), "tail");
    EXPECT_FALSE(anotherCanWrite(name));
    EXPECT_EQ(test::readFile(name).substr(996), "tail") << "readers may share it";

    OwnedFile held = file.reopenForReading();
    ASSERT_TRUE(held.isOpen());
    EXPECT_FALSE(held.isPrivate()) << "it shares writes while the writing handle exists";
    EXPECT_FALSE(held.keepWritersOut()) << "not while this process's own writer is open";
    file.close();

    // A writer that came in before the hold shuts writers out is seen.
    const HANDLE other = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(held.keepWritersOut());
    EXPECT_TRUE(held.isOpen());
    EXPECT_FALSE(held.isPrivate());
    CloseHandle(other);

    ASSERT_TRUE(held.keepWritersOut());
    EXPECT_TRUE(held.isPrivate());
    EXPECT_FALSE(anotherCanWrite(name));
    EXPECT_EQ(held.readAt(996, read, 4), 4);
    // The launch opens the name for reading beside it, and takes it as the
    // same file.
    platform::ProgramFile program(name.u16string(), std::move(held));
    EXPECT_TRUE(program.isOpen());
    EXPECT_FALSE(anotherCanWrite(name));
}

TEST_F(OwnedFileWin32, AnExistingFileAnotherProgramWritesIsOpenedSharedAndNotPrivate) {
    const fs::path name = dir / "installer.exe";
    test::writeFile(name, "earlier run");
    {
        const OwnedFile alone =
            OwnedFile::openExisting(name, OwnedFile::Access::ReadWrite, OwnedFile::Sharing::SoleWriter);
        ASSERT_TRUE(alone.isOpen());
        EXPECT_TRUE(alone.isPrivate());
        EXPECT_FALSE(anotherCanWrite(name));
    }
    const HANDLE other = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    const OwnedFile shared =
        OwnedFile::openExisting(name, OwnedFile::Access::ReadWrite, OwnedFile::Sharing::SoleWriter);
    CloseHandle(other);
    ASSERT_TRUE(shared.isOpen());
    EXPECT_FALSE(shared.isPrivate());
}

TEST_F(OwnedFileWin32, TheStateFileIsSavedOverItsOwnNameOnlyAndLeavesNoPartialFile) {
    const fs::path name = dir / "state.txt.part";
    DownloadJob job =
        test::downloadJob("0123456789", 4, {.servers = {"http://127.0.0.1:9"}, .destination = victim});
    ASSERT_TRUE(job.saveState(name.u16string()));
    ASSERT_TRUE(job.saveState(name.u16string())) << "over the earlier state";
    EXPECT_TRUE(job.loadState(name.u16string()));
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3) << "victim, its folder and the state file, no partial file beside them";
}

}  // namespace
}  // namespace veltrano

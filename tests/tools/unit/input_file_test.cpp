// The files the publisher tools read: only regular files, refused at once
// when they are anything else (a FIFO must not wait for a writer, /dev/zero
// must not be read for ever) or above the caller's limit.

#include "common/input_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "testsupport/fixtures/temp_dir.h"

namespace veltrano::tools {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;
using ::testing::HasSubstr;

class InputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir / "setup.exe", "0123456789");
        chmod((dir / "setup.exe").c_str(), 0750);
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
        // Sparse: one byte over a limit of 1 GiB takes no disk space.
        writeFile(dir / "huge", "");
        ASSERT_EQ(truncate((dir / "huge").c_str(), (1LL << 30) + 1), 0);
    }

    TempDir dir;
};

TEST_F(InputFileTest, RefusesWhatIsNotARegularFileOrTooLargeBeforeReading) {
    struct Case {
        const char* label;
        fs::path path;
        std::uint64_t limit;
        std::string message;
    };
    const Case cases[] = {
        {"missing", dir / "missing", InputFile::kNoLimit, "cannot open " + (dir / "missing").string()},
        {"fifo", dir / "fifo", InputFile::kNoLimit,
         (dir / "fifo").string() + " is a FIFO, not a regular file"},
        {"device", "/dev/zero", InputFile::kNoLimit, "/dev/zero is a character device, not a regular file"},
        {"folder", dir.path(), InputFile::kNoLimit, dir.path().string() + " is a folder, not a regular file"},
        {"above_the_limit", dir / "huge", 1 << 30, "is 1073741825 bytes long; at most 1 GiB here"},
        {"one_byte_above", dir / "setup.exe", 9, "is 10 bytes long; at most 1 GiB here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            InputFile file(c.path, c.limit, "at most 1 GiB here");
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST_F(InputFileTest, ReadsARegularFileUpToItsLimit) {
    InputFile file(dir / "setup.exe", 10, "unused");
    EXPECT_EQ(file.size(), 10u);
    EXPECT_EQ(file.permissions(), 0750u);
    EXPECT_EQ(file.readAll(), "0123456789");
    EXPECT_EQ(file.readTail(4), "6789");
    EXPECT_EQ(file.readTail(400), "0123456789");
}

TEST_F(InputFileTest, KnowsItselfThroughAnyLink) {
    fs::create_symlink(dir / "setup.exe", dir / "link.exe");
    fs::create_hard_link(dir / "setup.exe", dir / "hard.exe");
    writeFile(dir / "copy.exe", "0123456789");
    InputFile file(dir / "setup.exe");
    EXPECT_TRUE(file.isSameFileAs(dir / "setup.exe"));
    EXPECT_TRUE(file.isSameFileAs(dir / "link.exe"));
    EXPECT_TRUE(file.isSameFileAs(dir / "hard.exe"));
    EXPECT_FALSE(file.isSameFileAs(dir / "copy.exe"));
    EXPECT_FALSE(file.isSameFileAs(dir / "missing.exe"));
}

TEST_F(InputFileTest, ReadsOnlyTheSizeFoundOnOpening) {
    InputFile file(dir / "setup.exe");
    // The file grows after it was opened: what was found is what is read.
    {
        std::FILE* out = std::fopen((dir / "setup.exe").c_str(), "ab");
        ASSERT_NE(out, nullptr);
        std::fputs("more", out);
        std::fclose(out);
    }
    EXPECT_EQ(file.readAll(), "0123456789");
    // It shrinks: the read says so instead of returning a short file.
    ASSERT_EQ(truncate((dir / "setup.exe").c_str(), 4), 0);
    try {
        file.readAll();
        ADD_FAILURE() << "read a file that shrank";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("grew shorter while it was read"));
    }
}

}  // namespace
}  // namespace veltrano::tools

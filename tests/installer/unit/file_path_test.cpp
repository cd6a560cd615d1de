#include "support/file_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

// A name outside ASCII, as a user's folder or a tagged copy's name may be.
const std::u16string kWideName = u"\u0443\u0441\u0442\u0430\u043D\u043E\u0432\u043A\u0430 \u4E2D.txt";

FilePath in(const test::TempDir& dir, const std::u16string& name) {
    FilePath path(dir.path());
    path += std::string(1, static_cast<char>(fs::path::preferred_separator));
    return FilePath(path.u16string() + name);
}

TEST(FilePath, KeepsUtf8AndUtf16NamesAndAppends) {
    FilePath path(std::string("\xD1\x83\xD1\x81 \xE4\xB8\xAD"));  // UTF-8
    EXPECT_EQ(path.u16string(), u"\u0443\u0441 \u4E2D");
    path += ".";
    EXPECT_EQ(path.string(), "\xD1\x83\xD1\x81 \xE4\xB8\xAD.");
}

TEST(FilePath, TellsFilesFoldersAndMissingNamesApart) {
    test::TempDir dir;
    const FilePath file = in(dir, kWideName);
    test::writeFile(file, "12345");
    const FilePath missing = in(dir, u"missing");
    EXPECT_TRUE(isRegularFile(file));
    EXPECT_FALSE(isFolder(file));
    EXPECT_EQ(regularFileSize(file), 5u);
    EXPECT_TRUE(isFolder(dir.path()));
    EXPECT_FALSE(isRegularFile(dir.path()));
    EXPECT_FALSE(regularFileSize(dir.path()));
    EXPECT_FALSE(isRegularFile(missing));
    EXPECT_FALSE(isFolder(missing));
    EXPECT_FALSE(regularFileSize(missing));
    // A file not made yet still has the space of its folder's volume.
    const auto available = availableSpaceFor(missing);
    ASSERT_TRUE(available);
    EXPECT_GT(*available, 0u);
}

TEST(FilePath, RenamesOverAnExistingFileAndRemoves) {
    test::TempDir dir;
    const FilePath from = in(dir, kWideName + u".part");
    const FilePath to = in(dir, kWideName);
    test::writeFile(from, "new");
    test::writeFile(to, "old");
    ASSERT_TRUE(renameFile(from, to));
    EXPECT_FALSE(isRegularFile(from));
    EXPECT_EQ(test::readFile(to), "new");
    EXPECT_FALSE(renameFile(from, to)) << "nothing left to rename";
    EXPECT_TRUE(removeFile(to));
    EXPECT_FALSE(isRegularFile(to));
    EXPECT_FALSE(removeFile(to)) << "nothing left to remove";
}

TEST(FilePath, ListsAFoldersNamesOnly) {
    test::TempDir dir;
    test::writeFile(in(dir, kWideName), "x");
    fs::create_directory(dir / "sub");
    std::vector<std::u16string> names = folderEntryNames(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"sub", kWideName}));
    // The folder given with its closing separator lists the same.
    FilePath withSeparator(dir.path());
    withSeparator += std::string(1, static_cast<char>(fs::path::preferred_separator));
    EXPECT_EQ(folderEntryNames(withSeparator).size(), 2u);
    EXPECT_TRUE(folderEntryNames(in(dir, u"missing")).empty());
}

}  // namespace
}  // namespace veltrano

#include "support/stdio_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

TEST(StdioFile, WritesAppendsSeeksAndReadsExactly) {
    test::TempDir dir;
    const auto path = dir / "file.bin";
    {
        StdioFile out(path, StdioFile::Mode::Truncate);
        ASSERT_TRUE(out.isOpen());
        EXPECT_TRUE(out.write(std::string("abc\0def", 7)));
        EXPECT_TRUE(out.close());
        EXPECT_FALSE(out.close());  // closed once only
    }
    {
        StdioFile out(path, StdioFile::Mode::Append);
        EXPECT_TRUE(out.write("\r\nxyz"));
    }
    EXPECT_EQ(test::readFile(path), std::string("abc\0def\r\nxyz", 12));

    StdioFile in(path, StdioFile::Mode::Read);
    ASSERT_TRUE(in.isOpen());
    EXPECT_EQ(in.size(), 12);
    char bytes[4] = {};
    ASSERT_TRUE(in.seek(9));
    EXPECT_TRUE(in.read(bytes, 3));
    EXPECT_EQ(std::string(bytes, 3), "xyz");
    // Past the end: a short read is a failed one.
    ASSERT_TRUE(in.seek(10));
    EXPECT_FALSE(in.read(bytes, 3));
    EXPECT_FALSE(in.seek(-1));

    EXPECT_FALSE(StdioFile(dir / "missing", StdioFile::Mode::Read).isOpen());
    EXPECT_FALSE(StdioFile(dir / "missing" / "file", StdioFile::Mode::Truncate).isOpen());
}

TEST(StdioFile, ReadsAWholeFileUpToItsLimit) {
    test::TempDir dir;
    const std::string bytes(40000, 'x');  // more than one chunk of reading
    test::writeFile(dir / "file", bytes);
    test::writeFile(dir / "empty", "");
    EXPECT_EQ(readWholeFile(dir / "file", bytes.size()), bytes);
    EXPECT_EQ(readWholeFile(dir / "file", bytes.size() - 1), std::nullopt);
    EXPECT_EQ(readWholeFile(dir / "empty", 0), std::string());
    EXPECT_EQ(readWholeFile(dir / "missing", 100), std::nullopt);
}

#ifndef _WIN32
// Bytes that never reach the file make the close fail, however they were
// buffered: a caller must not take a torn file for a written one.
TEST(StdioFile, AWriteThatDoesNotReachTheFileFailsTheClose) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    StdioFile out("/dev/full", StdioFile::Mode::Append);
    ASSERT_TRUE(out.isOpen());
    out.write("a few bytes that stay in the buffer");
    EXPECT_FALSE(out.close());
}
#endif

}  // namespace
}  // namespace veltrano

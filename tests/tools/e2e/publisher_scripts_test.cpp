// The scripts around the publisher tools: scripts/make-windows-icon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kScripts = std::string(VELTRANO_SOURCE_DIR) + "/scripts/";

TEST(PublisherScripts, MakeWindowsIconWritesWhereTheBuildTakesItsIcon) {
    // The default is the icon the build takes unless VELTRANO_ICON names another.
    EXPECT_TRUE(fs::exists(std::string(VELTRANO_SOURCE_DIR) + "/src/frontends/win32/veltrano.ico"));
    const test::ProgramResult help = test::runProgram(kScripts + "make-windows-icon", {.arguments = {"--help"}});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, HasSubstr("src/frontends/win32/veltrano.ico"));

    TempDir dir;
    const fs::path icon = dir / "brand.ico";
    const test::ProgramResult made = test::runProgram(kScripts + "make-windows-icon", {.arguments = {icon.string()}});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // An icon directory of two images, 16x16 and 32x32, 32 bits per pixel.
    const std::string bytes = readFile(icon);
    ASSERT_GE(bytes.size(), 6u + 2 * 16);
    EXPECT_EQ(bytes.substr(0, 6), std::string("\0\0\1\0\2\0", 6));
    for (int entry = 0; entry < 2; ++entry) {
        const std::string e = bytes.substr(6 + 16 * entry, 16);
        EXPECT_EQ(static_cast<unsigned char>(e[0]), entry == 0 ? 16 : 32);
        EXPECT_EQ(static_cast<unsigned char>(e[6]), 32);  // bits per pixel
    }

    const fs::path nowhere = dir / "missing" / "brand.ico";
    const test::ProgramResult refused =
        test::runProgram(kScripts + "make-windows-icon", {.arguments = {nowhere.string()}});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("there is no folder " + (dir / "missing").string()));
    EXPECT_FALSE(fs::exists(nowhere));
}

}  // namespace
}  // namespace veltrano

// The scripts around the publisher tools: scripts/package, the packages it
// installs (scripts/install-deps --tools) and scripts/make-windows-icon. The
// Debian package tools they call are stood in for by scripts on PATH that
// record their calls, so that no test installs or removes anything.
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

// A folder of stand-ins for the Debian package tools: dpkg-query answers
// every package with `status` ("" for unknown), apt-get and sudo write their
// arguments to calls.txt.
class PackageToolStandIns {
public:
    explicit PackageToolStandIns(const std::string& status) {
        const std::string answer = status.empty() ? "exit 1" : "printf '%s' '" + status + "'";
        stub("dpkg-query", answer + "\n");
        stub("apt-get", "echo \"apt-get $*\" >> '" + calls().string() + "'\n");
        stub("sudo", "echo \"sudo $*\" >> '" + calls().string() + "'\n\"$@\"\n");
    }

    test::ProgramOptions options(std::vector<std::string> arguments) const {
        const char* path = std::getenv("PATH");
        return {.arguments = std::move(arguments),
                .environment = {{"PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin")}}};
    }
    fs::path calls() const { return dir_ / "calls.txt"; }
    std::string recorded() const { return fs::exists(calls()) ? readFile(calls()) : ""; }

private:
    void stub(const std::string& name, const std::string& body) {
        writeFile(dir_ / name, "#!/bin/sh\n" + body);
        ::chmod((dir_ / name).c_str(), 0755);
    }
    TempDir dir_;
};

TEST(PublisherScripts, InstallDepsForTheToolsAsksOnlyForWhatBuildingThemNeeds) {
    const PackageToolStandIns nothingInstalled("");
    const test::ProgramResult run =
        test::runProgram(kScripts + "install-deps", nothingInstalled.options({"--tools"}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string calls = nothingInstalled.recorded();
    EXPECT_THAT(calls, HasSubstr("apt-get install -y -qq --no-install-recommends build-essential cmake pkg-config "
                                 "libcurl4-openssl-dev libboost-dev libssl-dev libsodium-dev help2man\n"));
    // Nothing of the installer's windows, the tests or the benchmarks.
    for (const char* unneeded : {"libgtk-3-dev", "libgtest-dev", "nginx-light", "xvfb", "libbenchmark-dev", "wine"})
        EXPECT_THAT(calls, Not(HasSubstr(unneeded)));

    EXPECT_EQ(test::runProgram(kScripts + "install-deps", nothingInstalled.options({"--everything"})).exitCode, 2);
}

TEST(PublisherScripts, PackageCheckLeavesAnInstallationItDidNotMakeAlone) {
    const PackageToolStandIns installed("install ok installed");
    const test::ProgramResult run = test::runProgram(kScripts + "package", installed.options({"--check"}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr("package: veltrano-tools is installed on this machine (install ok installed); "
                                   "--check would replace it and purge it afterwards."));
    // Refused before anything was installed, built or removed.
    EXPECT_EQ(installed.recorded(), "");
}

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

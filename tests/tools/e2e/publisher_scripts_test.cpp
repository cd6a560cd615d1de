// The scripts around the publisher tools: scripts/package, the packages it
// installs (scripts/install-deps --tools) and scripts/make-windows-icon. The
// Debian package tools they call are stood in for by scripts on PATH that
// record their calls, so that no test installs or removes anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/published_server.h"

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
    EXPECT_THAT(
        calls, HasSubstr("apt-get install -y -qq --no-install-recommends build-essential cmake pkg-config "
                         "libcurl4-openssl-dev libboost-dev libssl-dev libsodium-dev zlib1g-dev help2man\n"));
    // Nothing of the installer's windows, the tests or the benchmarks.
    for (const char* unneeded :
         {"libgtk-3-dev", "libgtest-dev", "nginx-light", "xvfb", "libbenchmark-dev", "wine", "chromium"})
        EXPECT_THAT(calls, Not(HasSubstr(unneeded)));

    EXPECT_EQ(
        test::runProgram(kScripts + "install-deps", nothingInstalled.options({"--everything"})).exitCode, 2);
}

TEST(PublisherScripts, PackageCheckLeavesAnInstallationItDidNotMakeAlone) {
    const PackageToolStandIns installed("install ok installed");
    const test::ProgramResult run = test::runProgram(kScripts + "package", installed.options({"--check"}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err,
                HasSubstr("package: veltrano-tools is installed on this machine (install ok installed); "
                          "--check would replace it and purge it afterwards."));
    // Refused before anything was installed, built or removed.
    EXPECT_EQ(installed.recorded(), "");
}

TEST(PublisherScripts, MakeWindowsIconWritesWhereTheBuildTakesItsIcon) {
    // The default is the icon the build takes unless VELTRANO_ICON names another.
    EXPECT_TRUE(fs::exists(std::string(VELTRANO_SOURCE_DIR) + "/src/frontends/win32/veltrano.ico"));
    const test::ProgramResult help =
        test::runProgram(kScripts + "make-windows-icon", {.arguments = {"--help"}});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, HasSubstr("src/frontends/win32/veltrano.ico"));

    TempDir dir;
    const fs::path icon = dir / "brand.ico";
    const test::ProgramResult made =
        test::runProgram(kScripts + "make-windows-icon", {.arguments = {icon.string()}});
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

namespace veltrano {
namespace {

const fs::path kSource = VELTRANO_SOURCE_DIR;

// run-nginx --check: nginx's own test of the configuration it writes, and one
// line a service manager or a person can read.
TEST(PublisherScripts, RunNginxCheckSaysConfigurationOk) {
    TempDir dir;
    fs::create_directories(dir / "published" / "replies");
    fs::create_directories(dir / "published" / "files");
    const std::string runNginx = (kSource / "tools" / "nginx" / "run-nginx").string();
    const test::ProgramResult ok = test::runProgram(
        runNginx, {.arguments = {(dir / "published").string(), "--check", "--run-dir", (dir / "run").string(),
                                 "--log-dir", (dir / "logs").string()}});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(ok.out, "configuration OK\n");
    EXPECT_TRUE(fs::exists(dir / "logs" / "error.log"));
    EXPECT_THAT(readFile(dir / "run" / "nginx.conf"), HasSubstr("access_log \"" + (dir / "logs").string()));

    // A key that does not belong to nginx's certificate fails nginx's test.
    writeFile(dir / "server.pem", "not a certificate\n");
    writeFile(dir / "server.key", "not a key\n");
    const test::ProgramResult bad = test::runProgram(
        runNginx, {.arguments = {(dir / "published").string(), "--check", "--tls-certificate",
                                 (dir / "server.pem").string(), "--tls-key", (dir / "server.key").string()}});
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_EQ(bad.out, "");
}

// The packaging files as the package installs them, linted by the tools that
// read them: systemd-analyze (with the programs of this tree in place of the
// installed ones) and logrotate (--debug changes nothing).
TEST(PublisherScripts, TheServicesAndTheirLogRotationPassTheirTools) {
    TempDir dir;
    const fs::path packaging = kSource / "tools" / "packaging";
    for (const char* unit : {"veltrano-serve.service", "veltrano-nginx.service"}) {
        SCOPED_TRACE(unit);
        std::string text = readFile(packaging / unit);
        auto replace = [&](const std::string& from, const std::string& to) {
            for (std::size_t at = text.find(from); at != std::string::npos;
                 at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        };
        replace("/usr/bin/veltrano-serve", test::toolPath("veltrano-serve"));
        replace("/usr/share/veltrano/run-nginx", (kSource / "tools" / "nginx" / "run-nginx").string());
        // The man pages are not installed here.
        replace("Documentation=man:veltrano-serve(1)", "");
        writeFile(dir / unit, text);
        const test::ProgramResult verify =
            test::runProgram("/usr/bin/systemd-analyze", {.arguments = {"verify", (dir / unit).string()}});
        EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
        EXPECT_EQ(verify.err, "");
        EXPECT_THAT(text, HasSubstr("WantedBy=multi-user.target"));
    }
    const test::ProgramResult logrotate = test::runProgram(
        "/usr/sbin/logrotate", {.arguments = {"--debug", "--state", (dir / "state").string(),
                                              (packaging / "veltrano-tools.logrotate").string()}});
    EXPECT_EQ(logrotate.exitCode, 0) << logrotate.err;
    EXPECT_THAT(logrotate.out + logrotate.err, HasSubstr("considering log /var/log/veltrano-nginx/*.log"));
}

}  // namespace
}  // namespace veltrano

namespace veltrano {
namespace {

// docs/publisher-pipeline.sh from tag to go-live (build and sign need the
// Windows build and a code-signing key, and are the build's own scripts), with
// a publisher's own products file, against veltrano-serve.
TEST(PublisherScripts, ThePipelineTagsStagesChecksAndGoesLive) {
    TempDir dir;
    const fs::path published = dir / "published";
    fs::create_directories(published / "files");
    test::PublishedServer server(test::ServerKind::Serve, published, dir.path());
    writeFile(dir / "products.txt", "kestrel_tidy catalogue kestrel_tidy Kestrel Tidy\n");
    fs::create_directories(dir / "release");
    std::string image(4000, '\x22');
    image.replace(0, 4,
                  "\x7f"
                  "ELF");
    writeFile(dir / "release" / "VeltranoInstaller.exe", image);
    writeFile(dir / "partners.csv",
              "partnerId,programId,vid,subalias\np100,kestrel_tidy,7,spring\n"
              "p200,kestrel_tidy,8,autumn\n");
    writeFile(dir / "Setup.exe", std::string(200000, 'k'));
    const test::ProgramResult key =
        test::runProgram(test::toolPath("veltrano-publish"),
                         {.arguments = {"keygen", "--secret-key", (dir / "release.key").string()}});
    ASSERT_EQ(key.exitCode, 0) << key.err;
    const std::string publicKey = key.out.substr(0, key.out.find('\n'));

    const std::map<std::string, std::optional<std::string>> environment{
        {"TOOLS_DIR", fs::path(test::toolPath("veltrano-tag")).parent_path().string()},
        {"OUT_DIR", (dir / "release").string()},
        {"PRODUCTS_FILE", (dir / "products.txt").string()},
        {"PARTNERS_CSV", (dir / "partners.csv").string()},
        {"PRODUCT", "kestrel_tidy"},
        {"VERSION", "2.1"},
        {"PRODUCT_INSTALLER", (dir / "Setup.exe").string()},
        {"MIRRORS", server.url()},
        {"PUBLISHED", published.string()},
        {"RELEASE_KEY", (dir / "release.key").string()},
        {"REPLY_PUBLIC_KEYS", publicKey}};
    const std::string pipeline = (kSource / "docs" / "publisher-pipeline.sh").string();
    for (const char* step : {"tag", "stage", "check", "go-live"}) {
        SCOPED_TRACE(step);
        const test::ProgramResult result =
            test::runProgram(pipeline, {.arguments = {step}, .environment = environment});
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    }
    EXPECT_TRUE(fs::exists(dir / "release" / "copies" / "VeltranoInstaller+spring.exe"));
    EXPECT_TRUE(fs::exists(dir / "release" / "copies" / "VeltranoInstaller+autumn.exe"));
    EXPECT_TRUE(fs::exists(published / "files" / "kestrel_tidy" / "2.1" / "Setup.exe"));
    EXPECT_THAT(readFile(published / "replies" / "kestrel_tidy.json"), HasSubstr("\"version\": \"2.1\""));
    EXPECT_FALSE(fs::exists(published / "staged" / "kestrel_tidy.json"));

    const test::ProgramResult unknown = test::runProgram(pipeline, {.arguments = {"deploy"}});
    EXPECT_EQ(unknown.exitCode, 2);
}

}  // namespace
}  // namespace veltrano

// What an installer built with keys trusts, as a publisher ships it:
// veltrano-publish signs with an online key (which renews replies every day)
// and an offline release key, veltrano-serve serves the folder on loopback,
// and the development installer runs with its clock moved by libfaketime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "support/sha256.h"
#include "testsupport/fixtures/installer_fixture.h"
#include "testsupport/fixtures/signed_reply.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/published_server.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using test::kDevInstaller;
using test::ProgramOptions;
using test::ProgramResult;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr int kBlockSize = 64 * 1024;
constexpr size_t kInstallerSize = 3 * kBlockSize + 1000;
const char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
const char kInternalError[] = "Error!\nInternal Error.The program will be automatically closed!\n";

struct Key {
    fs::path path;
    std::string publicKey;
};

class ReplyTrust : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kDevInstaller)) GTEST_SKIP() << "needs veltrano-installer-dev (VELTRANO_TEST_HOOKS)";
        fs::create_directories(published / "replies");
        fs::create_directories(published / "files");
        server = std::make_unique<test::PublishedServer>(test::ServerKind::Serve, published, work.path());
        record = work / "launch-record.txt";
        for (const char* version : {"1.0", "2.0"}) {
            test::writeFile(work / (std::string(version) + ".exe"),
                            test::standInInstaller(record, kInstallerSize + (version[0] - '0')));
        }
        online = keygen("online.key");
        release = keygen("release.key");
        copy = work / "VeltranoInstaller.exe";
        test::writeTaggedCopy(copy, test::readFile(kDevInstaller), "partnerId=p100;programId=vs;vid=7;");
        chmod(copy.c_str(), 0755);
    }

    Key keygen(const std::string& name) {
        const fs::path path = work / name;
        const ProgramResult made = test::runProgram(test::toolPath("veltrano-publish"),
                                                    {.arguments = {"keygen", "--secret-key", path.string()}});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return {path, made.out.substr(0, made.out.find('\n'))};
    }

    // Publishes `version` as the live reply for "vs"; its text.
    std::string publish(const std::string& version, std::vector<std::string> extra = {},
                        const std::map<std::string, std::optional<std::string>>& environment = {}) {
        std::vector<std::string> arguments{"--installer",  (work / (version + ".exe")).string(),
                                           "--version",    version,
                                           "--server",     server->url(),
                                           "--file-url",   "/vs/" + version + "/setup.exe",
                                           "--block-size", std::to_string(kBlockSize),
                                           "--published",  published.string(),
                                           "--product",    "vs"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const ProgramResult made = test::runProgram(test::toolPath("veltrano-publish"),
                                                    {.arguments = arguments, .environment = environment});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return test::readFile(published / "replies" / "vs.json");
    }

    // The installer built with the online key (and the release key when
    // `releaseKeys`), its clock moved by `clockOffset` (libfaketime's form,
    // such as "+8d"; empty: the real clock).
    ProgramResult install(bool releaseKeys = true, const std::string& clockOffset = "") {
        TempDir folder;
        ProgramOptions run =
            test::consoleInstallerOptions(folder.path(), server->hostPort(), server->url("/"));
        run.environment["VELTRANO_DEV_REPLY_KEYS"] = online.publicKey;
        if (releaseKeys) run.environment["VELTRANO_DEV_RELEASE_KEYS"] = release.publicKey;
        // Built when the test began, whenever the build was configured.
        run.environment["VELTRANO_DEV_BUILT_AT"] = std::to_string(builtAt);
        if (!clockOffset.empty()) withClock(run.environment, clockOffset);
        fs::remove(record);
        ProgramResult result = test::runProgram(copy.string(), run, kRunLimit);
        EXPECT_FALSE(result.timedOut);
        log = test::readFile(test::supportLogFile(folder.path(), "veltrano_sweeper"));
        return result;
    }

    static void withClock(std::map<std::string, std::optional<std::string>>& environment,
                          const std::string& offset) {
        environment["LD_PRELOAD"] = kFaketime;
        environment["FAKETIME"] = offset;
        // Time-outs and pacing keep the real monotonic clock.
        environment["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    }

    bool launched() { return test::waitForLaunch(record, std::chrono::seconds(20)).has_value(); }
    // The installer has ended: a launch would have been recorded by now.
    bool launchedNothing() { return !test::waitForLaunch(record, std::chrono::milliseconds(0)).has_value(); }

    TempDir work;
    fs::path published = work / "published";
    std::unique_ptr<test::PublishedServer> server;
    fs::path record;
    Key online;
    Key release;
    fs::path copy;
    std::string log;
    const long long builtAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
};

bool haveFaketime() { return fs::exists(kFaketime); }

// The online key renews every day on a connected machine; the release key
// stays offline. The online key alone can no longer send installers to a
// file the release key did not vouch for.
TEST_F(ReplyTrust, TheOnlineKeyAloneCannotSendInstallersToAnotherFile) {
    const std::string released =
        publish("2.0", {"--signing-key", online.path.string(), "--release-key", release.path.string()});
    EXPECT_EQ(install().exitCode, 0) << log;
    EXPECT_TRUE(launched()) << log;

    // Renewed without the release key: the release signatures stay.
    const ProgramResult renewed =
        test::runProgram(test::toolPath("veltrano-publish"),
                         {.arguments = {"renew", "--published", published.string(), "--signing-key",
                                        online.path.string(), "--valid-for", "3"}});
    ASSERT_EQ(renewed.exitCode, 0) << renewed.err;
    EXPECT_NE(test::readFile(published / "replies" / "vs.json"), released);
    EXPECT_EQ(install().exitCode, 0) << log;
    EXPECT_TRUE(launched()) << log;

    // Whoever holds the online key publishes another file with it alone...
    const std::string other = publish("1.0", {"--signing-key", online.path.string()});
    ProgramResult result = install();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr(kInternalError));
    EXPECT_THAT(log, HasSubstr("signed by the online key only"));
    EXPECT_TRUE(launchedNothing());
    // ...while an installer built without release keys still takes it.
    EXPECT_EQ(install(false).exitCode, 0) << log;
    EXPECT_TRUE(launched()) << log;

    // ...or with the release signatures of the real release copied in.
    const std::size_t at = released.find("\"release-signatures\"");
    ASSERT_NE(at, std::string::npos);
    const std::string copied = released.substr(at, released.find(']', at) + 1 - at);
    publish("1.0", {"--signing-key", online.path.string()});
    std::string grafted = test::readFile(published / "replies" / "vs.json");
    grafted.insert(grafted.find("\"sha1\""), copied + ",\n  ");
    test::writeFile(published / "replies" / "vs.json", grafted);
    result = install();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(log, HasSubstr("they belong to another release"));
    EXPECT_TRUE(launchedNothing());
}

// A block is checked by its SHA-256 when the reply has one: a block whose
// SHA-1 still matches (a colliding twin) is refused when its SHA-256 does not.
TEST_F(ReplyTrust, BlocksAreCheckedBySha256WhenTheReplyHasIt) {
    std::string reply = publish("2.0");
    const std::string bytes = test::readFile(published / "files" / "vs" / "2.0" / "setup.exe");
    const std::string second = sha256Hex(bytes.data() + kBlockSize, kBlockSize);
    ASSERT_NE(reply.find(second), std::string::npos);
    // The digest of other bytes in the second block's place: the twin a
    // mirror would swap in matches the SHA-1 but not this.
    const std::string wrong = sha256Hex(bytes.data(), kBlockSize);
    reply.replace(reply.find(second), second.size(), wrong);
    test::writeFile(published / "replies" / "vs.json", reply);
    TempDir folder;
    const ProgramOptions run =
        test::consoleInstallerOptions(folder.path(), server->hostPort(), server->url("/"));
    const ProgramResult result = test::runProgram(copy.string(), run, kRunLimit);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_TRUE(launchedNothing());
    const std::string support = test::readFile(test::supportLogFile(folder.path(), "veltrano_sweeper"));
    EXPECT_THAT(support, HasSubstr("Verification error! correctHash = " + wrong + ", hexstring = " + second))
        << support;
}

// A signed reply lasts a week by default: a captured one, replayed after
// its replacement went live, is refused once the week is over.
TEST_F(ReplyTrust, AReplayedReplyIsRefusedAWeekAfterItWasSigned) {
    if (!haveFaketime()) GTEST_SKIP() << "needs Debian's faketime";
    publish("1.0", {"--signing-key", online.path.string(), "--release-key", release.path.string()});
    EXPECT_EQ(install(true, "+6d").exitCode, 0) << log;
    EXPECT_TRUE(launched()) << log;
    EXPECT_EQ(install(true, "+8d").exitCode, 1) << log;
    EXPECT_TRUE(launchedNothing());
}

// Clocks: one years ahead gets a notice of its own instead of "Internal
// Error."; one years behind cannot revive a reply that had expired before
// the installer was built.
TEST_F(ReplyTrust, AClockFarOffIsNamedAndCannotReviveAnOldReply) {
    if (!haveFaketime()) GTEST_SKIP() << "needs Debian's faketime";
    publish("2.0", {"--signing-key", online.path.string(), "--release-key", release.path.string()});
    ProgramResult result = install(true, "+1095d");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("Error!\nThe date and time on this computer ("));
    EXPECT_THAT(result.err, HasSubstr(") look wrong. Set them correctly and start the installer again. "
                                      "The program will be automatically closed!\n"));
    EXPECT_THAT(log, HasSubstr("lies outside the reply's validity (issued "));
    EXPECT_TRUE(launchedNothing());

    // Signed a month ago for a week: it had expired before the installer was
    // built, so a clock set back to its week changes nothing.
    std::map<std::string, std::optional<std::string>> monthAgo;
    withClock(monthAgo, "-30d");
    publish("1.0", {"--signing-key", online.path.string(), "--release-key", release.path.string()}, monthAgo);
    result = install(true, "-27d");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr(kInternalError));
    EXPECT_THAT(log, HasSubstr("before this installer was built"));
    EXPECT_TRUE(launchedNothing());
}

}  // namespace
}  // namespace veltrano

// veltrano-publish's history of live replies and its rollback, against
// veltrano-serve: what is kept and for how long, the check before a kept
// reply goes live again, and a signed reply that expired while it was kept.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/signed_reply.h"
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

test::ProgramResult publish(const std::vector<std::string>& args) {
    return test::runProgram(test::toolPath("veltrano-publish"), {.arguments = args});
}

// A folder that does not exist yet counts as empty, where the iterator would throw. Directory
// order is unspecified, so the names are sorted; the zero-padded numbers then stand from the
// oldest to the newest.
std::vector<std::string> kept(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class PublishRollback : public ::testing::Test {
protected:
    // Publishes version `version` of vs live, signed with the key.
    void publishVersion(int version, std::vector<std::string> extra = {}) {
        // The version is the seed, so each version has different bytes, and publishing the same
        // version again gives the same ones. 100000 bytes make one block of 65536 and a last one
        // of 34464.
        writeFile(dir / "setup.exe", test::pseudoRandomBytes(100000, static_cast<uint32_t>(version)));
        std::vector<std::string> args{"--installer",   (dir / "setup.exe").string(),
                                      "--version",     std::to_string(version),
                                      "--server",      server.url(),
                                      "--file-url",    "/vs/" + std::to_string(version) + "/setup.exe",
                                      "--block-size",  "65536",
                                      "--published",   published.string(),
                                      "--product",     "vs",
                                      "--signing-key", keyFile.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const test::ProgramResult result = publish(args);
        // Being fatal, this ends only the helper: the failure is recorded, but the calling test
        // goes on.
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    std::string live() const { return readFile(published / "replies" / "vs.json"); }

    std::vector<std::string> rollbackArgs(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"rollback", "--published", published.string(), "--product",
                                      "vs",       "--key",       publicKey};
        // Extra arguments come after the fixture's own, so a test can add a second --key beside
        // the one already given.
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The members below depend on their order. The paths need dir, the server needs the folder
    // that made creates, and publicKey writes to keyFile. On the way out the server stops before
    // dir is removed.
    TempDir dir;
    const fs::path published = dir / "published";
    const fs::path history = published / "history" / "vs";
    // The folder is there before the server starts on it.
    const bool made = fs::create_directories(published / "files");
    test::PublishedServer server{test::ServerKind::Serve, published, dir.path()};
    const fs::path keyFile = dir / "signing.key";
    // Runs keygen while the fixture is being built, which writes the secret key to keyFile and
    // prints the public key as its first line. publishVersion signs with the former; rollbacks
    // check against the latter.
    const std::string publicKey = [this] {
        const test::ProgramResult made = publish({"keygen", "--secret-key", keyFile.string()});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return made.out.substr(0, made.out.find('\n'));
    }();
};

TEST_F(PublishRollback, PutsTheReplacedReplyBackOneReleaseAtATime) {
    publishVersion(1);
    const std::string first = live();
    EXPECT_TRUE(kept(history).empty());
    publishVersion(2);
    const std::string second = live();
    // A staged reply is not live: nothing is kept until it goes live.
    publishVersion(3, {"--stage"});
    // Only the first reply is here: version 2 replaced it, while the staged version 3 has replaced
    // nothing yet.
    EXPECT_EQ(kept(history), (std::vector<std::string>{"000001.json"}));
    ASSERT_EQ(publish({"go-live", "--published", published.string(), "--product", "vs", "--key", publicKey})
                  .exitCode,
              0);
    const std::string third = live();
    EXPECT_EQ(kept(history), (std::vector<std::string>{"000001.json", "000002.json"}));
    EXPECT_EQ(readFile(history / "000002.json"), second);

    const test::ProgramResult back = publish(rollbackArgs());
    ASSERT_EQ(back.exitCode, 0) << back.out << back.err;
    EXPECT_THAT(back.out, HasSubstr("Every mirror would serve an installer (1 checked)."));
    EXPECT_THAT(back.err, HasSubstr("vs is back at version \"2\"; 1 earlier replies are still kept"));
    EXPECT_EQ(live(), second);
    // The reply that was taken down is set aside under a name of its own, outside the numbered
    // ones, so a further rollback goes on to version 1 and not back to version 3.
    EXPECT_EQ(readFile(history / "rolled-back.json"), third);

    // The files of version 1 are gone from the mirror: the check stops the
    // rollback and the live reply stays.
    fs::rename(published / "files" / "vs" / "1", dir / "version-1");
    // The kept reply of version 1 is intact, but its files cannot be fetched, so it is the check
    // against the server that has to refuse it.
    const test::ProgramResult refused = publish(rollbackArgs({"--sample", "1"}));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("not rolled back: veltrano-check did not pass the kept reply"));
    EXPECT_EQ(live(), second);
    // The kept reply is staged for the check, and a refusal must remove that copy again.
    EXPECT_FALSE(fs::exists(published / "staged" / "vs.rollback.json"));
    fs::rename(dir / "version-1", published / "files" / "vs" / "1");

    ASSERT_EQ(publish(rollbackArgs()).exitCode, 0);
    EXPECT_EQ(live(), first);
    // Both numbered replies are used up by now. The replies rolled back from are not offered
    // again, so there is nothing left to return to.
    const test::ProgramResult nothing = publish(rollbackArgs());
    EXPECT_EQ(nothing.exitCode, 1);
    EXPECT_THAT(nothing.err, HasSubstr("no earlier reply of vs is kept in " + history.string()));
    EXPECT_EQ(live(), first);
}

TEST_F(PublishRollback, KeepsTheLastTenReplies) {
    // Thirteen publishes replace twelve replies, numbered 1 to 12, and with ten kept the first two
    // drop out: 000003 to 000012 remain. As each version replaces the one before, the numbers
    // match the versions here.
    for (int version = 1; version <= 13; ++version) publishVersion(version);
    const std::vector<std::string> names = kept(history);
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names.front(), "000003.json");
    EXPECT_EQ(names.back(), "000012.json");
    EXPECT_THAT(readFile(history / "000012.json"), HasSubstr("\"version\": \"12\""));
    // Publishing the live reply again keeps no copy of it.
    publishVersion(13);
    EXPECT_EQ(kept(history).size(), 10u);
    EXPECT_EQ(kept(history).back(), "000012.json");
}

TEST_F(PublishRollback, AKeptReplyThatExpiredIsSignedAgainOnlyWithTheKey) {
    publishVersion(1);
    // Version 1 as it was signed long ago, by a key since retired.
    const test::TestSigningKey oldKey(7);
    const std::string body = live();
    // Cuts the live reply just before its expires field and closes it with a past date. The search
    // text must match the layout veltrano-publish writes, line break included; otherwise nothing
    // is cut and the field would be there twice.
    writeFile(published / "replies" / "vs.json",
              test::signedReply(
                  body.substr(0, body.find(",\n  \"expires\"")) + ",\"expires\":\"2020-01-01T00:00:00Z\"}",
                  "vs", oldKey));
    // Moves the expired reply into the history, where the rollbacks below find it.
    publishVersion(2);
    const std::string second = live();

    // --no-check leaves out only the run against the server. The expiry is still looked at, so
    // this stops without touching the live reply.
    const test::ProgramResult unsigned_ =
        publish({"rollback", "--published", published.string(), "--product", "vs", "--no-check"});
    EXPECT_EQ(unsigned_.exitCode, 1);
    EXPECT_THAT(unsigned_.err, HasSubstr("expired 2020-01-01T00:00:00Z"));
    EXPECT_THAT(unsigned_.err, HasSubstr("give --signing-key to sign it again"));
    EXPECT_EQ(live(), second);

    // Two keys are accepted here: the fixture's own and the retired one that signed the kept
    // reply. The new signature is made with the fixture's key and is valid for the period given.
    const test::ProgramResult resigned = publish(rollbackArgs(
        {"--key", oldKey.publicKeyText(), "--signing-key", keyFile.string(), "--valid-for", "5"}));
    ASSERT_EQ(resigned.exitCode, 0) << resigned.out << resigned.err;
    EXPECT_THAT(resigned.err, HasSubstr("the kept reply had expired; signed again, valid until"));
    // Verified with the fixture's key alone, so it passes only if the old signature was really
    // replaced.
    const test::ProgramResult verified =
        publish({"verify", "--reply", (published / "replies" / "vs.json").string(), "--key", publicKey});
    EXPECT_EQ(verified.exitCode, 0) << verified.out;
    EXPECT_THAT(verified.out, HasSubstr("accepted: signed for product \"vs\""));
    // Signing again changes the signature and the expiry, not the release: what is live is still
    // version 1.
    EXPECT_THAT(live(), HasSubstr("\"version\": \"1\""));
}

}  // namespace
}  // namespace veltrano

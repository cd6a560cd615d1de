// veltrano-check run as a program against real servers on loopback:
// veltrano-serve and nginx serving a folder veltrano-publish made, nginx with
// a per-client connection limit and with TLS, and the fault-injecting range
// server. Its JSON report is read back to see each mirror's verdict.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exchange/reply_document.h"
#include "exchange/utc_time.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/signed_reply.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/custom_nginx.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/loopback_port.h"
#include "testsupport/servers/published_server.h"
#include "testsupport/servers/range_server.h"
#include "testsupport/servers/test_authority.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using boost::property_tree::ptree;
using namespace std::chrono_literals;
using test::FaultAction;
using test::FaultRule;
using test::PublishedServer;
using test::RangeServer;
using test::readFile;
using test::ServerKind;
using test::TempDir;
using test::writeFile;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int32_t kBlock = 64 * 1024;
// Seventeen blocks, the last one short: an installer opens twelve connections.
constexpr int32_t kBlockCount = 17;
// Sixteen full blocks and 1000 bytes: 16 * 65536 + 1000 = 1049576. The first factor is widened to
// 64 bits so that the product is computed in that width. Counting from 0, block 16 is the short
// one.
constexpr int64_t kFileSize = int64_t{kBlockCount - 1} * kBlock + 1000;
// The number of parallel connections the check is expected to try. It has to stay below
// kBlockCount for a full check to have a block for each of them.
constexpr int kInstallerConnections = 12;
// Both the address in the replies and, below a server's "files" folder, the place of the installer
// on disk. Tests that replace the file build its path from this constant.
const char kFileUrl[] = "/vs/2.0/VeltranoSweeperSetup.exe";
// A bound on any one run, far above what a run takes: a hang fails the test
// instead of holding the suite.
constexpr auto kRunLimit = 180s;

// One finished run with its output already parsed. When the arguments had no --json, or the output
// did not parse, the tree stays empty or incomplete, and reading a required field from it throws.
struct CheckRun {
    test::ProgramResult result;
    ptree json;  // the report, when --json was given and it parsed

    int exitCode() const { return result.exitCode; }
    // The mirror rows of the JSON report, keyed by server.
    std::optional<ptree> mirror(const std::string& server) const {
        // A JSON array becomes child nodes with empty keys, so a row is found by its "server"
        // value and not by key. The result is a copy of the row. Nothing is returned both when the
        // report has no mirrors and when none of them has this address, so tests assert the result
        // before using it.
        const auto rows = json.get_child_optional("mirrors");
        if (!rows) return std::nullopt;
        for (const auto& [key, row] : *rows) {
            // The default keeps a row without a "server" value from throwing; it is passed over.
            if (row.get<std::string>("server", "") == server) return row;
        }
        return std::nullopt;
    }
};

// Turns a JSON array of strings into a vector that the matchers take. The strings are the data of
// the child nodes, in the order of the report; an empty array gives an empty vector.
std::vector<std::string> texts(const ptree& list) {
    std::vector<std::string> out;
    for (const auto& [key, item] : list) out.push_back(item.data());
    return out;
}

// Runs veltrano-check; with --json among the arguments, reads the report.
CheckRun runCheck(const std::vector<std::string>& arguments) {
    CheckRun run;
    // The two parts in braces are the arguments and the environment, which is left as it is. The
    // limit makes a hang come back as timedOut.
    run.result = test::runProgram(test::toolPath("veltrano-check"), {arguments, {}}, kRunLimit);
    // A non-fatal check, because the fatal ones return without a value and cannot stand in a
    // function that returns something.
    EXPECT_FALSE(run.result.timedOut) << "veltrano-check did not end";
    // A run without --json prints a table for people, which must not be parsed. When parsing fails
    // the failure is recorded and the run still returned, so the caller's own checks add the exit
    // status and the output.
    if (std::find(arguments.begin(), arguments.end(), "--json") != arguments.end()) {
        std::istringstream in(run.result.out);
        try {
            boost::property_tree::read_json(in, run.json);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not JSON: " << e.what() << "\n" << run.result.out << run.result.err;
        }
    }
    return run;
}

// The installer file, published once for the whole suite; replies naming any
// set of servers are written beside it by veltrano-publish.
class VeltranoCheck : public ::testing::Test {
protected:
    // Suites of the derived fixtures run this too, each with a new folder after the suite before
    // it has deleted its own. The seed 7 is relied on elsewhere: the truncated_file case makes the
    // same bytes again to cut them short. The installer has to be on disk before publish, which
    // hands its path to veltrano-publish.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        bytes_ = new std::string(test::pseudoRandomBytes(static_cast<std::size_t>(kFileSize), 7));
        writeFile(*dir_ / "setup.exe", *bytes_);
        // This call is for the served folder. The ports of the real servers are not known yet, so
        // the address is a mere filler; the replies that tests hand to the check come from
        // replyFor, which names the servers once they run.
        publish({"--server", "http://127.0.0.1:1", "--published", (*dir_ / "published").string(), "--product",
                 "vs"});
    }
    static void TearDownTestSuite() {
        // The server goes before the folder, because it serves files from there.
        servingServe_.reset();
        delete bytes_;
        delete dir_;
    }

    // Puts the arguments shared by the served folder and the single replies first and the caller's
    // after them, so both describe the same file, version and block size. The assertion leaves
    // only this function: a caller goes on after a failed run, with the failure recorded.
    static void publish(std::vector<std::string> extra) {
        std::vector<std::string> arguments{
            "--installer",  (*dir_ / "setup.exe").string(), "--version", "2.0", "--file-url", kFileUrl,
            "--block-size", std::to_string(kBlock)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        test::ProgramResult result =
            test::runProgram(test::toolPath("veltrano-publish"), {.arguments = arguments});
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    // A reply file listing these servers.
    static std::string replyFor(const std::vector<std::string>& servers) {
        // The count lives as long as the process, so calls give reply-1.json, reply-2.json and so
        // on. A test can hold several replies at once without one overwriting another.
        static int count = 0;
        const fs::path path = *dir_ / ("reply-" + std::to_string(++count) + ".json");
        // Written to a file of its own, outside the published folder. Each server gets its own
        // --server option, in the order given.
        std::vector<std::string> extra{"--output", path.string()};
        for (const std::string& server : servers) {
            extra.push_back("--server");
            extra.push_back(server);
        }
        publish(extra);
        return path.string();
    }

    // Shared by the tests of a suite, and served by the healthy mirror while they run. A test that
    // needs other contents copies the folder first, or removes what it added before it ends.
    static fs::path published() { return *dir_ / "published"; }
    static fs::path scratch() { return dir_->path(); }
    static const std::string& fileBytes() { return *bytes_; }

    // A healthy mirror kept for the suite.
    static PublishedServer& healthyMirror() {
        // Started at the first use and kept, so its address stays the same through the suite and
        // replies written earlier still name it. Tests must not change what it serves without
        // putting it back.
        if (!servingServe_)
            servingServe_ = std::make_unique<PublishedServer>(ServerKind::Serve, published(), scratch());
        return *servingServe_;
    }

    // Plain pointers made and deleted by the suite's set-up and tear-down, which fixes the order
    // in which they go. They are valid only between the two.
    static inline TempDir* dir_ = nullptr;
    static inline std::string* bytes_ = nullptr;
    static inline std::unique_ptr<PublishedServer> servingServe_;
};

TEST_F(VeltranoCheck, PassesHealthyMirrorsServedByVeltranoServeAndNginx) {
    // Serves the same folder as the healthy mirror, so one set of expectations holds for both
    // servers.
    PublishedServer nginx(ServerKind::Nginx, published(), scratch());
    const std::string serve = healthyMirror().url();
    CheckRun run = runCheck({"--reply", replyFor({serve, nginx.url()}), "--json"});
    EXPECT_EQ(run.exitCode(), 0) << run.result.out << run.result.err;
    for (const std::string& server : {serve, nginx.url()}) {
        SCOPED_TRACE(server);
        std::optional<ptree> mirror = run.mirror(server);
        ASSERT_TRUE(mirror);
        EXPECT_EQ(mirror->get<std::string>("verdict"), "ok");
        EXPECT_THAT(texts(mirror->get_child("failures")), IsEmpty());
        // Without --sample the whole file is checked, which is why the count equals all seventeen
        // blocks.
        EXPECT_EQ(mirror->get<int>("blocks_good"), kBlockCount);
        EXPECT_EQ(mirror->get<int64_t>("file_size"), kFileSize);
        // Neither server limits connections here, so as many are accepted as an installer opens.
        // The tests of connection limits below show the same field with a lower number.
        EXPECT_EQ(mirror->get<int>("connections.accepted"), kInstallerConnections);
        EXPECT_GT(mirror->get<int64_t>("bytes_per_second"), 0);
    }
    // The run's verdict appears three ways that must agree: an empty list of failing mirrors, the
    // status in the report and the exit status of the process.
    EXPECT_THAT(texts(run.json.get_child("failing")), IsEmpty());
    EXPECT_EQ(run.json.get<int>("exit_status"), 0);

    CheckRun table = runCheck({"--reply", replyFor({serve, nginx.url()})});
    EXPECT_EQ(table.exitCode(), 0);
    EXPECT_THAT(table.result.out, HasSubstr("Every mirror would serve an installer (2 checked)."));
}

// One faulty mirror beside a healthy one: the faulty one fails with its
// reason, the healthy one passes, and the run ends with status 1.
struct FaultCase {
    // Used as the last part of the test's name, so it must be unique among the cases and made of
    // letters, digits and underscores.
    const char* label;
    // Called after the server has been given the right bytes and before the check starts. A case
    // therefore changes just what is wrong with its mirror.
    std::function<void(RangeServer&)> setUp;  // on a server of the right file
    std::string failure;                      // part of one failure line
};

// Found by GoogleTest through the namespace of the type. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.label; }

class VeltranoCheckFault : public VeltranoCheck, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(VeltranoCheckFault, FailsTheFaultyMirrorOnly) {
    const FaultCase& c = GetParam();
    // Starts as a correct mirror, answering at the path the reply gives; the case's own function
    // then adds its fault.
    RangeServer faulty(fileBytes(), kFileUrl);
    c.setUp(faulty);
    const std::string healthy = healthyMirror().url();
    CheckRun run = runCheck({"--reply", replyFor({healthy, faulty.baseUrl()}), "--json"});
    EXPECT_EQ(run.exitCode(), 1) << run.result.out << run.result.err;

    std::optional<ptree> bad = run.mirror(faulty.baseUrl());
    ASSERT_TRUE(bad) << run.result.out;
    EXPECT_EQ(bad->get<std::string>("verdict"), "fail");
    EXPECT_THAT(texts(bad->get_child("failures")), Contains(HasSubstr(c.failure)));
    std::optional<ptree> good = run.mirror(healthy);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->get<std::string>("verdict"), "ok");
    // Exactly one entry: the healthy mirror beside the faulty one must not be drawn into its
    // failure, although both are checked in the same run.
    EXPECT_THAT(texts(run.json.get_child("failing")), ElementsAre(faulty.baseUrl()));
}

// Two conventions matter when adding a case. FaultRule counts blocks from 0 while messages count
// from 1, so onBlock(9) is reported as block 10, bytes 9 * 65536 = 589824 to 655359. And
// stale_file keeps the right length with another seed, so that the digest alone can tell it apart;
// a different length would be reported as a wrong size.
INSTANTIATE_TEST_SUITE_P(
    Mirrors, VeltranoCheckFault,
    ::testing::Values(
        FaultCase{"stale_file", [](RangeServer& s) { s.setContent(test::pseudoRandomBytes(kFileSize, 99)); },
                  "does not match its SHA-256 digest"},
        FaultCase{"truncated_file",
                  [](RangeServer& s) {
                      // The seed of the published file, so the 327780 bytes kept are the right
                      // ones: five full blocks and 100 bytes. What gives this mirror away is its
                      // size against the 1049576 bytes in the reply.
                      s.setContent(test::pseudoRandomBytes(kFileSize, 7).substr(0, 5 * kBlock + 100));
                  },
                  "the file is " + std::to_string(5 * kBlock + 100) + " bytes; the reply says " +
                      std::to_string(kFileSize)},
        FaultCase{"one_damaged_block",
                  [](RangeServer& s) { s.addRule(FaultRule::onBlock(9, kBlock, FaultAction::CorruptBytes)); },
                  "block 10 of 17 (bytes 589824-655359): does not match its SHA-256 digest"},
        FaultCase{"ignores_ranges",
                  [](RangeServer& s) { s.addRule(FaultRule::always(FaultAction::WholeFile200)); },
                  "ignores ranges: answers 200 with the whole file"},
        FaultCase{"file_gone", [](RangeServer& s) { s.addRule(FaultRule::always(FaultAction::Status410)); },
                  "answers 410"},
        FaultCase{"file_not_there",
                  [](RangeServer& s) { s.addRule(FaultRule::always(FaultAction::Status404)); },
                  "answers 404: the file is not there"},
        // Judged as the installer judges it: a page is not the file, also
        // when it comes as 206.
        FaultCase{"parking_page", [](RangeServer& s) { s.addRule(FaultRule::always(FaultAction::HtmlPage)); },
                  "sends an HTML page instead of the file"},
        FaultCase{"page_in_place_of_the_block",
                  [](RangeServer& s) { s.addRule(FaultRule::always(FaultAction::HtmlBody206)); },
                  "sends an HTML page instead of the file"},
        FaultCase{
            "wrong_length",
            [](RangeServer& s) { s.addRule(FaultRule::onBlock(3, kBlock, FaultAction::WrongContentLength)); },
            "block 4 of 17 (bytes 196608-262143): announces " + std::to_string(kBlock - 1)},
        FaultCase{
            "cut_off_body",
            [](RangeServer& s) { s.addRule(FaultRule::onBlock(4, kBlock, FaultAction::TruncateClose)); },
            "block 5 of 17 (bytes 262144-327679): request fails"},
        FaultCase{"status_line_without_reason",
                  [](RangeServer& s) { s.addRule(FaultRule::always(FaultAction::NoReasonPhrase)); },
                  "sends a status line the installer cannot read: \"HTTP/1.1 206\""}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.label); });

// A mirror that drifted from what was published, served the two ways we
// ship: an older file in place of the published one, and a copy cut short.
class VeltranoCheckDrift : public VeltranoCheck, public ::testing::WithParamInterface<ServerKind> {};

TEST_P(VeltranoCheckDrift, FindsAStaleAndATruncatedFile) {
    const std::string kind = test::serverKindName(GetParam());
    // Copies the published folder, puts other bytes in place of the installer and serves the copy.
    // The suite's own folder stays as it was for the healthy mirror. Names carry both the drift
    // and the kind of server, which keeps the folders of different servers apart.
    auto drifted = [&](const std::string& name, const std::string& bytes) {
        const fs::path folder = scratch() / (name + "-" + kind);
        fs::copy(published(), folder, fs::copy_options::recursive);
        // relative_path drops the leading slash. Joined as it stands, an absolute path would
        // replace the folder before it, and the bytes would be written under the root of the file
        // system.
        writeFile(folder / "files" / fs::path(kFileUrl).relative_path(), bytes);
        // A run folder for each server, made before the server starts, so that two servers of the
        // same kind do not write to the same place.
        fs::create_directories(scratch() / (name + "-" + kind + "-run"));
        return std::make_unique<PublishedServer>(GetParam(), folder,
                                                 scratch() / (name + "-" + kind + "-run"));
    };
    // Seven whole blocks and five bytes of the eighth: 7 * 65536 + 5 = 458757.
    const int64_t cut = 7 * kBlock + 5;
    auto stale = drifted("stale", test::pseudoRandomBytes(kFileSize, 42));
    auto truncated = drifted("truncated", fileBytes().substr(0, cut));

    CheckRun run = runCheck({"--reply", replyFor({stale->url(), truncated->url()}), "--json"});
    EXPECT_EQ(run.exitCode(), 1);
    std::optional<ptree> mirror = run.mirror(stale->url());
    ASSERT_TRUE(mirror);
    // The stale file has the published length, so the size tells nothing and the digests have to
    // find it.
    EXPECT_EQ(mirror->get<bool>("size_matches"), true);
    EXPECT_THAT(texts(mirror->get_child("failures")),
                Contains(HasSubstr("does not match its SHA-256 digest")));
    mirror = run.mirror(truncated->url());
    ASSERT_TRUE(mirror);
    EXPECT_EQ(mirror->get<int64_t>("file_size"), cut);
    // Compared as a whole line, unlike the digest failure above, so both numbers have to be right:
    // 458757 bytes found against 1049576 in the reply.
    EXPECT_THAT(texts(mirror->get_child("failures")),
                Contains("the file is " + std::to_string(cut) + " bytes; the reply says " +
                         std::to_string(kFileSize)));
}

INSTANTIATE_TEST_SUITE_P(Servers, VeltranoCheckDrift, ::testing::Values(ServerKind::Serve, ServerKind::Nginx),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                             return test::serverKindName(info.param);
                         });

TEST_F(VeltranoCheck, FailsServersNoInstallerReaches) {
    // A port with no server on it, so that connections to it are refused at once and the test need
    // not wait for a timeout.
    const std::string dead = "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    CheckRun run = runCheck({"--reply", replyFor({healthyMirror().url(), dead}), "--json"});
    EXPECT_EQ(run.exitCode(), 1);
    std::optional<ptree> mirror = run.mirror(dead);
    ASSERT_TRUE(mirror);
    EXPECT_EQ(mirror->get<bool>("reachable"), false);
    // One failure in all: a server that cannot be reached is reported once, not again for each
    // block that could not be fetched from it.
    EXPECT_THAT(texts(mirror->get_child("failures")), ElementsAre(HasSubstr("unreachable")));
    EXPECT_EQ(run.mirror(healthyMirror().url())->get<std::string>("verdict"), "ok");

    CheckRun table = runCheck({"--reply", replyFor({healthyMirror().url(), dead})});
    EXPECT_EQ(table.exitCode(), 1);
    // The count and the address together: of the two mirrors one fails, and the line names it.
    EXPECT_THAT(table.result.out, HasSubstr("1 of 2 mirrors would fail an installer: " + dead));
}

// The installer refuses a reply naming a server of another protocol as
// unreadable; so does the check, reading it with the installer's reader.
TEST_F(VeltranoCheck, RefusesAReplyNamingServersOfOtherProtocols) {
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    for (const std::string& other : {std::string("file:///etc"), ftp}) {
        SCOPED_TRACE(other);
        // The reply is edited as text, since the test needs one with a server of another protocol
        // in it. The new address goes in front of the healthy one, so the list still holds a
        // mirror that would pass; one bad entry is enough to refuse the whole reply. Should the
        // publisher's spacing change, find gives npos and replace throws.
        std::string reply = readFile(replyFor({healthyMirror().url()}));
        const std::string servers = "\"servers\": [";
        reply.replace(reply.find(servers), servers.size(), servers + "\"" + other + "\", ");
        writeFile(scratch() / "other-protocol.json", reply);
        CheckRun run = runCheck({"--reply", (scratch() / "other-protocol.json").string()});
        // Status 2 means that no usable reply was there to check, as against 1 for a reply that
        // was read but has something failing.
        EXPECT_EQ(run.exitCode(), 2);
        EXPECT_THAT(run.result.err, HasSubstr("neither http nor https"));
    }
}

TEST_F(VeltranoCheck, EndsOnAServerThatNeverAnswers) {
    RangeServer silent(fileBytes(), kFileUrl);
    FaultRule stall = FaultRule::always(FaultAction::Stall);
    // Holds the answer back before its headers, so the check gets nothing at all to judge. A short
    // --timeout ends the waiting after seconds, far below the limit on the run.
    stall.stallBeforeHeaders = true;
    silent.addRule(stall);
    CheckRun run = runCheck({"--reply", replyFor({silent.baseUrl()}), "--json", "--timeout", "2"});
    EXPECT_EQ(run.exitCode(), 1);
    std::optional<ptree> mirror = run.mirror(silent.baseUrl());
    ASSERT_TRUE(mirror);
    // A single failure again: the silence is reported once, though several requests may have met
    // it.
    EXPECT_THAT(texts(mirror->get_child("failures")), ElementsAre(HasSubstr("no answer in time")));
}

using test::CustomNginx;

TEST_F(VeltranoCheck, FindsNginxsPerClientConnectionLimit) {
    // Each answer is slowed down, so the four admitted requests are still
    // running when the installer's other eight arrive.
    const std::string configuration = std::string(test::kCustomNginxHead) + R"(
    limit_conn_zone $binary_remote_addr zone=perclient:1m;
    server {
        listen @LISTEN@;
        root "@FILES@";
        max_ranges 1;
        limit_conn perclient 4;
        limit_rate 16k;
    }
})";
    // The document root is the "files" folder, because kFileUrl is the path below it. At 16k a
    // second a block of 65536 bytes takes about four seconds, long enough for the later
    // connections to find the four places taken.
    CustomNginx nginx(configuration, published() / "files", scratch() / "nginx-limit");
    CheckRun run = runCheck({"--reply", replyFor({nginx.baseUrl()}), "--json", "--sample", "0"});
    // An installer slows down to the four connections and completes.
    EXPECT_EQ(run.exitCode(), 0) << run.result.out;
    std::optional<ptree> mirror = run.mirror(nginx.baseUrl());
    ASSERT_TRUE(mirror);
    // Four accepted leaves eight of the twelve refused. The 503 is nginx's default status for
    // limit_conn, which the configuration does not change.
    EXPECT_EQ(mirror->get<int>("connections.accepted"), 4);
    EXPECT_EQ(mirror->get<int>("connections.refused_status"), 503);
    EXPECT_THAT(
        texts(mirror->get_child("warnings")),
        Contains(HasSubstr("takes 4 parallel connections and answers 503 to more; an installer opens 12 "
                           "and goes on with 4")));
}

TEST_F(VeltranoCheck, PerClientLimitsWarnAndRefusingEveryConnectionFails) {
    struct Case {
        int connections;  // 0: the server answers every request 503
        int status;
        int exitCode;
        // Which list of the mirror's row the text belongs in: a limit that an installer can live
        // with is a warning, a refusal of everything is a failure.
        const char* key;
        const char* text;
    };
    for (const Case& c : {Case{3, 429, 0, "warnings", "takes 3 parallel connections and answers 429 to more"},
                          Case{0, 503, 1, "failures",
                               "answers 503 to every one of the installer's 12 parallel connections"}}) {
        // A new server for each case, so the limit of the first does not carry over into the
        // second.
        RangeServer server(fileBytes(), kFileUrl);
        // Zero does not reach setConnectionLimit; a rule that answers each request with 503 stands
        // for it. The status of the case is used by the limit alone, so a zero case with another
        // status would need another rule.
        if (c.connections > 0)
            server.setConnectionLimit(c.connections, c.status);
        else
            server.addRule(FaultRule::always(FaultAction::Status503));
        CheckRun run = runCheck({"--reply", replyFor({server.baseUrl()}), "--json", "--sample", "1"});
        EXPECT_EQ(run.exitCode(), c.exitCode) << run.result.out;
        std::optional<ptree> mirror = run.mirror(server.baseUrl());
        ASSERT_TRUE(mirror) << run.result.out;
        EXPECT_THAT(texts(mirror->get_child(c.key)), Contains(HasSubstr(c.text)));
    }
}

TEST_F(VeltranoCheck, ChecksTheCertificateOfAnHttpsMirror) {
    const fs::path runDir = scratch() / "nginx-tls";
    // The folder must exist before openssl writes the key and the certificate into it. It is also
    // the run folder of nginx, which is how @RUN_DIR@ in the configuration finds both files.
    fs::create_directories(runDir);
    // Self-signed, so the certificate can serve as its own authority file for --ca-file. The
    // address stands in subjectAltName because the mirrors are named by IP address, and that is
    // where clients look for one. Ten days are few enough to bring the expiry warning.
    test::ProgramResult made = test::runProgram(
        "/usr/bin/openssl",
        {{"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
          (runDir / "key.pem").string(), "-out", (runDir / "cert.pem").string(), "-days", "10", "-subj",
          "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
         {}},
        60s);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string configuration = std::string(test::kCustomNginxHead) + R"(
    server {
        listen @LISTEN@ ssl;
        ssl_certificate "@RUN_DIR@/cert.pem";
        ssl_certificate_key "@RUN_DIR@/key.pem";
        root "@FILES@";
        max_ranges 1;
        location = /program_downloader.php {
            default_type application/json;
            alias "@RUN_DIR@/reply.json";
        }
    }
})";
    // The order is forced: nginx reads the certificate when it starts, so that comes first, and
    // the reply can be written only once the port is known. The reply is copied in afterwards,
    // which works because nginx opens the aliased file when a request asks for it.
    CustomNginx nginx(configuration, published() / "files", runDir);
    const std::string server = nginx.baseUrl("https");
    const std::string reply = replyFor({server});
    fs::copy_file(reply, runDir / "reply.json");

    // Trusted: the certificate verifies, and its ten days make a warning.
    CheckRun trusted =
        runCheck({"--reply", reply, "--json", "--sample", "1", "--ca-file", (runDir / "cert.pem").string()});
    EXPECT_EQ(trusted.exitCode(), 0) << trusted.result.out;
    std::optional<ptree> mirror = trusted.mirror(server);
    ASSERT_TRUE(mirror);
    EXPECT_EQ(mirror->get<bool>("tls.verified"), true);
    // Ten days at the moment of creation are a little less by the time of the check, so the count
    // of whole days may be 9 or 10.
    EXPECT_THAT(mirror->get<int>("tls.days_left"), AllOf(::testing::Ge(9), ::testing::Le(10)));
    EXPECT_THAT(texts(mirror->get_child("warnings")), Contains(HasSubstr("its TLS certificate expires in")));
    // On every run: fewer blocks sampled than requests run at once leave
    // some of them without a block, whichever one it is.
    for (int run = 0; run < 3; ++run) {
        // Two blocks are checked with --sample 0, the first and the last, against twelve parallel
        // requests. The table must show the certificate's days whichever requests were left
        // without a block.
        CheckRun table =
            runCheck({"--reply", reply, "--sample", "0", "--ca-file", (runDir / "cert.pem").string()});
        EXPECT_EQ(table.exitCode(), 0) << table.result.out;
        EXPECT_THAT(table.result.out, ::testing::ContainsRegex("ok, (9|10) days"));
    }

    // As an installer meets it, trusting only the system's authorities.
    CheckRun untrusted = runCheck({"--reply", reply, "--json", "--sample", "1"});
    // The same reply and server as in the trusted run; only --ca-file is left out. The self-signed
    // certificate is unknown to the system's store, so the mirror fails.
    EXPECT_EQ(untrusted.exitCode(), 1);
    mirror = untrusted.mirror(server);
    ASSERT_TRUE(mirror);
    EXPECT_EQ(mirror->get<bool>("tls.verified"), false);
    // The certificate is the one failure. The blocks that could not be fetched because of it are
    // not listed as well.
    EXPECT_THAT(texts(mirror->get_child("failures")),
                ElementsAre(HasSubstr("its TLS certificate does not verify")));

    // The endpoint itself over https.
    CheckRun endpoint = runCheck({"--host", nginx.hostPort(), "--product", "vs", "--scheme", "https",
                                  "--json", "--sample", "0", "--ca-file", (runDir / "cert.pem").string()});
    EXPECT_EQ(endpoint.exitCode(), 0) << endpoint.result.err;
    // The address the reply was asked from, built from --scheme, --host and the product's path. In
    // this run nginx is both endpoint and mirror.
    EXPECT_EQ(endpoint.json.get<std::string>("source"), server + "/program_downloader.php");
    // Reported apart from the mirror's own "tls" values, since endpoint and mirrors are usually
    // different servers with their own certificates.
    EXPECT_THAT(endpoint.json.get<int>("endpoint_tls.days_left"), AllOf(::testing::Ge(9), ::testing::Le(10)));
    EXPECT_THAT(texts(endpoint.json.get_child("warnings")),
                Contains(HasSubstr("the endpoint's TLS certificate expires in")));

    // Asked with http, the TLS port answers what no installer reads: said so.
    CheckRun plainEndpoint = runCheck({"--host", nginx.hostPort(), "--product", "vs"});
    // Status 2, because without a readable reply there is nothing to check. Further down, the same
    // mistake inside a reply gives 1: there the reply is readable and its mirror fails.
    EXPECT_EQ(plainEndpoint.exitCode(), 2);
    EXPECT_EQ(plainEndpoint.result.err,
              "veltrano-check: no usable reply: " + nginx.baseUrl() +
                  "/program_downloader.php: the server speaks TLS: try --scheme https\n");
    // The reply itself names the TLS port with http, so it is the reply that must be changed, and
    // the failure spells out the address to put there.
    CheckRun plainMirror = runCheck({"--reply", replyFor({nginx.baseUrl()}), "--json", "--sample", "0"});
    EXPECT_EQ(plainMirror.exitCode(), 1);
    mirror = plainMirror.mirror(nginx.baseUrl());
    ASSERT_TRUE(mirror);
    EXPECT_THAT(texts(mirror->get_child("failures")),
                Contains("the server speaks TLS: the reply must name it https://" + nginx.hostPort()));
}

// --ca-file names the only authorities trusted, as for an installer given
// one: the system's are left out. The system's store is a folder of the
// test's own here, put in place of /etc/ssl/certs for veltrano-check alone
// (a mount namespace of its own).
TEST_F(VeltranoCheck, TrustsOnlyTheAuthoritiesOfItsCaFile) {
    // Two unrelated authorities: the server's certificate comes from the first, and the second can
    // vouch for nothing the server shows. Both are declared before the server, which is given a
    // pointer to one, and so outlive it.
    const test::TestAuthority serverAuthority(scratch() / "authority-server");
    const test::TestAuthority otherAuthority(scratch() / "authority-other");
    PublishedServer tls(ServerKind::Nginx, published(), scratch(), &serverAuthority);
    const std::string reply = replyFor({tls.url()});
    const fs::path store = scratch() / "system-certificates";
    fs::create_directories(store);
    // The authority is put there both as the bundle file and as a single certificate, which rehash
    // then links by its hash. OpenSSL can look up authorities in either form, so the store works
    // whichever of the two the check uses.
    fs::copy_file(serverAuthority.caFile(), store / "ca-certificates.crt");
    fs::copy_file(serverAuthority.caFile(), store / "server-authority.pem");
    ASSERT_EQ(test::runProgram("/usr/bin/openssl", {.arguments = {"rehash", store.string()}}).exitCode, 0);

    auto checkWithSystemStore = [&](std::vector<std::string> extra) {
        // The options -r and -m of unshare give the command a mapped root user, which may mount,
        // and a mount namespace of its own, so the bind mount vanishes with the process. For the
        // shell, the argument after the script is $0, here the store, and the rest is "$@", here
        // the check with its arguments. Because of exec the exit status is that of the check.
        std::vector<std::string> arguments{"-rm",
                                           "/bin/sh",
                                           "-c",
                                           "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"",
                                           store.string(),
                                           test::toolPath("veltrano-check"),
                                           "--reply",
                                           reply,
                                           "--json",
                                           "--sample",
                                           "0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        CheckRun run;
        run.result = test::runProgram("/usr/bin/unshare", {.arguments = arguments}, kRunLimit);
        std::istringstream in(run.result.out);
        // Output that is not JSON is ignored here, unlike in runCheck: where namespaces are not
        // permitted the check never starts, and the caller has to see the error text to skip the
        // test.
        try {
            boost::property_tree::read_json(in, run.json);
        } catch (const std::exception&) {
        }
        return run;
    };
    // The control run: without --ca-file the store made here must be enough for the server to
    // pass. That shows the mount took effect, without which the refusal in the next run would
    // prove nothing.
    CheckRun system = checkWithSystemStore({});
    if (system.result.err.find("mount") != std::string::npos ||
        system.result.err.find("unshare") != std::string::npos)
        GTEST_SKIP() << "no mount namespace for a test: " << system.result.err;
    EXPECT_EQ(system.exitCode(), 0) << "the test's store stands for the system's: " << system.result.out;

    // The system's store still trusts the server in this run, so a failure can come only from
    // --ca-file replacing the store. If the two were added together, the mirror would pass.
    CheckRun other = checkWithSystemStore({"--ca-file", otherAuthority.caFile().string()});
    EXPECT_EQ(other.exitCode(), 1) << other.result.out;
    std::optional<ptree> mirror = other.mirror(tls.url());
    ASSERT_TRUE(mirror) << other.result.out << other.result.err;
    EXPECT_THAT(texts(mirror->get_child("failures")),
                ElementsAre(HasSubstr("its TLS certificate does not verify")));

    // The last combination: the right authority named by --ca-file, which must be accepted.
    EXPECT_EQ(checkWithSystemStore({"--ca-file", serverAuthority.caFile().string()}).exitCode(), 0);
}

// Blocks are numbered from 1, as "of N" says, and failures come in block
// order whatever order the parallel requests ended in.
TEST_F(VeltranoCheck, NamesBlocksFromOneInBlockOrder) {
    RangeServer faulty(fileBytes(), kFileUrl);
    // The rules are added in the order 12, 4, 2 and count from 0, so the report has to show blocks
    // 13, 5 and 3, sorted. Two kinds of fault are mixed to show how failures of one kind are put
    // together.
    faulty.addRule(FaultRule::onBlock(12, kBlock, FaultAction::WrongContentLength));
    faulty.addRule(FaultRule::onBlock(4, kBlock, FaultAction::CorruptBytes));
    faulty.addRule(FaultRule::onBlock(2, kBlock, FaultAction::CorruptBytes));
    const std::string reply = replyFor({faulty.baseUrl()});
    CheckRun run = runCheck({"--reply", reply, "--json"});
    EXPECT_EQ(run.exitCode(), 1);
    std::optional<ptree> mirror = run.mirror(faulty.baseUrl());
    ASSERT_TRUE(mirror) << run.result.out;
    EXPECT_THAT(
        texts(mirror->get_child("failures")),
        ElementsAre("blocks 3, 5 of 17: does not match its SHA-256 digest: a stale or damaged file",
                    "block 13 of 17 (bytes 786432-851967): announces 65535 bytes (Content-Length as the "
                    "installer reads it) for a range of 65536"));
    CheckRun table = runCheck({"--reply", reply});
    // Three faulty blocks of seventeen leave 14 good. The last matcher keeps the table to the
    // words "14 of 17".
    EXPECT_THAT(table.result.out, AllOf(HasSubstr("in 17 blocks of 65536 (numbered from 1)"),
                                        HasSubstr("14 of 17"), Not(HasSubstr("14/17"))));
}

// A sample cannot see a copy of another file of the same size where it
// differs outside the checked blocks: the report says so, and the mirror
// whose Last-Modified differs from the others' gets a warning.
TEST_F(VeltranoCheck, ASampleSaysWhatItCannotSeeAndComparesTheMirrors) {
    const fs::path folder = scratch() / "same-size";
    fs::copy(published(), folder, fs::copy_options::recursive);
    std::string other = fileBytes();
    // Flips one bit at offset 8 * 65536 = 524288, the first byte of block 9 as the reports count.
    // The length stays the same, and the damage lies outside the first and the last block, where
    // --sample 0 looks.
    other[8 * kBlock] = static_cast<char>(other[8 * kBlock] ^ 1);
    const fs::path file = folder / "files" / fs::path(kFileUrl).relative_path();
    writeFile(file, other);
    // Set after the write, which would otherwise give the file the present time. Two hours make a
    // clear difference from the Last-Modified of the other mirrors.
    fs::last_write_time(file, fs::file_time_type::clock::now() - 2h);
    PublishedServer sameSize(ServerKind::Serve, folder, scratch());
    // Serves the same folder as the healthy mirror, so two of the three mirrors agree and the odd
    // one out can be told.
    PublishedServer second(ServerKind::Serve, published(), scratch());
    const std::vector<std::string> servers{healthyMirror().url(), second.url(), sameSize.url()};

    CheckRun run = runCheck({"--reply", replyFor(servers), "--json", "--sample", "0"});
    // The run passes although one mirror has a wrong file: of the seventeen blocks the two checked
    // ones match, and the differing date is a warning and does not change the status.
    EXPECT_EQ(run.exitCode(), 0) << "first and last block match: " << run.result.out;
    EXPECT_EQ(run.json.get<int>("sample.blocks_checked"), 2);
    EXPECT_THAT(run.json.get<std::string>("sample.note"),
                HasSubstr("caught only where it differs in a checked block"));
    for (const std::string& server : servers) {
        SCOPED_TRACE(server);
        std::optional<ptree> mirror = run.mirror(server);
        ASSERT_TRUE(mirror);
        const std::vector<std::string> warnings = texts(mirror->get_child("warnings"));
        // The warning belongs to the mirror that differs and to no other. The two that share a
        // folder must have no warnings and must show the same ETag.
        if (server == sameSize.url()) {
            EXPECT_THAT(warnings, ElementsAre(AllOf(HasSubstr("its Last-Modified"),
                                                    HasSubstr("check this mirror without --sample"))));
        } else {
            EXPECT_THAT(warnings, IsEmpty());
            EXPECT_EQ(mirror->get<std::string>("etag"),
                      run.mirror(healthyMirror().url())->get<std::string>("etag"));
        }
    }
    CheckRun table = runCheck({"--reply", replyFor(servers), "--sample", "0"});
    EXPECT_THAT(table.result.out,
                HasSubstr("Checked 2 of 17 blocks on each mirror (--sample): a mirror serving another "
                          "file of the same size (a stale copy) is caught only where"));
    // Every block checked finds it.
    CheckRun whole = runCheck({"--reply", replyFor({sameSize.url()}), "--json"});
    // The same mirror fails now that block 9 is among the blocks checked.
    EXPECT_EQ(whole.exitCode(), 1);
    // Property trees have no null; the parser keeps it as the text "null". The report has it here
    // because nothing was sampled.
    EXPECT_TRUE(whole.json.get_child("sample").data() == "null");
}

// Each reply's expiry: reported, a warning when fewer than 5 days are left,
// a failure (status 1, not an unusable reply) once it has passed, with or
// without keys.
TEST_F(VeltranoCheck, ReportsTheReplysExpiry) {
    const test::TestSigningKey key(7);
    const std::string keyText = key.publicKeyText();
    const std::string unsignedReply = readFile(replyFor({healthyMirror().url()}));
    // Cuts the reply at its last closing brace, adds the field and closes it again. This comes
    // before the signing, so that the expiry is part of what is signed.
    auto expiring = [&](const std::string& when) {
        return test::signedReply(
            unsignedReply.substr(0, unsignedReply.rfind('}')) + ",\"expires\":\"" + when + "\"}", "vs", key);
    };
    using std::chrono::days;
    // The extra hour keeps the count of whole days steady: three days and an hour are still three
    // full days when the check runs moments later, while exactly three days would already count as
    // two. The time is cut to whole seconds before it is formatted.
    const auto inDays = [](int count) {
        return formatRfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                             days(count) + std::chrono::hours(1));
    };
    struct Case {
        const char* label;
        std::string reply;
        // Whether the run gets --key. Expiry has to be reported either way, which is why some
        // replies appear both with and without it.
        bool withKey;
        int exitCode;
        std::optional<int> daysLeft;  // nothing: "expires_in_days" is null
        const char* says;             // in a failure or warning of the reply; empty: none
    };
    // Six and three days lie on either side of the limit for the warning. The reply signed without
    // an expiry is read without keys here, because with a key it is refused outright; that run
    // follows after the loop.
    const Case cases[] = {
        {"ninety days", expiring(inDays(90)), true, 0, 90, ""},
        {"six days", expiring(inDays(6)), true, 0, 6, ""},
        {"three days", expiring(inDays(3)), true, 0, 3, "the reply expires in 3 days"},
        {"three days, read without keys", expiring(inDays(3)), false, 0, 3, "the reply expires in 3 days"},
        {"expired", expiring("2020-01-01T00:00:00Z"), true, 1, std::nullopt,
         "the reply expired at 2020-01-01T00:00:00Z"},
        {"expired, read without keys", expiring("2020-01-01T00:00:00Z"), false, 1, std::nullopt,
         "the reply expired at 2020-01-01T00:00:00Z; installers built with keys refuse it"},
        {"signed without expiry", test::signedReplyAsItStands(unsignedReply, "vs", key), false, 0,
         std::nullopt, "the reply is signed but has no \"expires\""},
        {"unsigned", unsignedReply, false, 0, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file = scratch() / "expiry.json";
        writeFile(file, c.reply);
        std::vector<std::string> arguments{"--reply", file.string(), "--json", "--sample", "0"};
        // A signature is made for one product, so the product is given along with the key.
        if (c.withKey) arguments.insert(arguments.end(), {"--product", "vs", "--key", keyText});
        CheckRun run = runCheck(arguments);
        EXPECT_EQ(run.exitCode(), c.exitCode) << run.result.out << run.result.err;
        const std::string expires = run.json.get<std::string>("reply.expires", "");
        // Both sides are yes or no: the report must say null exactly when the reader finds no
        // expiry in the same text. A report without the field gives an empty string, which fails
        // for a reply that has no expiry.
        EXPECT_EQ(expires == "null", !readReplyDocument(c.reply).expires);
        // For a reply that has already expired neither branch applies, so its "expires_in_days" is
        // left unchecked.
        if (c.daysLeft) {
            EXPECT_EQ(run.json.get<int>("reply.expires_in_days"), *c.daysLeft);
        } else if (c.exitCode == 0) {
            EXPECT_EQ(run.json.get<std::string>("reply.expires_in_days"), "null");
        }
        // Failures and warnings about the reply are searched together. Which of the two lists a
        // text is in follows from the exit status, checked at the end of the loop.
        std::vector<std::string> said = texts(run.json.get_child("failures"));
        for (const std::string& warning : texts(run.json.get_child("warnings"))) said.push_back(warning);
        if (std::string(c.says).empty()) {
            // Other warnings may appear; they just must not speak of expiry.
            for (const std::string& text : said) EXPECT_THAT(text, Not(HasSubstr("expire")));
        } else {
            EXPECT_THAT(said, Contains(HasSubstr(c.says)));
        }
        // A failure of the reply and a status other than 0 must come together: an expired reply
        // gives both, one that is about to expire gives neither.
        EXPECT_EQ(texts(run.json.get_child("failures")).empty(), c.exitCode == 0);
    }
    // A signed reply without "expires" is one no installer with keys reads.
    writeFile(scratch() / "expiry.json", test::signedReplyAsItStands(unsignedReply, "vs", key));
    CheckRun refused =
        runCheck({"--reply", (scratch() / "expiry.json").string(), "--product", "vs", "--key", keyText});
    // Status 2, not 1: given a key, the check refuses this reply before it comes to the mirrors,
    // whereas the same reply without keys gave a warning in the loop.
    EXPECT_EQ(refused.exitCode(), 2);
    EXPECT_THAT(refused.result.err, HasSubstr("signed, but without \"expires\""));
    // The table says it in words.
    writeFile(scratch() / "expiry.json", expiring("2020-01-01T00:00:00Z"));
    CheckRun table = runCheck({"--reply", (scratch() / "expiry.json").string(), "--sample", "0"});
    EXPECT_THAT(table.result.out, AllOf(HasSubstr("signed, expires 2020-01-01T00:00:00Z (expired)"),
                                        HasSubstr("fails: the reply expired at 2020-01-01T00:00:00Z"),
                                        HasSubstr("The reply itself fails")));
}

TEST_F(VeltranoCheck, SampleChecksTheFirstTheLastAndRandomBlocks) {
    CheckRun run = runCheck({"--reply", replyFor({healthyMirror().url()}), "--json", "--sample", "3"});
    EXPECT_EQ(run.exitCode(), 0);
    std::optional<ptree> mirror = run.mirror(healthyMirror().url());
    ASSERT_TRUE(mirror);
    // The number after --sample counts the random blocks, and the first and the last come on top:
    // 3 + 2 = 5. The sum is exact because a random pick must not repeat those two or another pick;
    // there are fifteen blocks left to choose from.
    EXPECT_EQ(mirror->get<int>("blocks_planned"), 5);
    EXPECT_EQ(mirror->get<int>("blocks_good"), 5);
}

// As the installer does, except for its own User-Agent: a server's count of
// installers can leave monitoring out.
TEST_F(VeltranoCheck, AsksTheEndpointAsTheInstallerDoes) {
    // The range server answers its one file at any path: here the reply.
    struct EndpointCase {
        // Decides the path as well: the second product is asked for at another path than the
        // first, and sees its name in the same "product" header.
        const char* product;
        const char* path;
    };
    const std::string reply = readFile(replyFor({healthyMirror().url()}));
    for (const EndpointCase& c :
         {EndpointCase{"vs", "/program_downloader.php"}, EndpointCase{"orveknavigator", "/distr/info"}}) {
        SCOPED_TRACE(c.product);
        // A new server for each product, so the requests recorded belong to one run. The reply
        // names the healthy mirror, so the requests for blocks go there and are not counted here.
        RangeServer endpoint(reply);
        CheckRun run = runCheck({"--host", "127.0.0.1:" + std::to_string(endpoint.port()), "--product",
                                 c.product, "--partner", "p100", "--json"});
        EXPECT_EQ(run.exitCode(), 0) << run.result.err;
        std::vector<test::RequestRecord> requests = endpoint.requests();
        // The reply is asked for once, without a probe before it or a repeat after it. The
        // assertion also guards the access to the first request below.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, c.path);
        // Header lines are compared as they were sent, so the absent space after the colon in the
        // first two is part of the expectation. Further headers are allowed.
        EXPECT_THAT(
            requests[0].headerLines,
            ::testing::IsSupersetOf({std::string("partnerId:p100"), std::string("product:") + c.product,
                                     std::string("User-Agent: veltrano-check")}));
        EXPECT_EQ(run.json.get<std::string>("source"), endpoint.baseUrl() + c.path);
    }
}

struct CacheCase {
    const char* label;
    std::vector<std::string> headerLines;
    // Empty when the headers are good enough. Otherwise each entry must be found in the warning at
    // the same position, so the order counts.
    std::vector<std::string> warnings;  // a part of each warning expected, in order
};

TEST_F(VeltranoCheck, WarnsWhenTheReplyDoesNotKeepCachesInLine) {
    const std::string vary = "\"Vary: product\"";
    const std::string noCache = "\"Cache-Control: no-cache\"";
    // The cases mark the limits of what is accepted: "product" may stand in a list and in other
    // letter case, and max-age=0 with must-revalidate or no-store does as well as no-cache. An age
    // of 600 does not. With no headers at all both warnings come, Vary first.
    const std::vector<CacheCase> cases{
        {"no_cache_headers", {}, {vary, noCache}},
        {"both", {"Vary: product", "Cache-Control: no-cache"}, {}},
        {"equivalents", {"Vary: Accept-Encoding, Product", "Cache-Control: max-age=0, must-revalidate"}, {}},
        {"no_store", {"Vary: product", "Cache-Control: no-store"}, {}},
        {"cached_for_ten_minutes", {"Vary: product", "Cache-Control: max-age=600"}, {noCache}},
        {"not_keyed_by_product", {"Vary: Accept-Encoding", "Cache-Control: no-cache"}, {vary}},
    };
    const std::string reply = readFile(replyFor({healthyMirror().url()}));
    test::HttpTestServer endpoint;
    for (const CacheCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Replaces the body and headers of the one server kept for all cases, so nothing of the
        // case before is left over.
        endpoint.setReply(200, reply, c.headerLines);
        CheckRun run =
            runCheck({"--host", endpoint.hostPort(), "--product", "vs", "--json", "--sample", "0"});
        // Headers unfit for caches are a warning: the reply is still usable and the mirrors pass,
        // so the status stays 0.
        EXPECT_EQ(run.exitCode(), 0) << run.result.err;
        const std::vector<std::string> warnings = texts(run.json.get_child("warnings"));
        // Checked before the loop, which reads both lists by the same index.
        ASSERT_EQ(warnings.size(), c.warnings.size()) << run.result.out;
        for (std::size_t i = 0; i < warnings.size(); ++i) EXPECT_THAT(warnings[i], HasSubstr(c.warnings[i]));
    }
}

struct UnusableCase {
    const char* label;
    std::string reply;   // the reply file's content
    std::string reason;  // part of the error
};

TEST_F(VeltranoCheck, RefusesAReplyNoInstallerGetsPast) {
    const std::string good = readFile(replyFor({healthyMirror().url()}));
    // Changes the first place where the text occurs in an otherwise good reply. For
    // too_few_digests the list is left empty and the real digests move under a name the reader
    // does not use, so the text is still valid JSON and the refusal is about the number of
    // digests.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Each reason the reader gives is a unit test (reply_reader_test); here
    // what a user sees of some of them.
    const std::vector<UnusableCase> cases{
        {"not_json", "<html>502 Bad Gateway</html>", "the installer cannot read the reply"},
        {"too_few_digests", edited("\"sha1-parts\": [", "\"sha1-parts\": [], \"unused\": ["),
         "\"sha1-parts\" for 17 blocks"},
        {"above_the_size_limit", std::string(17 << 20, ' '), "larger than"},
    };
    for (const UnusableCase& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file = scratch() / (std::string(c.label) + ".json");
        writeFile(file, c.reply);
        CheckRun run = runCheck({"--reply", file.string(), "--json"});
        EXPECT_EQ(run.exitCode(), 2);
        // With --json the refusal goes to both outputs: the report has the status and the error,
        // and standard error has the same reason for a person. The default of -1 makes an absent
        // field fail the comparison instead of throwing.
        EXPECT_EQ(run.json.get<int>("exit_status", -1), 2);
        EXPECT_THAT(run.json.get<std::string>("error", ""), HasSubstr(c.reason));
        EXPECT_THAT(run.result.err, HasSubstr(c.reason));
    }
}

TEST_F(VeltranoCheck, RefusesWhatAnEndpointAnswersWhenNoInstallerGetsPastIt) {
    // veltrano-serve has no reply for "dm"; a dead port answers nothing; a
    // hostile endpoint answers without end (the range server's whole file).
    RangeServer endless(std::string(20 << 20, '{'));
    // Three ways of getting no reply: an error answer, no connection and too much data. The last
    // server has 20 * 1048576 bytes to send, twenty times the limit, so the check has to stop by
    // itself and not rely on the server's end.
    const std::vector<std::pair<std::string, std::string>> cases{
        {healthyMirror().hostPort(), "\"X-Message-Error\": 404"},
        {"127.0.0.1:" + std::to_string(test::unusedLoopbackPort()), "Download Error (system code: 7)"},
        {"127.0.0.1:" + std::to_string(endless.port()), "answers more than 1048576 bytes"},
    };
    for (const auto& [host, reason] : cases) {
        SCOPED_TRACE(host);
        CheckRun run = runCheck({"--host", host, "--product", "dm"});
        EXPECT_EQ(run.exitCode(), 2);
        EXPECT_THAT(run.result.err, AllOf(HasSubstr("veltrano-check: no usable reply: "), HasSubstr(reason)));
    }
}

// With --key, a reply passes only as an installer built with those keys
// takes it: signed by one of them, for the product, not expired.
TEST_F(VeltranoCheck, ChecksTheSignatureAsAnInstallerWithKeysDoes) {
    const test::TestSigningKey key(5), other(6);
    const std::string reply = readFile(replyFor({healthyMirror().url()}));
    // Signed for "sv", which is the product the cases must name; the same reply asked for as "vs"
    // is refused although the signature is good.
    const std::string good = test::signedReply(reply, "sv", key);
    std::string tampered = good;
    // The five characters of the version with its quotes are replaced by five others after the
    // signing. The reply stays readable, and only the signature tells that it was changed.
    tampered.replace(tampered.find("\"2.0\""), 5, "\"2.1\"");
    // Lets the healthy mirror answer for "sv" in the case that asks the host. The folder belongs
    // to the suite, so the file is removed at the end; the checks in the loop are non-fatal, which
    // keeps a failed one from skipping that step.
    writeFile(published() / "replies" / "sv.json", good);
    const std::string keyText = key.publicKeyText();
    const std::string otherText = other.publicKeyText();
    struct Case {
        const char* label;
        std::string reply;  // empty: ask the host for product sv
        std::vector<std::string> arguments;
        int exitCode;
        const char* says;
    };
    // A key may be given by repeating the option or in one list, and one matching key among
    // several is enough. The last two cases use the same unsigned reply: it is refused when a key
    // is given and passes when none is.
    const std::vector<Case> cases{
        {"signed", good, {"--product", "sv", "--key", keyText}, 0, "ok"},
        {"asked from the host", "", {"--key", keyText}, 0, "ok"},
        {"keys repeated", good, {"--product", "sv", "--key", otherText, "--key", keyText}, 0, "ok"},
        {"keys comma-separated", good, {"--product", "sv", "--key", otherText + "," + keyText}, 0, "ok"},
        {"another key",
         good,
         {"--product", "sv", "--key", otherText},
         2,
         "signed by none of the 1 trusted keys"},
        {"another product",
         good,
         {"--product", "vs", "--key", keyText},
         2,
         R"(signed for product "sv", not "vs")"},
        {"tampered", tampered, {"--product", "sv", "--key", keyText}, 2, "signed by none"},
        {"unsigned", reply, {"--product", "sv", "--key", keyText}, 2, "unsigned"},
        {"unsigned without keys", reply, {}, 0, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> arguments = {"--sample", "1"};
        if (c.reply.empty()) {
            // The product is added here, so the arguments of a case that asks the host hold just
            // the key.
            arguments.insert(arguments.end(), {"--host", healthyMirror().hostPort(), "--product", "sv"});
        } else {
            const fs::path file = scratch() / (std::string("signature-") + c.label + ".json");
            writeFile(file, c.reply);
            arguments.insert(arguments.end(), {"--reply", file.string()});
        }
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        CheckRun run = runCheck(arguments);
        EXPECT_EQ(run.exitCode(), c.exitCode) << run.result.out << run.result.err;
        EXPECT_THAT(run.result.out + run.result.err, HasSubstr(c.says));
        if (c.exitCode == 2) {
            // Holds for each refusal in the list: besides the reason, the user is told what an
            // installer would show for this reply.
            EXPECT_THAT(run.result.err, HasSubstr("refuses the reply (it shows \"Internal Error.\")"));
        }
    }
    fs::remove(published() / "replies" / "sv.json");
}

// Usage errors as a user sees them; every combination refused is a unit test
// (check_options_test).
TEST_F(VeltranoCheck, RefusesWrongArguments) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--product", "vs"}, "--host (or --reply) is required"},
        {{"--host", "127.0.0.1:1", "--product", "nope"},
         "unknown product code \"nope\" (vs, dm, arp, ar, sv or orveknavigator)"},
        {{"--bogus"}, "unknown option --bogus"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(message);
        CheckRun run = runCheck(arguments);
        EXPECT_EQ(run.exitCode(), 2);
        // The whole of standard error: the message and the hint, with nothing about a connection.
        // The second case names a host, yet the unknown product is what gets reported.
        EXPECT_EQ(run.result.err, "veltrano-check: " + message + "\nTry 'veltrano-check --help'.\n");
        EXPECT_EQ(run.result.out, "");
    }
}

TEST_F(VeltranoCheck, ShowsProgressOnATerminal) {
    // A slow mirror keeps the check going long enough to draw the bar.
    RangeServer slow(fileBytes(), kFileUrl);
    // Set before the check starts, so the very first block is already slow and the bar can be seen
    // before the mirror is done.
    slow.setRateLimit(256 * 1024);
    // Runs the check with a terminal for its output, and the test reads along while it runs. The
    // other tests capture the output after the end, which would not show when the bar was drawn.
    test::TerminalProgram check(test::toolPath("veltrano-check"),
                                {.arguments = {"--reply", replyFor({slow.baseUrl()})}});
    // The count 0/1 can be seen only while the one mirror is still being checked, so it proves
    // that the bar is drawn during the work and not just at its end.
    EXPECT_TRUE(check.waitForOutput("] 0/1 mirrors", kRunLimit));
    EXPECT_EQ(check.wait(kRunLimit).exitCode, 0) << check.output();
    // The result must still be there after the bar, in the same output.
    EXPECT_THAT(check.output(), HasSubstr("Every mirror would serve an installer (1 checked)."));
}

}  // namespace
}  // namespace veltrano

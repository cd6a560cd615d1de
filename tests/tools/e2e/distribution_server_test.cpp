// The two ways to serve a published folder, veltrano-serve and nginx with the
// shipped configuration, answered over loopback with libcurl: the reply by
// product header, the error replies, byte ranges and attempts to reach
// outside the folder. Both must answer alike.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exchange/distribution_info.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"
#include "testsupport/servers/curl_get.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/loopback_port.h"
#include "testsupport/servers/published_server.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PublishedServer;
using test::readFile;
using test::RunningProgram;
using test::ServerKind;
using test::TempDir;
using test::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

// One MiB, 1048576 bytes, which makes kFileSize 3 * 1048576 + 1234 = 3146962. The range cases
// further down write several of these offsets out as plain digits, such as 3145728-3146961 for the
// short last block, so a change of either constant has to be carried into those strings by hand.
constexpr int64_t kBlock = 1 << 20;
// Three whole blocks and a short last one.
constexpr int64_t kFileSize = 3 * kBlock + 1234;
// The same path is handed to veltrano-publish, expected back in the parsed reply and then
// requested. On disk it lies below the files folder, so /vs/2.0/ here is published/files/vs/2.0/.
const char kFileUrl[] = "/vs/2.0/VeltranoSweeperSetup.exe";
// Tests search answer bodies for this text as a substring, so it must be something that no regular
// reply or error page would contain.
const char kSecret[] = "SECRET-OUTSIDE-THE-PUBLISHED-FOLDER";

using Answer = test::CurlAnswer;

// The defaults stand for a plain GET: no extra header lines, and an empty range for no Range
// header. pathAsIs matters for paths with dot segments, which libcurl otherwise resolves itself
// before sending, so that the server would never see them.
Answer get(const std::string& url, const std::vector<std::string>& headerLines = {},
           const std::string& range = "", bool pathAsIs = false) {
    return test::curlGet(url, headerLines, range, pathAsIs);
}

// A published folder: one product's reply and installer file, made by
// veltrano-publish, plus a secret file beside it and links that lead to it.
struct PublishedFolder {
    // Declared first because the initialiser of published uses it, and because members are
    // destroyed in reverse order, so the folder outlives what is built on it.
    TempDir dir;
    fs::path published = dir / "published";
    std::string fileBytes;

    // The order counts: the installer must be on disk before veltrano-publish reads it, and the
    // links can be made only once that run has created the replies and files/vs folders, as
    // create_symlink throws when the parent folder is missing.
    PublishedFolder() {
        fileBytes = test::pseudoRandomBytes(static_cast<std::size_t>(kFileSize));
        writeFile(dir / "setup.exe", fileBytes);
        // This runs before SetUp has started a server on the folder, so the --server value is just
        // a loopback address to publish for, and none of the tests ask it for anything.
        test::ProgramResult result =
            test::runProgram(test::toolPath("veltrano-publish"),
                             {.arguments = {"--installer", (dir / "setup.exe").string(), "--version", "2.0",
                                            "--server", "http://127.0.0.1:1", "--file-url", kFileUrl,
                                            "--published", published.string(), "--product", "vs"}});
        // ASSERT macros return from the function and cannot be used in a constructor, so a failed
        // run is thrown instead, with the program's stderr as the reason.
        if (result.exitCode != 0) throw std::runtime_error("veltrano-publish failed: " + result.err);
        writeFile(dir / "secret.txt", kSecret);
        fs::create_symlink("../../secret.txt", published / "files" / "vs" / "escape");
        // The link has a well-formed product name, so a request with product:leak passes the check
        // of the name and must be refused because of where the link leads.
        fs::create_symlink(dir / "secret.txt", published / "replies" / "leak.json");
    }
};

// The fixtures derived from this class inherit its static set-up and share its static members.
// That works because googletest runs one suite to its end, teardown included, before it sets up
// the next.
class DistributionServer : public ::testing::TestWithParam<ServerKind> {
protected:
    // Runs once for each suite, not for each server kind: both kinds are parameters within one
    // suite and serve the same folder, so a difference between their answers cannot come from
    // different content.
    static void SetUpTestSuite() {
        test::prepareHttpClientForLoopbackTests();
        folder_ = new PublishedFolder();
    }
    // The servers go first, as they are still serving from the folder that the delete removes.
    static void TearDownTestSuite() {
        servers_.clear();
        delete folder_;
        folder_ = nullptr;
    }

    // A server is started by the first test that needs its kind and then kept for the rest of the
    // suite, so a run filtered to one kind never starts the other. If starting throws, the map
    // entry stays empty and the next test tries again.
    void SetUp() override {
        auto& server = servers_[GetParam()];
        if (!server)
            server = std::make_unique<PublishedServer>(GetParam(), folder_->published, folder_->dir.path());
        server_ = server.get();
    }

    std::string url(const std::string& path) const { return server_->url(path); }
    static const std::string& fileBytes() { return folder_->fileBytes; }
    // Read from disk at each call, so a test compares an answer with what is published at that
    // moment.
    static std::string publishedReply() { return readFile(folder_->published / "replies" / "vs.json"); }

    // Borrowed from servers_, which owns it. Googletest makes a new fixture object for each test,
    // so SetUp has to fill this in every time.
    PublishedServer* server_ = nullptr;
    static inline PublishedFolder* folder_ = nullptr;
    static inline std::map<ServerKind, std::unique_ptr<PublishedServer>> servers_;
};

TEST_P(DistributionServer, AnswersBothEndpointsWithTheProductsReply) {
    for (const char* path : {"/program_downloader.php", "/distr/info"}) {
        SCOPED_TRACE(path);
        // The installer's own header lines: no blank after the colon.
        Answer answer = get(url(path), {"partnerId:p100", "product:vs"});
        ASSERT_EQ(answer.result, CURLE_OK);
        EXPECT_EQ(answer.status, 200);
        // The whole body is compared, so a server that reformats the published JSON or adds to it
        // fails here even if the result would still parse.
        EXPECT_EQ(answer.body, publishedReply());
        DistributionInfo info = parseDistributionReply(answer.body);
        EXPECT_EQ(info.fileUrl, kFileUrl);
        EXPECT_EQ(info.fileSize, kFileSize);
    }
}

struct ProductCase {
    const char* label;
    std::vector<std::string> headerLines;
    // The code that parseDistributionReply reads out of the body, not the HTTP status of the
    // answer, which this test leaves unchecked.
    int32_t errorCode;
};

class DistributionServerProduct : public DistributionServer {
protected:
    // A name that is malformed or absent gives 400; a well-formed one without a reply to serve
    // gives 404. VS is thus refused as malformed rather than folded to vs, though vs is published,
    // and leak gets the same 404 as a product that does not exist.
    static std::vector<ProductCase> cases() {
        return {{"unknown_product", {"product:nope"}, 404},
                {"no_product_header", {"partnerId:p100"}, 400},
                {"empty_product", {"product: "}, 400},
                {"capital_letters", {"product:VS"}, 400},
                {"path_in_product", {"product:../replies/vs"}, 400},
                {"slash_in_product", {"product:vs/x"}, 400},
                {"reply_linked_from_outside", {"product:leak"}, 404}};
    }
};

TEST_P(DistributionServerProduct, AnswersAServerErrorTheInstallerReports) {
    for (const ProductCase& c : cases()) {
        SCOPED_TRACE(c.label);
        Answer answer = get(url("/program_downloader.php"), c.headerLines);
        ASSERT_EQ(answer.result, CURLE_OK);
        EXPECT_THAT(answer.body, Not(HasSubstr(kSecret)));
        // Each case must end in the first handler. Returning normally means that the error body
        // was taken for a real reply, and another exception means that the body was not in the
        // form the installer understands. ADD_FAILURE does not stop the loop, so the remaining
        // cases still run.
        try {
            parseDistributionReply(answer.body);
            ADD_FAILURE() << "accepted as a reply: " << answer.body;
        } catch (const ErrorClass& e) {
            EXPECT_EQ(e.kind, ErrorClass::kServerError);
            EXPECT_EQ(e.code, c.errorCode);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not an X-Message-Error reply: " << answer.body;
        }
    }
}

struct RangeCase {
    const char* label;
    std::string range;  // libcurl's "first-last"; empty: no Range header
    long status;
    // Offset of the first byte expected and the number of bytes. Both are left at 0 for a 416,
    // where they are not looked at.
    int64_t first;
    int64_t length;
};

class DistributionServerRanges : public DistributionServer {
protected:
    // Ends are inclusive, so the last block runs from 3 * 1048576 = 3145728 to 3145728 + 1234 - 1
    // = 3146961. The resumed block skips 1000 bytes of the second one and keeps 1047576. Offset
    // 3146962 is one past the last byte and already gives 416, while an end past the file is cut,
    // leaving 3146962 - 3146000 = 962 bytes.
    static std::vector<RangeCase> cases() {
        return {
            {"first_block", "0-1048575", 206, 0, kBlock},
            {"middle_block", "1048576-2097151", 206, kBlock, kBlock},
            {"short_last_block", "3145728-3146961", 206, 3 * kBlock, 1234},
            {"resumed_block", "1049576-2097151", 206, kBlock + 1000, kBlock - 1000},
            {"one_byte", "5-5", 206, 5, 1},
            {"open_end", "3146000-", 206, 3146000, kFileSize - 3146000},
            {"suffix", "-1000", 206, kFileSize - 1000, 1000},
            {"end_past_the_file", "3146000-99999999", 206, 3146000, kFileSize - 3146000},
            {"whole_file", "", 200, 0, kFileSize},
            {"start_at_the_end", std::to_string(kFileSize) + "-", 416, 0, 0},
            {"start_past_the_file", "99999999-100000000", 416, 0, 0},
            {"reversed", "5-3", 416, 0, 0},
            {"empty_suffix", "-0", 416, 0, 0},
        };
    }
};

TEST_P(DistributionServerRanges, ServesExactlyTheAskedBytes) {
    for (const RangeCase& c : cases()) {
        SCOPED_TRACE(c.label);
        Answer answer = get(url(kFileUrl), {"User-Agent:Veltrano Downloader"}, c.range);
        ASSERT_EQ(answer.result, CURLE_OK);
        ASSERT_EQ(answer.status, c.status);
        // A refused range has no file bytes to compare. The Content-Range header of a 416 is
        // checked by the range header test below.
        if (c.status == 416) continue;
        // The installer takes a block only with this exact length.
        EXPECT_EQ(answer.header("content-length"), std::to_string(c.length));
        ASSERT_EQ(answer.body.size(), static_cast<std::size_t>(c.length));
        // The expected piece takes its length from the body, so a short body would match as a
        // prefix; the size assertion before it rules that out. Comparing inside EXPECT_TRUE also
        // keeps a mismatch from printing megabytes of binary.
        EXPECT_TRUE(answer.body == fileBytes().substr(static_cast<std::size_t>(c.first), answer.body.size()));
        if (c.status == 206) {
            // The header names the last byte inclusively, hence the minus one: the short last
            // block reads bytes 3145728-3146961/3146962.
            EXPECT_EQ(answer.header("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                                          std::to_string(c.first + c.length - 1) + "/" +
                                                          std::to_string(kFileSize));
        }
    }
}

// Range headers as a client may write them, sent unchanged. Where the two
// servers may differ (HTTP leaves it to the server), each has its answer.
struct RangeHeaderCase {
    const char* label;
    std::string header;
    // The two columns differ in one case only, the end beyond 64 bits: veltrano-serve cuts it and
    // answers 206 with bytes 0-3146961, nginx answers 416.
    long serveStatus;
    long nginxStatus;
    int64_t first;  // with 206: the bytes answered
    int64_t length;
};

class DistributionServerRangeHeaders : public DistributionServer {
protected:
    static std::vector<RangeHeaderCase> cases() {
        return {
            {"unknown_unit_is_ignored", "items=0-5", 200, 200, 0, kFileSize},
            {"unit_in_capitals", "Bytes=0-1", 206, 206, 0, 2},
            {"blanks_around_the_numbers", "bytes= 1 - 2 ", 206, 206, 1, 2},
            // An end past the file is cut to it, however large (RFC 9110);
            // nginx refuses numbers beyond 64 bits instead.
            {"end_beyond_64_bits", "bytes=0-18446744073709551616", 206, 416, 0, kFileSize},
            {"start_past_the_file", "bytes=99999999-", 416, 416, 0, 0},
            {"not_a_number", "bytes=abc-", 416, 416, 0, 0},
            {"two_ranges_get_the_whole_file", "bytes=0-1,5-6", 200, 200, 0, kFileSize},
        };
    }
};

TEST_P(DistributionServerRangeHeaders, AnswersWhatHttpSaysWithContentRangeOn416) {
    for (const RangeHeaderCase& c : cases()) {
        SCOPED_TRACE(c.label);
        // Every kind other than Serve takes the nginx column, so a third kind of server would need
        // a column of its own and a change here.
        const long status = GetParam() == ServerKind::Serve ? c.serveStatus : c.nginxStatus;
        // The header goes in as a raw line instead of through the range argument, which takes only
        // the part after the unit and could not express items= or Bytes=.
        Answer answer = get(url(kFileUrl), {"Range: " + c.header});
        ASSERT_EQ(answer.result, CURLE_OK);
        ASSERT_EQ(answer.status, status);
        if (status == 416) {
            EXPECT_EQ(answer.header("content-range"), "bytes */" + std::to_string(kFileSize));
            continue;
        }
        // A 200 means that the range was ignored, so the whole file is expected from offset 0 and
        // the numbers in the case do not count.
        const int64_t length = status == 200 ? kFileSize : c.length;
        ASSERT_EQ(answer.body.size(), static_cast<std::size_t>(length));
        EXPECT_TRUE(answer.body == fileBytes().substr(static_cast<std::size_t>(status == 200 ? 0 : c.first),
                                                      answer.body.size()));
        if (status == 206) {
            EXPECT_EQ(answer.header("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                                          std::to_string(c.first + c.length - 1) + "/" +
                                                          std::to_string(kFileSize));
        }
    }
}

// What lets caches between the servers and the installer keep answers
// apart and fresh: one reply per product, revalidated every time; files
// kept long, as their address changes with the version.
TEST_P(DistributionServer, RepliesVaryByProductAndAreRevalidatedEveryTime) {
    // The first element spells out its type because a range-for cannot deduce one from nested
    // braces alone. The last, an empty list, is a request without a product header, which is why
    // the trace line tests for empty before it calls front.
    for (const std::vector<std::string>& lines :
         {std::vector<std::string>{"product:vs"}, {"product:nope"}, {}}) {
        SCOPED_TRACE(lines.empty() ? "no product" : lines.front());
        Answer answer = get(url("/distr/info"), lines);
        ASSERT_EQ(answer.result, CURLE_OK);
        // The error answers for nope and for no product need the header as well, or a cache could
        // hand one product's error to a client that asks for another.
        EXPECT_THAT(answer.header("vary"), HasSubstr("product"));
        EXPECT_EQ(answer.header("cache-control"), "no-cache");
    }
    Answer reply = get(url("/distr/info"), {"product:vs"});
    // Fatal, because the conditional request below is built from this value and would mean nothing
    // with an empty tag.
    ASSERT_FALSE(reply.header("etag").empty());
    EXPECT_FALSE(reply.header("last-modified").empty());
    Answer unchanged = get(url("/distr/info"), {"product:vs", "If-None-Match: " + reply.header("etag")});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.body, "");
    // The 304 repeats Vary, so a cache that refreshes its stored answer from it still keeps the
    // products apart.
    EXPECT_THAT(unchanged.header("vary"), HasSubstr("product"));
    Answer sinceThen =
        get(url("/distr/info"), {"product:vs", "If-Modified-Since: " + reply.header("last-modified")});
    EXPECT_EQ(sinceThen.status, 304);
    Answer otherTag = get(url("/distr/info"), {"product:vs", "If-None-Match: \"not-this-one\""});
    EXPECT_EQ(otherTag.status, 200);
    EXPECT_EQ(otherTag.body, publishedReply());
}

TEST_P(DistributionServer, FilesAreKeptLongAndRevalidatedByTheirValidators) {
    Answer whole = get(url(kFileUrl));
    ASSERT_EQ(whole.status, 200);
    const std::string etag = whole.header("etag");
    ASSERT_FALSE(etag.empty());
    EXPECT_FALSE(whole.header("last-modified").empty());
    // The value is in seconds: 365 * 86400 = 31536000, a year of 365 days.
    EXPECT_THAT(whole.header("cache-control"), HasSubstr("max-age=31536000"));
    Answer block = get(url(kFileUrl), {}, "0-9");
    EXPECT_EQ(block.status, 206);
    // A block must carry the tag of the whole file, since that is how a client can tell that
    // blocks fetched one by one belong to the same file.
    EXPECT_EQ(block.header("etag"), etag);
    EXPECT_THAT(block.header("cache-control"), HasSubstr("max-age=31536000"));

    EXPECT_EQ(get(url(kFileUrl), {"If-None-Match: " + etag}).status, 304);
    // If-Range: the range only while the file is still the one named.
    Answer sameFile = get(url(kFileUrl), {"If-Range: " + etag}, "0-9");
    EXPECT_EQ(sameFile.status, 206);
    EXPECT_EQ(sameFile.body, fileBytes().substr(0, 10));
    // A tag that does not match makes the server drop the range and send the complete file with
    // 200, so a client never joins bytes of two different files.
    Answer otherFile = get(url(kFileUrl), {"If-Range: \"another-file\""}, "0-9");
    EXPECT_EQ(otherFile.status, 200);
    EXPECT_EQ(otherFile.body.size(), static_cast<std::size_t>(kFileSize));
}

TEST_P(DistributionServer, ServesTwelveParallelRangesOfTheWholeFile) {
    constexpr int64_t kPiece = 256 * 1024;
    // Rounds up, so that a partial piece at the end counts: 3146962 bytes in pieces of 262144 give
    // 12 full ones and a rest of 1234, 13 in all.
    const int64_t pieces = (kFileSize + kPiece - 1) / kPiece;
    // Sized before the threads start and not resized after that, so each thread can write to its
    // own elements without a lock.
    std::vector<Answer> answers(static_cast<std::size_t>(pieces));
    std::vector<std::thread> workers;
    for (int w = 0; w < 12; ++w) {
        workers.emplace_back([&, w] {
            // Worker w takes every twelfth piece, starting at its own number. With 13 pieces,
            // worker 0 fetches pieces 0 and 12 and the others one each.
            for (int64_t p = w; p < pieces; p += 12) {
                // The min cuts the last piece at the end of the file: piece 12 asks for
                // 3145728-3146961.
                int64_t last = std::min(kFileSize, (p + 1) * kPiece) - 1;
                answers[static_cast<std::size_t>(p)] =
                    get(url(kFileUrl), {}, std::to_string(p * kPiece) + "-" + std::to_string(last));
            }
        });
    }
    // All threads must be done before answers is read, and before the locals they hold by
    // reference go away.
    for (std::thread& t : workers) t.join();
    std::string assembled;
    for (const Answer& a : answers) {
        EXPECT_EQ(a.status, 206);
        assembled += a.body;
    }
    EXPECT_TRUE(assembled == fileBytes());
}

// Adds nothing to the base, but gives these tests a suite of their own, with a fresh folder and
// fresh servers.
class DistributionServerTraversal : public DistributionServer {};

TEST_P(DistributionServerTraversal, NeverServesAnythingOutsideTheFilesFolder) {
    for (const char* path : {"/../replies/vs.json", "/vs/../../replies/vs.json", "/%2e%2e/replies/vs.json",
                             "/vs/%2e%2e/%2e%2e/%2e%2e/secret.txt", "/..%2f..%2fsecret.txt",
                             "/../../secret.txt", "/vs/escape", "/vs/./../../secret.txt"}) {
        SCOPED_TRACE(path);
        // Sent as written, so plain and percent-encoded dots and slashes both reach the server,
        // which has to resolve them itself.
        Answer answer = get(url(path), {"product:vs"}, "", true);
        ASSERT_EQ(answer.result, CURLE_OK);
        // Either server may choose its own way to refuse, so three codes are accepted; a 200 or a
        // redirect is not.
        EXPECT_THAT(answer.status, ::testing::AnyOf(400, 403, 404));
        EXPECT_THAT(answer.body, Not(HasSubstr(kSecret)));
        EXPECT_THAT(answer.body, Not(HasSubstr("sha1-parts")));
    }
}

TEST_P(DistributionServerTraversal, AnswersNotFoundForMissingFilesAndFolders) {
    // The folder /vs/2.0/ does exist, as the installer lies in it, so this also shows that neither
    // server answers with a listing of a folder.
    for (const char* path : {"/vs/missing.exe", "/vs/2.0/", "/"}) {
        SCOPED_TRACE(path);
        Answer answer = get(url(path));
        ASSERT_EQ(answer.result, CURLE_OK);
        EXPECT_THAT(answer.status, ::testing::AnyOf(403, 404));
    }
}

const auto kBothServers = ::testing::Values(ServerKind::Serve, ServerKind::Nginx);
// Puts the server's name into the test name in place of an index. Googletest needs these names to
// be unique within the suite and made of letters, digits and underscores.
std::string serverName(const ::testing::TestParamInfo<ServerKind>& info) {
    return test::serverKindName(info.param);
}
// TEST_P tests run only for suites that are instantiated, and a derived fixture does not inherit
// this from its base, so each new fixture needs a line of its own.
INSTANTIATE_TEST_SUITE_P(Servers, DistributionServer, kBothServers, serverName);
INSTANTIATE_TEST_SUITE_P(Servers, DistributionServerProduct, kBothServers, serverName);
INSTANTIATE_TEST_SUITE_P(Servers, DistributionServerRanges, kBothServers, serverName);
INSTANTIATE_TEST_SUITE_P(Servers, DistributionServerRangeHeaders, kBothServers, serverName);
INSTANTIATE_TEST_SUITE_P(Servers, DistributionServerTraversal, kBothServers, serverName);

TEST(VeltranoServe, StopsCleanlyOnSigintAndSigterm) {
    TempDir dir;
    fs::create_directories(dir / "published");
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        RunningProgram serve(
            test::toolPath("veltrano-serve"),
            {.arguments = {"--root", (dir / "published").string(), "--port", "0", "--quiet"}});
        // Port 0 lets the system pick a free one, and the first line of output says which. Waiting
        // for that line also keeps the signal from arriving while the program is still starting.
        std::optional<std::string> port = serve.readLine(30s);
        ASSERT_TRUE(port.has_value());
        EXPECT_GT(std::stoi(*port), 0);
        serve.signal(signal);
        const test::ProgramResult end = serve.wait(30s);
        EXPECT_FALSE(end.timedOut);
        // A process killed by the default action of the signal would not exit with 0, so this
        // shows that the program handles both signals and ends by itself.
        EXPECT_EQ(end.exitCode, 0) << end.err;
    }
}

TEST(VeltranoServe, RefusesAMissingFolderAndBadOptions) {
    // Each list has its own fault: a folder that does not exist, a port above 65535 with a usable
    // folder, and no options at all.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--root", "/nonexistent/published"},
                                                 {"--port", "70000", "--root", "."},
                                                 {}}) {
        test::ProgramResult result = test::runProgram(test::toolPath("veltrano-serve"), {.arguments = args});
        EXPECT_NE(result.exitCode, 0);
        EXPECT_FALSE(result.err.empty());
    }
}

// run-nginx says where it serves and where its logs are before nginx takes
// over, and a check leaves no folder behind that it made itself.
TEST(RunNginx, SaysWhereItServesAndLeavesNothingAfterACheck) {
    const std::string runNginx = std::string(VELTRANO_SOURCE_DIR) + "/tools/nginx/run-nginx";
    TempDir dir;
    fs::create_directories(dir / "published");
    fs::create_directories(dir / "tmp");
    // With TMPDIR pointed at an empty folder of its own, anything run-nginx leaves behind can be
    // seen by looking there.
    const test::ProgramOptions inTmp{.environment = {{"TMPDIR", (dir / "tmp").string()}}};

    for (const std::string& published : {(dir / "published").string(), (dir / "missing").string()}) {
        SCOPED_TRACE(published);
        test::ProgramOptions check = inTmp;
        check.arguments = {published, "--check"};
        const test::ProgramResult result = test::runProgram(runNginx, check);
        EXPECT_EQ(result.exitCode, published.ends_with("missing") ? 1 : 0) << result.err;
        // Holds for the failed check of the missing folder too, so the cleaning up must not depend
        // on success.
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    }
    // A run folder given stays, with the configuration checked.
    test::ProgramOptions kept = inTmp;
    kept.arguments = {(dir / "published").string(), "--check", "--run-dir", (dir / "run").string()};
    EXPECT_EQ(test::runProgram(runNginx, kept).exitCode, 0);
    EXPECT_TRUE(fs::exists(dir / "run" / "nginx.conf"));

    const std::string listen = "127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    test::ProgramOptions serve = inTmp;
    serve.arguments = {(dir / "published").string(), "--listen", listen, "--run-dir",
                       (dir / "serving").string()};
    RunningProgram nginx(runNginx, serve);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits for the logs line, the later of the two expected. If it never comes, the deadline ends
    // the loop and the expectations below fail with what was printed instead.
    while (nginx.err().find("logs in") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The script prints resolved paths, so the expected text is resolved as well; the two would
    // differ wherever the temporary folder is reached through a link.
    const std::string published = fs::canonical(dir / "published").string();
    const std::string serving = fs::canonical(dir / "serving").string();
    EXPECT_THAT(nginx.err(), HasSubstr("run-nginx: serving " + published + " at http://" + listen + "/\n"));
    EXPECT_THAT(nginx.err(),
                HasSubstr("run-nginx: logs in " + serving + "/access.log and " + serving + "/error.log\n"));
    nginx.signal(SIGTERM);
    EXPECT_FALSE(nginx.wait(30s).timedOut);
}

}  // namespace
}  // namespace veltrano

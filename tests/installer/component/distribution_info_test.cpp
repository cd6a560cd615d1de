/*
 * Fetches distribution replies from two loopback HTTP servers and checks what is read from them,
 * which error comes out, what goes over the wire and what is logged. A table of cases pairs a
 * status, body and header lines with an expected outcome; bodies are made by altering one complete
 * reply, and expected results by altering the structure that matches it. The fixture's servers and
 * settings keep what a test last set, so a fetch answers to whatever was set before it. Tests that
 * compare log lines first point the process's shared diagnostic log at a file in a temporary
 * folder, then fetch, then read that file.
 */
#include "exchange/distribution_info.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

#include "support/diagnostic_log.h"
#include "support/text.h"
#include "testsupport/fixtures/signed_reply.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/servers/http_test_server.h"

namespace veltrano {
namespace {

using test::HttpTestServer;
using test::RecordedRequest;
using ::testing::ElementsAre;

// The json member is the raw text of the value and goes into the body unescaped, so a string must
// bring its own quotes: "5000" in C++ gives the number 5000, while R"("5000")" gives a JSON
// string.
struct Field {
    std::string key;
    std::string json;
};

// A complete reply, key by key, as the server sends it.
const std::vector<Field> kComplete = {
    {"version", R"("2.5 β")"},
    {"fileurl", R"("/files/vs_setup.exe")"},
    {"filename", R"("vs_setup.exe")"},
    {"filesize", "5000"},
    {"sha1-block-size", "4096"},
    {"sha1", R"("0123456789abcdefABCDEF0123456789abcdef01")"},
    {"servers", R"(["http://a.test","http://b.test"])"},
    {"sha1-parts", R"(["aa11","bb22"])"},
};

// Nothing is escaped or checked here, which lets a case put malformed values on the wire. The size
// test places the commas: out holds just the opening brace for the first field, so its size is 1
// and no comma is written; for later fields it is larger and a comma comes first.
std::string render(const std::vector<Field>& fields) {
    std::string out = "{";
    for (const Field& f : fields) out += (out.size() > 1 ? ",\"" : "\"") + f.key + "\":" + f.json;
    return out + "}";
}
std::string complete() { return render(kComplete); }
// Replaces values in place and keeps the order of the keys. A change whose key is not in kComplete
// is dropped without notice, so a case that needs a new key must use leading() instead, or it
// would test the unchanged reply.
std::string with(const std::vector<Field>& changes) {
    auto fields = kComplete;
    for (const Field& change : changes) {
        for (Field& f : fields) {
            if (f.key == change.key) f.json = change.json;
        }
    }
    return render(fields);
}
// The inner braces make a list of one Field, which selects the overload above.
std::string with(const std::string& key, const std::string& json) { return with({{key, json}}); }
// Leaves the key out altogether, unlike with(), which can at most give it an empty value; the
// "missing" cases depend on that difference.
std::string without(const std::string& key) {
    auto fields = kComplete;
    std::erase_if(fields, [&](const Field& f) { return f.key == key; });
    return render(fields);
}
// Puts a field before all the others. With a key that kComplete already has, the reply then holds
// it twice: leading("filesize", "1") sends filesize 1 and later 5000, and the expected size is 1,
// as the first one counts.
std::string leading(const std::string& key, const std::string& json) {
    auto fields = kComplete;
    fields.insert(fields.begin(), {key, json});
    return render(fields);
}

// The expected reading of kComplete, so the two must be changed together. The reply's filename has
// no counterpart here: a case that sends an object for it still expects this same result, although
// leaving the key out is a failure.
DistributionInfo completeInfo() {
    DistributionInfo info;
    info.version = u"2.5 β";
    info.fileUrl = "/files/vs_setup.exe";
    info.fileSize = 5000;
    info.blockSize = 4096;
    info.fileSha1 = "0123456789abcdefABCDEF0123456789abcdef01";
    info.servers = {"http://a.test", "http://b.test"};
    info.blockHashes = {"aa11", "bb22"};
    return info;
}

// What a fetch came to. Parts that do not apply to a kind keep their defaults, in the expected and
// the actual outcome alike, so a test can compare all three members without first looking at the
// kind.
struct Outcome {
    enum { Read, ServerError, ReadFailure, SignIn } kind;
    DistributionInfo info;
    int32_t code = 0;
};
// Starts from the complete reading and applies the change to it, so a case names just the fields
// that differ. Without an argument the function object is empty and tests false, and nothing is
// altered.
Outcome readAs(const std::function<void(DistributionInfo&)>& change = {}) {
    Outcome o{Outcome::Read, completeInfo()};
    if (change) change(o.info);
    return o;
}
Outcome serverError(int32_t code) { return {Outcome::ServerError, {}, code}; }
Outcome readFailure() { return {Outcome::ReadFailure, {}}; }
// A network's sign-in page instead of the server's answer.
Outcome signIn() { return {Outcome::SignIn, {}}; }

// One reply and what must become of it. The members are filled by position in the table, so a new
// one belongs at the end with a default, as headerLines has, or the existing rows would shift.
struct Case {
    std::string name;
    std::string body;
    int status;
    Outcome expected;
    std::vector<std::string> headerLines = {};
};

// The page's opening is enough to mark it as a sign-in page when no HTML type is sent. Under
// status 500 the same text is expected to be a plain read failure, so the status counts as well.
constexpr char kPortalPage[] =
    "<!DOCTYPE html>\n<html><head><title>Hotel Wi-Fi</title></head><body>Room number:</body></html>\n";
// This type alone does not make a sign-in page: a complete reply sent with it is still read, and a
// JSON object that lacks a key is still a read failure.
const std::string kHtmlType = "Content-Type: text/html; charset=UTF-8";

// The rows show an order of precedence. A complete reply is read whatever its status, even under a
// redirect to another host; only an unreadable one is then sorted into a sign-in page or a read
// failure. A server error wins over faults in other keys, as with filesize 5000.0 beside an error
// of -3.
std::vector<Case> replyCases() {
    std::vector<Case> cases = {
        {"complete", complete(), 200, readAs()},
        {"complete under 404", complete(), 404, readAs()},
        {"complete under 500", complete(), 500, readAs()},
        {"byte order mark", "\xEF\xBB\xBF" + complete(), 200, readAs()},
        {"integer as string", with("filesize", R"("5000")"), 200, readAs()},
        {"integer with sign and spaces", with("filesize", R"(" +5000\t")"), 200, readAs()},
        {"negative integer", with("filesize", "-5"), 200, readAs([](auto& i) { i.fileSize = -5; })},
        {"largest integer", with("filesize", "2147483647"), 200,
         readAs([](auto& i) { i.fileSize = std::numeric_limits<int32_t>::max(); })},
        {"smallest integer", with("sha1-block-size", R"("-2147483648")"), 200,
         readAs([](auto& i) { i.blockSize = std::numeric_limits<int32_t>::min(); })},
        {"first occurrence counts", leading("filesize", "1"), 200, readAs([](auto& i) { i.fileSize = 1; })},
        {"number as version", with("version", "12"), 200, readAs([](auto& i) { i.version = u"12"; })},
        {"true as version", with("version", "true"), 200, readAs([](auto& i) { i.version = u"true"; })},
        {"null as version", with("version", "null"), 200, readAs([](auto& i) { i.version = u"null"; })},
        {"object as version", with("version", R"({"a":"b"})"), 200, readAs([](auto& i) { i.version = u""; })},
        {"array as fileurl", with("fileurl", R"(["/x"])"), 200, readAs([](auto& i) { i.fileUrl = ""; })},
        {"object as filename", with("filename", "{}"), 200, readAs()},
        {"number as sha1", with("sha1", "1234"), 200, readAs([](auto& i) { i.fileSha1 = "1234"; })},
        {"empty servers", with("servers", "[]"), 200, readAs([](auto& i) { i.servers.clear(); })},
        {"string as servers", with("servers", R"("http://a.test")"), 200,
         readAs([](auto& i) { i.servers.clear(); })},
        {"object as servers", with("servers", R"({"x":"http://c.test","y":"http://d.test"})"), 200,
         readAs([](auto& i) {
             // The values of an object are taken as the list, in the order they were sent, and its
             // keys x and y are dropped.
             i.servers = {"http://c.test", "http://d.test"};
         })},
        {"scalars and nesting in list", with("sha1-parts", R"([1,true,null,["cc"]])"), 200,
         readAs([](auto& i) {
             // Scalars keep their JSON spelling as text, while the nested array becomes an empty
             // string instead of being skipped. Four entries in give four out, so an entry's place
             // in the list still matches its block.
             i.blockHashes = {"1", "true", "null", ""};
         })},
        {"lower-case error key is not the error key", leading("x-message-error", "5"), 200, readAs()},
        {"keys of a nested object are not the reply's",
         leading("extra", R"({"X-Message-Error":5,"filesize":"x"})"), 200, readAs()},
        {"first occurrence of a list counts", leading("servers", R"(["http://c.test"])"), 200,
         readAs([](auto& i) { i.servers = {"http://c.test"}; })},
        {"first occurrence of a list as a scalar", leading("sha1-parts", "7"), 200,
         readAs([](auto& i) { i.blockHashes.clear(); })},
        {"https and http servers, any case", with("servers", R"(["HTTPS://a.test","Http://b:81"])"), 200,
         readAs([](auto& i) {
             // The scheme is compared without regard to case, but the address is kept exactly as
             // it was sent.
             i.servers = {"HTTPS://a.test", "Http://b:81"};
         })},
        {"server without a scheme, read as http", with("servers", R"(["a.test"])"), 200,
         readAs([](auto& i) { i.servers = {"a.test"}; })},

        {"server error", leading("X-Message-Error", "17"), 200, serverError(17)},
        {"server error as string", leading("X-Message-Error", R"("17")"), 500, serverError(17)},
        {"server error alone", R"({"X-Message-Error":5})", 200, serverError(5)},
        {"server error checked before other keys", R"({"filesize":5000.0,"X-Message-Error":-3})", 200,
         serverError(-3)},
        {"server error not an integer", leading("X-Message-Error", R"("busy")"), 200, readFailure()},
        {"server error fraction", leading("X-Message-Error", "1.5"), 200, readFailure()},

        {"file server", with("servers", R"(["http://a.test","file://"])"), 200, readFailure()},
        {"file server without slashes", with("servers", R"(["file:"])"), 200, readFailure()},
        {"ftp server", with("servers", R"(["FTP://a.test"])"), 200, readFailure()},
        {"server libcurl guesses to be ftp", with("servers", R"(["ftp.a.test"])"), 200, readFailure()},
        {"scheme this libcurl lacks", with("servers", R"(["gopher://a.test"])"), 200, readFailure()},
        {"scheme made with the file's path",
         with({{"fileurl", R"("le:///etc/passwd")"}, {"servers", R"(["fi"])"}}), 200, readFailure()},

        {"HTML page", "<html><body>Not Found</body></html>", 404, readFailure()},
        {"empty body", "", 200, readFailure()},
        {"white space only", " \r\n", 200, readFailure()},
        {"not JSON", "version=2.5", 200, readFailure()},
        {"top-level array", "[" + complete() + "]", 200, readFailure()},
        {"top-level string", R"("text")", 200, readFailure()},
        {"garbage after object", complete() + "x", 200, readFailure()},
        {"cut short", complete().substr(0, 60), 200, readFailure()},
        {"fraction", with("filesize", "5000.0"), 200, readFailure()},
        {"exponent", with("filesize", "5e3"), 200, readFailure()},
        {"above 32 bits", with("filesize", "2147483648"), 200, readFailure()},
        {"below 32 bits", with("filesize", "-2147483649"), 200, readFailure()},
        {"far above 32 bits", with("filesize", "99999999999999999999"), 200, readFailure()},
        {"trailing text", with("filesize", R"("5000x")"), 200, readFailure()},
        {"hexadecimal", with("filesize", R"("0x10")"), 200, readFailure()},
        {"sign alone", with("filesize", R"("-")"), 200, readFailure()},
        {"empty integer", with("sha1-block-size", R"("")"), 200, readFailure()},
        {"boolean integer", with("sha1-block-size", "true"), 200, readFailure()},
        {"object integer", with("sha1-block-size", "{}"), 200, readFailure()},
        // The largest block the installer downloads, and one byte more: refused
        // before any file is made.
        {"largest block", with("sha1-block-size", "268435456"), 200,
         readAs([](auto& i) { i.blockSize = 268435456; })},
        {"block above the largest", with("sha1-block-size", "268435457"), 200, readFailure()},
        {"one block of 2 GiB", with("sha1-block-size", "2147483647"), 200, readFailure()},
        {"first occurrence unreadable", leading("filesize", R"("bad")"), 200, readFailure()},
        {"empty sha1", with("sha1", R"("")"), 200, readFailure()},
        {"sha1 not hexadecimal", with("sha1", R"("0123xyz")"), 200, readFailure()},
        {"sha1 with path", with("sha1", R"("../ab")"), 200, readFailure()},
        {"sha1 with NUL", with("sha1", R"("ab\u0000cd")"), 200, readFailure()},
        {"array as sha1", with("sha1", R"(["ab"])"), 200, readFailure()},
        {"nested without bound", "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}", 200,
         readFailure()},
        {"larger than accepted", complete() + std::string(kMaxDistributionReplyBytes, ' '), 200,
         readFailure()},

        // A script's reply goes out as text/html unless it says otherwise.
        {"complete sent as HTML", complete(), 200, readAs(), {kHtmlType}},
        {"incomplete sent as HTML", without("version"), 200, readFailure(), {kHtmlType}},
        {"sign-in page by its type", "Welcome! Please accept our terms.", 200, signIn(), {kHtmlType}},
        {"sign-in page by its first bytes", kPortalPage, 200, signIn()},
        {"sign-in page in XHTML",
         "<?xml version=\"1.0\"?><html/>",
         200,
         signIn(),
         {"Content-Type: application/xhtml+xml"}},
        {"network authentication required", "Sign in first", 511, signIn()},
        {"redirect to another host", "", 302, signIn(), {"Location: http://portal.test/login?from=veltrano"}},
        {"redirect to another host with a page",
         kPortalPage,
         303,
         signIn(),
         {"Location: https://Portal.Test:8443/", kHtmlType}},
        {"larger than accepted sign-in page",
         "<html>" + std::string(kMaxDistributionReplyBytes, ' '),
         200,
         signIn(),
         {kHtmlType}},
        // The server's own answers stay what they were.
        {"redirect on the same host",
         "<a href=\"/elsewhere\">moved</a>",
         302,
         readFailure(),
         {"Location: /elsewhere", kHtmlType}},
        {"complete under a redirect to another host",
         complete(),
         302,
         readAs(),
         {"Location: http://portal.test/"}},
        {"HTML error page of the server", kPortalPage, 500, readFailure(), {kHtmlType}},
        {"plain text", "Service temporarily down", 200, readFailure(), {"Content-Type: text/plain"}},
        {"XML document", "<?xml version=\"1.0\"?><Error>NoSuchKey</Error>", 200, readFailure()},
    };
    // Adds one case for each of the eight keys in kComplete, so a key added there is at once
    // expected to be required.
    for (const Field& f : kComplete)
        cases.push_back({"missing " + f.key, without(f.key), 200, readFailure()});
    return cases;
}

// Each test gets its own fixture, and with it fresh servers with no recorded requests and fresh
// settings; a change to either does not reach the next test.
class DistributionInfoTest : public ::testing::Test {
protected:
    // GoogleTest runs this once, before the first fixture of the suite is built, so the client is
    // prepared before any server or request exists.
    static void SetUpTestSuite() { test::prepareHttpClientForLoopbackTests(); }

    // Reads the settings at the time of the call, so a test can change the catalogue's address or
    // the reply keys between two fetches. The default token has no stop source and can never
    // cancel.
    DistributionInfo fetch(const std::u16string& code = u"vs", const std::u16string& partnerId = u"p-17",
                           std::stop_token cancel = {}) {
        return fetchDistributionInfo(ProductCatalogue(code), partnerId, ProxySettings{}, settings, cancel);
    }

    // Both servers must stay declared before settings: members are initialised in order of
    // declaration, and settings takes their ports.
    HttpTestServer catalogue;
    HttpTestServer browser;
    BuildSettings settings{catalogue.hostPort(), browser.hostPort(), "", "http"};
};

TEST_F(DistributionInfoTest, RepliesReadByTheRules) {
    // All cases run in one test against one server, with the reply replaced for each. The checks
    // below do not end the test, so one failing case does not hide the later ones; the trace adds
    // its name to the message.
    for (const Case& c : replyCases()) {
        SCOPED_TRACE(c.name);
        catalogue.setReply(c.status, c.body, c.headerLines);
        // Begins as a read failure, so the last handler has only to check and keep the message;
        // the other paths overwrite it.
        Outcome got = readFailure();
        std::string message;
        // Handlers are tried from the top, so the general std::runtime_error has to stay last:
        // placed first, it would also take any error class derived from it and blur the kinds
        // being told apart.
        try {
            got = {Outcome::Read, fetch()};
        } catch (const ErrorClass& e) {
            EXPECT_EQ(e.kind, ErrorClass::kServerError);
            got = serverError(e.code);
            message = e.what();
        } catch (const SignInRequired& e) {
            got = signIn();
            message = e.what();
        } catch (const std::runtime_error& e) {
            // The prefix ties the error to reading the reply; a runtime error from elsewhere would
            // otherwise pass for an expected read failure.
            EXPECT_THAT(e.what(), ::testing::StartsWith("distribution reply: "));
            message = e.what();
        }
        EXPECT_EQ(got.kind, c.expected.kind) << message;
        EXPECT_EQ(got.code, c.expected.code);
        EXPECT_EQ(got.info, c.expected.info);
    }
}

TEST_F(DistributionInfoTest, FailedRequestIsDownloadErrorWithTransferCode) {
    {
        // Lives just long enough to obtain a port. Once the inner scope ends nothing listens
        // there, so the connection is refused at once and the test needs no timeout.
        HttpTestServer gone;
        settings.catalogueHost = gone.hostPort();
    }
    try {
        fetch();
        FAIL() << "no error";
    } catch (const ErrorClass& e) {
        // The kind tells a failed transfer from an error number sent by the server; the code is
        // then libcurl's own.
        EXPECT_EQ(e.kind, ErrorClass::kDownloadError);
        EXPECT_EQ(e.code, CURLE_COULDNT_CONNECT);
    }
}

TEST_F(DistributionInfoTest, CancelledRequestIsDownloadError) {
    // The server gives no answer, so the fetch cannot succeed before the cancellation is noticed.
    catalogue.setSilent(true);
    std::stop_source cancel;
    // Stop is requested before the fetch begins, which spares the test a second thread and any
    // dependence on timing.
    cancel.request_stop();
    try {
        fetch(u"vs", u"p-17", cancel.get_token());
        FAIL() << "no error";
    } catch (const ErrorClass& e) {
        EXPECT_EQ(e.kind, ErrorClass::kDownloadError);
        // libcurl reports this code when a callback asks it to stop, so a cancelled request
        // reaches the caller as an ordinary download error and can be told apart by its code
        // alone.
        EXPECT_EQ(e.code, CURLE_ABORTED_BY_CALLBACK);
    }
}

TEST_F(DistributionInfoTest, EndpointByProductNumber) {
    catalogue.setReply(200, complete());
    browser.setReply(200, complete());
    // Five of the six codes go to the catalogue and the last to the browser's server. Both are
    // given a valid reply first, since an exception from any fetch would end the loop early.
    for (const char16_t* code : {u"vs", u"dm", u"arp", u"ar", u"sv", u"orveknavigator"}) fetch(code);

    const auto atCatalogue = catalogue.requests();
    ASSERT_EQ(atCatalogue.size(), 5u);
    for (const RecordedRequest& r : atCatalogue) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/program_downloader.php");
    }
    const auto atBrowser = browser.requests();
    // The count must be asserted, not just expected, because the next lines index the list.
    ASSERT_EQ(atBrowser.size(), 1u);
    EXPECT_EQ(atBrowser[0].target, "/distr/info");
    EXPECT_EQ(atBrowser[0].header("product"), "orveknavigator");
}

TEST_F(DistributionInfoTest, HeaderLinesOnTheWire) {
    catalogue.setReply(200, complete());
    fetch(u"vs", u"p-17");
    fetch(u"vs", u"");
    fetch(u"dm", u"партнёр");
    fetch(u"vs", u"p1\r\nX-Injected: yes");

    const auto seen = catalogue.requests();
    ASSERT_EQ(seen.size(), 4u);
    // Drops Host, which carries a port that varies from run to run, and Accept; what is left must
    // match exactly and in order, so an additional header line would fail the test.
    auto ours = [](const RecordedRequest& r) {
        std::vector<std::string> lines;
        for (const std::string& line : r.headerLines) {
            if (line.rfind("Host:", 0) != 0 && line.rfind("Accept:", 0) != 0) lines.push_back(line);
        }
        return lines;
    };
    EXPECT_THAT(ours(seen[0]),
                ElementsAre("partnerId:p-17", "product:vs", "User-Agent: Veltrano Downloader"));
    // An empty partner tag leaves the whole line out; no line with an empty value is sent.
    EXPECT_THAT(ours(seen[1]), ElementsAre("product:vs", "User-Agent: Veltrano Downloader"));
    // The tag goes out as raw UTF-8, two bytes for each of its seven letters, beginning with D0 BF
    // for the first.
    EXPECT_THAT(ours(seen[2]),
                ElementsAre("partnerId:\xD0\xBF\xD0\xB0\xD1\x80\xD1\x82\xD0\xBD\xD1\x91\xD1\x80",
                            "product:dm", "User-Agent: Veltrano Downloader"));
    // A line break in the tag's value cannot add a header line of its own.
    EXPECT_THAT(ours(seen[3]),
                ElementsAre("partnerId:p1X-Injected: yes", "product:vs", "User-Agent: Veltrano Downloader"));
}

// With keys, a reply is refused unless signed for the product asked for; the
// refusal is an ordinary error (shown as "Internal Error.") and one log line.
TEST_F(DistributionInfoTest, RefusedReplyWritesOneLogLineNamingTheCheck) {
    const test::TestSigningKey key(7);
    // With keys set, a signature is demanded of the replies that follow; the other tests leave the
    // settings as built and read unsigned ones.
    settings.replyKeys = key.publicKeyText();
    // The log stays open on this file for the rest of the process; later
    // lines of other tests land there unread.
    test::TempDir logFolder;
    const auto logFile = logFolder / "diagnostic.log";
    DiagnosticLog::instance().open(utf8ToUtf16(logFile.string()));

    // Installers with keys take block digests by SHA-256 only.
    const std::string sha256s =
        std::string(R"([")") + std::string(64, 'a') + R"(",")" + std::string(64, 'b') + R"("])";
    // with() cannot add a key, so the new value for sha1-parts closes its own array and carries a
    // further key behind it. The body then reads
    // "sha1-parts":["aa11","bb22"],"sha256-parts":[...], which works because render() copies
    // values unescaped.
    const std::string withSha256 = with({{"sha1-parts", R"(["aa11","bb22"],"sha256-parts":)" + sha256s}});
    DistributionInfo expected = completeInfo();
    expected.blockSha256s = {std::string(64, 'a'), std::string(64, 'b')};
    catalogue.setReply(200, test::signedReply(withSha256, "vs", key));
    // The accepted reply comes first, to show that the key and the body are good; each refusal
    // below then comes from the one thing changed.
    EXPECT_EQ(fetch(u"vs"), expected);
    // The server still sends the reply signed for vs; only the product asked for differs.
    EXPECT_THROW(fetch(u"dm"), ReplyRefused);
    catalogue.setReply(200, complete());
    EXPECT_THROW(fetch(u"vs"), ReplyRefused);
    // Signed with the right key for the right product, but sent without an expiry, which
    // signedReply() must add for the first fetch to be accepted.
    catalogue.setReply(200, test::signedReplyAsItStands(withSha256, "vs", key));
    EXPECT_THROW(fetch(u"vs"), ReplyRefused);
    catalogue.setReply(200, test::signedReply(complete(), "vs", key));
    EXPECT_THROW(fetch(u"vs"), ReplyRefused);
    settings.replyKeys = "not a key";
    EXPECT_THROW(fetch(u"vs"), ReplyRefused);

    // Compares the whole file, so it also proves that the accepted fetch logged nothing and that
    // the five refusals wrote one line each, in the order they were made.
    EXPECT_EQ(
        test::readFile(logFile),
        "distribution reply: signed for product \"vs\", not \"dm\"\n"
        "distribution reply: unsigned: it has no \"signature\" or \"signatures\"\n"
        "distribution reply: signed, but without \"expires\"\n"
        "distribution reply: signed, but without \"sha256-parts\"\n"
        "distribution reply: the installer's reply keys are malformed: reply key 1 (\"not a key\") is not "
        "base64 of a 32-byte Ed25519 public key\n");
    // The malformed keys ended the exchange before any request.
    EXPECT_EQ(catalogue.requests().size(), 5u);
}

// A sign-in page is its own failure (its own notice), with a log line that
// names what gave it away.
TEST_F(DistributionInfoTest, SignInPageWritesOneLogLineNamingTheCause) {
    test::TempDir logFolder;
    const auto logFile = logFolder / "diagnostic.log";
    // Moves the shared log to a fresh file, without which lines from earlier tests could spoil the
    // exact comparison below.
    DiagnosticLog::instance().open(utf8ToUtf16(logFile.string()));

    catalogue.setReply(200, kPortalPage, {kHtmlType});
    EXPECT_THROW(fetch(), SignInRequired);
    // The same page without the HTML type, so that its first bytes have to give it away; the log
    // line words the cause differently.
    catalogue.setReply(200, kPortalPage);
    EXPECT_THROW(fetch(), SignInRequired);
    // An empty body leaves the redirect as the sole evidence. The log names just the host,
    // portal.test, and not the path /login.
    catalogue.setReply(307, "", {"Location: http://portal.test/login"});
    EXPECT_THROW(fetch(), SignInRequired);

    EXPECT_EQ(
        test::readFile(logFile),
        "distribution reply: a sign-in page of the network instead: an HTML page (200, Content-Type: "
        "text/html; charset=UTF-8)\n"
        "distribution reply: a sign-in page of the network instead: an HTML page (200, it begins as one)\n"
        "distribution reply: a sign-in page of the network instead: a redirect (307) to another host, "
        "portal.test\n");
}

// A reply that is no JSON: the log names what answered, so that a 403 page
// or a proxy's error page is told from a broken reply.
TEST_F(DistributionInfoTest, UnreadableReplyLogLineNamesStatusAndContentType) {
    test::TempDir logFolder;
    const auto logFile = logFolder / "diagnostic.log";
    DiagnosticLog::instance().open(utf8ToUtf16(logFile.string()));

    // Two different ways to be unreadable: text that is no JSON at all under an error status, then
    // JSON cut short under 200.
    catalogue.setReply(403, "Forbidden", {"Content-Type: text/plain"});
    EXPECT_THROW(fetch(), std::runtime_error);
    catalogue.setReply(200, "{\"version\":");
    EXPECT_THROW(fetch(), std::runtime_error);

    const std::string log = test::readFile(logFile);
    // Looks for fragments and not whole lines, so the wording of the parser's detail may change
    // without breaking the test.
    EXPECT_THAT(log, ::testing::HasSubstr("not valid JSON"));
    EXPECT_THAT(log, ::testing::HasSubstr(" (HTTP status 403, Content-Type: text/plain)\n"));
    // The second reply was set without a Content-Type, so the check stops before the value and
    // leaves it open.
    EXPECT_THAT(log, ::testing::HasSubstr(" (HTTP status 200, Content-Type: "));
}

}  // namespace
}  // namespace veltrano

// The progress dialog and the workflow thread, driven through a scripted
// window against loopback distribution and download servers.
#include "installation/progress_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "downloader/download_job.h"
#include "installation/update_progress_app.h"
#include "platform/platform.h"
#include "support/text.h"
#include "testsupport/fixtures/installer_fixture.h"
#include "testsupport/fixtures/scripted_window.h"
#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/servers/http_test_server.h"
#include "testsupport/servers/loopback_port.h"
#include "testsupport/servers/range_server.h"

namespace veltrano {
namespace {

using test::FaultAction;
using test::FaultRule;
using test::HttpTestServer;
using test::RangeServer;
using test::ScriptedWindow;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const LocalisedTexts kEnglish(0x0409);
const LocalisedTexts kRussian(0x0419);
const LocalisedTexts kUkrainian(0x0422);

// Lets the expected messages below be written as plain string literals.
std::string u8(const std::u16string& text) { return utf16ToUtf8(text); }

// Recognises the question by its English caption, so it is of use only in runs set up with
// kEnglish.
bool isStopQuestion(const MessageBoxContent& box) { return box.caption == kEnglish.text(0); }

class ProgressDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::prepareHttpClientForLoopbackTests();
        // Points the process's temporary folder at a directory of this test, so that the tests can
        // look for the download and its state there, or check that nothing was left. It must be
        // set before run().
        setenv("TMPDIR", tempFolder.path().c_str(), 1);
        probe.setReply(200, "probe");
        record = work / "launch-record.txt";
        // The part after the plus sign is input too: it comes back as /subalias=af7 in the
        // arguments of the launched program.
        executable = work / "setup+af7.exe";
        // partnerId and programId end up as headers of the distribution request; partnerId and vid
        // are also passed to the launched program.
        test::writeTaggedCopy(executable, std::string(600, 'x'), "partnerId=p100;programId=vs;vid=7;");
    }
    // Runs before the TempDir members are destroyed, so the variable does not go on naming a
    // deleted folder.
    void TearDown() override { unsetenv("TMPDIR"); }

    // The setup keeps a pointer to the texts, not a copy, so they must outlive the run. The two
    // constants at the top of the namespace do.
    DialogSetup setupFor(const std::string& host, const LocalisedTexts& texts = kEnglish) const {
        DialogSetup setup;
        setup.settings = BuildSettings{host, host, probe.url("/")};
        setup.executablePath = utf8ToUtf16(executable.string());
        setup.texts = &texts;
        return setup;
    }

    // Runs the whole application with the window; returns the exit status.
    int run(ScriptedWindow& window, DialogSetup setup) {
        // A new application object for each run: what a later run knows of an earlier one it has
        // read from disk.
        CUpdateProgressApp app;
        const int status = app.InitInstance(window, std::move(setup));
        // The scripted window gives up after a limit of its own. Without this check a hung run
        // could pass for one that ended.
        EXPECT_FALSE(window.timedOut()) << "the run did not end by itself";
        return status;
    }

    // Runs the dialog alone, as the application does; returns how the run ended.
    WorkflowOutcome runDialog(ScriptedWindow& window, DialogSetup setup) {
        CUpdateProgressDlg dialog(window, std::move(setup));
        window.doModal(dialog);
        EXPECT_FALSE(window.timedOut()) << "the run did not end by itself";
        EXPECT_EQ(dialog.outcome(), RunOutcome::ErrorNotice);
        return dialog.runOutcome();
    }

    // The messages in the order the boxes were shown, so ElementsAre checks their number and
    // sequence as well.
    std::vector<std::string> boxMessages(const ScriptedWindow& window) const {
        std::vector<std::string> messages;
        for (const auto& box : window.boxes()) messages.push_back(u8(box.content.messageText));
        return messages;
    }

    // Kept apart from the work folder, which holds the executable and the launch record; otherwise
    // the checks for an empty temporary folder could not hold.
    TempDir tempFolder;
    TempDir work;
    HttpTestServer probe;
    // SetUp gives it no reply: each test that gets as far as the distribution request sets its
    // own.
    HttpTestServer catalogue;
    std::filesystem::path record;
    std::filesystem::path executable;
};

// ---------------------------------------------------------------- start-up

TEST_F(ProgressDialogTest, CopiesWithoutAUsableTagAreInvalidInstallers) {
    struct Case {
        const char* name;
        std::string tail;
    };
    // The blank in " vs" counts as part of the code, so it matches no product. A tag without a
    // programId is as useless as no tag, even when its other fields are well formed.
    const Case cases[] = {
        {"no tag", std::string(50, 'z')},
        {"unknown product", "PayloadInfo:partnerId=p;programId=xx;"},
        {"blank before the code", "PayloadInfo:programId= vs;"},
        {"no programId", "PayloadInfo:partnerId=p;vid=1;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written by hand and not with writeTaggedCopy, since these tails have to be missing or
        // malformed. It replaces the copy SetUp made.
        test::writeFile(executable, std::string(600, 'x') + c.tail);
        ScriptedWindow window;
        EXPECT_EQ(run(window, setupFor(catalogue.hostPort())), kExitInvalidInstaller);
        using Error = std::pair<std::u16string, std::u16string>;
        // These errors come before there is a dialog, so they are reported as start-up errors and
        // not as message boxes.
        EXPECT_THAT(window.startupErrors(), ElementsAre(Error{u"Error!", u"Invalid installer!"}));
        EXPECT_FALSE(window.shown());
        EXPECT_TRUE(window.caption().empty());
    }
    // Checked once for all the cases: the tag is judged before the probe or the distribution
    // request goes out.
    EXPECT_THAT(catalogue.requests(), IsEmpty());
    EXPECT_THAT(probe.requests(), IsEmpty());
}

TEST_F(ProgressDialogTest, TitleAndFirstLinesFollowTheUserLanguage) {
    struct Case {
        const LocalisedTexts* texts;
        std::string programId;
        std::u16string caption;
        std::u16string firstLine;
    };
    const Case cases[] = {
        {&kEnglish, "vs", u"Veltrano Sweeper installation", u"Preparing to Install..."},
        {&kEnglish, "VS", u"Veltrano Sweeper installation", u"Preparing to Install..."},
        {&kRussian, "Vs", u"Установка Veltrano Sweeper", u"Подготовка к установке..."},
        {&kUkrainian, "vs", u"Встановлення Veltrano Sweeper", u"Підготовка до встановлення..."},
        {&kEnglish, "orveknavigator", u"Orvek Navigator installation", u"Preparing to Install..."},
    };
    const std::string unreachable = "127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.programId);
        test::writeTaggedCopy(executable, std::string(600, 'x'), "programId=" + c.programId + ";");
        ScriptedWindow window;
        EXPECT_EQ(run(window, setupFor(unreachable, *c.texts)), kExitErrorNotice);
        EXPECT_EQ(window.caption(), c.caption);
        EXPECT_TRUE(window.shown());
        ASSERT_FALSE(window.lowerTexts().empty());
        EXPECT_EQ(window.lowerTexts().front(), c.firstLine);
        EXPECT_THAT(window.progress(), ElementsAre(0));
        // The unreachable server ends the run with a notice in the same language.
        ASSERT_EQ(window.boxes().size(), 1u);
        const auto box = window.boxes().front();
        EXPECT_FALSE(box.fromUiThread);
        EXPECT_EQ(box.content.caption, c.texts->text(4));
        EXPECT_EQ(box.content.yesText, c.texts->text(5));
        EXPECT_EQ(box.content.noText, c.texts->text(6));
        EXPECT_EQ(box.content.messageText, u"Download Error (system code: 7). " + c.texts->text(7));
        EXPECT_EQ(window.result(), 1);
    }
}

// ---------------------------------------------------------------- error notices

TEST_F(ProgressDialogTest, FailedExchangesEndWithTheirNoticeAndOutcome) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string message;
        WorkflowOutcome outcome;
    };
    const std::string content = test::standInInstaller(record, 5000);
    const Case cases[] = {
        {"server error",
         200,
         R"({"X-Message-Error": 5, "version": "1"})",
         "Server Error (system code: 5). The program will be automatically closed!",
         {OutcomeKind::ServerError, 5}},
        {"server error with an error status",
         500,
         R"({"X-Message-Error": "17"})",
         "Server Error (system code: 17). The program will be automatically closed!",
         {OutcomeKind::ServerError, 17}},
        {"not JSON",
         404,
         "<html>Not found</html>",
         "Internal Error.The program will be automatically closed!",
         {OutcomeKind::InternalError, 0}},
        {"no servers",
         200,
         test::distributionReply(content, 1024, {}),
         "Internal Error.The program will be automatically closed!",
         {OutcomeKind::InternalError, 0}},
        {"no size",
         200,
         test::distributionReply("", 1024, {"http://127.0.0.1:1"}),
         "Internal Error.The program will be automatically closed!",
         {OutcomeKind::InternalError, 0}},
        // No server at all: the transfer's code, 7 (no connection).
        {"no server",
         0,
         "",
         "Download Error (system code: 7). The program will be automatically closed!",
         {OutcomeKind::DownloadError, 7}},
    };
    const std::string unreachable = "127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        catalogue.setReply(c.status, c.body);
        ScriptedWindow window;
        const WorkflowOutcome outcome =
            runDialog(window, setupFor(c.status ? catalogue.hostPort() : unreachable));
        EXPECT_EQ(outcome, c.outcome) << static_cast<int>(outcome.kind) << " " << outcome.code;
        EXPECT_THAT(boxMessages(window), ElementsAre(c.message));
        EXPECT_THAT(window.progress(), ElementsAre(0));
        EXPECT_EQ(window.result(), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_TRUE(std::filesystem::is_empty(tempFolder.path()));
}

// A reply as a hostile or broken server may send it: any size, block size and
// digests, the size as a JSON text.
std::string replyWith(const std::string& fileSize, int32_t blockSize, size_t digests,
                      const std::string& server) {
    std::string parts;
    // Digest number i is one hex digit repeated 40 times, the length of a SHA-1 in hex, so it is
    // well formed but made up. With 3 digests the list is "000…", "111…", "222…", with a comma
    // before each but the first.
    for (size_t i = 0; i < digests; ++i)
        parts += (i ? ",\"" : "\"") + std::string(40, "0123456789abcdef"[i % 16]) + "\"";
    // The size goes between quotes and the block size without them, so fileSize can be any text a
    // case needs.
    return R"({"version":"6.6","fileurl":"/files/setup.exe","filename":"setup.exe","filesize":")" + fileSize +
           R"(","sha1-block-size":)" + std::to_string(blockSize) + R"(,"sha1":")" + std::string(40, 'e') +
           R"(","servers":[")" + server + R"("],"sha1-parts":[)" + parts + "]}";
}

TEST_F(ProgressDialogTest, RefusedAndFailedDownloadsLeaveNothingBehind) {
    RangeServer mirror("", "/files/setup.exe");
    // The mirror answers every request with 404, so even a sound plan never gets a block.
    mirror.addRule(FaultRule::always(FaultAction::Status404));
    constexpr int32_t k16MiB = 16 << 20;
    struct Case {
        const char* name;
        std::string reply;
        bool fetched;  // the mirror was asked at all
    };
    // The number of digests must equal the size divided by the block size, rounded up. 4097 bytes
    // in blocks of 1024 are 4 full blocks and one byte, so 5 digests, not 4; 4096 bytes are
    // exactly 4, not 5. 268435455 is one byte short of 16 times 16 MiB, so it still needs 16
    // digests and 15 are too few.
    const Case cases[] = {
        {"one digest fewer than blocks", replyWith("4097", 1024, 4, mirror.baseUrl()), false},
        {"one digest more than blocks", replyWith("4096", 1024, 5, mirror.baseUrl()), false},
        {"digests for a file a block shorter", replyWith("268435455", k16MiB, 15, mirror.baseUrl()), false},
        // A plan that fits, 256 MiB reserved, and not one block served.
        {"consistent plan, every block refused", replyWith("268435455", k16MiB, 16, mirror.baseUrl()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        catalogue.setReply(200, c.reply);
        // The mirror serves all the cases and its count keeps growing, so each case compares with
        // the count before its own run.
        const int requestsBefore = mirror.requestCount();
        ScriptedWindow window;
        EXPECT_EQ(run(window, setupFor(catalogue.hostPort())), kExitErrorNotice);
        EXPECT_THAT(boxMessages(window),
                    ElementsAre("Internal Error.The program will be automatically closed!"));
        EXPECT_EQ(mirror.requestCount() > requestsBefore, c.fetched);
        // Holds for the last case as well, where the file had already been given its space on disk
        // before the blocks were refused.
        EXPECT_TRUE(std::filesystem::is_empty(tempFolder.path()));
    }
}

TEST_F(ProgressDialogTest, ASecondRunOfTheSameProductEndsBeforeItShowsAnything) {
    // An error reply is enough here: it shows that a run got past the lock, and it ends that run
    // without a download.
    catalogue.setReply(200, R"({"X-Message-Error": 1})");
    {
        // The first run, as far as the lock is concerned.
        const platform::InstanceLock first(u"veltrano_sweeper");
        ASSERT_EQ(first.state(), platform::InstanceLock::State::Held);
        ScriptedWindow second;
        EXPECT_EQ(run(second, setupFor(catalogue.hostPort())), kExitAlreadyRunning);
        using Notice = std::pair<std::u16string, std::u16string>;
        EXPECT_THAT(second.startupErrors(),
                    ElementsAre(Notice{u"Veltrano Sweeper installation",
                                       u"An installation of Veltrano Sweeper is already running."}));
        EXPECT_FALSE(second.shown());
        // The lock is tried before any network traffic, so the refused run has sent neither the
        // probe nor the distribution request.
        EXPECT_THAT(probe.requests(), IsEmpty());
        EXPECT_THAT(catalogue.requests(), IsEmpty());

        // Another product is not held up by it.
        test::writeTaggedCopy(executable, std::string(600, 'x'), "programId=dm;");
        ScriptedWindow other;
        EXPECT_EQ(run(other, setupFor(catalogue.hostPort())), kExitErrorNotice);
        // This one request belongs to the run of the other product.
        EXPECT_EQ(catalogue.requests().size(), 1u);
    }
    // Once the first run has ended, the next one runs.
    test::writeTaggedCopy(executable, std::string(600, 'x'), "programId=vs;");
    ScriptedWindow next;
    EXPECT_EQ(run(next, setupFor(catalogue.hostPort())), kExitErrorNotice);
    // One request from the dm run and one from this run; the refused run added none.
    EXPECT_EQ(catalogue.requests().size(), 2u);
    EXPECT_TRUE(std::filesystem::is_empty(tempFolder.path()));
}

// A server that answers the distribution request only partly, or never ends
// it, is cut off at the request's bounds: a download-error notice with
// libcurl's time-out code, instead of a window stuck at "Preparing".
TEST_F(ProgressDialogTest, AStalledDistributionRequestEndsWithTheTimeOutNotice) {
    FaultRule silentBeforeHeaders = FaultRule::always(FaultAction::Stall);
    silentBeforeHeaders.stallBeforeHeaders = true;
    FaultRule headersThenSilence = FaultRule::always(FaultAction::Stall);
    // The reply breaks off inside the body, after ten bytes, so the request has begun to receive
    // data when the silence sets in.
    headersThenSilence.bodyBytes = 10;
    FaultRule endlessBody = FaultRule::always(FaultAction::None);
    endlessBody.bytesPerSecond = 20000;
    for (const FaultRule& rule : {silentBeforeHeaders, headersThenSilence, endlessBody}) {
        SCOPED_TRACE(rule.bytesPerSecond       ? "endless body"
                     : rule.stallBeforeHeaders ? "silent"
                                               : "headers only");
        RangeServer stalling(std::string(1 << 20, ' '), "/program_downloader.php");
        stalling.addRule(rule);
        DialogSetup setup = setupFor(stalling.baseUrl().substr(7));
        // Bounds of a few seconds, so that the three stalled runs end soon enough for a test.
        setup.settings.requestLimits = {std::chrono::seconds(5), std::chrono::seconds(1),
                                        std::chrono::seconds(3)};
        ScriptedWindow window;
        EXPECT_EQ(run(window, std::move(setup)), kExitErrorNotice);
        // 28 is CURLE_OPERATION_TIMEDOUT. The notice is the same whichever bound cut the request
        // off.
        EXPECT_THAT(
            boxMessages(window),
            ElementsAre("Download Error (system code: 28). The program will be automatically closed!"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(tempFolder.path()));
}

// The probe is bounded too: a proxy that never answers it is left unused and
// the run goes on to the distribution request.
TEST_F(ProgressDialogTest, AStalledProbeIsGivenUpAndTheRunGoesOn) {
    HttpTestServer silentProxy;
    silentProxy.setSilent(true);
    setenv("http_proxy", ("http://" + silentProxy.hostPort()).c_str(), 1);
    catalogue.setReply(200, R"({"X-Message-Error": 5})");
    DialogSetup setup = setupFor(catalogue.hostPort());
    setup.settings.requestLimits = {std::chrono::seconds(5), std::chrono::seconds(1),
                                    std::chrono::seconds(3)};
    ScriptedWindow window;
    EXPECT_EQ(run(window, std::move(setup)), kExitErrorNotice);
    EXPECT_THAT(boxMessages(window),
                ElementsAre("Server Error (system code: 5). The program will be automatically closed!"));
    unsetenv("http_proxy");
    EXPECT_EQ(silentProxy.requests().size(), 1u);
    EXPECT_THAT(catalogue.requests(), ::testing::SizeIs(1));
}

TEST_F(ProgressDialogTest, DistributionRequestCarriesPartnerAndProduct) {
    catalogue.setReply(200, R"({"X-Message-Error": 1})");
    ScriptedWindow window;
    run(window, setupFor(catalogue.hostPort()));
    ASSERT_EQ(catalogue.requests().size(), 1u);
    const auto request = catalogue.requests().front();
    EXPECT_EQ(request.path, "/program_downloader.php");
    EXPECT_EQ(request.header("partnerId"), "p100");
    EXPECT_EQ(request.header("product"), "vs");
    // Without a proxy nothing is probed.
    EXPECT_THAT(probe.requests(), IsEmpty());
}

// ---------------------------------------------------------------- whole runs

TEST_F(ProgressDialogTest, DownloadsFromTwoMirrorsVerifiesAndLaunches) {
    const std::string content = test::standInInstaller(record, 200 * 1024);
    RangeServer first(content, "/files/setup.exe");
    RangeServer second(content, "/files/setup.exe");
    // The first mirror serves four damaged blocks, more than an attempt
    // forgives; the second one finishes.
    for (int block = 3; block < 7; ++block)
        first.addRule(FaultRule::onBlock(block, 16 * 1024, FaultAction::CorruptBytes));
    catalogue.setReply(200, test::distributionReply(content, 16 * 1024, {first.baseUrl(), second.baseUrl()}));

    ScriptedWindow window;
    EXPECT_EQ(run(window, setupFor(catalogue.hostPort())), kExitLaunched);
    const auto launch = test::waitForLaunch(record, std::chrono::seconds(20));
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->sha1, test::sha1Text(content));
    EXPECT_THAT(launch->arguments, ElementsAre("/partnerId=p100", "/vid=7", "/subalias=af7"));
    EXPECT_GT(first.requestCount(), 0);
    EXPECT_GT(second.requestCount(), 0);
    // The last words: the whole file, then the installer that was started.
    EXPECT_EQ(window.upperText(), u"The Veltrano Sweeper installer has been started.");
    EXPECT_EQ(window.lowerTexts().back(), u"Progress: 100%");
    EXPECT_EQ(window.progress().back(), 100);
    EXPECT_THAT(window.boxes(), IsEmpty());
    EXPECT_EQ(window.result(), 1);
    EXPECT_EQ(test::readFile(test::destinationFile(tempFolder.path(), "veltrano_sweeper", content)), content);
}

TEST_F(ProgressDialogTest, StopAnsweredNoKeepsTheRunGoing) {
    const std::string content = test::standInInstaller(record, 160 * 1024);
    RangeServer mirror(content, "/files/setup.exe");
    // Slows the download so that it is still under way when the close request arrives.
    mirror.setRateLimit(32 * 1024);
    catalogue.setReply(200, test::distributionReply(content, 8 * 1024, {mirror.baseUrl()}));

    ScriptedWindow window;
    // Closes at the first lower line that reports progress, which means the download has begun.
    window.closeWhen([](const ScriptedWindow& w) { return w.lowerText().starts_with(u"Progress: "); });
    // 2 is the "no" button, here "No, continue". Any other box would get 1, but the size check
    // below allows none.
    window.setAnswerer([](const MessageBoxContent& box) { return isStopQuestion(box) ? 2 : 1; });
    EXPECT_EQ(run(window, setupFor(catalogue.hostPort())), kExitLaunched);
    // Without this, a download that finished before the close was sent would pass the test without
    // having tested it.
    ASSERT_TRUE(window.closeDelivered());
    ASSERT_EQ(window.boxes().size(), 1u);
    const auto question = window.boxes().front();
    EXPECT_TRUE(question.fromUiThread);
    EXPECT_EQ(question.content.caption, u"Closing of downloader");
    EXPECT_EQ(question.content.messageText, u"Do you want to stop download process?");
    EXPECT_EQ(question.content.yesText, u"Yes");
    EXPECT_EQ(question.content.noText, u"No, continue");
    EXPECT_TRUE(test::waitForLaunch(record, std::chrono::seconds(20)));
}

TEST_F(ProgressDialogTest, ConfirmedStopKeepsTheStateAndTheNextRunResumes) {
    const std::string content = test::standInInstaller(record, 400 * 1024);
    RangeServer mirror(content, "/files/setup.exe");
    // A block takes a connection about a second, the whole file five: the
    // stop lands well before the end, however loaded the machine.
    mirror.setRateLimit(8 * 1024);
    catalogue.setReply(200, test::distributionReply(content, 8 * 1024, {mirror.baseUrl()}));

    ScriptedWindow stopped;
    // Progress counts bytes still in flight, so no percentage promises a
    // finished block. Half the file sent does: the first requests share the
    // file among the connections, each of which has then received blocks
    // whole, while none is near its request's end.
    stopped.closeWhen([&](const ScriptedWindow&) {
        return mirror.bodyBytesSent() >= static_cast<int64_t>(content.size()) / 2;
    });
    // Run in Russian, so the stop question is compared with the Russian texts below.
    EXPECT_EQ(run(stopped, setupFor(catalogue.hostPort(), kRussian)), kExitStopped);
    EXPECT_EQ(stopped.result(), 2);
    ASSERT_EQ(stopped.boxes().size(), 1u);
    EXPECT_EQ(stopped.boxes().front().content.caption, kRussian.text(0));
    EXPECT_EQ(stopped.boxes().front().content.messageText, kRussian.text(3));
    // A confirmed stop keeps the state file, which is what the next run resumes from.
    EXPECT_TRUE(std::filesystem::exists(test::stateFile(tempFolder.path(), content)));
    // Marks where the first run's requests end, so that the bytes counted at the end of the test
    // are those of the second run.
    const int firstRunRequests = mirror.requestCount();

    // Zero lifts the limit, so the rest of the file arrives at full speed.
    mirror.setRateLimit(0);
    ScriptedWindow resumed;
    EXPECT_EQ(run(resumed, setupFor(catalogue.hostPort())), kExitLaunched);
    const auto launch = test::waitForLaunch(record, std::chrono::seconds(20));
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->sha1, test::sha1Text(content));
    // What the first run saved is not fetched again.
    EXPECT_LT(mirror.bodyBytesSentAfter(firstRunRequests), static_cast<int64_t>(content.size()));
}

TEST_F(ProgressDialogTest, StopWhileTheServerKeepsSilentEndsWithoutANotice) {
    catalogue.setSilent(true);
    const auto start = std::chrono::steady_clock::now();
    ScriptedWindow window;
    window.setModalLimit(std::chrono::seconds(60));
    // The server gives no sign to wait for, so the close is timed: 300 ms after the start, when
    // the request is expected to be waiting for an answer.
    window.closeWhen([start](const ScriptedWindow&) {
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300);
    });
    EXPECT_EQ(run(window, setupFor(catalogue.hostPort())), kExitStopped);
    // Confirms that the request had reached the server, so the stop cut into a real exchange and
    // did not come before it.
    ASSERT_TRUE(catalogue.waitForRequests(1, std::chrono::seconds(5)));
    ASSERT_EQ(window.boxes().size(), 1u);  // the stop question, no error notice
    EXPECT_TRUE(isStopQuestion(window.boxes().front().content));
}

TEST_F(ProgressDialogTest, ABlockDamagedOnDiskIsFetchedAgainBeforeTheLaunch) {
    const std::string content = test::standInInstaller(record, 20 * 8 * 1024);
    const int32_t blockSize = 8 * 1024;
    RangeServer mirror(content, "/files/setup.exe");
    // Block 0 never arrives in the first run: the others finish around it.
    mirror.addRule(FaultRule::onBlock(0, blockSize, FaultAction::Stall));
    catalogue.setReply(200, test::distributionReply(content, blockSize, {mirror.baseUrl()}));

    ScriptedWindow stopped;
    // back() must not be called on an empty list, and the bar may not have been set yet when the
    // condition is first tried.
    stopped.closeWhen(
        [](const ScriptedWindow& w) { return !w.progress().empty() && w.progress().back() >= 90; });
    ASSERT_EQ(run(stopped, setupFor(catalogue.hostPort())), kExitStopped);

    // A block the saved state counts as done goes bad on disk.
    const auto destination = test::destinationFile(tempFolder.path(), "veltrano_sweeper", content);
    DownloadJob saved;
    ASSERT_TRUE(saved.loadState(utf8ToUtf16(test::stateFile(tempFolder.path(), content).string())));
    // Checks the starting point: the first worker's saved place is still the block that stalled,
    // so the second run has something left to fetch.
    ASSERT_EQ(saved.workerBlock(0), 0);
    {
        // Opening for reading as well as writing keeps the contents; writing alone would empty the
        // file. The block around it closes the file, and so writes the byte out, before the next
        // run opens it.
        std::fstream file(destination, std::ios::in | std::ios::out | std::ios::binary);
        // 5 * 8192 + 100 is byte 41060, inside block 5, which covers bytes 40960 to 49151.
        file.seekp(5 * blockSize + 100);
        file.put('!');
    }

    // The next run hashes again, while it downloads the rest, the blocks the
    // earlier run left: the damaged one is fetched again before the file is
    // complete, and what starts is the source's file.
    mirror.clearRules();
    const int firstRunRequests = mirror.requestCount();
    ScriptedWindow repaired;
    EXPECT_EQ(run(repaired, setupFor(catalogue.hostPort())), kExitLaunched);
    EXPECT_TRUE(boxMessages(repaired).empty());
    const auto launch = test::waitForLaunch(record, std::chrono::seconds(20));
    ASSERT_TRUE(launch);
    // A single copy of the list, so that both iterators below belong to the same container.
    const auto requests = mirror.requests();
    // Looks only at requests made after the first run. Ranges include their last byte, so one that
    // covers block 5 starts at 40960 or earlier and ends at 49151 or later; it may take in
    // neighbouring blocks too.
    EXPECT_TRUE(std::any_of(requests.begin() + firstRunRequests, requests.end(), [&](const auto& request) {
        return request.rangeFirst <= 5 * blockSize && request.rangeLast >= 6 * blockSize - 1;
    })) << "the damaged block was not fetched again";
    EXPECT_EQ(launch->sha1, test::sha1Text(content));
}

// ---------------------------------------------------------------- handlers

class DialogHandlersTest : public ::testing::Test {
protected:
    // These tests build the dialog and call its handlers directly, without running the
    // application, so the texts are all they fill in.
    DialogSetup setup() const {
        DialogSetup s;
        s.texts = &kEnglish;
        return s;
    }
    ScriptedWindow window;
};

TEST_F(DialogHandlersTest, StatusTextGoesToTheUpperLine) {
    CUpdateProgressDlg dialog(window, setup());
    dialog.handleEvent(StatusText{u"Version: 3"});
    EXPECT_EQ(window.upperText(), u"Version: 3");
    EXPECT_FALSE(window.ended());
}

TEST_F(DialogHandlersTest, ProgressOfAnUnfinishedDownloadMovesBarAndLowerLine) {
    CUpdateProgressDlg dialog(window, setup());
    ProgressUpdate update;
    update.percent = 42;
    update.setText(u"Progress: 42%");
    dialog.handleEvent(update);
    EXPECT_THAT(window.progress(), ElementsAre(42));
    EXPECT_EQ(window.lowerText(), u"Progress: 42%");
    EXPECT_FALSE(window.ended());
}

TEST_F(DialogHandlersTest, CloseDownloaderEndsTheDialogAndLaterMessagesAreDropped) {
    CUpdateProgressDlg dialog(window, setup());
    dialog.handleEvent(CloseDownloader{});
    EXPECT_TRUE(window.ended());
    EXPECT_EQ(window.result(), 1);
    EXPECT_EQ(dialog.outcome(), RunOutcome::ErrorNotice);
    // Dropped, not shown.
    dialog.handleEvent(StatusText{u"late"});
    dialog.handleEvent(ProgressUpdate{});
    dialog.handleCloseRequest();
    EXPECT_TRUE(window.upperText().empty());
    EXPECT_THAT(window.boxes(), IsEmpty());
}

TEST_F(DialogHandlersTest, StopQuestionDecidesWhetherTheDialogEnds) {
    for (const int answer : {2, 1}) {
        SCOPED_TRACE(answer);
        ScriptedWindow w;
        w.setAnswerer([answer](const MessageBoxContent&) { return answer; });
        CUpdateProgressDlg dialog(w, setup());
        dialog.handleCloseRequest();
        ASSERT_EQ(w.boxes().size(), 1u);
        EXPECT_EQ(w.ended(), answer == 1);
        EXPECT_EQ(dialog.outcome(), answer == 1 ? RunOutcome::Stopped : RunOutcome::Running);
        if (answer == 1) {
            EXPECT_EQ(w.result(), 2);
        }
    }
}

TEST_F(DialogHandlersTest, ErrorNoticeAppendsTheClosingSentence) {
    CUpdateProgressDlg dialog(window, setup());
    // The closing sentence is appended as it is, with no space put in between, so the caller's
    // text must bring its own. This one ends in a blank and the next does not, which explains the
    // missing space after "Internal Error." in the expected text.
    dialog.showError(u"Download Error (system code: 7). ");
    dialog.showError(u"Internal Error.");
    std::vector<std::u16string> messages;
    for (const auto& box : window.boxes()) messages.push_back(box.content.messageText);
    EXPECT_THAT(messages,
                ElementsAre(u"Download Error (system code: 7). The program will be automatically closed!",
                            u"Internal Error.The program will be automatically closed!"));
    // The buttons are labelled Yes and No although the notice asks nothing; the stop question has
    // "No, continue" instead.
    EXPECT_EQ(window.boxes().front().content.caption, u"Error!");
    EXPECT_EQ(window.boxes().front().content.yesText, u"Yes");
    EXPECT_EQ(window.boxes().front().content.noText, u"No");
}

}  // namespace
}  // namespace veltrano

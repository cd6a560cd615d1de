#include "support/diagnostic_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "support/text.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

std::u16string wide(const std::filesystem::path& path) { return utf8ToUtf16(path.string()); }

// The log is a text-mode file, so on Windows its lines end in "\r\n". Read
// back with those line ends as "\n", so one set of expectations fits both.
std::string readLog(const std::filesystem::path& path) {
    std::string text = test::readFile(path);
#ifdef _WIN32
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
#endif
    return text;
}

// Declared first: the log has no close, so once a test has opened it the
// process keeps it open. ctest runs every test in a process of its own.
TEST(DiagnosticLog, ClosedLogCreatesNothing) {
    DiagnosticLog& log = DiagnosticLog::instance();
    if (log.isOpen()) GTEST_SKIP() << "opened by an earlier test in this process";
    test::TempDir dir;

    log.open(u"");
    EXPECT_FALSE(log.isOpen());
    log.open(wide(dir / "missing" / "log.txt"));
    EXPECT_FALSE(log.isOpen());
    log.open(wide(dir.path()));  // a folder is not a file
    EXPECT_FALSE(log.isOpen());

    log.writeLine("beginDownload()");
    logLine("dump: %d thread -- saved", 1);
    EXPECT_FALSE(log.isOpen());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DiagnosticLog, AppendsFlushedLines) {
    DiagnosticLog& log = DiagnosticLog::instance();
    test::TempDir dir;
    const auto path = dir / "download.log";
    test::writeFile(path, "earlier run\n");

    log.open(wide(path));
    ASSERT_TRUE(log.isOpen());
    log.writeLine("beginDownload()");
    // On disk as soon as the call returns, with exactly one newline.
    EXPECT_EQ(readLog(path), "earlier run\nbeginDownload()\n");
#ifdef _WIN32
    EXPECT_EQ(test::readFile(path), "earlier run\nbeginDownload()\r\n");
#endif

    log.writeLine("");
    log.writeLine(" <-- leading blank kept");
    EXPECT_EQ(readLog(path), "earlier run\nbeginDownload()\n\n <-- leading blank kept\n");

    // A path that cannot be opened leaves the open file in place.
    log.open(wide(dir / "missing" / "other.log"));
    log.open(u"");
    log.writeLine("still here");
    EXPECT_EQ(readLog(path), "earlier run\nbeginDownload()\n\n <-- leading blank kept\nstill here\n");

    // Another path that opens takes over.
    const auto second = dir / "second.log";
    log.open(wide(second));
    log.writeLine("next");
    EXPECT_EQ(readLog(second), "next\n");
    EXPECT_EQ(readLog(path), "earlier run\nbeginDownload()\n\n <-- leading blank kept\nstill here\n");
}

TEST(DiagnosticLog, LogLineComposesCatalogueLines) {
    test::TempDir dir;
    const auto path = dir / "lines.log";
    DiagnosticLog::instance().open(wide(path));
    ASSERT_TRUE(DiagnosticLog::instance().isOpen());

    logLine("dump: %d thread, %d part, downloadedLength=%d, contentSize=%d", 3, 17, 65536, 0);
    logLine("Verification error! statusHeader[%d]=%s", 2, std::string("HTTP/1.1 404 Not Found"));
    logLine("Verification error! correctHash = %s, hexstring = %s", "abc", "def");
    logLine(" <-- verifyAndSaveDownloadedParts. serverErrorCode=%d", -1);
    logLine("text with %s", "a %d inside an argument");
    logLine("missing argument %d and %d", 1);  // must not throw
    logLine("parts verified succcesfully");

    EXPECT_EQ(readLog(path),
              "dump: 3 thread, 17 part, downloadedLength=65536, contentSize=0\n"
              "Verification error! statusHeader[2]=HTTP/1.1 404 Not Found\n"
              "Verification error! correctHash = abc, hexstring = def\n"
              " <-- verifyAndSaveDownloadedParts. serverErrorCode=-1\n"
              "text with a %d inside an argument\n"
              "missing argument 1 and \n"
              "parts verified succcesfully\n");
}

TEST(DiagnosticLog, LinesFromSeveralThreadsStayWhole) {
    test::TempDir dir;
    const auto path = dir / "threads.log";
    DiagnosticLog::instance().open(wide(path));
    ASSERT_TRUE(DiagnosticLog::instance().isOpen());

    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) logLine("thread %d line %d of a longer line", t, i);
        });
    }
    for (auto& thread : threads) thread.join();

    std::istringstream in(readLog(path));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        EXPECT_TRUE(line.starts_with("thread ") && line.ends_with(" of a longer line")) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace veltrano

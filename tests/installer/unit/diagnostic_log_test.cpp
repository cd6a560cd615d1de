#include "support/diagnostic_log.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>

#include <filesystem>
#include <sstream>
#include <string>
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
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.erase(at, 1);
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

// The directives the installer's lines use, as printf would write them.
TEST(DiagnosticLog, ComposedLinesFollowPrintfDirectives) {
    const auto line = [](const char* format, const auto&... args) {
        const LogArgument arguments[] = {LogArgument(args)...};
        return composeLogLine(format, arguments, sizeof...(args));
    };
    EXPECT_EQ(line("%d of %d: %s", 3, -17, std::string("text")), "3 of -17: text");
    EXPECT_EQ(line("code 0x%08x", static_cast<unsigned long>(0x8007000e)), "code 0x8007000e");
    EXPECT_EQ(line("code 0x%08x, %x", 0x2a, -1), "code 0x0000002a, ffffffff");
    EXPECT_EQ(line("%lld bytes", static_cast<long long>(1) << 40), "1099511627776 bytes");
    EXPECT_EQ(line("%u and %zu", 7u, std::size_t{8}), "7 and 8");
    EXPECT_EQ(line("[%5d] [%-5d] [%05d] [%3s]", 42, 42, -42, "ab"), "[   42] [42   ] [-0042] [ ab]");
    EXPECT_EQ(line("100%% of %s", std::string_view("it")), "100% of it");
    // A directive takes the next argument whatever its type, as before.
    EXPECT_EQ(line("%s and %d", 5, "five"), "5 and five");
    EXPECT_EQ(line("%d %d %c", true, 'x', 'y'), "1 x y");
    EXPECT_EQ(line("%s", static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(line("%g s", 1.5), "1.5 s");
    // Too few or too many arguments, or a format cut short, never throw.
    EXPECT_EQ(line("%d and %d", 1), "1 and ");
    EXPECT_EQ(line("only %d", 1, 2), "only 1");
    EXPECT_EQ(line("cut %", 1), "cut 1");
    EXPECT_EQ(composeLogLine("no arguments %d", nullptr, 0), "no arguments ");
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

// The support log: a new file each run, kept under its bound with the newest
// lines, however much a run writes.
TEST(DiagnosticLog, SupportLogBeginsAnewAndKeepsTheNewestLinesUnderItsBound) {
    DiagnosticLog& log = DiagnosticLog::instance();
    test::TempDir dir;
    for (const std::size_t bound : {std::size_t{4096}, kSupportLogBytes}) {
        SCOPED_TRACE(bound);
        // A file of its own per bound: Windows removes no file still open.
        const auto path = dir / ("veltrano-product-" + std::to_string(bound) + ".log");
        test::writeFile(path, "the last run's lines\n");
        ASSERT_TRUE(log.openForSupport(wide(path), bound));
        EXPECT_EQ(readLog(path), "");
        // Lines of every length up to past the bound, more than three times
        // what it holds in all.
        int number = 0;
        std::size_t written = 0;
        while (written < 3 * bound + 1000) {
            const int current = number++;
            const std::string line = "line " + std::to_string(current) + " " + std::string(current % 97, 'x');
            log.writeLine(line.c_str());
            written += line.size() + 1;
            ASSERT_LE(std::filesystem::file_size(path), bound) << "after line " << number - 1;
        }
        // A line longer than the file may hold is cut short, never let through whole.
        const std::string huge(2 * bound, 'y');
        log.writeLine(huge.c_str());
        log.writeLine("the last line");
        EXPECT_LE(std::filesystem::file_size(path), bound);

        const std::string text = readLog(path);
        EXPECT_THAT(text, ::testing::StartsWith("(earlier lines left out: this log is kept under " +
                                                std::to_string(bound) + " bytes)\n"));
        EXPECT_THAT(text, ::testing::EndsWith("y...\nthe last line\n"));
        EXPECT_THAT(text, ::testing::HasSubstr("\nline " + std::to_string(number - 1) + " "));
        // Whole lines, in the order written, from the left-out mark on.
        std::istringstream in(text);
        std::string line;
        std::getline(in, line);
        int previous = -1;
        while (std::getline(in, line) && line.starts_with("line ")) {
            const int current = std::stoi(line.substr(5));
            if (previous >= 0) {
                EXPECT_EQ(current, previous + 1);
            }
            EXPECT_EQ(line.size(), 5 + std::to_string(current).size() + 1 + current % 97) << line;
            previous = current;
        }
        // At least a third of the bound stays readable after the cut.
        EXPECT_GT(text.size(), bound / 3);
    }
}

TEST(DiagnosticLog, AddressCredentialsNeverReachTheLog) {
    struct Case {
        const char* text;
        const char* logged;
    };
    const Case cases[] = {
        {"proxy http://user:secret@127.0.0.1:3128/", "proxy http://***@127.0.0.1:3128/"},
        {"https://user@mirror.example/file.exe", "https://***@mirror.example/file.exe"},
        // A password with an unescaped "/" or "@" is still left out whole.
        {"http://u:pa/ss@w@host:80/x and http://plain/y", "http://***@host:80/x and http://plain/y"},
        {"\"servers\":[\"http://a:b@one/\",\"http://two/\"]",
         "\"servers\":[\"http://***@one/\",\"http://two/\"]"},
        {"no address here: user:secret@host", "no address here: user:secret@host"},
        {"http://host/path", "http://host/path"},
        {"://@", "://***@"},
    };
    for (const Case& c : cases) EXPECT_EQ(withoutAddressCredentials(c.text), c.logged) << c.text;

    test::TempDir dir;
    const auto path = dir / "credentials.log";
    ASSERT_TRUE(DiagnosticLog::instance().openForSupport(wide(path)));
    logLine("distribution request: download error %d: %s", 7,
            "Failed to connect to http://me:hunter2@proxy:8080");
    EXPECT_EQ(readLog(path),
              "distribution request: download error 7: Failed to connect to http://***@proxy:8080\n");
}

#ifndef _WIN32
// Others who share the temporary folder know the name: what they put there
// is never written through.
TEST(DiagnosticLog, SupportLogIsANewFileOfTheUsersOwn) {
    DiagnosticLog& log = DiagnosticLog::instance();
    test::TempDir dir;
    const auto path = dir / "veltrano-product.log";
    const auto target = dir / "someone-elses-file";
    test::writeFile(target, "keep me");

    // A link at the name is removed, never followed.
    std::filesystem::create_symlink(target, path);
    ASSERT_TRUE(log.openForSupport(wide(path)));
    log.writeLine("a line");
    EXPECT_EQ(test::readFile(target), "keep me");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(test::readFile(path), "a line\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A name that cannot be made a file leaves the log as it was.
    const auto folder = dir / "a-folder";
    std::filesystem::create_directory(folder);
    EXPECT_FALSE(log.openForSupport(wide(folder)));
    EXPECT_FALSE(log.openForSupport(wide(dir / "missing" / "veltrano-product.log")));
    EXPECT_FALSE(log.openForSupport(u""));
    log.writeLine("still the same file");
    EXPECT_EQ(test::readFile(path), "a line\nstill the same file\n");
}
#endif

}  // namespace
}  // namespace veltrano

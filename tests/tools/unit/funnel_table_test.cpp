// What veltrano-report makes of access-log lines: which it can read, what
// each counts as, and the rows it prints.
#include "report/funnel_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>

#include "report/access_line.h"
#include "report/log_lines.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::SizeIs;

std::string distributionLine(const std::string& day, const std::string& partner, const std::string& product,
                             const std::string& userAgent = kInstallerUserAgent) {
    return R"({"time":")" + day +
           R"(T10:00:00+00:00","client":"10.0.0.1","method":"GET","path":"/program_downloader.php","query":{"run":"","partner":"","product":"","vid":"","version":"","outcome":"","code":"","bytes":"","resumed":"","proxy":"","mirror":"","ms":"","ms_download":""},"status":200,"bytes":900,"partnerId":")" +
           partner + R"(","product":")" + product + R"(","user_agent":")" + userAgent + "\"}";
}

std::string reportLine(const std::string& day, const std::string& partner, const std::string& product,
                       const std::string& outcome, int msDownload = 0, bool resumed = false) {
    return R"({"time":")" + day +
           R"(T10:00:05+00:00","client":"10.0.0.1","method":"GET","path":"/report","query":{"run":"0123456789abcdef0123456789abcdef","partner":")" +
           partner + R"(","product":")" + product + R"(","vid":"7","version":"2.0","outcome":")" + outcome +
           R"(","code":"0","bytes":"10","resumed":")" + (resumed ? "1" : "0") +
           R"(","proxy":"0","mirror":"1","ms":"9000","ms_download":")" + std::to_string(msDownload) +
           R"("},"status":204,"bytes":0,"partnerId":"","product":"","user_agent":"Veltrano Downloader"})";
}

TEST(AccessLine, ReadsBothServersLinesAndRefusesOthers) {
    const std::optional<AccessLine> report =
        readAccessLine(reportLine("2027-01-04", "p%C3%A9%20x", "vs", "launched"));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->day, "2027-01-04");
    EXPECT_EQ(report->path, "/report");
    EXPECT_EQ(report->partner, "p\xC3\xA9 x");  // decoded
    EXPECT_EQ(report->outcome, "launched");
    EXPECT_EQ(report->status, 204);
    // nginx's escape=json writes \xHH-free escapes of its own; unknown keys are skipped.
    const std::optional<AccessLine> escaped = readAccessLine(
        R"({"time":"2027-01-05T00:00:00+01:00","extra":true,"method":"GET","path":"/distr/info","status":304,)"
        R"("user_agent":"a \"quoted\" \u00e9 agent","partnerId":"p\\1","product":"orveknavigator"})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->userAgent, "a \"quoted\" \xC3\xA9 agent");
    EXPECT_EQ(escaped->partnerId, "p\\1");
    EXPECT_EQ(escaped->day, "2027-01-05");

    for (const char* bad :
         {"", "not json", "{", R"({"time":"yesterday","path":"/","status":200})",
          R"({"time":"2027-01-04T1","path":"/"})", R"({"time":"2027-01-04T1","path":"/","status":2.5})",
          R"({"time":"2027-01-04T1","path":"/","status":200} trailing)",
          R"({"time":"2027-01-04T1","path":"/","status":200,"query":"x"})",
          R"({"time":"2027-01-04T1","path":"/\u12","status":200})"}) {
        EXPECT_FALSE(readAccessLine(bad)) << bad;
    }
}

TEST(FunnelCounter, CountsStartsAndEndingsPerDayPartnerAndProduct) {
    FunnelCounter counter({});
    const std::vector<std::string> lines = {
        distributionLine("2027-01-04", "p100", "vs"),
        distributionLine("2027-01-04", "p100", "vs"),
        distributionLine("2027-01-04", "p100", "vs"),
        distributionLine("2027-01-04", "p100", "vs"),
        distributionLine("2027-01-04", "p100", "vs", "veltrano-check"),  // monitoring: not a run
        distributionLine("2027-01-04", "p100", "vs", "Mozilla/5.0"),
        reportLine("2027-01-04", "p100", "vs", "launched", 3000),
        reportLine("2027-01-04", "p100", "vs", "launched", 1000, true),
        reportLine("2027-01-04", "p100", "vs", "download-failed", 500),
        // Its distribution request never reached the server: no start to match.
        reportLine("2027-01-04", "p100", "vs", "download-error"),
        reportLine("2027-01-04", "p100", "vs", "another-run"),
        distributionLine("2027-01-05", "p200", "dm"),
        reportLine("2027-01-05", "p200", "dm", "stopped", 200),
    };
    for (const std::string& line : lines) counter.add(*readAccessLine(line));
    const std::vector<FunnelRow> rows = counter.rows();
    ASSERT_THAT(rows, SizeIs(2));
    const FunnelRow& first = rows[0];
    EXPECT_EQ(first.day, "2027-01-04");
    EXPECT_EQ(first.partner, "p100");
    EXPECT_EQ(first.product, "vs");
    EXPECT_EQ(first.started, 4);
    EXPECT_EQ(first.launched, 2);
    EXPECT_EQ(first.failed, 2);
    EXPECT_EQ(first.stopped, 0);
    EXPECT_EQ(first.anotherRun, 1);
    // Four started, three of them reported (the download-error run was not among them).
    EXPECT_EQ(first.unreported, 1);
    EXPECT_THAT(first.failures, ElementsAre(Pair("download-error", 1), Pair("download-failed", 1)));
    EXPECT_EQ(first.medianDownloadMs, 2000);
    ASSERT_TRUE(first.resumedShare);
    EXPECT_NEAR(*first.resumedShare, 1.0 / 3.0, 1e-9);
    EXPECT_EQ(rows[1].stopped, 1);
    EXPECT_EQ(rows[1].unreported, 0);
    EXPECT_FALSE(rows[1].medianDownloadMs);

    FunnelCounter oneDay({.since = "2027-01-05", .until = "2027-01-05"});
    for (const std::string& line : lines) oneDay.add(*readAccessLine(line));
    ASSERT_THAT(oneDay.rows(), SizeIs(1));
    EXPECT_EQ(oneDay.rows()[0].partner, "p200");
}

TEST(FunnelCounter, PrintsJsonAndCsvRows) {
    FunnelRow row;
    row.day = "2027-01-04";
    row.partner = "p,\"1\"";
    row.product = "vs";
    row.started = 5;
    row.launched = 3;
    row.failed = 1;
    row.failures = {{"server-error", 1}};
    row.unreported = 1;
    row.medianDownloadMs = 1500;
    row.resumedShare = 0.25;
    std::ostringstream json, csv;
    writeJsonRows({row}, json);
    writeCsvRows({row}, csv);
    EXPECT_EQ(
        json.str(),
        "[\n "
        "{\"day\":\"2027-01-04\",\"partner\":\"p,\\\"1\\\"\",\"product\":\"vs\",\"started\":5,\"launched\":3,"
        "\"failed\":1,\"stopped\":0,\"unreported\":1,\"failures\":{\"server-error\":1},\"another_run\":0,"
        "\"median_download_ms\":1500,\"resumed_share\":0.250}\n]\n");
    EXPECT_EQ(csv.str(),
              "day,partner,product,started,launched,failed,stopped,unreported,failures,another_run,"
              "median_download_ms,resumed_share\n"
              "2027-01-04,\"p,\"\"1\"\"\",vs,5,3,1,0,1,server-error=1,0,1500,0.250\n");
    std::ostringstream none;
    writeJsonRows({}, none);
    EXPECT_EQ(none.str(), "[]\n");

    // Anyone can send a report: a partner a spreadsheet would take for a
    // formula stays text in the CSV (the JSON keeps it as sent).
    for (const char* formula : {"=HYPERLINK(\"x\")", "+1", "-1", "@SUM(A1)"}) {
        SCOPED_TRACE(formula);
        row.partner = formula;
        std::ostringstream out;
        writeCsvRows({row}, out);
        const std::string second = out.str().substr(out.str().find('\n') + 1);
        const std::string partnerField = second.substr(second.find(',') + 1);
        EXPECT_TRUE(partnerField.starts_with("'") || partnerField.starts_with("\"'")) << partnerField;
    }
}

TEST(LogLines, ReadsPlainAndGzipLogsAndNamesWhatItCannotRead) {
    test::TempDir folder;
    const std::string text = "one\ntwo\n\nbad\n" + std::string(kMaxLogLine + 1, 'x') + "\nlast";
    test::writeFile(folder / "a.log", text);
    gzFile out = gzopen((folder / "b.log.gz").c_str(), "wb");
    ASSERT_TRUE(out);
    gzwrite(out, text.data(), static_cast<unsigned>(text.size()));
    gzclose(out);
    // A compressed log cut short: what came before the cut still counts.
    const std::string whole = test::readFile(folder / "b.log.gz");
    test::writeFile(folder / "c.log.gz", whole.substr(0, whole.size() - 12));

    std::vector<std::string> seen;
    LineProblems problems;
    readLogLines(
        {(folder / "a.log").string(), (folder / "b.log.gz").string()},
        [&](std::string_view line) {
            seen.emplace_back(line);
            return line != "bad";
        },
        problems);
    EXPECT_THAT(seen, ElementsAre("one", "two", "bad", "last", "one", "two", "bad", "last"));
    EXPECT_EQ(problems.count, 4);
    EXPECT_THAT(problems.warning(), HasSubstr("4 lines could not be read"));
    EXPECT_THAT(problems.warning(), HasSubstr("a.log:4, " + (folder / "a.log").string() + ":5"));

    LineProblems cut;
    readLogLines(
        {(folder / "c.log.gz").string()}, [](std::string_view) { return true; }, cut);
    EXPECT_GE(cut.count, 1);
    EXPECT_THROW(readLogLines(
                     {(folder / "missing.log").string()}, [](std::string_view) { return true; }, cut),
                 std::runtime_error);
}

}  // namespace
}  // namespace veltrano::tools

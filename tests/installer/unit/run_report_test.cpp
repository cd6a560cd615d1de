// A run's report as it goes on the wire, and the reports kept for a later
// run: their bounds, and that nothing but a report is ever sent from them.
#include "exchange/run_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "exchange/pending_reports.h"
#include "support/text.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

RunReport sampleReport() {
    RunReport report;
    report.run = "0123456789abcdef0123456789abcdef";
    report.partner = "p100";
    report.product = "vs";
    report.vid = "7";
    report.version = "2.0";
    report.outcome = kOutcomeServerError;
    report.code = 404;
    report.bytes = 123456;
    report.resumed = true;
    report.proxy = false;
    report.mirror = 2;
    report.ms = 3100;
    report.msDownload = 2900;
    return report;
}

TEST(RunReport, QueryNamesEveryFieldInOrder) {
    EXPECT_EQ(
        runReportQuery(sampleReport()),
        "run=0123456789abcdef0123456789abcdef&partner=p100&product=vs&vid=7&version=2.0"
        "&outcome=server-error&code=404&bytes=123456&resumed=1&proxy=0&mirror=2&ms=3100&ms_download=2900");
}

TEST(RunReport, FreeTextsAreEncodedAndCutToTheBound) {
    RunReport report = sampleReport();
    report.partner = "a&b=c d/\xC3\xA9";
    report.version = "1.0+beta";
    const std::string query = runReportQuery(report);
    EXPECT_THAT(query, HasSubstr("&partner=a%26b%3Dc%20d%2F%C3%A9&"));
    EXPECT_THAT(query, HasSubstr("&version=1.0%2Bbeta&"));
    EXPECT_TRUE(isRunReportQuery(query)) << query;

    // A tag stamped with huge values still makes one bounded, readable report,
    // and the numbers survive whole.
    report.partner = std::string(5000, '%');
    report.vid = std::string(5000, 'v');
    const std::string cut = runReportQuery(report);
    EXPECT_LE(cut.size(), kMaxRunReportQuery);
    EXPECT_TRUE(isRunReportQuery(cut)) << cut;
    EXPECT_THAT(cut, HasSubstr("&ms_download=2900"));
    EXPECT_THAT(cut, HasSubstr("&outcome=server-error&"));
}

TEST(RunReport, OnlyAQueryOfTheReportsOwnShapeCountsAsOne) {
    const std::string good = runReportQuery(sampleReport());
    const struct {
        const char* label;
        std::string query;
        bool accepted;
    } cases[] = {
        {"as made", good, true},
        {"empty", "", false},
        {"a field missing", good.substr(0, good.find("&ms_download")), false},
        {"a field more", good + "&x=1", false},
        {"fields out of order", "partner=p&run=" + std::string(32, 'a') + good.substr(good.find("&product")),
         false},
        {"a short run", "run=abc" + good.substr(good.find("&partner")), false},
        {"a bad escape", "run=" + std::string(32, 'a') + "&partner=%4" + good.substr(good.find("&product")),
         false},
        {"a character that needs escaping",
         "run=" + std::string(32, 'a') + "&partner=a b" + good.substr(good.find("&product")), false},
        {"a line break", good + "\n", false},
        {"too long",
         "run=" + std::string(32, 'a') + "&partner=" + std::string(2000, 'p') +
             good.substr(good.find("&product")),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(isRunReportQuery(c.query), c.accepted) << c.label;
}

TEST(RunReport, RunIdsAreRandomHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = newRunId();
        EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(RunReport, GoesToTheDistributionHostOfTheProductWithTheReportPath) {
    BuildSettings settings{"catalogue.test:8080", "browser.test", "http://probe.test/", "https"};
    EXPECT_EQ(runReportAddress(ProductCatalogue(u"vs"), settings), "");
    settings.reportPath = "/report";
    EXPECT_EQ(runReportAddress(ProductCatalogue(u"vs"), settings), "https://catalogue.test:8080/report");
    EXPECT_EQ(runReportAddress(ProductCatalogue(u"orveknavigator"), settings), "https://browser.test/report");
}

class PendingReportsTest : public ::testing::Test {
protected:
    std::string runId(int i) const {
        std::string id = "0123456789abcdef0123456789abcde0";
        id.back() = "0123456789abcdef"[i % 16];
        return id;
    }
    std::string queryOf(const std::string& run) const {
        RunReport report = sampleReport();
        report.run = run;
        return runReportQuery(report);
    }

    test::TempDir folder;
    PendingReports store{utf8ToUtf16(folder.path().string() + "/"), u"veltrano_sweeper"};
};

TEST_F(PendingReportsTest, KeepsAFewReportsForTheUserAloneAndForgetsThemOnceSent) {
    for (size_t i = 0; i < PendingReports::kMaxKept; ++i)
        ASSERT_TRUE(store.keep(runId(int(i)), queryOf(runId(int(i)))));
    // Bounded: one more is not kept.
    EXPECT_FALSE(store.keep(runId(9), queryOf(runId(9))));
    const std::vector<PendingReports::Kept> kept = store.kept();
    ASSERT_THAT(kept, SizeIs(PendingReports::kMaxKept));
    for (const PendingReports::Kept& report : kept) {
        EXPECT_TRUE(isRunReportQuery(report.query));
        struct stat info {};
        ASSERT_EQ(::stat(fs::path(report.path).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // Another product's store does not see them.
    const PendingReports other(utf8ToUtf16(folder.path().string() + "/"), u"veltrano_disk_master");
    EXPECT_THAT(other.kept(), SizeIs(0));

    for (const PendingReports::Kept& report : kept) store.remove(report);
    EXPECT_THAT(store.kept(), SizeIs(0));
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST_F(PendingReportsTest, RefusesWhatIsNoReportAndDropsATornFile) {
    EXPECT_FALSE(store.keep("not-a-run", queryOf(runId(0))));
    EXPECT_FALSE(store.keep(runId(0), "run=x&whatever"));
    EXPECT_TRUE(fs::is_empty(folder.path()));

    // A file at a report's name that holds no report is removed, not sent;
    // files of other names are left alone.
    test::writeFile(folder.path() / ("veltrano_sweeper_report_" + runId(1) + ".txt"), "GET /etc/passwd");
    test::writeFile(folder.path() / "veltrano_sweeper_report_notes.txt", "mine");
    EXPECT_THAT(store.kept(), SizeIs(0));
    EXPECT_FALSE(fs::exists(folder.path() / ("veltrano_sweeper_report_" + runId(1) + ".txt")));
    EXPECT_TRUE(fs::exists(folder.path() / "veltrano_sweeper_report_notes.txt"));
}

TEST_F(PendingReportsTest, NeverFollowsALinkAtAReportsName) {
    const fs::path target = folder.path() / "elsewhere.txt";
    test::writeFile(target, queryOf(runId(2)));
    fs::create_symlink(target, folder.path() / ("veltrano_sweeper_report_" + runId(2) + ".txt"));
    EXPECT_THAT(store.kept(), SizeIs(0));
    EXPECT_FALSE(store.keep(runId(2), queryOf(runId(2))));
    EXPECT_EQ(test::readFile(target), queryOf(runId(2)));
}

}  // namespace
}  // namespace veltrano

// veltrano-report's page as a browser shows it: headless Chromium from
// Debian renders the page veltrano-report wrote from a log, and the test
// reads what it rendered (the table's numbers from the DOM, the chart's
// colours from a screenshot). The page loads nothing and runs no script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/process/program.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const char kChromium[] = "/usr/bin/chromium";

std::string started(const std::string& day, const std::string& partner) {
    return R"({"time":")" + day +
           R"(T08:00:00+00:00","client":"10.0.0.1","method":"GET","path":"/program_downloader.php","status":200,"bytes":900,"partnerId":")" +
           partner + R"(","product":"vs","user_agent":"Veltrano Downloader"})" + "\n";
}

std::string ended(const std::string& day, const std::string& partner, const std::string& outcome) {
    return R"({"time":")" + day +
           R"(T08:00:09+00:00","client":"10.0.0.1","method":"GET","path":"/report","query":{"partner":")" +
           partner + R"(","product":"vs","outcome":")" + outcome +
           R"(","resumed":"0","ms_download":"4000"},"status":204,"bytes":0,"user_agent":"Veltrano Downloader"})" +
           "\n";
}

// Chromium headless, alone with a new profile and nothing that reaches out.
test::ProgramResult chromium(const fs::path& profile, std::vector<std::string> arguments) {
    std::vector<std::string> all = {"--headless",
                                    "--disable-gpu",
                                    "--no-first-run",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-sync",
                                    "--user-data-dir=" + profile.string()};
    // Its sandbox refuses to run as root; anyone else keeps it.
    if (::geteuid() == 0) all.push_back("--no-sandbox");
    all.insert(all.end(), arguments.begin(), arguments.end());
    return test::runProgram(kChromium, {.arguments = all, .environment = {{"HOME", profile.string()}}},
                            std::chrono::seconds(60));
}

TEST(ReportPage, ChromiumRendersTheFunnelTheChartAndTheTable) {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "needs Debian's chromium (scripts/install-deps)";
    test::TempDir work;
    std::string log;
    for (int i = 0; i < 5; ++i) log += started("2027-01-04", "p100");
    for (int i = 0; i < 3; ++i) log += ended("2027-01-04", "p100", "launched");
    log += ended("2027-01-04", "p100", "server-error");
    log += started("2027-01-05", "p<b>200</b>");
    log += ended("2027-01-05", "p<b>200</b>", "download-failed");
    test::writeFile(work / "access.log", log);
    const fs::path page = work / "report.html";
    const test::ProgramResult report =
        test::runProgram(test::toolPath("veltrano-report"),
                         {.arguments = {"--html", page.string(), (work / "access.log").string()}});
    ASSERT_EQ(report.exitCode, 0) << report.err;

    const std::string url = "file://" + page.string();
    const test::ProgramResult dom = chromium(work / "profile-dom", {"--dump-dom", url});
    ASSERT_EQ(dom.exitCode, 0) << dom.err;
    const std::string& html = dom.out;
    // The table: each row's cells as the browser parsed them.
    EXPECT_THAT(html, HasSubstr("<td class=\"text\">2027-01-04</td><td class=\"text\">p100</td>"
                                "<td class=\"text\">vs</td><td>5</td><td>3</td><td>1</td><td>0</td><td>1</td>"
                                "<td>4000</td><td>0%</td><td class=\"text\">server-error 1</td>"));
    // A partner's text is text, never markup.
    EXPECT_THAT(html, HasSubstr("<td class=\"text\">p&lt;b&gt;200&lt;/b&gt;</td>"));
    EXPECT_THAT(html, Not(HasSubstr("<b>200</b>")));
    // The chart: one bar per day and cause, the funnel per partner.
    const std::regex bar("<rect class=\"bar\"");
    EXPECT_EQ(std::distance(std::sregex_iterator(html.begin(), html.end(), bar), std::sregex_iterator()), 2);
    EXPECT_THAT(html, HasSubstr("<h3>p100</h3>"));
    EXPECT_THAT(html, Not(HasSubstr("<script")));

    // Drawn: the second cause's colour is the chart's alone.
    const fs::path shot = work / "report.png";
    const test::ProgramResult screenshot =
        chromium(work / "profile-shot", {"--screenshot=" + shot.string(), "--window-size=1000,1400", url});
    ASSERT_EQ(screenshot.exitCode, 0) << screenshot.err;
    ASSERT_TRUE(fs::exists(shot)) << screenshot.err;
    const test::ProgramResult colours = test::runProgram(
        "/usr/bin/convert", {.arguments = {shot.string(), "-format", "%c", "histogram:info:-"}});
    ASSERT_EQ(colours.exitCode, 0) << colours.err;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(colours.out, found, std::regex("(\\d+): \\(255,127,14\\)"))) << colours.out;
    // A bar of 28 pixels' width and about half the chart's height.
    EXPECT_GT(std::stoi(found[1]), 1000);
    ASSERT_TRUE(std::regex_search(colours.out, found, std::regex("(\\d+): \\(214,39,40\\)"))) << colours.out;
    EXPECT_GT(std::stoi(found[1]), 1000);
}

}  // namespace
}  // namespace veltrano

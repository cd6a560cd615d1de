// The publisher tools' command lines as a user meets them: --help,
// --version, a usage error as one line with a hint (and the exit status of
// each tool), and the man pages help2man makes from --help, with every form
// of the command in the SYNOPSIS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/process/program.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The project's version, as configured.
std::string projectVersion() {
    // Reads the version from the build tree's CMake cache, so the tests follow the project without
    // a number of their own to update. A cache that does not open, or has no such entry, ends the
    // loop at once or at its end and gives an empty string; callers that need a real version have
    // to check for that.
    std::ifstream cache(fs::path(VELTRANO_BINARY_DIR) / "CMakeCache.txt");
    const std::string key = "CMAKE_PROJECT_VERSION:STATIC=";
    for (std::string line; std::getline(cache, line);) {
        // The value is whatever follows the equals sign: a line ending in "STATIC=1.4.0" gives
        // "1.4.0".
        if (line.starts_with(key)) return line.substr(key.size());
    }
    return "";
}

// One row per tool under test. The help test and the man page test both walk these rows, so a new
// row is covered by both.
struct Tool {
    const char* name;
    // Must change together with the tool's usage text: the man page test counts the forms in the
    // SYNOPSIS and compares for equality, so a form added to or dropped from --help fails there
    // until this number follows.
    int usageForms;  // lines of its usage, one per form of the command
};

const Tool kTools[] = {{"veltrano-tag", 3},
                       {"veltrano-publish", 8},
                       {"veltrano-serve", 1},
                       {"veltrano-check", 2},
                       {"veltrano-report", 1}};

// Runs a tool to its end without a terminal or changed environment. Standard output and standard
// error come back apart, which lets the tests require that one of them is empty.
test::ProgramResult run(const std::string& tool, std::vector<std::string> args) {
    return test::runProgram(test::toolPath(tool), {.arguments = std::move(args)});
}

TEST(ToolsCommandLine, HelpAndVersionOnStandardOutput) {
    const std::string version = projectVersion();
    // With an empty version the comparison below would expect the tool's name and a bare space, so
    // the test stops here with a clearer failure.
    ASSERT_THAT(version, Not(IsEmpty()));
    for (const Tool& tool : kTools) {
        SCOPED_TRACE(tool.name);
        for (const char* option : {"--help", "-h"}) {
            const test::ProgramResult help = run(tool.name, {option});
            EXPECT_EQ(help.exitCode, 0);
            // The space after the name is part of the check: it makes the name end there, so a
            // longer name beginning the same way does not pass.
            EXPECT_THAT(help.out, StartsWith(std::string("Usage: ") + tool.name + " "));
            EXPECT_THAT(help.out, HasSubstr("--version"));
            EXPECT_EQ(help.err, "");
        }
        const test::ProgramResult shown = run(tool.name, {"--version"});
        EXPECT_EQ(shown.exitCode, 0);
        EXPECT_EQ(shown.out, std::string(tool.name) + " " + version + "\n");
        EXPECT_EQ(shown.err, "");
    }
}

TEST(ToolsCommandLine, AUsageErrorIsOneLineAndAHint) {
    // Each case holds the arguments, the exit status and the text between the tool's name and the
    // hint. The cases for veltrano-tag and veltrano-publish include subcommands, whose errors take
    // the same shape as those of the plain command.
    const struct {
        const char* tool;
        std::vector<std::string> args;
        int exitCode;
        std::string problem;
    } cases[] = {
        {"veltrano-tag", {"--bogus"}, 2, "unknown option --bogus"},
        {"veltrano-tag", {}, 2, "no command given"},
        {"veltrano-tag", {"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {"veltrano-tag",
         {"stamp", "only-one"},
         2,
         "stamp needs INSTALLER, OUTPUT and at least one NAME=VALUE"},
        {"veltrano-tag", {"stamp", "--base", "x", "a", "b", "vid=1"}, 2, "--base goes with batch"},
        {"veltrano-publish", {"--bogus"}, 2, "unknown option --bogus"},
        {"veltrano-publish", {}, 2, "--installer is required"},
        // --version takes the reply's version when more is given.
        {"veltrano-publish", {"--installer", "x", "--version"}, 2, "--version needs a value"},
        {"veltrano-publish", {"keygen"}, 2, "keygen needs --secret-key FILE"},
        {"veltrano-publish", {"verify", "--reply", "r.json", "--key"}, 2, "--key needs a value"},
        {"veltrano-serve", {"--bogus"}, 2, "unknown option --bogus"},
        {"veltrano-serve",
         {"--root", "/", "--port", "70000"},
         2,
         "--port needs a whole number from 0 to 65535, not \"70000\""},
        {"veltrano-check", {"--bogus"}, 2, "unknown option --bogus"},
        {"veltrano-check",
         {"--reply", "x.json", "--timeout", "0"},
         2,
         "--timeout needs a whole number from 1 to 3600, not \"0\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + ::testing::PrintToString(c.args));
        const test::ProgramResult result = run(c.tool, c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.out, "");
        // Compared whole, so an extra line or a different hint fails. For the first case the
        // expected text is "veltrano-tag: unknown option --bogus", a line break, "Try
        // 'veltrano-tag --help'." and a final line break.
        EXPECT_EQ(result.err, std::string(c.tool) + ": " + c.problem + "\nTry '" + c.tool + " --help'.\n");
    }
}

// The sections of a man page's source, by name: the lines after ".SH NAME".
std::map<std::string, std::string> manSections(const std::string& roff) {
    // Lines before the first heading are dropped, because no section is current yet. A heading
    // with no lines after it leaves no entry, so a section that is found has at least one line.
    // Two headings of the same name would share one entry.
    std::map<std::string, std::string> sections;
    std::string current;
    std::istringstream in(roff);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(".SH ")) {
            // Four characters skip ".SH ". The quotes go because a heading may be written with or
            // without them: both forms of SEE ALSO give the same key.
            current = line.substr(4);
            std::erase(current, '"');
            continue;
        }
        if (!current.empty()) sections[current] += line + "\n";
    }
    return sections;
}

TEST(ToolsCommandLine, ManPagesShowEveryFormOfTheCommandInTheirSynopsis) {
    const fs::path folder = fs::path(VELTRANO_BINARY_DIR) / "tools" / "man";
    // Skips only when there is neither a folder of pages nor the program to make them. If one of
    // the two is there, the pages are expected, and a page that cannot be unpacked fails the test.
    if (!fs::exists(folder) && !fs::exists("/usr/bin/help2man")) GTEST_SKIP() << "no help2man: no man pages";
    for (const Tool& tool : kTools) {
        SCOPED_TRACE(tool.name);
        const test::ProgramResult page = test::runProgram(
            "/usr/bin/gzip", {.arguments = {"-dc", (folder / (std::string(tool.name) + ".1.gz")).string()}});
        ASSERT_EQ(page.exitCode, 0) << page.err;
        EXPECT_THAT(page.out, HasSubstr("\"" + std::string(tool.name) + " " + projectVersion() + "\""));
        const std::map<std::string, std::string> sections = manSections(page.out);
        // Checked before the calls of at() below, which would throw for an absent section instead
        // of showing the page.
        ASSERT_TRUE(sections.contains("NAME") && sections.contains("SYNOPSIS") &&
                    sections.contains("DESCRIPTION"))
            << page.out;
        const std::string& synopsis = sections.at("SYNOPSIS");
        // With multiline, the anchors hold at each line, so a form counts when its line is exactly
        // ".B" and the tool's name. For veltrano-publish that must happen eight times. A mention
        // of the name inside a longer line is not counted.
        const std::regex form("^\\.B " + std::string(tool.name) + "$", std::regex::multiline);
        EXPECT_EQ(std::distance(std::sregex_iterator(synopsis.begin(), synopsis.end(), form),
                                std::sregex_iterator()),
                  tool.usageForms)
            << synopsis;
        // Nothing of the usage is left over for the description.
        EXPECT_THAT(sections.at("DESCRIPTION"), Not(HasSubstr("Usage")));
        EXPECT_THAT(sections.at("DESCRIPTION"), Not(HasSubstr("or:")));
        EXPECT_TRUE(sections.contains("OPTIONS")) << page.out;
    }
}

}  // namespace
}  // namespace veltrano

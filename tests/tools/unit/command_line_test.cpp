// The command line all publisher tools share: how arguments are read against
// a command's options, numbers, --help and --version, and what a usage error
// looks like; and the product codes the tools take from the catalogue.

#include "common/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/product_catalogue.h"
#include "common/printable.h"
#include "common/product_codes.h"
#include "support/text.h"

namespace veltrano::tools {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;

// The table needs three kinds of option: --host takes a value and may stand once, --key takes a
// value and its third field lets it repeat, and --json takes no value.
constexpr OptionSpec kOptions[] = {{"--host", true}, {"--key", true, true}, {"--json"}};
// As veltrano-publish: --version takes the reply's version text.
constexpr OptionSpec kOptionsWithVersion[] = {{"--version", true}, {"--json"}};

// What parseArguments made of a command line, in one comparable text: each
// option as name=value, then the positional arguments; or what it threw.
std::string parsed(std::vector<std::string> args, std::span<const OptionSpec> options = kOptions,
                   bool positionalAllowed = true) {
    try {
        const Arguments arguments = parseArguments(args, options, positionalAllowed);
        std::string out;
        // Options come out in the order of the option list, not of the command line, and before
        // the positional arguments: file --json other reads as "--json= [file] [other] ". An
        // option without a value counts as one empty value, hence "--json= ". Each entry ends in a
        // blank, so the expected texts do too.
        for (const OptionSpec& option : options) {
            for (const std::string& value : arguments.values(option.name)) {
                out += std::string(option.name) + "=" + value + " ";
            }
        }
        for (const std::string& positional : arguments.positional()) out += "[" + positional + "] ";
        return out;
    } catch (const UsageError& e) {
        return "usage error: "s + e.what();
    } catch (const HelpRequest&) {
        return "help";
    } catch (const VersionRequest&) {
        return "version";
    }
}

TEST(ParseArguments, TableOfCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string result;
    };
    // Arguments are read from left to right and the first one that ends the parse decides: --bogus
    // before --help is a usage error, while --help after a complete --host a is help. An option
    // that takes a value swallows the next argument whatever it looks like, and only the first
    // "--" ends the options; a second one is positional.
    const Case cases[] = {
        {{}, ""},
        {{"--host", "a:1", "--json"}, "--host=a:1 --json= "},
        {{"--host=a:1"}, "--host=a:1 "},
        {{"--host="}, "--host= "},
        {{"--key=abc=="}, "--key=abc== "},  // base64 keys end in '='
        {{"--key", "a", "--key", "b"}, "--key=a --key=b "},
        {{"--host", "--json"}, "--host=--json "},  // a value may look like an option
        {{"file", "--json", "other"}, "--json= [file] [other] "},
        {{"-", "-x", "name=value"}, "[-] [-x] [name=value] "},
        {{"--json", "--", "--host", "--"}, "--json= [--host] [--] "},
        {{"--host"}, "usage error: --host needs a value"},
        {{"--json=yes"}, "usage error: --json takes no value"},
        {{"--host", "a", "--host", "b"}, "usage error: --host is given twice"},
        {{"--json", "--json"}, "usage error: --json is given twice"},
        {{"--bogus"}, "usage error: unknown option --bogus"},
        {{"--bogus=1"}, "usage error: unknown option --bogus"},
        {{"--bo\ngus"}, "usage error: unknown option --bo?gus"},
        {{"--help"}, "help"},
        {{"-h"}, "help"},
        {{"--host", "a", "--help"}, "help"},
        {{"--version"}, "version"},
        {{"file", "--version"}, "version"},
        {{"--", "--help"}, "[--help] "},
        {{"--bogus", "--help"}, "usage error: unknown option --bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(parsed(c.args), c.result);
    }
    // With positional arguments turned off, "--" opens no way around it: what follows is
    // positional, so even the known name --json is refused there.
    EXPECT_EQ(parsed({"file"}, kOptions, false), "usage error: unexpected argument \"file\"");
    EXPECT_EQ(parsed({"--", "--json"}, kOptions, false), "usage error: unexpected argument \"--json\"");
}

// Once a command declares --version itself, only a command line of that single argument asks for
// the program's version. Next to anything else it is an ordinary option with a value: after --json
// it lacks one, and in front of --help it takes "--help" as its value instead of showing the help.
TEST(ParseArguments, AVersionOptionOfTheCommandShowsTheProgramsVersionOnlyAlone) {
    EXPECT_EQ(parsed({"--version"}, kOptionsWithVersion), "version");
    EXPECT_EQ(parsed({"--version", "2.0"}, kOptionsWithVersion), "--version=2.0 ");
    EXPECT_EQ(parsed({"--json", "--version"}, kOptionsWithVersion), "usage error: --version needs a value");
    EXPECT_EQ(parsed({"--version", "--help"}, kOptionsWithVersion), "--version=--help ");
}

TEST(ParseWholeNumber, TakesDecimalNumbersInTheRangeOnly) {
    // Both ends of the range belong to it; 0 and 65535 are taken here, and 65536 is refused below.
    EXPECT_EQ(parseWholeNumber("--port", "0", 0, 65535), 0);
    EXPECT_EQ(parseWholeNumber("--port", "65535", 0, 65535), 65535);
    EXPECT_EQ(parseWholeNumber("--block-size", "2147483647", 1, 2147483647), 2147483647);
    // A minus sign is fine where the range goes below zero, so "-1" in the list below fails for
    // the range 0 to 65535, not for its sign.
    EXPECT_EQ(parseWholeNumber("--n", "-3", -5, 5), -3);
    // The twenty nines do not fit in 64 bits, so an overflow must end as a refusal, not as a
    // wrapped number. The last text is a digit outside ASCII, which does not count as decimal
    // here.
    for (const char* text :
         {"", "65536", "-1", "+1", " 1", "1 ", "1k", "0x10", "1.0", "99999999999999999999", "١"}) {
        SCOPED_TRACE(text);
        try {
            parseWholeNumber("--port", text, 0, 65535);
            // ADD_FAILURE records the failure and goes on, so one text wrongly taken does not hide
            // the results of the rest.
            ADD_FAILURE() << "taken";
        } catch (const UsageError& e) {
            EXPECT_EQ(e.what(), "--port needs a whole number from 0 to 65535, not \""s + text + "\"");
        }
    }
}

struct ProgramRun {
    int status;
    std::string out, err;
};

// Runs the program with string streams in place of the real output and error streams, so a case
// can compare both texts whole and notice output that went to the wrong one.
ProgramRun runWith(const Program& program, std::vector<std::string> args, const ProgramBody& body) {
    std::ostringstream out, err;
    const int status = runProgram(program, args, body, out, err);
    return {status, out.str(), err.str()};
}

TEST(RunProgram, SaysWhatWentWrongOnOneLineWithAHint) {
    // The two numbers are the exit statuses for a usage error and for any other failure. They
    // differ from each other and from the body's 0 and 7, so a mix-up shows in the status.
    const Program program{"veltrano-test", "Usage: veltrano-test [--json]\nMore.\n", 2, 3};
    // The body parses its own arguments, so --help, --version and --bogus throw from inside it and
    // runProgram has to turn them into output and a status. Otherwise the first positional
    // argument picks how the body ends.
    auto body = [](const std::vector<std::string>& args) -> int {
        const Arguments parsed = parseArguments(args, kOptions, true);
        if (parsed.positional().empty()) return 0;
        const std::string& what = parsed.positional().front();
        if (what == "fail") throw std::runtime_error("cannot open x:\nno such file\x1b[2J");
        if (what == "usage") throw UsageError("no command given");
        if (what == "help") throw HelpRequest{};
        // Any other word returns a status that runProgram must hand on unchanged.
        return 7;
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // Help and version are successes and write to the output only. Usage errors add the hint line;
    // the runtime error has none, and its line end and escape byte each become one '?', leaving
    // "[2J" as harmless text.
    const Case cases[] = {
        {{}, 0, "", ""},
        {{"other"}, 7, "", ""},
        {{"--help"}, 0, "Usage: veltrano-test [--json]\nMore.\n", ""},
        {{"help"}, 0, "Usage: veltrano-test [--json]\nMore.\n", ""},
        {{"--version"}, 0, "veltrano-test " + std::string(toolsVersion()) + "\n", ""},
        {{"--bogus"}, 2, "", "veltrano-test: unknown option --bogus\nTry 'veltrano-test --help'.\n"},
        {{"usage"}, 2, "", "veltrano-test: no command given\nTry 'veltrano-test --help'.\n"},
        // Text from outside can neither break the line nor drive the terminal.
        {{"fail"}, 3, "", "veltrano-test: cannot open x:?no such file?[2J\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProgramRun run = runWith(program, c.args, body);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    // At least two numbers joined by dots: "1.2" would match, "1" would not.
    EXPECT_THAT(std::string(toolsVersion()), ::testing::MatchesRegex("[0-9]+(\\.[0-9]+)+"));
}

TEST(Printable, KeepsTextAndReplacesControlCharacters) {
    EXPECT_EQ(printable("Партнёр 🚀 a-z"), "Партнёр 🚀 a-z");
    // The literal is split because a hex escape runs on over every hex digit after it: "\x1be"
    // would be one escape, not an escape byte and an 'e'.
    EXPECT_EQ(printable("a\tb\nc\rd\x1b"
                        "e\x7f"),
              "a?b?c?d?e?");
    // This control character is two bytes in UTF-8 and must give one '?', so the replacement goes
    // by character, not by byte.
    EXPECT_EQ(printable("\xc2\x85next line"), "?next line");  // C1 control NEL
}

TEST(ProductCodes, AreTheCataloguesInItsOrder) {
    const std::vector<std::string> codes = productCodes();
    // An empty list would let both loops over the codes pass without checking anything.
    ASSERT_FALSE(codes.empty());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // The catalogue counts from 1 and the list from 0, so codes[0] has index 1. The list's
        // order therefore has to be the catalogue's.
        EXPECT_EQ(ProductCatalogue(utf8ToUtf16(codes[i])).index, i + 1) << codes[i];
    }
    ProductCatalogue past;
    // One past the last code must have no code; if the catalogue held a product the list leaves
    // out at its end, this is where it would show.
    past.index = static_cast<uint32_t>(codes.size() + 1);
    EXPECT_EQ(past.code(), u"");
    EXPECT_EQ(productCodeList(), "vs, dm, arp, ar, sv or orveknavigator");

    for (const std::string& known : codes) EXPECT_TRUE(isKnownProductCode(known)) << known;
    // Case matters, as in the tag; bytes a UTF-8 decoder would skip do too.
    for (const std::string& unknown : {""s, "VS"s, "v"s, "vss"s, "foo"s, "../vs"s, "v\xffs"s, "vs\0"s}) {
        // The last text keeps its NUL through the s suffix and is three bytes long, so a
        // comparison that stopped at the NUL would wrongly take it for "vs".
        EXPECT_FALSE(isKnownProductCode(unknown)) << unknown;
    }
}

}  // namespace
}  // namespace veltrano::tools

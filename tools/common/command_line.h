#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::tools {

// The command line of the publisher tools, the same for all four: GNU-style
// long options ("--name VALUE" or "--name=VALUE"), "--" before positional
// arguments that start with "--", --help and --version, and usage errors as
// one line with a hint to --help.

// A mistake in the arguments. runProgram prints it with the hint and ends
// with the program's usage status.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown (by parseArguments, or by a program for its own "help" command) to
// have runProgram print the usage or the version and end with status 0.
struct HelpRequest {};
struct VersionRequest {};

// An option a command takes.
struct OptionSpec {
    std::string_view name;    // "--host"
    bool takesValue = false;  // "--host HOST"; else a flag such as "--json"
    bool repeatable = false;  // may be given more than once (each value kept)
};

// A command line read against the options of its command.
class Arguments {
public:
    bool has(std::string_view name) const;
    // The value of an option that takes one; nothing when it was not given.
    std::optional<std::string> value(std::string_view name) const;
    // Every value of a repeatable option, in the order given.
    std::vector<std::string> values(std::string_view name) const;
    const std::vector<std::string>& positional() const { return positional_; }

private:
    friend Arguments parseArguments(std::span<const std::string>, std::span<const OptionSpec>, bool);
    std::vector<std::pair<std::string, std::string>> options_;  // name, value ("" for a flag)
    std::vector<std::string> positional_;
};

// Reads `args` (without the program's name) against the command's options.
// "--help" or "-h" throws HelpRequest and "--version" VersionRequest, unless
// the command's own "--version" takes a value (veltrano-publish's reply
// version): then only a "--version" that stands alone asks for the program's
// version. After "--" every argument is positional. Throws UsageError for an
// unknown option, a missing value, a value given to a flag, an option given
// twice that is not repeatable, and any positional argument when
// `positionalAllowed` is false.
Arguments parseArguments(std::span<const std::string> args, std::span<const OptionSpec> options,
                         bool positionalAllowed);

// The whole number `text` given to `option`, from `min` to `max`; anything
// else (blanks, signs where min is above 0, a unit, a number out of range) is a
// UsageError naming the option and the range.
std::int64_t parseWholeNumber(std::string_view option, std::string_view text, std::int64_t min,
                              std::int64_t max);

// The project's version, as every tool's --version shows it.
std::string_view toolsVersion();

// What runProgram needs to know of a program.
struct Program {
    std::string name;       // "veltrano-tag"
    std::string usage;      // the --help text, starting with "Usage: NAME ..."
    int usageStatus = 2;    // the exit status of a usage error
    int failureStatus = 1;  // of any other error the program throws
};

using ProgramBody = std::function<int(const std::vector<std::string>& args)>;

// A tool's main: runs `body` with the arguments after the program's name and
// returns its exit status. HelpRequest prints the usage and VersionRequest
// "NAME VERSION" on `out`, both ending with 0. A UsageError prints
// "NAME: PROBLEM" and "Try 'NAME --help'." on `err`; any other exception
// "NAME: PROBLEM"; each problem on one line, made printable.
int runProgram(const Program& program, const std::vector<std::string>& args, const ProgramBody& body,
               std::ostream& out, std::ostream& err);
// The same for main's own arguments, on standard output and error.
int runProgram(const Program& program, int argc, char** argv, const ProgramBody& body);

}  // namespace veltrano::tools

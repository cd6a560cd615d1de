/*
 * Turns a tool's arguments into options and positionals, and a tool's exceptions into messages and
 * exit statuses. parseArguments reports help, version and mistakes by throwing, and runProgram,
 * which wraps the tool's whole run, catches them, so nothing in between has to pass them on.
 * Options are kept in the order given, under their names as typed before any "=".
 */
#include "common/command_line.h"

#include <algorithm>
#include <charconv>
#include <iostream>

#include "common/printable.h"

namespace veltrano::tools {

namespace {

const OptionSpec* findOption(std::span<const OptionSpec> options, std::string_view name) {
    auto found =
        std::find_if(options.begin(), options.end(), [&](const OptionSpec& o) { return o.name == name; });
    return found == options.end() ? nullptr : &*found;
}

// "--" alone and single-dash words such as "-x" are no options; "-h" is let through by
// parseArguments itself.
bool isOption(std::string_view arg) { return arg.size() > 2 && arg.starts_with("--"); }

}  // namespace

bool Arguments::has(std::string_view name) const {
    return std::any_of(options_.begin(), options_.end(),
                       [&](const auto& option) { return option.first == name; });
}

std::optional<std::string> Arguments::value(std::string_view name) const {
    for (const auto& [given, value] : options_) {
        if (given == name) return value;
    }
    return std::nullopt;
}

std::vector<std::string> Arguments::values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [given, value] : options_) {
        if (given == name) found.push_back(value);
    }
    return found;
}

Arguments parseArguments(std::span<const std::string> args, std::span<const OptionSpec> options,
                         bool positionalAllowed) {
    // A command whose own "--version" takes a value would otherwise answer a lone "--version" with
    // "needs a value".
    const OptionSpec* ownVersion = findOption(options, "--version");
    if (ownVersion && ownVersion->takesValue && args.size() == 1 && args[0] == "--version")
        throw VersionRequest{};

    Arguments parsed;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || !(isOption(arg) || arg == "-h")) {
            if (!positionalAllowed) throw UsageError("unexpected argument \"" + printable(arg) + "\"");
            parsed.positional_.push_back(arg);
            continue;
        }
        const std::size_t equals = arg.find('=');
        // Split at the first "=", so "--name=a=b" has the value "a=b"; without one, substr takes
        // the whole argument.
        const std::string name = arg.substr(0, equals);
        const OptionSpec* option = findOption(options, name);
        // The command's own options were looked up first, so help and version apply here only
        // where it declares none of that name.
        if (!option) {
            if (name == "--help" || name == "-h") throw HelpRequest{};
            if (name == "--version") throw VersionRequest{};
            throw UsageError("unknown option " + printable(name));
        }
        std::string value;
        if (equals != std::string::npos) {
            if (!option->takesValue) throw UsageError(name + " takes no value");
            value = arg.substr(equals + 1);
        } else if (option->takesValue) {
            if (i + 1 == args.size()) throw UsageError(name + " needs a value");
            // The next argument is taken as it is, even when it starts with "--", and the index
            // moves past it.
            value = args[++i];
        }
        if (!option->repeatable && parsed.has(name)) throw UsageError(name + " is given twice");
        parsed.options_.emplace_back(name, std::move(value));
    }
    return parsed;
}

std::int64_t parseWholeNumber(std::string_view option, std::string_view text, std::int64_t min,
                              std::int64_t max) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12x" stops before the end, "" and "+5" do not parse, and a number too large for 64 bits
    // gives an error too; each ends in the same message.
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        throw UsageError(std::string(option) + " needs a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not \"" + printable(text) + "\"");
    }
    return value;
}

std::string_view toolsVersion() { return VELTRANO_TOOLS_VERSION; }

int runProgram(const Program& program, const std::vector<std::string>& args, const ProgramBody& body,
               std::ostream& out, std::ostream& err) {
    // UsageError must be caught before std::exception, its base, or its hint and its own status
    // would be lost.
    try {
        return body(args);
    } catch (const HelpRequest&) {
        out << program.usage << std::flush;
        return 0;
    } catch (const VersionRequest&) {
        out << program.name << ' ' << toolsVersion() << '\n' << std::flush;
        return 0;
    } catch (const UsageError& e) {
        err << program.name << ": " << printable(e.what()) << "\nTry '" << program.name << " --help'.\n";
        return program.usageStatus;
    } catch (const std::exception& e) {
        err << program.name << ": " << printable(e.what()) << '\n';
        return program.failureStatus;
    }
}

int runProgram(const Program& program, int argc, char** argv, const ProgramBody& body) {
    // With argc 0 there is no program name to skip, and the min keeps the range empty.
    return runProgram(program, std::vector<std::string>(argv + std::min(argc, 1), argv + argc), body,
                      std::cout, std::cerr);
}

}  // namespace veltrano::tools

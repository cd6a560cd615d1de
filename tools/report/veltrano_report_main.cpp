// veltrano-report: counts what the installers did, per day, partner and
// product, from the access logs of the distribution servers.

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "report/access_line.h"
#include "report/funnel_table.h"
#include "report/log_lines.h"
#include "report/report_page.h"

using namespace veltrano::tools;

namespace {

const char kUsage[] =
    "Usage: veltrano-report [--json | --csv | --html FILE] [--since DAY] [--until DAY]\n"
    "                       [--report-path PATH] LOG...\n"
    "Counts, per day, partner and product, what the Veltrano Installers did, from\n"
    "the JSON access logs of veltrano-serve --access-log or of the shipped nginx\n"
    "configuration (several servers' logs together; gzip-compressed ones too).\n"
    "\n"
    "Columns:\n"
    "  started     distribution requests of installers (their User-Agent: not\n"
    "              veltrano-check, not a browser), by their partnerId and product\n"
    "  launched    runs that started the product installer\n"
    "  failed      runs that ended with an error notice, by outcome in failures\n"
    "  stopped     runs the user stopped\n"
    "  unreported  started runs no report came for (killed, or the report lost)\n"
    "  median download ms   of the launched runs;  resumed   share of the runs that\n"
    "              downloaded and went on from an earlier run's blocks\n"
    "\n"
    "Options:\n"
    "  --json              a list of rows: day, partner, product, started, launched,\n"
    "                      failed, stopped, unreported, failures (by outcome),\n"
    "                      another_run, median_download_ms, resumed_share\n"
    "  --csv               the same, a header line and one row per line\n"
    "  --html FILE         also write a page to FILE: the funnel per partner, failure\n"
    "                      causes per day as a chart, the table (self-contained)\n"
    "  --since DAY         first day counted (YYYY-MM-DD, the log's own days)\n"
    "  --until DAY         last day counted\n"
    "  --report-path PATH  the installers' report path, VELTRANO_REPORT_PATH of their\n"
    "                      build (default /report)\n"
    "  --help              show this text and exit\n"
    "  --version           show the program's version and exit\n"
    "\n"
    "Logs are read as a stream, in bounded memory. A line that cannot be read is\n"
    "counted and named in one warning on standard error, never fatal.\n"
    "\n"
    "Exit status: 0 counted, 1 a log cannot be read or the page written, 2 wrong arguments.\n";

// The `true` marks the options that take a value, read through value(); the others are only asked
// for with has().
constexpr OptionSpec kOptions[] = {
    {"--json"}, {"--csv"}, {"--html", true}, {"--since", true}, {"--until", true}, {"--report-path", true},
};

// Returns the option's day, or an empty string when it is absent or empty. Only the form is
// checked, ten characters with dashes at positions 4 and 7 and digits elsewhere: 2027-01-04
// passes, 2027-1-4 throws UsageError. The calendar is not consulted, so 2027-13-40 has the right
// form too.
std::string day(const Arguments& args, const char* option) {
    const std::string value = args.value(option).value_or("");
    if (value.empty()) return value;
    bool good = value.size() == 10;
    // A wrong length leaves `good` false from the start, so the loop never indexes past the end of
    // a short value.
    for (size_t i = 0; good && i < 10; ++i)
        good = (i == 4 || i == 7) ? value[i] == '-' : (value[i] >= '0' && value[i] <= '9');
    if (!good) throw UsageError(std::string(option) + " takes a day as YYYY-MM-DD, not \"" + value + "\"");
    return value;
}

// Checks all arguments before the first log is opened, so a wrong one costs no reading. It ends by
// returning 0 or by throwing: UsageError for the arguments, std::runtime_error for a log that
// cannot be opened or a page that cannot be written.
int report(const std::vector<std::string>& commandLine) {
    const Arguments args = parseArguments(commandLine, kOptions, true);
    // Each has() adds 0 or 1, so any two of the three together exceed 1.
    if (args.has("--json") + args.has("--csv") + args.has("--html") > 1)
        throw UsageError("--json, --csv and --html go one at a time");
    if (args.positional().empty()) throw UsageError("no LOG given");
    FunnelSettings settings;
    settings.since = day(args, "--since");
    settings.until = day(args, "--until");
    // Without the option, the default already held by FunnelSettings stays.
    settings.reportPath = args.value("--report-path").value_or(settings.reportPath);
    // The test for empty must come first, as front() of an empty string is undefined.
    if (settings.reportPath.empty() || settings.reportPath.front() != '/')
        throw UsageError("--report-path must begin with /");

    // One counter takes the lines of all the logs, so several servers' logs add up in the same
    // rows. The AccessLine is shared between calls too, which saves building a new one for each
    // line.
    FunnelCounter counter(settings);
    LineProblems problems;
    AccessLine line;
    readLogLines(
        args.positional(),
        [&counter, &line](std::string_view text) {
            // Returning false hands the line to `problems`; it is not counted and the reading goes
            // on.
            if (!readAccessLine(text, line)) return false;
            counter.add(line);
            return true;
        },
        problems);
    // Goes to standard error, so JSON or CSV on standard output stays readable by programs. Unread
    // lines do not change the exit status.
    if (!problems.warning().empty()) std::cerr << problems.warning() << "\n";

    const std::vector<FunnelRow> rows = counter.rows();
    if (args.has("--json")) {
        writeJsonRows(rows, std::cout);
    } else if (args.has("--csv")) {
        writeCsvRows(rows, std::cout);
    } else {
        // Also the way of --html: the text table is printed and the page is written besides it.
        writeTextTable(rows, std::cout);
    }
    if (const std::optional<std::string> page = args.value("--html")) {
        // Not tested at once: a failed open leaves the stream in a failed state, the page's output
        // is then dropped, and the test after close() reports it.
        std::ofstream out(*page, std::ios::binary | std::ios::trunc);
        writeHtmlPage(rows, out);
        // Closing writes out what is still buffered, so the test has to come after it, or a disk
        // that fills at the end would go unnoticed.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + *page);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runProgram({"veltrano-report", kUsage}, argc, argv, report); }

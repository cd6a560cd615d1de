// veltrano-serve: a local distribution server for development and demos. It
// answers the installer's distribution request from the replies of a folder
// published by veltrano-publish and serves the installer files with byte
// ranges, the way the production nginx configuration does.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/command_line.h"
#include "serve/access_log.h"
#include "serve/http_server.h"
#include "serve/published_answers.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace veltrano::tools;

namespace {

// Turns the command line into a running server on a single io_context and keeps it up until a
// signal arrives. Control goes from main through runProgram to serve, which reads the options,
// fits the connection limit to the process's descriptor limit, and then builds the answer source,
// the optional access log and the listening server in that order. Each request goes first to
// reportAnswer and, when that gives nothing, to PublishedAnswers. The objects the callbacks refer
// to are locals of serve, so they must be declared before the io_context and the server that use
// them.
const char kUsage[] =
    "Usage: veltrano-serve --root PUBLISHED [--host ADDRESS] [--port N] [--timeout SECONDS] [--quiet]\n"
    "                      [--access-log FILE] [--report-path PATH]\n"
    "Serves a folder made by veltrano-publish --published, for development and\n"
    "demonstrations, as the shipped nginx configuration serves it.\n"
    "\n"
    "Answers:\n"
    "  GET /program_downloader.php and GET /distr/info\n"
    "                    the reply PUBLISHED/replies/CODE.json for the request header\n"
    "                    \"product: CODE\"; {\"X-Message-Error\": 404} (status 404) when\n"
    "                    no reply is published for CODE, {\"X-Message-Error\": 400}\n"
    "                    (status 400) when the header is missing or CODE is not made\n"
    "                    of a-z 0-9 _; with Vary: product and Cache-Control: no-cache\n"
    "  GET /PATH         the file PUBLISHED/files/PATH, whole (200) or one byte range\n"
    "                    (206, or 416 when the range lies outside the file), with\n"
    "                    Cache-Control: max-age=31536000\n"
    "  GET /report       (the --report-path) an installer's run report: 204, nothing\n"
    "                    behind it; the access log keeps its fields\n"
    "Both carry ETag and Last-Modified and answer conditional requests (304).\n"
    "\n"
    "Options:\n"
    "  --root PUBLISHED   the published folder\n"
    "  --host ADDRESS     address to listen on (default 127.0.0.1)\n"
    "  --port N           port to listen on (default 8080; 0 picks a free one)\n"
    "  --timeout SECONDS  a client must send each request head, and take each piece\n"
    "                     of an answer, within this time (default 15); idle\n"
    "                     connections are closed after it\n"
    "  --quiet            no request log on standard error\n"
    "  --access-log FILE  append one JSON object per request to FILE (the shipped\n"
    "                     nginx configuration's format; veltrano-report reads it)\n"
    "  --report-path PATH the installers' report path, VELTRANO_REPORT_PATH of their\n"
    "                     build (default /report)\n"
    "  --help             show this text and exit\n"
    "  --version          show the program's version and exit\n"
    "\n"
    "A request head may be 32 KiB long and hold 100 header fields (else 431), a\n"
    "request body 64 KiB (else 413); at most 512 connections are served at once,\n"
    "and at that limit the client holding the most connections gives way to others.\n"
    "The first line on standard output is the port listened on. SIGINT or SIGTERM\n"
    "stops the server.\n"
    "\n"
    "Exit status: 0 stopped by a signal, 1 cannot serve, 2 wrong arguments.\n";

// The true marks an option that is followed by a value; --quiet has none and is only tested with
// has().
constexpr OptionSpec kOptions[] = {
    {"--root", true}, {"--host", true},       {"--port", true},        {"--timeout", true},
    {"--quiet"},      {"--access-log", true}, {"--report-path", true},
};

// The defaults here are also written out in kUsage, so a change to one needs the same change in
// the other. An empty accessLog means no access log is opened.
struct Options {
    fs::path root;
    std::string host = "127.0.0.1";
    int port = 8080;
    int timeoutSeconds = 15;
    bool quiet = false;
    std::optional<fs::path> accessLog;
    std::string reportPath = "/report";
};

// Throws UsageError when --root is missing or the report path does not begin with a slash. An
// option that was not given keeps the default already held in the struct.
Options readOptions(const Arguments& args) {
    Options options;
    if (!args.has("--root")) throw UsageError("--root is required");
    options.root = *args.value("--root");
    options.host = args.value("--host").value_or(options.host);
    if (args.has("--port")) {
        options.port = static_cast<int>(parseWholeNumber("--port", *args.value("--port"), 0, 65535));
    }
    if (args.has("--timeout")) {
        options.timeoutSeconds =
            static_cast<int>(parseWholeNumber("--timeout", *args.value("--timeout"), 1, 3600));
    }
    options.quiet = args.has("--quiet");
    if (args.has("--access-log")) options.accessLog = fs::path(*args.value("--access-log"));
    options.reportPath = args.value("--report-path").value_or(options.reportPath);
    // The empty check comes first because front() on an empty string is undefined.
    if (options.reportPath.empty() || options.reportPath.front() != '/')
        throw UsageError("--report-path must begin with /");
    return options;
}

int serve(const std::vector<std::string>& commandLine) {
    const Options options = readOptions(parseArguments(commandLine, kOptions, false));
    std::error_code error;
    // With the error code passed in, a missing or unreachable path yields false instead of
    // throwing, so each such case ends in the same message.
    if (!fs::is_directory(options.root, error)) {
        throw std::runtime_error(options.root.string() + " is not a folder");
    }
    // Each connection takes a descriptor: allow what the limit on
    // connections needs.
    HttpServerSettings settings;
    settings.timeout = std::chrono::seconds(options.timeoutSeconds);
    settings.log = !options.quiet;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // With the default of 512 connections this asks for 576 descriptors, which leaves 64 for
        // everything that is not a connection.
        const rlim_t wanted = settings.maxConnections + 64;
        if (files.rlim_cur < wanted && files.rlim_max != files.rlim_cur) {
            // The soft limit can be raised only as far as the hard one: with a hard limit of 400,
            // the request is for 400 rather than 576.
            files.rlim_cur = std::min<rlim_t>(wanted, files.rlim_max);
            setrlimit(RLIMIT_NOFILE, &files);
            // Read again because the result of setrlimit is not checked: if the raise failed, the
            // sizing below works from the limit really in force.
            getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur < wanted) {
            // A limit of 256 gives 192 connections. At 96 or less the count stays at 32, which
            // also keeps the unsigned subtraction from wrapping around below 64.
            settings.maxConnections = files.rlim_cur > 96 ? files.rlim_cur - 64 : 32;
        }
    }
    // Writing to a connection the peer has closed raises SIGPIPE, which by default ends the
    // process; when ignored, the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);

    try {
        PublishedAnswers published(options.root);
        std::unique_ptr<AccessLog> accessLog;
        if (options.accessLog) {
            accessLog = std::make_unique<AccessLog>(*options.accessLog);
            // Captures the local pointer by reference, so accessLog must outlive the server; being
            // declared before io, it is destroyed after both.
            settings.accessLog = [&accessLog](const AccessRecord& record) { accessLog->write(record); };
        }
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        auto where =
            resolver.resolve(options.host, std::to_string(options.port),
                             asio::ip::tcp::resolver::numeric_service | asio::ip::tcp::resolver::passive);
        // Only the first resolved address is listened on, even when a host name has several. The
        // constructor already listens, so port() is valid from here on.
        auto server = std::make_shared<HttpServer>(
            io, where.begin()->endpoint(),
            [&published, &options](const RequestHead& request) {
                // Asked first, so a request it answers never reaches a published file at the same
                // path.
                if (std::optional<HttpAnswer> report = reportAnswer(request, options.reportPath))
                    return *report;
                return published.answer(request);
            },
            settings);
        // Taken over before the port is told, so a signal right after start-up
        // stops the server cleanly too.
        asio::signal_set stopSignals(io, SIGINT, SIGTERM);
        stopSignals.async_wait([&](const boost::system::error_code& ec, int) {
            // An error means the wait was cancelled, not that a signal came.
            if (ec) return;
            server->stop();
            // Makes run() return without waiting for open connections, whose answers may be cut
            // short.
            io.stop();
        });
        // endl flushes, so a program reading this through a pipe gets the port at once. A client
        // connecting before start() waits in the listen queue.
        std::cout << server->port() << std::endl;
        if (!options.quiet) {
            std::cerr << "veltrano-serve: serving " << options.root.string() << " on http://" << options.host
                      << ":" << server->port() << "/\n";
        }
        server->start();
        io.run();
    } catch (const boost::system::system_error& e) {
        // Resolving the host and opening the listener both report failure with this exception
        // type; the message adds the address and port that were asked for.
        throw std::runtime_error("cannot listen on " + options.host + ":" + std::to_string(options.port) +
                                 ": " + e.code().message());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runProgram({"veltrano-serve", kUsage}, argc, argv, serve); }

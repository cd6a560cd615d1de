// veltrano-serve: a local distribution server for development and demos. It
// answers the installer's distribution request from the replies of a folder
// published by veltrano-publish and serves the installer files with byte
// ranges, the way the production nginx configuration does.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "serve/http_server.h"
#include "serve/published_answers.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace veltrano::tools;

namespace {

const char kUsage[] =
    "Usage: veltrano-serve --root PUBLISHED [--host ADDRESS] [--port N] [--timeout SECONDS] [--quiet]\n"
    "\n"
    "Serves a folder made by veltrano-publish --published:\n"
    "  GET /program_downloader.php and GET /distr/info answer\n"
    "      PUBLISHED/replies/CODE.json for the request header \"product: CODE\";\n"
    "      {\"X-Message-Error\": 404} (status 404) when no reply is published for CODE,\n"
    "      {\"X-Message-Error\": 400} (status 400) when the header is missing or CODE\n"
    "      is not made of a-z 0-9 _. With Vary: product and Cache-Control: no-cache.\n"
    "  GET /PATH serves PUBLISHED/files/PATH, whole (200) or one byte range\n"
    "      (206, or 416 when the range lies outside the file), with\n"
    "      Cache-Control: max-age=31536000.\n"
    "  Both carry ETag and Last-Modified and answer conditional requests (304).\n"
    "\n"
    "  --root PUBLISHED   the published folder\n"
    "  --host ADDRESS     address to listen on (default 127.0.0.1)\n"
    "  --port N           port to listen on (default 8080; 0 picks a free one)\n"
    "  --timeout SECONDS  a client must send each request head, and take each piece\n"
    "                     of an answer, within this time (default 15); idle\n"
    "                     connections are closed after it\n"
    "  --quiet            no request log on standard error\n"
    "  --help             this text\n"
    "\n"
    "A request head may be 32 KiB long and hold 100 header fields (else 431), a\n"
    "request body 64 KiB (else 413); at most 512 connections are served at once.\n"
    "The first line on standard output is the port listened on. SIGINT or SIGTERM\n"
    "stops the server.\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    fs::path root;
    std::string host = "127.0.0.1";
    int port = 8080;
    int timeoutSeconds = 15;
    bool quiet = false;
};

int parseNumber(const std::string& option, const std::string& text, int low, int high) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        throw UsageError(option + " needs a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + text + "\"");
    }
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 == argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--root") {
            options.root = value();
        } else if (arg == "--host") {
            options.host = value();
        } else if (arg == "--port") {
            options.port = parseNumber(arg, value(), 0, 65535);
        } else if (arg == "--timeout") {
            options.timeoutSeconds = parseNumber(arg, value(), 1, 3600);
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else {
            throw UsageError("unknown argument " + arg);
        }
    }
    if (options.root.empty()) throw UsageError("--root is required");
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage;
            return 0;
        }
    }
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "veltrano-serve: " << e.what() << "\n\n" << kUsage;
        return 2;
    }
    std::error_code error;
    if (!fs::is_directory(options.root, error)) {
        std::cerr << "veltrano-serve: " << options.root.string() << " is not a folder\n";
        return 1;
    }
    // Each connection takes a descriptor: allow what the limit on
    // connections needs.
    HttpServerSettings settings;
    settings.timeout = std::chrono::seconds(options.timeoutSeconds);
    settings.log = !options.quiet;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t wanted = settings.maxConnections + 64;
        if (files.rlim_cur < wanted && files.rlim_max != files.rlim_cur) {
            files.rlim_cur = std::min<rlim_t>(wanted, files.rlim_max);
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur < wanted) {
            settings.maxConnections = files.rlim_cur > 96 ? files.rlim_cur - 64 : 32;
        }
    }
    signal(SIGPIPE, SIG_IGN);

    try {
        PublishedAnswers published(options.root);
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        auto where =
            resolver.resolve(options.host, std::to_string(options.port),
                             asio::ip::tcp::resolver::numeric_service | asio::ip::tcp::resolver::passive);
        auto server = std::make_shared<HttpServer>(
            io, where.begin()->endpoint(),
            [&published](const RequestHead& request) { return published.answer(request); }, settings);
        // Taken over before the port is told, so a signal right after start-up
        // stops the server cleanly too.
        asio::signal_set stopSignals(io, SIGINT, SIGTERM);
        stopSignals.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) return;
            server->stop();
            io.stop();
        });
        std::cout << server->port() << std::endl;
        if (!options.quiet) {
            std::cerr << "veltrano-serve: serving " << options.root.string() << " on http://" << options.host
                      << ":" << server->port() << "/\n";
        }
        server->start();
        io.run();
    } catch (const boost::system::system_error& e) {
        std::cerr << "veltrano-serve: cannot listen on " << options.host << ":" << options.port << ": "
                  << e.code().message() << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "veltrano-serve: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

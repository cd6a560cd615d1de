// veltrano-check: walks the installer's road for every mirror of a product,
// on demand. Asks the distribution endpoint as the installer does (or reads a
// reply file), then checks each download server of the reply in parallel:
// does it answer, take the installer's parallel connections, answer ranges
// with 206 and their exact length, serve blocks that match their digests and
// a file of the right size, with a certificate that verifies; and how fast.

#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/product_catalogue.h"
#include "check/check_report.h"
#include "check/mirror_check.h"
#include "check/progress_bar.h"
#include "check/reply_cache_policy.h"
#include "common/reply_reader.h"
#include "support/text.h"
#include "downloader/http_library.h"

using namespace veltrano;
using namespace veltrano::tools;

namespace {

const char kUsage[] =
    "Usage: veltrano-check --host HOST[:PORT] --product CODE [OPTION...]\n"
    "  or:  veltrano-check --reply FILE [OPTION...]\n"
    "\n"
    "Asks the distribution endpoint for a product's reply exactly as the installer\n"
    "does, then checks every download server of the reply in parallel as an\n"
    "installer would use it: it answers; it takes the installer's parallel\n"
    "connections without answering 503 or 429 (a warning when it takes some, a\n"
    "failure when it takes none); it answers each range with 206 and\n"
    "the range's exact length; every block matches its SHA-1 digest; the file has\n"
    "the size the reply says; an https server's certificate verifies (and how many\n"
    "days it has left); and the throughput. Warns when the reply does not tell\n"
    "caches to keep products apart (Vary: product) and to ask again each time\n"
    "(Cache-Control: no-cache).\n"
    "\n"
    "Options:\n"
    "  --host HOST[:PORT]   the distribution host, as the installer was built with\n"
    "  --product CODE       product code: vs, dm, arp, ar, sv or orveknavigator\n"
    "  --partner ID         partnerId sent with the request (default: none)\n"
    "  --scheme SCHEME      http (default, as the installer asks) or https\n"
    "  --reply FILE         check the reply in FILE instead of asking a host (with\n"
    "                       --key, --product names the product it must be signed for)\n"
    "  --key PUBLIC_KEY     check the reply's signature as an installer built with\n"
    "                       VELTRANO_REPLY_KEYS=PUBLIC_KEY does (repeat, or separate\n"
    "                       keys with commas, for several)\n"
    "  --sample N           check the first block, the last and N random others\n"
    "                       (default: every block)\n"
    "  --json               print the report as JSON, for monitoring systems\n"
    "  --timeout SECONDS    longest time for any one request (default 30)\n"
    "  --ca-file FILE       trust the certificates in FILE instead of the system's\n"
    "  --help               this text\n"
    "\n"
    "Exit status: 0 when every mirror would serve an installer, 1 when any would\n"
    "fail one (the report says which and why), 2 when the reply itself is\n"
    "unusable or the arguments are wrong.\n";

// Mirrors checked at the same time, and at most in one run.
constexpr std::size_t kMirrorsAtOnce = 8;
constexpr std::size_t kMaxMirrors = 100;
// Block buffers held at once over all mirrors.
constexpr int64_t kBufferBudgetBytes = int64_t{512} << 20;
constexpr int kMaxTimeoutSeconds = 3600;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string host;
    std::string product;
    std::string partner;
    std::string scheme = "http";
    std::string replyFile;
    std::string keys;  // as VELTRANO_REPLY_KEYS
    std::vector<ReplyPublicKey> parsedKeys;
    std::optional<int32_t> sample;
    bool json = false;
    int timeoutSeconds = 30;
    std::string caFile;
};

int32_t parseCount(const std::string& option, const std::string& text, int32_t min, int32_t max) {
    int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        throw UsageError(option + " needs a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not \"" + printable(text) + "\"");
    }
    return value;
}

// host or host:port, a name, an IPv4 address or a bracketed IPv6 address:
// nothing that could change which address the request goes to.
bool isHostPort(const std::string& text) {
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : rest.substr(1, close - 1)) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        }
        rest.remove_prefix(close + 1);
    } else {
        const std::size_t colon = rest.find(':');
        const std::string_view name = rest.substr(0, colon);
        if (name.empty()) return false;
        for (char c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
        }
        rest.remove_prefix(name.size());
    }
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 == argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--host") {
            options.host = value();
        } else if (arg == "--product") {
            options.product = value();
        } else if (arg == "--partner") {
            options.partner = value();
        } else if (arg == "--scheme") {
            options.scheme = value();
        } else if (arg == "--reply") {
            options.replyFile = value();
        } else if (arg == "--key") {
            options.keys += (options.keys.empty() ? "" : ",") + value();
        } else if (arg == "--sample") {
            options.sample = parseCount(arg, value(), 0, 1 << 30);
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--timeout") {
            options.timeoutSeconds = parseCount(arg, value(), 1, kMaxTimeoutSeconds);
        } else if (arg == "--ca-file") {
            options.caFile = value();
        } else {
            throw UsageError("unknown argument " + printable(arg));
        }
    }
    if (options.replyFile.empty()) {
        if (options.host.empty()) throw UsageError("--host (or --reply) is required");
        if (options.product.empty()) throw UsageError("--product is required with --host");
        if (!isHostPort(options.host)) {
            throw UsageError("--host takes HOST or HOST:PORT, not \"" + printable(options.host) + "\"");
        }
        if (ProductCatalogue(utf8ToUtf16(options.product)).index == 0) {
            throw UsageError("unknown product code \"" + printable(options.product) +
                             "\" (vs, dm, arp, ar, sv or orveknavigator)");
        }
        if (options.scheme != "http" && options.scheme != "https") {
            throw UsageError("--scheme is http or https, not \"" + printable(options.scheme) + "\"");
        }
    } else if (!options.host.empty() || !options.partner.empty()) {
        throw UsageError("--reply reads a reply file; it takes no --host or --partner");
    } else if (options.keys.empty() && !options.product.empty()) {
        throw UsageError("--reply takes --product only with --key, for the signature");
    } else if (!options.keys.empty() && options.product.empty()) {
        throw UsageError("--key with --reply needs --product: the signature covers the product code");
    }
    try {
        options.parsedKeys = parseReplyKeys(options.keys);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--key: ") + e.what());
    }
    return options;
}

std::string readReplyFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UnusableReply("cannot open " + path + ": " + std::strerror(errno));
    std::string body(kMaxDistributionReplyBytes + 1, '\0');
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    if (in.bad()) throw UnusableReply("cannot read " + path);
    body.resize(static_cast<std::size_t>(in.gcount()));
    if (body.size() > kMaxDistributionReplyBytes) {
        throw UnusableReply(path + " is larger than the " + std::to_string(kMaxDistributionReplyBytes) +
                            " bytes an installer accepts");
    }
    return body;
}

std::vector<MirrorReport> checkMirrors(const std::vector<std::string>& servers, const DownloadJob& job,
                                       const MirrorCheckSettings& settings, CheckProgress& progress) {
    BufferBudget budget(kBufferBudgetBytes, job.blockSize());
    std::vector<MirrorReport> reports(servers.size());
    std::mutex mutex;
    std::size_t next = 0;
    auto work = [&] {
        for (;;) {
            std::size_t index;
            {
                std::lock_guard lock(mutex);
                if (next == servers.size()) return;
                index = next++;
            }
            try {
                reports[index] = checkMirror(servers[index], job, settings, budget, progress);
            } catch (const std::exception& error) {
                reports[index].server = servers[index];
                reports[index].failures.push_back(std::string("cannot be checked: ") + error.what());
                progress.mirrorsDone.fetch_add(1);
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::min(kMirrorsAtOnce, servers.size()); ++i) threads.emplace_back(work);
    for (auto& thread : threads) thread.join();
    return reports;
}

int run(const Options& options) {
    initHttpLibrary();
    CheckReport report;
    report.product = options.product;
    std::string body;
    try {
        if (!options.replyFile.empty()) {
            report.source = options.replyFile;
            body = readReplyFile(options.replyFile);
        } else {
            EndpointRequest request;
            request.host = options.host;
            request.productCode = options.product;
            request.partnerId = options.partner;
            request.scheme = options.scheme;
            request.timeout = std::chrono::seconds(options.timeoutSeconds);
            request.caFile = options.caFile;
            report.source = distributionEndpoint(ProductCatalogue(utf8ToUtf16(options.product)),
                                                 {options.host, options.host, "", options.scheme});
            FetchedReply fetched = fetchReply(request);
            if (fetched.status != 200) {
                report.replyWarnings.push_back("the endpoint answers status " +
                                               std::to_string(fetched.status) +
                                               "; the installer reads the body all the same");
            }
            for (std::string& warning : replyCacheWarnings(fetched.headerLines)) {
                report.replyWarnings.push_back(std::move(warning));
            }
            body = std::move(fetched.body);
        }
        CheckedReply reply = readReply(body, options.product, options.parsedKeys);
        report.info = std::move(reply.info);
        report.blockCount = reply.job.blockCount();

        std::vector<std::string> servers = report.info.servers;
        if (servers.size() > kMaxMirrors) {
            report.replyWarnings.push_back("the reply lists " + std::to_string(servers.size()) +
                                           " servers; only the first " + std::to_string(kMaxMirrors) +
                                           " are checked");
            servers.resize(kMaxMirrors);
        }

        std::mt19937_64 random{std::random_device{}()};
        MirrorCheckSettings settings;
        settings.blocks = blocksToCheck(report.blockCount, options.sample, random);
        settings.timeout = std::chrono::seconds(options.timeoutSeconds);
        settings.caFile = options.caFile;

        CheckProgress progress;
        progress.blocksPlanned = static_cast<int64_t>(settings.blocks.size() * servers.size());
        const auto mirrorCount = static_cast<int>(servers.size());
        ProgressBar bar([&progress, mirrorCount] {
            const int64_t planned = std::max<int64_t>(1, progress.blocksPlanned.load());
            const int64_t done = progress.blocksDone.load();
            return ProgressBar::State{static_cast<double>(done) / static_cast<double>(planned),
                                      std::to_string(progress.mirrorsDone.load()) + "/" +
                                          std::to_string(mirrorCount) + " mirrors, " + std::to_string(done) +
                                          "/" + std::to_string(planned) + " blocks"};
        });
        report.mirrors = checkMirrors(servers, reply.job, settings, progress);
        bar.stop();
    } catch (const UnusableReply& error) {
        if (options.json) std::cout << jsonUnusableReport(report.source, error.what()) << std::flush;
        std::cerr << "veltrano-check: no usable reply: " << printable(error.what()) << '\n';
        return kReplyUnusable;
    }

    std::cout << (options.json ? jsonReport(report) : tableReport(report)) << std::flush;
    return exitStatus(report);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage;
            return 0;
        }
    }
    try {
        return run(parseOptions(argc, argv));
    } catch (const UsageError& e) {
        std::cerr << "veltrano-check: " << e.what() << "\n\n" << kUsage;
        return kReplyUnusable;
    } catch (const std::exception& e) {
        std::cerr << "veltrano-check: " << printable(e.what()) << '\n';
        return kReplyUnusable;
    }
}

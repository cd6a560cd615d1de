// veltrano-check: walks the installer's road for every mirror of a product,
// on demand. Asks the distribution endpoint as the installer does (or reads a
// reply file), then checks each download server of the reply in parallel:
// does it answer, take the installer's parallel connections, answer ranges
// with 206 and their exact length, serve blocks that match their digests and
// a file of the right size, with a certificate that verifies; and how fast.

#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check/check_options.h"
#include "check/check_report.h"
#include "check/check_user_agent.h"
#include "check/mirror_check.h"
#include "check/progress_bar.h"
#include "check/prometheus_output.h"
#include "check/reply_cache_policy.h"
#include "check/reply_expiry.h"
#include "common/atomic_file.h"
#include "common/command_line.h"
#include "common/http_fetch.h"
#include "common/product_codes.h"
#include "common/reply_reader.h"
#include "common/request_proxy.h"
#include "support/text.h"
#include "transport/http_library.h"

using namespace veltrano;
using namespace veltrano::tools;

namespace {

// Only the product list and the path of the system's products file are filled in by code. The
// other figures are typed into the text, so a change to kReplyWarningDays, a default or an exit
// status has to be repeated here.
std::string usage() {
    return "Usage: veltrano-check --host HOST[:PORT] --product CODE... [OPTION...]\n"
           "  or:  veltrano-check --reply FILE [OPTION...]\n"
           "Asks the distribution endpoint for a product's reply exactly as the installer\n"
           "does, then checks every download server of the reply in parallel as an\n"
           "installer would use it: it answers; it takes the installer's parallel\n"
           "connections without answering 503 or 429 (a warning when it takes some, a\n"
           "failure when it takes none); it answers each range with 206 and the range's\n"
           "exact length; every block matches its SHA-256 digest (SHA-1 for a reply\n"
           "without SHA-256); the file has the size the reply says; an https server's\n"
           "certificate verifies (and how many days it has left, on every run); and the\n"
           "throughput. Warns when the reply does\n"
           "not tell caches to keep products apart (Vary: product) and to ask again each\n"
           "time (Cache-Control: no-cache), and when its \"expires\" is less than 5 days\n"
           "away; fails a reply that has expired. Blocks are numbered from 1.\n"
           "\n"
           "Options:\n"
           "  --host HOST[:PORT]   the distribution host, as the installer was built with\n"
           "  --product CODE       product code: " +
           productCodeList() +
           ";\n"
           "                       repeat to check several products in one run\n"
           "  --all-products       check every product (of the products file in use)\n"
           "  --products FILE      the products file the installers were built from (default:\n"
           "                       " +
           std::string(kSystemProductsFile) +
           " when present, else the\n"
           "                       products of this build)\n"
           "  --partner ID         partnerId sent with the request (default: none)\n"
           "  --scheme SCHEME      http (default, as the installer asks) or https\n"
           "  --reply FILE         check the reply in FILE instead of asking a host (with\n"
           "                       --key, --product names the product it must be signed for)\n"
           "  --key PUBLIC_KEY     check the reply's signature as an installer built with\n"
           "                       VELTRANO_REPLY_KEYS=PUBLIC_KEY does (repeat, or separate\n"
           "                       keys with commas, for several)\n"
           "  --sample N           check the first block, the last and N random others\n"
           "                       (default: every block); a copy of another file of the\n"
           "                       same size passes where it differs outside them, so the\n"
           "                       mirrors' Last-Modified (or ETag) is compared instead\n"
           "  --json               print the report as JSON, for monitoring systems\n"
           "  --timeout SECONDS    longest time for any one request (default 30)\n"
           "  --ca-file FILE       trust only the authorities in FILE, not the system's\n"
           "  --proxy-from-environment\n"
           "                       send every request through the proxy the environment\n"
           "                       names for it (http_proxy, https_proxy, all_proxy,\n"
           "                       no_proxy), as an installer on this machine does\n"
           "                       (default: no proxy)\n"
           "  --prometheus FILE    also write the outcome to FILE in the Prometheus text\n"
           "                       format (for node_exporter's textfile collector),\n"
           "                       replaced atomically\n"
           "  --help               show this text and exit\n"
           "  --version            show the program's version and exit\n"
           "\n"
           "With several products, each report follows the other (a JSON list of them\n"
           "with --json), and the exit status is the worst of them.\n"
           "\n"
           "Exit status: 0 when every mirror would serve an installer, 1 when any would\n"
           "fail one (the report says which and why) or the reply has expired, 2 when\n"
           "the reply itself is unusable or the arguments are wrong.\n";
}

// Mirrors checked at the same time, and at most in one run.
constexpr std::size_t kMirrorsAtOnce = 8;
constexpr std::size_t kMaxMirrors = 100;
// Block buffers held at once over all mirrors.
constexpr int64_t kBufferBudgetBytes = int64_t{512} << 20;
// Reads at most one byte more than the limit, which is enough to tell a file that is too large
// from one that just fits without loading all of it.
std::string readReplyFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UnusableReply("cannot open " + path + ": " + std::strerror(errno));
    std::string body(kMaxDistributionReplyBytes + 1, '\0');
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    // A file shorter than the buffer ends the read with eof and fail set, which is the normal case
    // here. Only bad means a real read error, so testing the stream as a whole would refuse nearly
    // every good file.
    if (in.bad()) throw UnusableReply("cannot read " + path);
    // gcount is what was really read; without this the body would keep the buffer's trailing zero
    // bytes.
    body.resize(static_cast<std::size_t>(in.gcount()));
    if (body.size() > kMaxDistributionReplyBytes) {
        throw UnusableReply(path + " is larger than the " + std::to_string(kMaxDistributionReplyBytes) +
                            " bytes an installer accepts");
    }
    return body;
}

// Checks the servers on up to kMirrorsAtOnce threads that draw from one shared index, so a slow
// mirror holds up only its own thread. Reports keep the order of `servers`, whichever finishes
// first. With 20 servers, 8 threads start and each takes another index when it is done; with none,
// no thread starts and the result is empty.
std::vector<MirrorReport> checkMirrors(const std::vector<std::string>& servers, const DownloadJob& job,
                                       const MirrorCheckSettings& settings, CheckProgress& progress) {
    // One budget for all the threads, so the memory for blocks is bounded over the whole run and
    // not per mirror. It has to outlive the joins below.
    BufferBudget budget(kBufferBudgetBytes, job.blockSize());
    // Sized up front and never resized while the threads run: each thread writes only the slot of
    // the index it drew, so the reports need no lock.
    std::vector<MirrorReport> reports(servers.size());
    std::mutex mutex;
    std::size_t next = 0;
    auto work = [&] {
        for (;;) {
            std::size_t index;
            {
                // The lock covers the test and the increment together, so no index is handed out
                // twice or runs past the end. It is released before the check itself, which would
                // otherwise run one mirror at a time.
                std::lock_guard lock(mutex);
                if (next == servers.size()) return;
                index = next++;
            }
            try {
                reports[index] = checkMirror(servers[index], job, settings, budget, progress);
            } catch (const std::exception& error) {
                // An exception leaving a thread's function would end the program, so it becomes a
                // failure of this mirror and the loop goes on. The assignment above did not
                // happen, which is why the server's name is filled in here.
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

// Certificates and replies with fewer days left make a warning.
constexpr int kWarningDays = 14;
// Replies last a week and are renewed daily: under 5 days left, two renewals were missed.
constexpr int kReplyWarningDays = 5;

// Reads the reply and judges its expiry; over plain http, a reply that makes
// no sense because the server speaks TLS is named as such.
CheckedReply readAndJudge(CheckReport& report, const CheckOptions& options, const std::string& body) {
    // When parsing throws, this stays as constructed, without a date or signature, so the
    // judgement below finds nothing to say and readReply is left to report the trouble.
    ReplyDocument document;
    try {
        document = readReplyDocument(body);
    } catch (const std::exception&) {
        // readReply says what is wrong.
    }
    const auto now = std::chrono::system_clock::now();
    // Has to come before readReply, which needs readAt: for an expired reply checked with keys
    // that is one second before the expiry, so the signature is still verified and the expiry is
    // reported as its own failure.
    ReplyExpiry expiry = judgeReplyExpiry(document, !options.keys.empty(), now, kReplyWarningDays);
    CheckedReply reply = readReply(body, options.product, options.keys, expiry.readAt);
    // The report is filled only after readReply has returned. When that throws, the expiry
    // findings are dropped with it and the report keeps no expiry date.
    report.signedReply = document.signature || document.signatures;
    report.expires = expiry.expires;
    report.expiresInDays = expiry.daysLeft;
    for (std::string& failure : expiry.failures) report.replyFailures.push_back(std::move(failure));
    for (std::string& warning : expiry.warnings) report.replyWarnings.push_back(std::move(warning));
    return reply;
}

// Checks one product and returns its exit status. The report text goes to `out`, while `report` is
// filled step by step, so the caller has what was found even when the reply turns out unusable.
// UnusableReply is turned into a status here; other exceptions pass through to the caller.
int check(const CheckOptions& options, std::ostream& out, CheckReport& report) {
    report.product = options.product;
    std::string body;
    try {
        // Worked out before the inner try because its handler needs it: looking for TLS makes
        // sense only when a host was asked over plain http, not for a file.
        const bool askedOverHttp = options.replyFile.empty() && options.scheme == "http";
        CheckedReply reply;
        try {
            if (!options.replyFile.empty()) {
                // Set before the file is read, so that the unusable report below can name its
                // source even when opening fails. The endpoint branch does the same before it
                // fetches.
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
                request.userAgentLine = kCheckUserAgentLine;
                report.source = endpointUrl(request);
                FetchedReply fetched = fetchReply(request);
                if (fetched.status != 200) {
                    report.replyWarnings.push_back("the endpoint answers status " +
                                                   std::to_string(fetched.status) +
                                                   "; the installer reads the body all the same");
                }
                for (std::string& warning : replyCacheWarnings(fetched.headerLines)) {
                    report.replyWarnings.push_back(std::move(warning));
                }
                report.endpointHttps = options.scheme == "https";
                report.endpointCertificateDaysLeft = fetched.certificateDaysLeft;
                // The count is tested for presence first, since it is optional. With a limit of
                // 14, 13 days left give a warning and 14 do not.
                if (fetched.certificateDaysLeft && *fetched.certificateDaysLeft < kWarningDays) {
                    report.replyWarnings.push_back("the endpoint's TLS certificate expires in " +
                                                   std::to_string(*fetched.certificateDaysLeft) + " days");
                }
                // Moved to the outer variable because `fetched` ends with this branch, while the
                // body is read after it.
                body = std::move(fetched.body);
            }
            // Inside the inner try on purpose: a body that arrives but cannot be read also leads
            // to the TLS test in the handler, not just a failed fetch.
            reply = readAndJudge(report, options, body);
        } catch (const UnusableReply&) {
            // An answer no installer reads, over http from a TLS port (nginx
            // answers with an HTML page, others with TLS bytes).
            if (askedOverHttp && speaksTls(options.host, std::chrono::seconds(5)))
                throw UnusableReply(report.source + ": the server speaks TLS: try --scheme https");
            // The first error stands when the server does not answer as TLS or was not asked over
            // http.
            throw;
        }
        report.info = std::move(reply.info);
        report.blockCount = reply.job.blockCount();

        // A copy, so that cutting it to kMaxMirrors leaves the full list in report.info. With 130
        // servers listed, the first 100 are checked and the report's own list still has 130.
        std::vector<std::string> servers = report.info.servers;
        if (servers.size() > kMaxMirrors) {
            report.replyWarnings.push_back("the reply lists " + std::to_string(servers.size()) +
                                           " servers; only the first " + std::to_string(kMaxMirrors) +
                                           " are checked");
            servers.resize(kMaxMirrors);
        }

        std::mt19937_64 random{std::random_device{}()};
        MirrorCheckSettings settings;
        // Chosen once for all mirrors, so every server is asked for the same blocks and their
        // results can be set side by side.
        settings.blocks = blocksToCheck(report.blockCount, options.sample, random);
        settings.timeout = std::chrono::seconds(options.timeoutSeconds);
        settings.caFile = options.caFile;

        CheckProgress progress;
        // Set before the bar starts drawing: 12 blocks on 5 servers make 60 planned.
        progress.blocksPlanned = static_cast<int64_t>(settings.blocks.size() * servers.size());
        const auto mirrorCount = static_cast<int>(servers.size());
        // The bar calls this from its own thread while the checks run, hence the atomics in
        // CheckProgress. `progress` is declared before the bar and so is destroyed after it, which
        // keeps the captured reference valid.
        ProgressBar bar([&progress, mirrorCount] {
            // At least 1, so that a reply without servers or blocks does not lead to a division by
            // zero below.
            const int64_t planned = std::max<int64_t>(1, progress.blocksPlanned.load());
            const int64_t done = progress.blocksDone.load();
            return ProgressBar::State{static_cast<double>(done) / static_cast<double>(planned),
                                      std::to_string(progress.mirrorsDone.load()) + "/" +
                                          std::to_string(mirrorCount) + " mirrors, " + std::to_string(done) +
                                          "/" + std::to_string(planned) + " blocks"};
        });
        report.mirrors = checkMirrors(servers, reply.job, settings, progress);
        // The display's line is wiped before the report is written, or the two could mix on a
        // terminal.
        bar.stop();
        // Tells a true sample from a run that covered everything. With 10 blocks, --sample 3
        // checks 5 (first, last and 3 others) and blocksSampled becomes 5; --sample 8 reaches all
        // 10 and counts as a full check. After a full check every block has been held against its
        // digest, so comparing the mirrors' headers would add nothing.
        if (static_cast<int32_t>(settings.blocks.size()) < report.blockCount) {
            report.blocksSampled = static_cast<int32_t>(settings.blocks.size());
            warnOfDifferingMirrors(report.mirrors);
        }
    } catch (const UnusableReply& error) {
        // With --json the output still gets an entry for this product, so a list over several
        // products has no gap. The message for people goes to standard error in both modes.
        if (options.json) out << jsonUnusableReport(report.source, error.what());
        std::cerr << "veltrano-check: no usable reply"
                  << (options.products.size() > 1 ? " for " + options.product : "") << ": "
                  << printable(error.what()) << '\n';
        return kReplyUnusable;
    }

    out << (options.json ? jsonReport(report) : tableReport(report));
    return exitStatus(report);
}

// Runs the whole command: reads the options, sets up HTTP, checks the products one after another,
// prints the reports and then writes the metrics file. The value returned is the exit status for
// the run.
int run(const std::vector<std::string>& commandLine) {
    const CheckOptions options = readCheckOptions(parseArguments(commandLine, checkOptionSpecs(), false));
    // The library and the proxy choice are set before the first check, since requests are later
    // made from several threads.
    initHttpLibrary();
    if (options.proxyFromEnvironment) useProxyFromEnvironment();
    // Several products: one after another, each report as for one alone (a
    // JSON list of them), and the worst status.
    std::vector<ProductOutcome> outcomes;
    std::vector<std::string> products = options.products;
    // A reply file may be checked without a product. One empty name keeps the loop below running
    // once for it.
    if (products.empty()) products.emplace_back();
    int status = kEveryMirrorServes;
    std::vector<std::string> texts;
    for (const std::string& product : products) {
        // `product` changes per round, while `products` stays whole in the copy: check uses its
        // size to decide whether an error message must name the product.
        CheckOptions one = options;
        one.product = product;
        std::ostringstream text;
        ProductOutcome outcome;
        outcome.product = product;
        outcome.status = check(one, text, outcome.report);
        outcome.replyUsable = outcome.status != kReplyUnusable;
        // The largest status is the worst, because the values rise with severity: 0, 2 and 1 give
        // 2.
        status = std::max(status, outcome.status);
        // A single report is printed as it is. Several are held back until all are done, as the
        // separators and headings between them are added below.
        if (products.size() == 1) {
            std::cout << text.str() << std::flush;
        } else {
            texts.push_back(text.str());
        }
        // Moved last, after its status has been used above. Unusable replies are kept too, so the
        // metrics file shows their status.
        outcomes.push_back(std::move(outcome));
    }
    if (products.size() > 1) {
        if (options.json) {
            std::cout << "[\n";
            for (std::size_t i = 0; i < texts.size(); ++i) {
                // The newlines at the end of each report are cut so that the comma follows its
                // closing bracket directly. The last item gets no comma, which JSON would not
                // allow.
                std::string item = texts[i];
                while (!item.empty() && item.back() == '\n') item.pop_back();
                std::cout << item << (i + 1 < texts.size() ? ",\n" : "\n");
            }
            std::cout << "]\n";
        } else {
            // texts and products run in step, one text per product in the same order, so one index
            // serves both.
            for (std::size_t i = 0; i < texts.size(); ++i) {
                std::cout << (i > 0 ? "\n" : "") << "Product " << products[i] << ":\n" << texts[i];
            }
        }
        std::cout << std::flush;
    }
    // Comes after the reports have been printed and flushed, so trouble in writing this file does
    // not cost the user the report.
    if (!options.prometheusFile.empty()) {
        // Written whole or not at all: the collector never reads half a file.
        AtomicFile file(options.prometheusFile, 0644);
        file.write(prometheusText(outcomes, std::chrono::system_clock::now()));
        file.commit();
    }
    return status;
}

}  // namespace

// usage() is called on every start, not just for --help, because its text is passed along as an
// argument here.
int main(int argc, char** argv) {
    return runProgram({"veltrano-check", usage(), kReplyUnusable, kReplyUnusable}, argc, argv, run);
}

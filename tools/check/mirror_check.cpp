#include "check/mirror_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "check/check_user_agent.h"
#include "common/http_fetch.h"
#include "downloader/block_hasher.h"
#include "downloader/downloader.h"
#include "downloader/http_header_line.h"
#include "downloader/transfer_decision.h"
#include "transport/html_page.h"
#include "transport/http_library.h"

namespace veltrano::tools {

namespace {

// How many blocks a reason names before it just counts the rest.
constexpr std::size_t kBlocksNamed = 5;

std::string rangeText(int64_t first, int64_t last) {
    return std::to_string(first) + "-" + std::to_string(last);
}

// Blocks as a person counts them, from 1 (block 1 is the reply's first
// "sha1-parts" digest), of how many the file has; a single block with its
// bytes, as a server's log shows the request.
std::string blockNames(const std::set<int32_t>& blocks, const DownloadJob& job) {
    const std::string of = " of " + std::to_string(job.blockCount());
    if (blocks.size() == 1) {
        const int32_t block = *blocks.begin();
        const int64_t first = job.blockOffset(block);
        return "block " + std::to_string(block + 1) + of + " (bytes " +
               rangeText(first, first + job.blockLength(block) - 1) + ")";
    }
    std::string named;
    std::size_t count = 0;
    for (int32_t block : blocks) {
        if (count++ == kBlocksNamed) break;
        named += (named.empty() ? "" : ", ") + std::to_string(block + 1);
    }
    if (blocks.size() > kBlocksNamed)
        named += " and " + std::to_string(blocks.size() - kBlocksNamed) + " more";
    return "blocks " + named + of;
}

// A response as the installer's transfer reads it: the last status line it
// recognises and the Content-Length value, both by the installer's parser.
struct InstallerReading {
    std::optional<std::string> status;
    int32_t statusCode = 0;
    int32_t contentLength = 0;
};

InstallerReading readAsInstaller(const std::vector<std::string>& headerLines) {
    InstallerReading reading;
    for (const std::string& line : headerLines) {
        const HeaderField field = parseHeaderLine(line);
        if (field.kind == HeaderKind::Status) {
            reading.status = field.value;
            reading.statusCode = statusCode(field);
        }
        if (field.kind == HeaderKind::ContentLength) reading.contentLength = leadingDecimal(field.value);
    }
    return reading;
}

// The total of "Content-Range: bytes first-last/total" or "bytes */total".
std::optional<int64_t> contentRangeTotal(const std::vector<std::string>& headerLines) {
    const std::optional<std::string> value = headerValue(headerLines, "content-range");
    if (!value) return std::nullopt;
    const std::size_t slash = value->rfind('/');
    if (slash == std::string::npos || slash + 1 == value->size() || value->size() - slash > 19)
        return std::nullopt;
    int64_t total = 0;
    for (std::size_t i = slash + 1; i < value->size(); ++i) {
        const char c = (*value)[i];
        if (c < '0' || c > '9') return std::nullopt;
        total = total * 10 + (c - '0');
    }
    return total;
}

// What one block's answer means to an installer.
struct BlockOutcome {
    enum Kind {
        Good,         // verified: the installer writes it
        FailedFetch,  // the installer fetches it again and counts a failure
        LeavesServer  // the installer ends its attempt on this server
    };
    Kind kind = Good;
    std::string reason;
};

// Judged by the installer's own rule (decideTransfer): the transfer as the
// installer would have received it, whose write callback takes a body only
// with status 206 and the range's exact Content-Length. Refusals were asked
// again before (BlockChecks::work), so a 503 that lasts is judged as an
// installer judges a server that refuses every connection. The reasons of a
// failed fetch say more than the rule's, from what the whole answer showed.
BlockOutcome judgeBlock(const FetchResult& answer, const DownloadJob& job, int32_t block) {
    using enum BlockOutcome::Kind;
    const int32_t length = job.blockLength(block);
    const InstallerReading reading = readAsInstaller(answer.headerLines);
    const std::string status = reading.status.value_or("");
    const bool bodyTaken =
        reading.statusCode == kHttpPartialContent && reading.contentLength == length && !answer.bodyTooLarge;

    FinishedTransfer transfer;
    transfer.curlResult = answer.curlCode;
    transfer.status = reading.statusCode;
    transfer.receivedLength = bodyTaken ? static_cast<int32_t>(answer.body.size()) : 0;
    transfer.blockLength = length;
    const std::optional<std::string> contentType = headerValue(answer.headerLines, "content-type");
    transfer.htmlPage =
        looksLikeHtmlPage(contentType.value_or(""), std::string_view(answer.body).substr(0, kHtmlSniffBytes));
    const TransferDecision decision = decideTransfer(transfer, false, [&] {
        // Checked as the installer checks it: by SHA-256 when the reply has it.
        return verifyBlockHash(expectedBlockDigest(job, block),
                               reinterpret_cast<const uint8_t*>(answer.body.data()), length);
    });

    switch (decision.verdict) {
        case TransferVerdict::Accepted:
            return {};
        case TransferVerdict::EndsAttempt:
            return {LeavesServer, decision.reason};
        case TransferVerdict::FetchAgain:
        case TransferVerdict::Paced:
            break;
    }
    switch (decision.fault) {
        case TransferFault::TransferFailed:
        case TransferFault::ConnectTimedOut:
            return {FailedFetch, "request fails: " + answer.error};
        case TransferFault::UnexpectedStatus:
            if (!reading.status) {
                const std::string line = answer.headerLines.empty() ? "" : answer.headerLines.front();
                return {FailedFetch, "sends a status line the installer cannot read: \"" + line + "\""};
            }
            if (status == "416") return {FailedFetch, "answers 416: the file ends before this block"};
            return {FailedFetch, "answers " + status};
        case TransferFault::WrongLength:
            if (reading.contentLength != length) {
                return {FailedFetch, "announces " + std::to_string(reading.contentLength) +
                                         " bytes (Content-Length as the installer reads it) for a range of " +
                                         std::to_string(length)};
            }
            if (answer.bodyTooLarge) return {FailedFetch, "sends more bytes than the range holds"};
            return {FailedFetch, "sends " + std::to_string(answer.body.size()) + " of the range's " +
                                     std::to_string(length) + " bytes"};
        case TransferFault::DigestMismatch:
            return {FailedFetch, std::string("does not match its ") + blockDigestName(job) +
                                     " digest: a stale or damaged file"};
        default:
            return {FailedFetch, decision.reason};
    }
}

// Failures by reason, each with the blocks it was seen on; listed in block
// order (by the first block of each reason), whatever order the parallel
// requests ended in.
class ReasonLog {
public:
    explicit ReasonLog(const DownloadJob& job) : job_(job) {}

    void add(const std::string& reason, int32_t block) { blocks_[reason].insert(block); }

    std::vector<std::string> lines() const {
        std::vector<std::pair<int32_t, std::string>> ordered;
        for (const auto& [reason, blocks] : blocks_) {
            ordered.emplace_back(*blocks.begin(), blockNames(blocks, job_) + ": " + reason);
        }
        std::sort(ordered.begin(), ordered.end());
        std::vector<std::string> out;
        for (auto& [first, line] : ordered) out.push_back(std::move(line));
        return out;
    }

private:
    const DownloadJob& job_;
    std::map<std::string, std::set<int32_t>> blocks_;
};

std::string humanCount(int count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What the probe's failure to get any answer means.
void reportNoAnswer(MirrorReport& report) {
    const int code = report.connections.failedCode;
    const std::string& error = report.connections.failedError;
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        report.certificateVerified = false;
        report.failures.push_back("its TLS certificate does not verify: " + error);
    } else if (code == CURLE_SSL_CONNECT_ERROR) {
        report.failures.push_back("TLS fails: " + error);
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        report.failures.push_back("no answer in time: " + error);
    } else {
        report.failures.push_back("unreachable: " + error);
    }
}

// How often a block refused with 503 or 429 is asked for in all, and the
// first wait before asking again (doubling: 0.25 + 0.5 + 1 s at most).
constexpr int kRefusedBlockTries = 4;
constexpr std::chrono::milliseconds kFirstRefusalWait{250};

// Fetches the chosen blocks with a few parallel requests and judges each.
class BlockChecks {
public:
    BlockChecks(MirrorReport& report, const DownloadJob& job, const MirrorCheckSettings& settings,
                BufferBudget& budget, CheckProgress& progress)
        : report_(report), job_(job), settings_(settings), budget_(budget), progress_(progress) {}

    // retryRefusals: the server took some connections, so a refusal may be
    // its connection limit and is asked again before it is judged.
    void run(int parallel, bool retryRefusals) {
        retryRefusals_ = retryRefusals;
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int i = 0; i < parallel; ++i) {
            workers.emplace_back([this] {
                try {
                    work();
                } catch (const std::exception& error) {
                    std::lock_guard lock(mutex_);
                    if (!checkError_) checkError_ = error.what();
                    if (!stopReason_) stopReason_ = "the check itself failed";
                }
            });
        }
        for (auto& worker : workers) worker.join();
        report_.blockTime = std::chrono::steady_clock::now() - start;

        if (checkError_) report_.failures.push_back("cannot be checked: " + *checkError_);
        for (std::string& line : reasons_.lines()) report_.failures.push_back(std::move(line));
        if (stopReason_) {
            const int left = report_.blocksPlanned - report_.blocksChecked;
            if (left > 0) {
                report_.failures.push_back("stopped with " + humanCount(left, "block", "blocks") +
                                           " unchecked: " + *stopReason_);
            }
        }
        if (!sizeSeen_) {
            if (report_.blocksGood > 0)
                report_.warnings.push_back("does not tell the file's size (no Content-Range)");
        } else {
            report_.fileSize = wrongSize_.value_or(*sizeSeen_);
            report_.sizeMatches = !wrongSize_;
            if (wrongSize_) {
                report_.failures.push_back("the file is " + std::to_string(*wrongSize_) +
                                           " bytes; the reply says " + std::to_string(job_.fileSize()));
            }
        }
    }

private:
    void work() {
        HttpFetcher fetcher;
        for (;;) {
            std::size_t index;
            {
                std::lock_guard lock(mutex_);
                if (stopReason_ || next_ >= settings_.blocks.size()) return;
                index = next_++;
            }
            const int32_t block = settings_.blocks[index];
            FetchRequest request;
            request.url = report_.url;
            request.headerLines = {kCheckUserAgentLine};
            const int64_t first = job_.blockOffset(block);
            request.range = rangeText(first, first + job_.blockLength(block) - 1);
            request.limits.timeout = settings_.timeout;
            request.limits.maxBodyBytes = static_cast<std::size_t>(job_.blockLength(block));
            request.limits.maxRedirects = kRangedRequestMaxRedirects;
            request.caFile = settings_.caFile;

            budget_.acquire();
            BlockOutcome outcome;
            FetchResult answer;
            try {
                // A refusal (503, 429) makes an installer's worker wait and ask
                // again while its other connections receive; a server that
                // counts connections may still count the probe's for a moment.
                // So a refused block is asked again a few times, and only a
                // refusal that lasts is judged.
                auto wait = kFirstRefusalWait;
                for (int tries = 1;; ++tries) {
                    answer = fetcher.get(request);
                    if (!retryRefusals_ || (answer.status != 503 && answer.status != 429) ||
                        tries >= kRefusedBlockTries)
                        break;
                    std::this_thread::sleep_for(wait);
                    wait *= 2;
                }
                outcome = judgeBlock(answer, job_, block);
            } catch (...) {
                budget_.release();
                throw;
            }
            const auto received = static_cast<int64_t>(answer.body.size());
            answer.body = {};
            budget_.release();
            record(block, answer, received, outcome);
            progress_.blocksDone.fetch_add(1);
        }
    }

    void record(int32_t block, const FetchResult& answer, int64_t received, const BlockOutcome& outcome) {
        std::lock_guard lock(mutex_);
        ++report_.blocksChecked;
        if (answer.status == 206 && !report_.validatorsSeen) {
            report_.validatorsSeen = true;
            report_.etag = headerValue(answer.headerLines, "etag");
            report_.lastModified = headerValue(answer.headerLines, "last-modified");
        }
        if (answer.status == 206 || answer.status == 416) {
            if (auto total = contentRangeTotal(answer.headerLines)) {
                sizeSeen_ = *total;
                if (*total != job_.fileSize() && !wrongSize_) wrongSize_ = *total;
            }
        }
        if (answer.status == 206) report_.bytesReceived += received;
        if (outcome.kind == BlockOutcome::Good) {
            ++report_.blocksGood;
            return;
        }
        reasons_.add(outcome.reason, block);
        if (outcome.kind == BlockOutcome::LeavesServer) {
            if (!stopReason_) stopReason_ = "an installer leaves a server that answers so";
        } else if (attemptEndsWith(0, ++failedFetches_) && !stopReason_) {
            stopReason_ = "an installer leaves a server after " + attemptEndReason(kTransferTooManyErrors);
        }
    }

    MirrorReport& report_;
    const DownloadJob& job_;
    const MirrorCheckSettings& settings_;
    BufferBudget& budget_;
    CheckProgress& progress_;

    bool retryRefusals_ = false;
    std::mutex mutex_;
    std::size_t next_ = 0;
    int failedFetches_ = 0;
    std::optional<std::string> stopReason_;
    std::optional<std::string> checkError_;
    std::optional<int64_t> sizeSeen_;   // the file's size as any answer gave it
    std::optional<int64_t> wrongSize_;  // the first size that is not the reply's
    ReasonLog reasons_{job_};
};

}  // namespace

std::vector<int32_t> blocksToCheck(int32_t blockCount, std::optional<int32_t> sample,
                                   std::mt19937_64& random) {
    std::vector<int32_t> blocks;
    if (blockCount <= 0) return blocks;
    if (!sample || *sample >= blockCount - 2) {
        blocks.resize(static_cast<std::size_t>(blockCount));
        for (int32_t b = 0; b < blockCount; ++b) blocks[static_cast<std::size_t>(b)] = b;
        return blocks;
    }
    std::set<int32_t> chosen{0, blockCount - 1};
    std::uniform_int_distribution<int32_t> pick(1, blockCount - 2);
    while (static_cast<int32_t>(chosen.size()) < *sample + 2) chosen.insert(pick(random));
    return {chosen.begin(), chosen.end()};
}

BufferBudget::BufferBudget(int64_t bytes, int32_t blockSize)
    : slots_(std::clamp<std::ptrdiff_t>(
          blockSize > 0 ? static_cast<std::ptrdiff_t>(bytes / blockSize) : kMaxSlots, 1, kMaxSlots)) {}

std::optional<double> MirrorReport::throughput() const {
    const double seconds = std::chrono::duration<double>(blockTime).count();
    if (bytesReceived <= 0 || seconds <= 0) return std::nullopt;
    return static_cast<double>(bytesReceived) / seconds;
}

namespace {

// A header's value in quotes, unless it brings its own (an entity tag).
std::string quoted(const std::string& value) {
    if (value.starts_with("\"") || value.starts_with("W/\"")) return value;
    return "\"" + value + "\"";
}

// One attribute of the file compared across mirrors.
void compareAttribute(std::vector<MirrorReport>& mirrors, const char* name,
                      const std::function<std::optional<std::string>(const MirrorReport&)>& valueOf) {
    std::map<std::string, int> counts;
    for (const MirrorReport& mirror : mirrors) {
        if (const auto value = valueOf(mirror)) ++counts[*value];
    }
    if (counts.size() < 2) return;
    // The value most mirrors send, when one is most common.
    std::optional<std::string> common;
    int best = 0;
    for (const auto& [value, count] : counts) {
        if (count > best) {
            best = count;
            common = value;
        } else if (count == best) {
            common.reset();
        }
    }
    for (MirrorReport& mirror : mirrors) {
        const auto value = valueOf(mirror);
        if (!value || value == common) continue;
        std::string others;
        for (const auto& [other, count] : counts) {
            if (other == *value) continue;
            others += (others.empty() ? "" : ", ") + quoted(other) + " (" + std::to_string(count) +
                      (count == 1 ? " mirror)" : " mirrors)");
        }
        mirror.warnings.push_back(
            std::string("its ") + name + " " + quoted(*value) + " differs from the others': " + others +
            ". Unless the copy was made without its time, it may be another file of the "
            "same size, which a sample of blocks need not catch: check this mirror without "
            "--sample");
    }
}

}  // namespace

void warnOfDifferingMirrors(std::vector<MirrorReport>& mirrors) {
    // The size needs no comparison here: each mirror's is held against the
    // reply's. Copies made with their times (rsync -a, cp -a) agree in
    // Last-Modified whatever serves them; entity tags are each server's own
    // making (veltrano-serve's names the file's inode, nginx's its time and
    // size), so they are compared only between mirrors that send no
    // Last-Modified.
    compareAttribute(mirrors, "Last-Modified", [](const MirrorReport& m) { return m.lastModified; });
    compareAttribute(mirrors, "ETag", [](const MirrorReport& m) -> std::optional<std::string> {
        if (m.lastModified) return std::nullopt;
        return m.etag;
    });
}

MirrorReport checkMirror(const std::string& server, const DownloadJob& job,
                         const MirrorCheckSettings& settings, BufferBudget& budget, CheckProgress& progress) {
    MirrorReport report;
    report.server = server;
    report.url = server + job.fileUrl();
    report.https = server.size() >= 8 && std::equal(server.begin(), server.begin() + 8, "https://",
                                                    [](char a, char b) { return std::tolower(a) == b; });
    report.blocksPlanned = static_cast<int>(settings.blocks.size());

    // The installer's first round: worker i asks for block i.
    ProbeSettings probe{report.url, {}, settings.timeout, settings.caFile, report.https};
    for (int32_t i = 0; i < job.activeWorkerCount(); ++i) {
        const int64_t first = job.blockOffset(i);
        probe.ranges.push_back(rangeText(first, first + job.blockLength(i) - 1));
    }
    try {
        report.connections = probeConnections(probe);
    } catch (const std::runtime_error& error) {
        report.failures.push_back(std::string("cannot be checked: ") + error.what());
    }
    report.reachable = report.connections.answered > 0;
    report.certificateDaysLeft = report.connections.certificateDaysLeft;

    if (!report.reachable) {
        if (report.failures.empty()) reportNoAnswer(report);
    } else {
        if (report.https) report.certificateVerified = true;
        const ConnectionProbe& c = report.connections;
        if (c.refused > 0 && c.accepted == 0) {
            report.failures.push_back("answers " + std::to_string(c.refusedStatus) +
                                      " to every one of the installer's " + std::to_string(c.opened) +
                                      " parallel connections; an installer leaves it");
        } else if (c.refused > 0) {
            // The installer waits and goes on with the connections the server takes.
            report.warnings.push_back("takes " + std::to_string(c.accepted) +
                                      " parallel connections and answers " + std::to_string(c.refusedStatus) +
                                      " to more; an installer opens " + std::to_string(c.opened) +
                                      " and goes on with " + std::to_string(c.accepted));
        } else if (c.answered < c.opened) {
            report.warnings.push_back(std::to_string(c.opened - c.answered) + " of " +
                                      std::to_string(c.opened) +
                                      " parallel requests got no answer: " + c.failedError);
        }
        BlockChecks checks(report, job, settings, budget, progress);
        checks.run(std::clamp(c.accepted, 1, std::max(1, settings.maxParallelBlocks)), c.accepted > 0);
        if (report.certificateDaysLeft && *report.certificateDaysLeft < settings.certificateWarningDays) {
            report.warnings.push_back("its TLS certificate expires in " +
                                      humanCount(*report.certificateDaysLeft, "day", "days"));
        }
    }
    if (!report.ok() && !report.https && speaksTls(hostPortOf(server), std::chrono::seconds(5))) {
        report.failures.insert(report.failures.begin(),
                               "the server speaks TLS: the reply must name it https://" + hostPortOf(server));
    }
    progress.blocksDone.fetch_add(report.blocksPlanned - report.blocksChecked);
    progress.mirrorsDone.fetch_add(1);
    return report;
}

}  // namespace veltrano::tools

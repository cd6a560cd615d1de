#include "report/funnel_table.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <string_view>
#include <utility>

#include "common/json_text.h"

namespace veltrano::tools {

namespace {

constexpr char kLaunched[] = "launched";
constexpr char kStopped[] = "stopped";
constexpr char kAnotherRun[] = "another-run";
// A run whose distribution request failed left no trace on the server.
constexpr char kDownloadError[] = "download-error";

bool isDistributionPath(const std::string& path) {
    return path == "/program_downloader.php" || path == "/distr/info";
}

std::string shareText(const std::optional<double>& share) {
    if (!share) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%.3f", *share);
    return text;
}

// A field as a spreadsheet reads it. The texts come from reports anyone can
// send, so one that a spreadsheet would take for a formula (=, +, -, @, a
// tab or a carriage return first) is kept as text by a leading apostrophe.
std::string csvField(const std::string& value) {
    std::string text = value;
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        text.insert(text.begin(), '\'');
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

FunnelCounter::FunnelCounter(FunnelSettings settings) : settings_(std::move(settings)) {}

FunnelCounter::Cell& FunnelCounter::cellOf(const std::string& day, const std::string& partner,
                                           const std::string& product) {
    std::get<0>(key_).assign(day);
    std::get<1>(key_).assign(partner);
    std::get<2>(key_).assign(product);
    const auto found = cells_.find(key_);
    if (found != cells_.end()) return found->second;
    return cells_.emplace(key_, Cell{}).first->second;
}

void FunnelCounter::add(const AccessLine& line) {
    if (!settings_.since.empty() && line.day < settings_.since) return;
    if (!settings_.until.empty() && line.day > settings_.until) return;
    if (line.method != "GET") return;
    if (isDistributionPath(line.path)) {
        if (line.userAgent != kInstallerUserAgent) return;
        ++cellOf(line.day, line.partnerId, line.product).started;
        return;
    }
    if (line.path != settings_.reportPath || line.outcome.empty()) return;
    Cell& cell = cellOf(line.day, line.partner, line.queryProduct);
    if (line.outcome == kLaunched) {
        ++cell.launched;
    } else if (line.outcome == kStopped) {
        ++cell.stopped;
    } else if (line.outcome == kAnotherRun) {
        ++cell.anotherRun;
    } else {
        ++cell.failures[line.outcome];
    }
    int64_t ms = 0;
    bool downloaded = !line.msDownload.empty();
    for (const char c : line.msDownload) {
        if (c < '0' || c > '9' || ms > (int64_t{1} << 40)) {
            downloaded = false;
            break;
        }
        ms = ms * 10 + (c - '0');
    }
    if (downloaded && ms > 0) {
        ++cell.downloads;
        if (line.resumed == "1") ++cell.resumed;
        if (line.outcome == kLaunched)
            cell.downloadMs.push_back(static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX)));
    }
}

std::vector<FunnelRow> FunnelCounter::rows() const {
    std::vector<FunnelRow> rows;
    rows.reserve(cells_.size());
    for (const auto& [key, cell] : cells_) {
        FunnelRow row;
        std::tie(row.day, row.partner, row.product) = key;
        row.started = cell.started;
        row.launched = cell.launched;
        row.stopped = cell.stopped;
        row.anotherRun = cell.anotherRun;
        row.failures = cell.failures;
        for (const auto& [outcome, count] : cell.failures) row.failed += count;
        const auto unseen = cell.failures.find(kDownloadError);
        const int64_t seen =
            row.launched + row.stopped + row.failed - (unseen == cell.failures.end() ? 0 : unseen->second);
        row.unreported = std::max<int64_t>(0, row.started - seen);
        if (!cell.downloadMs.empty()) {
            std::vector<uint32_t> ms = cell.downloadMs;
            const size_t middle = ms.size() / 2;
            std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(middle), ms.end());
            int64_t median = ms[middle];
            if (ms.size() % 2 == 0) {
                const uint32_t below =
                    *std::max_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(middle));
                median = (median + below) / 2;
            }
            row.medianDownloadMs = median;
        }
        if (cell.downloads > 0)
            row.resumedShare = static_cast<double>(cell.resumed) / static_cast<double>(cell.downloads);
        rows.push_back(std::move(row));
    }
    return rows;
}

void writeTextTable(const std::vector<FunnelRow>& rows, std::ostream& out) {
    out << std::left << std::setw(11) << "day" << std::setw(16) << "partner" << std::setw(16) << "product"
        << std::right << std::setw(9) << "started" << std::setw(9) << "launched" << std::setw(8) << "failed"
        << std::setw(8) << "stopped" << std::setw(11) << "unreported" << std::setw(12) << "median ms"
        << std::setw(9) << "resumed"
        << "  failures\n";
    for (const FunnelRow& row : rows) {
        std::string failures;
        for (const auto& [outcome, count] : row.failures)
            failures += (failures.empty() ? "" : ", ") + outcome + " " + std::to_string(count);
        out << std::left << std::setw(11) << row.day << std::setw(16)
            << (row.partner.empty() ? "-" : row.partner) << std::setw(16)
            << (row.product.empty() ? "-" : row.product) << std::right << std::setw(9) << row.started
            << std::setw(9) << row.launched << std::setw(8) << row.failed << std::setw(8) << row.stopped
            << std::setw(11) << row.unreported << std::setw(12)
            << (row.medianDownloadMs ? std::to_string(*row.medianDownloadMs) : "-") << std::setw(9)
            << (row.resumedShare ? shareText(row.resumedShare) : "-") << "  " << failures << "\n";
    }
}

void writeJsonRows(const std::vector<FunnelRow>& rows, std::ostream& out) {
    out << "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const FunnelRow& row = rows[i];
        out << (i ? ",\n " : "\n ") << "{\"day\":" << jsonStringOfBytes(row.day)
            << ",\"partner\":" << jsonStringOfBytes(row.partner)
            << ",\"product\":" << jsonStringOfBytes(row.product) << ",\"started\":" << row.started
            << ",\"launched\":" << row.launched << ",\"failed\":" << row.failed
            << ",\"stopped\":" << row.stopped << ",\"unreported\":" << row.unreported << ",\"failures\":{";
        bool first = true;
        for (const auto& [outcome, count] : row.failures) {
            out << (first ? "" : ",") << jsonStringOfBytes(outcome) << ":" << count;
            first = false;
        }
        out << "},\"another_run\":" << row.anotherRun << ",\"median_download_ms\":"
            << (row.medianDownloadMs ? std::to_string(*row.medianDownloadMs) : "null")
            << ",\"resumed_share\":" << (row.resumedShare ? shareText(row.resumedShare) : "null") << "}";
    }
    out << (rows.empty() ? "]\n" : "\n]\n");
}

void writeCsvRows(const std::vector<FunnelRow>& rows, std::ostream& out) {
    out << "day,partner,product,started,launched,failed,stopped,unreported,failures,another_run,"
           "median_download_ms,resumed_share\n";
    for (const FunnelRow& row : rows) {
        std::string failures;
        for (const auto& [outcome, count] : row.failures)
            failures += (failures.empty() ? "" : ";") + outcome + "=" + std::to_string(count);
        out << csvField(row.day) << "," << csvField(row.partner) << "," << csvField(row.product) << ","
            << row.started << "," << row.launched << "," << row.failed << "," << row.stopped << ","
            << row.unreported << "," << csvField(failures) << "," << row.anotherRun << ","
            << (row.medianDownloadMs ? std::to_string(*row.medianDownloadMs) : "") << ","
            << shareText(row.resumedShare) << "\n";
    }
}

}  // namespace veltrano::tools

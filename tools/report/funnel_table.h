#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "report/access_line.h"

namespace veltrano::tools {

// One row of veltrano-report: what one partner's copies of one product did
// on one day.
struct FunnelRow {
    std::string day;
    std::string partner;
    std::string product;
    int64_t started = 0;                      // distribution requests of installers
    int64_t launched = 0;                     // reports "launched"
    int64_t failed = 0;                       // reports of every failure
    int64_t stopped = 0;                      // reports "stopped"
    int64_t unreported = 0;                   // started runs no report came for
    std::map<std::string, int64_t> failures;  // failed, by outcome
    int64_t anotherRun = 0;                   // reports "another-run": a second copy started while one ran
    std::optional<int64_t> medianDownloadMs;  // of the launched runs
    std::optional<double> resumedShare;       // of the runs that downloaded
};

struct FunnelSettings {
    std::string reportPath = "/report";  // VELTRANO_REPORT_PATH of the installers
    std::string since;                   // first day counted (YYYY-MM-DD); empty: all
    std::string until;                   // last day counted; empty: all
};

// The installers' own User-Agent: what counts as a started run. Monitoring
// (veltrano-check) and browsers send others.
inline constexpr char kInstallerUserAgent[] = "Veltrano Downloader";

// Counts access-log lines by day, partner and product. A distribution
// request (GET /program_downloader.php or /distr/info, the installer's
// User-Agent) starts a run under its partnerId and product header values; a
// report (GET of the report path with an outcome) ends one under its own
// partner and product fields. Other lines are not counted. Memory grows with
// the rows, and with the launched runs by four bytes each (the median), never
// with the lines.
class FunnelCounter {
public:
    explicit FunnelCounter(FunnelSettings settings);

    void add(const AccessLine& line);
    // Sorted by day, partner, product.
    std::vector<FunnelRow> rows() const;

private:
    struct Cell {
        int64_t started = 0, launched = 0, stopped = 0, anotherRun = 0;
        int64_t downloads = 0, resumed = 0;
        std::map<std::string, int64_t> failures;
        std::vector<uint32_t> downloadMs;
    };

    using Key = std::tuple<std::string, std::string, std::string>;
    Cell& cellOf(const std::string& day, const std::string& partner, const std::string& product);

    FunnelSettings settings_;
    std::map<Key, Cell> cells_;
    // The last line's key, its room kept for the next one.
    Key key_;
};

// The outputs: a text table for people, JSON (a list of rows), CSV (a header
// and one row per line).
void writeTextTable(const std::vector<FunnelRow>& rows, std::ostream& out);
void writeJsonRows(const std::vector<FunnelRow>& rows, std::ostream& out);
void writeCsvRows(const std::vector<FunnelRow>& rows, std::ostream& out);

}  // namespace veltrano::tools

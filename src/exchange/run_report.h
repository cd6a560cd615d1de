#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/product_catalogue.h"
#include "exchange/build_settings.h"

namespace veltrano {

// How one run ended, as the installer tells its distribution host (the
// report path of BuildSettings). Every field is of this run alone: nothing
// names the user, the machine or anything that outlives the run.
struct RunReport {
    std::string run;         // 32 hexadecimal digits, random, made for this run (newRunId)
    std::string partner;     // the tag's partnerId
    std::string product;     // the product's programId code
    std::string vid;         // the tag's vid
    std::string version;     // the reply's version; empty before a reply
    std::string outcome;     // one word per ending (kOutcome...)
    int32_t code = 0;        // the notice's number (libcurl's or the server's code); 0 if none
    int64_t bytes = 0;       // received by this run's download
    bool resumed = false;    // the download went on from an earlier run's blocks
    bool proxy = false;      // the distribution request went through a proxy
    int32_t mirror = 0;      // 1-based index in the reply's servers of the one that delivered the last block
    int64_t ms = 0;          // from the start of the run to its ending
    int64_t msDownload = 0;  // from the start of the download to the ending; 0 without one
};

// The words of RunReport::outcome, one per way a run can end.
inline constexpr char kOutcomeLaunched[] = "launched";
inline constexpr char kOutcomeStopped[] = "stopped";
inline constexpr char kOutcomeDownloadError[] = "download-error";  // the distribution request failed
inline constexpr char kOutcomeServerError[] = "server-error";      // the reply carried X-Message-Error
inline constexpr char kOutcomeInternalError[] = "internal-error";  // an unreadable reply and the like
inline constexpr char kOutcomeReplyRefused[] = "reply-refused";    // a signature or expiry check failed
inline constexpr char kOutcomeSignInPage[] = "sign-in-page";
inline constexpr char kOutcomeProxyRefused[] = "proxy-refused";
inline constexpr char kOutcomeDiskSpace[] = "disk-space";
inline constexpr char kOutcomeDownloadFailed[] = "download-failed";  // the download ended incomplete
inline constexpr char kOutcomeDamagedFile[] = "damaged-file";        // the finished file failed its check
inline constexpr char kOutcomeAnotherRun[] = "another-run";
inline constexpr char kOutcomeClock[] = "clock";  // the computer's clock looked wrong

// Longest query a report makes; longer tag values are cut to fit.
inline constexpr size_t kMaxRunReportQuery = 1024;

// A random 128-bit value as 32 lowercase hexadecimal digits.
std::string newRunId();

// The report's query text, without the "?": run, partner, product, vid,
// version, outcome, code, bytes, resumed, proxy, mirror, ms, ms_download in
// this order, each value percent-encoded. At most kMaxRunReportQuery long:
// the four free texts are cut when they would make it longer.
std::string runReportQuery(const RunReport& report);

// Whether `query` is one runReportQuery could have made: what a kept report
// holds before it is sent again.
bool isRunReportQuery(std::string_view query);

// Where a product's reports go: the settings' scheme and the host of the
// product's distribution endpoint with the report path; empty when the build
// has no report path.
std::string runReportAddress(const ProductCatalogue& product, const BuildSettings& settings);

}  // namespace veltrano

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check/mirror_check.h"
#include "common/printable.h"
#include "exchange/distribution_info.h"

namespace veltrano::tools {

// veltrano-check's exit statuses.
inline constexpr int kEveryMirrorServes = 0;
inline constexpr int kSomeMirrorFails = 1;
inline constexpr int kReplyUnusable = 2;

// Everything one check found.
struct CheckReport {
    std::string source;   // the address asked, or the reply file read
    std::string product;  // the product code asked for; empty for a reply file
    DistributionInfo info;
    int32_t blockCount = 0;
    std::vector<std::string> replyWarnings;
    std::vector<MirrorReport> mirrors;
};

// kEveryMirrorServes, or kSomeMirrorFails when any mirror would fail an installer.
int exitStatus(const CheckReport& report);

// For people: the reply, then one row per mirror with its verdict, the
// reasons and warnings under it, and a closing line naming what fails.
std::string tableReport(const CheckReport& report);

// For monitoring systems: the same as one JSON document.
std::string jsonReport(const CheckReport& report);
// The JSON document for a reply that cannot be used.
std::string jsonUnusableReport(const std::string& source, const std::string& error);

}  // namespace veltrano::tools

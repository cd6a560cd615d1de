#pragma once

#include <cstdint>
#include <optional>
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
    int32_t blocksSampled = 0;  // blocks checked per mirror when fewer than all (--sample); 0: all
    bool signedReply = false;
    std::optional<std::string> expires;  // the reply's "expires"
    std::optional<int> expiresInDays;
    bool endpointHttps = false;  // the reply was asked over https
    std::optional<int> endpointCertificateDaysLeft;
    std::vector<std::string> replyFailures;  // of the reply itself: an expired one
    std::vector<std::string> replyWarnings;
    std::vector<MirrorReport> mirrors;
};

// What a sample of blocks cannot find, said wherever a sample was checked.
inline constexpr char kSampleNote[] =
    "a mirror serving another file of the same size (a stale copy) is caught only where it differs in a "
    "checked block; the mirrors' Last-Modified (or ETag) is compared instead";

// kEveryMirrorServes, or kSomeMirrorFails when any mirror would fail an
// installer or the reply itself fails (it has expired).
int exitStatus(const CheckReport& report);

// For people: the reply, then one row per mirror with its verdict, the
// reasons and warnings under it, and a closing line naming what fails.
std::string tableReport(const CheckReport& report);

// For monitoring systems: the same as one JSON document.
std::string jsonReport(const CheckReport& report);
// The JSON document for a reply that cannot be used.
std::string jsonUnusableReport(const std::string& source, const std::string& error);

}  // namespace veltrano::tools

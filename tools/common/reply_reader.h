#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/download_job.h"
#include "exchange/distribution_info.h"

namespace veltrano::tools {

// A reply no installer gets past: it would stop before downloading anything.
struct UnusableReply : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A reply as the installer reads it, and the download job its workflow makes
// of it (workers prepared as for a download).
struct CheckedReply {
    DistributionInfo info;
    DownloadJob job;
};

// The one place a reply is read: the installer's own reader and checks
// (readDistributionReply: with keys, the signature for `product` and the
// expiry against `now`), then the checks its workflow makes before it starts
// downloading. Throws UnusableReply with the reason.
CheckedReply readReply(const std::string& body, std::string_view product = {},
                       const std::vector<ReplyPublicKey>& keys = {},
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// How to ask a distribution endpoint for a product's reply.
struct EndpointRequest {
    std::string host;  // host[:port], as the installer's build setting
    std::string productCode;
    std::string partnerId;
    std::string scheme = "http";
    std::chrono::seconds timeout{30};
    std::string caFile;
    // Empty: the installer's own User-Agent line.
    std::string userAgentLine;
};

// The address the installer asks for the request's product (one of
// common/product_codes.h): /distr/info or /program_downloader.php on the host.
std::string endpointUrl(const EndpointRequest& request);

struct FetchedReply {
    std::string url;
    long status = 0;
    std::vector<std::string> headerLines;  // of the response, status line first
    std::string body;
    std::optional<int> certificateDaysLeft;  // of the endpoint's certificate, over https
};

// Asks the endpoint the way the installer does: the same address for the
// product, the same header lines. Throws UnusableReply when no complete
// answer comes, or a body above the installer's limit.
FetchedReply fetchReply(const EndpointRequest& request);

}  // namespace veltrano::tools

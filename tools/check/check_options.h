#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "exchange/reply_signature.h"

namespace veltrano::tools {

// What a veltrano-check run is asked to check.
struct CheckOptions {
    std::string host;                   // ask this distribution host, or
    std::string replyFile;              // read this reply
    std::string product;                // the one being checked: the first of products
    std::vector<std::string> products;  // each checked in turn (--product repeated, or --all-products)
    std::string partner;
    std::string scheme = "http";
    std::vector<ReplyPublicKey> keys;  // check the signature as an installer with them does
    std::optional<int32_t> sample;     // blocks checked besides the first and the last; all without
    bool json = false;
    int timeoutSeconds = 30;
    std::string caFile;
    bool proxyFromEnvironment = false;  // through the proxy the environment names, as an installer
    std::string prometheusFile;         // also write the outcome there, in the Prometheus text format
};

std::span<const OptionSpec> checkOptionSpecs();

// The run's options from its command line. Throws UsageError for what is
// missing, malformed or does not go together: a host that is not HOST or
// HOST:PORT, a product code no installer knows, a scheme other than http or
// https, a key that is not one.
CheckOptions readCheckOptions(const Arguments& args);

}  // namespace veltrano::tools

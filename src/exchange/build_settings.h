#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "downloader/download_bound.h"
#include "exchange/request_limits.h"

namespace veltrano {

// Values fixed when the installer is built: where distribution info is asked
// for, over which scheme, and which address probes the user's proxy. The
// installer executable compiles them in; tests and the demo point them at
// loopback servers.
struct BuildSettings {
    std::string catalogueHost;      // host[:port] answering /program_downloader.php
    std::string browserHost;        // host[:port] answering /distr/info
    std::string probeUrl;           // plain-HTTP address fetched through the proxy
    std::string scheme = "http";    // of the two distribution endpoints: "http" or "https"
    RequestLimits requestLimits{};  // of the probe and the distribution request
    // Ed25519 public keys (base64, comma-separated) one of which must have
    // signed every reply; empty: replies are read unsigned.
    std::string replyKeys{};
    // How long the download may go without progress, and a mirror without a
    // verified block; the product keeps the defaults, tests shorten them.
    DownloadBoundLimits downloadBound{};
    // Path on the distribution host that each run's report is asked at
    // (RunReport); empty: no report is made.
    std::string reportPath{};
    // PEM certificate authorities trusted instead of the system's for every
    // request (VELTRANO_CA_FILE); empty: the system's store.
    std::string authorities{};
    // Ed25519 public keys (the same form) one of which must also have signed
    // each release's own values ("release-signatures"); empty: not asked for.
    std::string releaseKeys{};
    // When the installer was built: a lower bound of the real time.
    std::optional<std::chrono::sys_seconds> builtAt{};
};

}  // namespace veltrano

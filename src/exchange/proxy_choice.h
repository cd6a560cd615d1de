#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "exchange/proxy_configuration.h"
#include "exchange/request_limits.h"
#include "transport/proxy_settings.h"

namespace veltrano {

// Which way each request of a run goes: direct, or through which proxy. For
// an address, in this order:
//  1. the bypass list names it: direct;
//  2. the manual configuration names a proxy for it: that proxy, when it
//     answers the probe;
//  3. an automatic configuration is set (and no manual proxy serves the
//     address, or it did not answer): the first proxy of the resolver's list
//     for the address that answers the probe; direct when the list says so,
//     when the resolver fails and when none answers;
//  4. direct.
// A proxy that does not answer is left aside silently, as if it were not
// configured. Each proxy server is probed once per run: one request to the
// probe address through it, which counts as answered when it completes,
// whatever its HTTP status (so a proxy that wants credentials answers, and
// the requests that follow find out whether it takes the installer's).
//
// Each address is decided once per run and the decision kept. Safe to call
// from several threads (one at a time is served: a decision may wait for a
// probe). Throws nothing.
class ProxyChoice {
public:
    // Sends the probe through the proxy; true when the request completed.
    using Probe = std::function<bool(const ProxySettings& proxy)>;
    // The automatic configuration's proxies for an address, in WinHTTP's list
    // form (proxiesFromList); empty for a direct connection; nothing when the
    // configuration cannot be found or evaluated.
    using AutomaticProxies = std::function<std::optional<std::string>(const std::string& url)>;

    // Direct for every address; nothing is probed.
    ProxyChoice() = default;
    ProxyChoice(ProxyConfiguration configuration, Probe probe, AutomaticProxies automatic = {});
    ProxyChoice(const ProxyChoice&) = delete;
    ProxyChoice& operator=(const ProxyChoice&) = delete;

    // The run's first step: probes every manual proxy server. Without one,
    // nothing is sent.
    void probeManualProxies();

    // The proxy for a request to `url` (mode kManual), or direct.
    ProxySettings proxyFor(const std::string& url);

private:
    ProxySettings settingsFor(const ProxyServer& server) const;
    bool answers(const ProxyServer& server);
    ProxySettings decide(const std::string& url);

    std::mutex mutex_;
    ProxyConfiguration configuration_;
    Probe probe_;
    AutomaticProxies automatic_;
    std::vector<std::pair<ProxyServer, bool>> probed_;
    std::map<std::string, ProxySettings> decided_;
};

// The probe as a run sends it: one GET of probeUrl through the proxy with no
// header lines of its own, within `limits`, given up once `cancel` is stopped.
ProxyChoice::Probe probeAt(std::string probeUrl, RequestLimits limits, std::stop_token cancel);

}  // namespace veltrano

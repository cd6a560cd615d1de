#include "exchange/proxy_choice.h"

#include <algorithm>

#include "exchange/http_request.h"
#include "support/diagnostic_log.h"

namespace veltrano {

ProxyChoice::ProxyChoice(ProxyConfiguration configuration, Probe probe, AutomaticProxies automatic)
    : configuration_(std::move(configuration)), probe_(std::move(probe)), automatic_(std::move(automatic)) {}

void ProxyChoice::probeManualProxies() {
    const std::lock_guard lock(mutex_);
    try {
        // Without a manual proxy nothing is probed: a direct probe's outcome
        // would change nothing, and it would cost a connect time limit where
        // the probe address is blocked and tell a third party of every run.
        for (const ProxyServer& server : configuration_.manualServers()) answers(server);
    } catch (...) {
        // Whatever failed leaves the proxies unprobed; each is probed when
        // first needed, or goes unused.
    }
}

ProxySettings ProxyChoice::proxyFor(const std::string& url) {
    const std::lock_guard lock(mutex_);
    try {
        if (const auto known = decided_.find(url); known != decided_.end()) return known->second;
        // The key is the exact URL text. When decide throws, nothing is stored and the next call
        // tries again.
        return decided_.emplace(url, decide(url)).first->second;
    } catch (...) {
        // No usable proxy: a direct connection.
        return ProxySettings{};
    }
}

ProxySettings ProxyChoice::settingsFor(const ProxyServer& server) const {
    ProxySettings settings;
    // httpRequest goes direct in any other mode, even with a host set.
    settings.mode = ProxySettings::kManual;
    settings.host = server.host;
    settings.port = server.port;
    settings.userName = server.userName;
    settings.password = server.password;
    settings.scheme = server.scheme;
    settings.logonCredentials = configuration_.usesLogonCredentials();
    return settings;
}

bool ProxyChoice::answers(const ProxyServer& server) {
    const auto known = std::find_if(probed_.begin(), probed_.end(),
                                    [&](const auto& entry) { return entry.first == server; });
    if (known != probed_.end()) return known->second;
    const ProxySettings settings = settingsFor(server);
    // Without a probe function no server counts as answering.
    const bool answered = probe_ && probe_(settings);
    // The proxy's address only: its credentials stay out of the log.
    logLine(answered ? "proxy %s answers the probe" : "proxy %s does not answer the probe: left aside",
            proxyText(settings));
    probed_.emplace_back(server, answered);
    return answered;
}

ProxySettings ProxyChoice::decide(const std::string& url) {
    // Asked separately because manualProxyFor returns nothing both for a bypassed URL and for one
    // without a server, and a bypassed URL must not go on to the automatic configuration.
    if (configuration_.bypasses(url)) return ProxySettings{};
    if (const std::optional<ProxyServer> manual = configuration_.manualProxyFor(url)) {
        if (answers(*manual)) return settingsFor(*manual);
    }
    if (!configuration_.hasAutomaticConfiguration() || !automatic_) return ProxySettings{};
    const std::optional<RequestAddress> address = requestAddress(url);
    if (!address) return ProxySettings{};
    const std::optional<std::string> list = automatic_(url);
    if (!list) {
        logLine("automatic proxy configuration failed for %s: direct", url);
        return ProxySettings{};
    }
    for (const ProxyServer& server : proxiesFromList(*list, address->scheme)) {
        if (answers(server)) return settingsFor(server);
    }
    return ProxySettings{};
}

ProxyChoice::Probe probeAt(std::string probeUrl, RequestLimits limits, std::stop_token cancel) {
    return [probeUrl = std::move(probeUrl), limits, cancel = std::move(cancel)](const ProxySettings& proxy) {
        ResponseBody body;
        std::string errorText;
        return httpRequest(probeUrl, {}, proxy, body, errorText, cancel, limits) == 0;
    };
}

}  // namespace veltrano

/*
 * Holds one process-wide proxy choice: useProxyFromEnvironment builds it from the user's settings,
 * and applyToolProxy asks proxyFor for the URL at hand. Call useProxyFromEnvironment before the
 * requests it is to affect; until then choice is null and requests go direct.
 */
#include "common/request_proxy.h"

#include <memory>
#include <mutex>

#include "exchange/proxy_choice.h"
#include "exchange/proxy_configuration.h"
#include "platform/user_proxy_configuration.h"

namespace veltrano::tools {

namespace {

std::mutex choiceMutex;
std::shared_ptr<ProxyChoice> choice;

std::shared_ptr<ProxyChoice> currentChoice() {
    std::lock_guard lock(choiceMutex);
    return choice;
}

}  // namespace

void useProxyFromEnvironment() {
    const platform::UserProxyConfiguration user = platform::userProxyConfiguration();
    ProxyConfiguration configuration;
    if (user.source == platform::UserProxyConfiguration::Source::Environment) {
        configuration =
            ProxyConfiguration::fromEnvironment(user.httpProxy, user.httpsProxy, user.allProxy, user.noProxy);
    } else if (user.source == platform::UserProxyConfiguration::Source::InternetSettings) {
        configuration =
            ProxyConfiguration::fromInternetSettings(user.manualProxy, user.bypassList, false, "");
    }
    // The callback answers true for any proxy, so none is tried before use.
    auto made =
        std::make_shared<ProxyChoice>(std::move(configuration), [](const ProxySettings&) { return true; });
    std::lock_guard lock(choiceMutex);
    choice = std::move(made);
}

ProxySettings proxyFor(const std::string& url) {
    // The copied pointer keeps this choice alive if another thread replaces it meanwhile.
    const std::shared_ptr<ProxyChoice> chosen = currentChoice();
    return chosen ? chosen->proxyFor(url) : ProxySettings{};
}

void applyToolProxy(CURL* handle, const std::string& url) { applyProxySettings(handle, proxyFor(url)); }

}  // namespace veltrano::tools
